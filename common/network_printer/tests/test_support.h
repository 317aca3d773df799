#pragma once
// Helpers of the network printer tests: served recordings on loopback and a check that every text
// field of a record is terminated inside its array.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/printer/printer_info.h"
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
