#pragma once
// Helpers of the network printer tests: served recordings on loopback, captured debug log and viewer
// trace, and a check that every text field of a record is terminated inside its array.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/printer/printer_info.h"
#include "log/debug_log.h"
#include "log/viewer_trace.h"
#include "platform/text/utf_convert.h"
#include "tools/snmp-responder/snmprec_responder.h"

inline std::string RecordingPath(const std::string& name) {
  return std::string(KV_TESTDATA_DIR) + "/snmprec/" + name + ".snmprec";
}

// A recording served as community "public" on address:161 (or the given port) for the helper's life.
inline std::unique_ptr<SnmprecResponder> Serve(SnmprecRecording recording, const std::string& address,
                                               uint16_t port = 161) {
  auto responder = std::make_unique<SnmprecResponder>(std::move(recording));
  std::string error;
  if (!responder->Start(address, port, &error)) {
    ADD_FAILURE() << "cannot serve on " << address << ":" << port << ": " << error;
    return nullptr;
  }
  return responder;
}

inline std::unique_ptr<SnmprecResponder> ServeFile(const std::string& name, const std::string& address) {
  SnmprecRecording recording;
  std::string error;
  if (!LoadSnmprecFile(RecordingPath(name), recording, error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return Serve(std::move(recording), address);
}

inline std::unique_ptr<SnmprecResponder> ServeText(const std::string& text, const std::string& address) {
  SnmprecRecording recording = ParseSnmprecText(text);
  EXPECT_EQ(recording.skippedLines, 0u) << recording.firstError;
  return Serve(std::move(recording), address);
}

// Collects the debug log for the life of the object.
class DebugCapture : public DebugOutput {
 public:
  DebugCapture() { SetDebugOutput(this); }
  ~DebugCapture() override { SetDebugOutput(nullptr); }
  void Write(const char* text, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text, length);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t CountStartingWith(const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Stands for the log-viewer window: receives the trace records of this process.
class ViewerListener {
 public:
  ViewerListener() {
    name_ = "kv-network-printer-test-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    SetViewerSocketName(name_);
  }
  ~ViewerListener() {
    SetViewerSocketName("kv-network-printer-test-nobody");
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The messages received so far (records are sent synchronously, so they are queued already).
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    std::vector<unsigned char> record(kViewerRecordSize);
    for (;;) {
      const ssize_t n = ::recv(fd_, record.data(), record.size(), 0);
      if (n != static_cast<ssize_t>(kViewerRecordSize)) break;
      std::u16string text;
      for (std::size_t i = kViewerMessageOffset; i + 1 < kViewerExtraOffset; i += 2) {
        const char16_t unit = static_cast<char16_t>(record[i] | (record[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
      }
      messages.push_back(Utf16ToUtf8(text.data(), text.size()));
    }
    return messages;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Every narrow text field of the record ends inside its array.
inline void ExpectTerminated(const PrinterInfo& r) {
  auto terminated = [](const char* field, std::size_t size) { return strnlen(field, size) < size; };
  EXPECT_TRUE(terminated(r.maker, sizeof(r.maker)));
  EXPECT_TRUE(terminated(r.model, sizeof(r.model)));
  EXPECT_TRUE(terminated(r.serialNo, sizeof(r.serialNo)));
  EXPECT_TRUE(terminated(r.ipAddress, sizeof(r.ipAddress)));
  EXPECT_TRUE(terminated(r.deviceLanguage, sizeof(r.deviceLanguage)));
  EXPECT_TRUE(terminated(r.firmwareVersion, sizeof(r.firmwareVersion)));
  EXPECT_TRUE(terminated(r.iniKey, sizeof(r.iniKey)));
  for (const auto& alert : r.alerts) EXPECT_TRUE(terminated(alert, sizeof(alert)));
  for (const auto& s : r.supplies) {
    EXPECT_TRUE(terminated(s.color, sizeof(s.color)));
    EXPECT_TRUE(terminated(s.description, sizeof(s.description)));
  }
  for (const auto& c : r.counters) EXPECT_TRUE(terminated(c.oid, sizeof(c.oid)));
}
