#pragma once
// The process-wide start-up object of the SNMP layer and its table of live sessions.
#include <map>
#include <mutex>

#include "platform/snmp/snmp_engine.h"

class SNMPSession;

class SNMPManager {
 public:
  static SNMPManager& Instance();

  // Starts the engine once; every SNMP exchange needs it (the agent service calls it at construction,
  // tests call it before their first agent). A second call does nothing. Raises
  // "Could not start WinSNMP API".
  void Startup();
  // Deletes every session still alive, then stops the engine. Does nothing unless started.
  void Cleanup();
  bool IsStarted() const;
  size_t SessionCount() const;

  // Used by SNMPSession's constructor and destructor.
  void AddSession(SnmpSessionHandle handle, SNMPSession* session);
  void RemoveSession(SnmpSessionHandle handle);

 private:
  SNMPManager() = default;
  ~SNMPManager();
  SNMPManager(const SNMPManager&) = delete;
  SNMPManager& operator=(const SNMPManager&) = delete;

  mutable std::mutex mutex_;
  bool started = false;
  std::map<SnmpSessionHandle, SNMPSession*> sessions;
};
