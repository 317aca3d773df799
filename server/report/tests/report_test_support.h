#pragma once
// What the report tests share: the agent's test identity, printer records, a scratch settings file and
// a CKvUtil talking to an in-process management server on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/printer/printer_info.h"
#include "config/settings/agent_settings.h"
#include "server/codec/payload_key.h"
#include "server/http/http_transport.h"
#include "server/report/report.h"
#include "tests/support/test_support.h"
#include "tools/mgmt-server/mgmt_server.h"

namespace report_test {

// The agent's identity as the tests' settings give it.
inline AgentSettings TestSettings() {
  AgentSettings s;
  std::memset(&s, 0, sizeof s);
  CopyField(s.DeviceSN, "KV0001");
  CopyField(s.deviceIp, "192.168.1.10");
  CopyField(s.MAC, "00:11:22:33:44:55");
  CopyField(s.version, "2.0.17");
  CopyField(s.versionLabel, "P2.0.17");
  CopyField(s.CPID, "77");
  CopyField(s.CSID, "12");
  CopyField(s.mps_ver, "1.0.0.1");
  CopyField(s.upt_ver, "1.0.0.2");
  CopyField(s.agent_ver, "");
  s.resendInterval = kDefaultResendInterval;
  return s;
}

inline PrinterInfo Printer(const char* maker, const char* model, const char* serial, const char* address,
                           uint32_t modelId = 0) {
  PrinterInfo p = MakePrinterInfo();
  CopyField(p.maker, maker);
  CopyField(p.model, model);
  CopyField(p.serialNo, serial);
  CopyField(p.ipAddress, address);
  p.modelId = modelId;
  return p;
}

// A CKvUtil with the test key, a scratch settings file and the management server as its server.
class ServerFixture : public ::testing::Test {
 protected:
  explicit ServerFixture(MgmtServer::Options options = {}) : server_(options) {}

  void SetUp() override {
    ASSERT_TRUE(HttpGlobalInit());
    ClearProxyEnvironment();
    SetHttpTimeouts(HttpTimeouts{2000, 5000});
    ASSERT_FALSE(folder_.path().empty());
    iniPath_ = folder_.File("kv_agent.ini");
    util_ = std::make_unique<CKvUtil>(kTestPayloadKey, SettingsSource{iniPath_, folder_.path(), nullptr});
    ASSERT_TRUE(server_.Start());
    util_->SetBaseUrl(server_.BaseUrl().c_str());
    settings_ = TestSettings();
  }

  void TearDown() override {
    server_.Stop();
    SetHttpTimeouts(kDefaultHttpTimeouts);
  }

  // The server queues the command, the poll reads it, the command runs. Returns CommandProcess's value.
  int Run(int cmd, const std::string& serial, const std::string& data = "") {
    MgmtCommand command;
    command.cmdId = 40 + cmd;
    command.cmd = cmd;
    command.prtSerial = serial;
    command.data = data;
    server_.QueueCommand(command);
    ServerAnswer answer = {};
    EXPECT_EQ(util_->SendServerCommand(settings_, answer), 1);
    EXPECT_EQ(answer.cmd, cmd);
    server_.ClearRequests();
    return util_->CommandProcess(answer, "KV0001");
  }

  // The requests of one path, in arrival order.
  std::vector<RecordedRequest> RequestsOf(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  MgmtServer server_;
  TempFolder folder_;
  std::string iniPath_;
  std::unique_ptr<CKvUtil> util_;
  AgentSettings settings_;
};

// The form fields' names in order.
inline std::vector<std::string> FieldNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (auto& [name, value] : r.form) names.push_back(name);
  return names;
}

}  // namespace report_test

namespace report_test {

// A registration record: action byte at 1, `fixed` bytes from 12 on, then `text` and its terminator
// at the action's text offset.
inline std::vector<uint8_t> RecordBytes(char action, std::vector<uint8_t> fixed, const std::string& text,
                                        bool terminator = true) {
  const std::size_t textAt = action == '3' ? 21 : action == '4' ? 12 : 15;
  std::vector<uint8_t> bytes(textAt, 0);
  bytes[0] = 'K';
  bytes[1] = static_cast<uint8_t>(action);
  for (std::size_t i = 0; i < fixed.size() && 12 + i < textAt; ++i) bytes[12 + i] = fixed[i];
  bytes.insert(bytes.end(), text.begin(), text.end());
  if (terminator) bytes.push_back(0);
  return bytes;
}

// Register by address: IPv4 bytes 12..15, ciss at 18, dpnat at 20.
inline std::vector<uint8_t> RegisterRecord(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t ciss, uint8_t dpnat,
                                           const std::string& text) {
  return RecordBytes('3', {a, b, c, d, 0, 0, ciss, 0, dpnat}, text);
}

}  // namespace report_test
