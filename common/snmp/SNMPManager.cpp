/*
 * Starts and stops the SNMP library for the process and keeps a table of sessions by handle.
 * Sessions enter and leave the table themselves, and Cleanup deletes those still listed before it
 * stops the library. One mutex guards both the started flag and the table.
 */
#include "common/include/snmp/SNMPManager.h"

#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPSession.h"
#include "log/debug_log.h"
#include "platform/snmp/snmp_diagnostics.h"

namespace {
void ToDebugLog(const char* text) { DebugLog("%s", text); }
}  // namespace

SNMPManager& SNMPManager::Instance() {
  static SNMPManager manager;
  return manager;
}

SNMPManager::~SNMPManager() { Cleanup(); }

// Does nothing when already started. The flag is set last, so a start that raised can be tried
// again.
void SNMPManager::Startup() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started) return;
  uint32_t major = 0, minor = 0, level = 0;
  int32_t translate = 0, retransmit = 0;
  if (SnmpStartup(&major, &minor, &level, &translate, &retransmit) != kSnmpSuccess) {
    SNMP_RAISE("Could not start WinSNMP API", SnmpGetLastError(0));
  }
  SnmpSetTranslateMode(1);
  SnmpSetRetransmitMode(0);
  SnmpSetDiagnosticSink(ToDebugLog);
  started = true;
}

void SNMPManager::Cleanup() {
  // Sessions are copied out and deleted without the lock, because closing one calls RemoveSession,
  // which takes the same non-recursive mutex. They must have been allocated with new.
  std::vector<SNMPSession*> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started) return;
    started = false;
    for (auto& [handle, session] : sessions) left.push_back(session);
  }
  // Each session removes itself from the table as it goes.
  for (SNMPSession* session : left) delete session;
  SnmpSetDiagnosticSink(nullptr);
  SnmpCleanup();
}

bool SNMPManager::IsStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started;
}

size_t SNMPManager::SessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions.size();
}

void SNMPManager::AddSession(SnmpSessionHandle handle, SNMPSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions[handle] = session;
}

void SNMPManager::RemoveSession(SnmpSessionHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions.erase(handle);
}
