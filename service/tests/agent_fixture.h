#pragma once
// What the service tests share: an agent folder of their own with its settings file, the local
// management server, a recording systemctl, the virtual timeline, and the debug log captured with the
// virtual tick count of every line.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/network_printer/search_list.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "platform/service/testing/fake_systemctl.h"
#include "platform/service/testing/virtual_timeline.h"
#include "server/codec/payload_key.h"
#include "service/mps_service.h"
#include "tools/mgmt-server/mgmt_server.h"
#include "tools/snmp-responder/snmprec_responder.h"

struct LogLine {
  uint32_t tick;
  std::string text;
};

// Collects debug log lines with the tick count at which they were written. `hook` runs on the logging
// thread after the line is stored.
class LogCapture final : public DebugOutput {
 public:
  LogCapture() { SetDebugOutput(this); }
  ~LogCapture() override { SetDebugOutput(nullptr); }

  void Write(const char* text, std::size_t length) override {
    std::function<void(const std::string&)> hook;
    std::string line(text, length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({GetTickCount32(), line});
      hook = hook_;
    }
    if (hook) hook(line);
  }
  void SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that begin with `prefix`.
  std::vector<LogLine> Starting(const std::string& prefix) const {
    std::vector<LogLine> out;
    for (const LogLine& l : Lines()) {
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<uint32_t> TicksOf(const std::string& prefix) const {
    std::vector<uint32_t> out;
    for (const LogLine& l : Starting(prefix)) out.push_back(l.tick);
    return out;
  }
  bool Has(const std::string& text) const {
    for (const LogLine& l : Lines()) {
      if (l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::function<void(const std::string&)> hook_;
};

// One registered printer entry of section PRINTERS.
struct RegisteredEntry {
  std::string key;
  std::string value;  // maker|model|serial|ip|vendorCode|connectionType|ciss|devicePath
};

class AgentTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 1000000;

  void SetUp() override {
    char pattern[] = "/tmp/kv-agent-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    ASSERT_TRUE(server_.Start());
    timeline_.Install();
    systemctl_.SetUnitState("KvUpdateService", "active");
  }

  void TearDown() override {
    if (HasFailure()) {
      // The tail of the agent's log makes a failed timeline readable.
      std::vector<LogLine> lines = log_.Lines();
      std::size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) {
        std::fprintf(stderr, "  log %u: %s", lines[i].tick - static_cast<uint32_t>(kStart), lines[i].text.c_str());
      }
    }
    service_.reset();
    printers_.clear();
    timeline_.Uninstall();
    server_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Section AGENT as the tests need it: debug on, the local server, login data, and the given extras.
  void WriteSettings(const std::map<std::string, std::string>& agent,
                     const std::vector<RegisteredEntry>& printers = {}) {
    std::map<std::string, std::string> keys = {
        {"debug", "1"},
        {"server_path", "127.0.0.1"},
        {"server_port", std::to_string(server_.Port())},
        {"CPID", "CP1"},
        {"ID", "tech"},
        {"PASS", "736563726574"},  // "secret", fewer than 16 bytes: taken as it is
        {"DeviceSN", "KVTEST0001"},
    };
    for (const auto& [k, v] : agent) keys[k] = v;
    std::ofstream out(IniPath(), std::ios::trunc);
    out << "[AGENT]\n";
    for (const auto& [k, v] : keys) {
      if (!v.empty()) out << k << "=" << v << "\n";
    }
    out << "[PRINTERS]\n";
    for (const RegisteredEntry& p : printers) out << p.key << "=" << p.value << "\n";
  }

  std::string IniPath() const { return folder_ + "/kv_agent.ini"; }
  std::string IniText() const {
    std::ifstream in(IniPath());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  CMpsService& MakeService() {
    SettingsSource source;
    source.iniPath = IniPath();
    source.agentFolder = folder_;
    service_ = std::make_unique<CMpsService>(kTestPayloadKey, source);
    // The sweep covers only the loopback addresses the test serves printers on.
    service_->searchListBuilder = [this](const std::vector<PrinterInfo>& registered,
                                         std::vector<std::string>& addresses) {
      std::vector<std::string> all;
      int result = BuildSearchList(registered, all);
      addresses.clear();
      for (const std::string& a : all) {
        if (std::find(searchAddresses_.begin(), searchAddresses_.end(), a) != searchAddresses_.end()) {
          addresses.push_back(a);
        }
      }
      return result;
    };
    return *service_;
  }

  std::size_t Requests(const std::string& path) const {
    std::size_t n = 0;
    for (const RecordedRequest& r : server_.Requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  std::vector<RecordedRequest> RequestsOf(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Ticks relative to the start of the timeline.
  std::vector<uint32_t> Relative(const std::vector<uint32_t>& ticks) const {
    std::vector<uint32_t> out;
    for (uint32_t t : ticks) out.push_back(t - static_cast<uint32_t>(kStart));
    return out;
  }

  // Serves a recording of testdata/snmprec on address:161, as a printer there would answer.
  void ServePrinter(const std::string& recording, const std::string& address) {
    SnmprecRecording r;
    std::string error;
    ASSERT_TRUE(LoadSnmprecFile(std::string(KV_TESTDATA_DIR) + "/snmprec/" + recording, r, error)) << error;
    auto responder = std::make_unique<SnmprecResponder>(std::move(r));
    ASSERT_TRUE(responder->Start(address, 161, &error)) << error;
    printers_.push_back(std::move(responder));
  }

  std::string folder_;
  std::vector<std::unique_ptr<SnmprecResponder>> printers_;
  FakeSystemctl systemctl_;
  MgmtServer server_;
  VirtualTimeline timeline_{kStart};
  LogCapture log_;
  std::vector<std::string> searchAddresses_;
  std::unique_ptr<CMpsService> service_;
};
