#pragma once
// One engine session: owns a UDP socket (through the engine) and receives every message for the
// remote agents that use it. Messages arrive on the engine's notification thread (OnMessage), or on a
// thread waiting for a request of this session that reads them itself; either finds the waiting
// request through the agent's table and completes it.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/snmp/snmp_engine.h"

class SNMPObject;
class SNMPRemoteAgent;

// "No error", "Too big", ... for 0..18; "?" otherwise.
const char* ErrorStatusText(int32_t status);
// "GET" .. "TRAP" for 160..167; "?" otherwise.
const char* PduTypeName(int32_t type);
// One trace line describing a PDU (no community): direction, type name, request id, error-status text
// and the bindings.
std::string DescribePdu(SnmpVblHandle list, SnmpEntityHandle firstEntity, SnmpEntityHandle secondEntity,
                        int32_t pduType, int32_t requestId, int32_t errorStatus, bool outgoing);

class SNMPSession {
 public:
  // Raises "Could not create WinSNMP session" with the engine's last error.
  SNMPSession();
  virtual ~SNMPSession();
  SNMPSession(const SNMPSession&) = delete;
  SNMPSession& operator=(const SNMPSession&) = delete;

  // Called once per variable binding of an unsolicited TRAP or INFORM, on the thread that delivers
  // the message (see OnMessage).
  virtual void OnVariable(SNMPObject& object);

  SnmpSessionHandle Handle() const { return handle; }

  // Closes the engine session now (idempotent; the destructor calls it). A class that overrides
  // OnVariable calls it first in its own destructor, so that no message reaches a half-destroyed object.
  void Close();

  // Runs for every message the engine accepted for this session: on the notification thread, or on
  // a thread in SNMPRequest::Wait that reads the session itself.
  void OnMessage(uintptr_t wParam, intptr_t lParam);

  // Agent table, keyed by the agent's context handle. Used by SNMPRemoteAgent.
  void AddAgent(SnmpContextHandle context, SNMPRemoteAgent* agent);
  void RemoveAgent(SnmpContextHandle context);
  size_t AgentCount() const;

  // Serialises the notification thread's use of agents and requests with their removal by callers:
  // whoever holds it may look up, complete or unregister a request. Callers never hold a request's own
  // lock while taking this one.
  std::recursive_mutex& DispatchMutex() const { return dispatch_; }

 private:
  SnmpSessionHandle handle = 0;
  std::map<SnmpContextHandle, SNMPRemoteAgent*> agents;
  mutable std::recursive_mutex dispatch_;
};
