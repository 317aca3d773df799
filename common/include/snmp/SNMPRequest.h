#pragma once
// One GET or GETNEXT exchange with a remote agent. Execute, Wait, Cancel and destruction run on the
// caller's thread; Complete and AddResult on the session's notification thread, or on the thread in
// Wait when that thread reads the session's messages itself. The caller reads state, status and
// results after Wait has returned.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/include/snmp/SNMPObject.h"
#include "platform/snmp/snmp_engine.h"

class SNMPRemoteAgent;

enum RequestState : int32_t {
  Idle = 0,
  Pending = 1,
  TimedOut = 3,
  Done = 4,
  Failed = 5,
  Cancelled = 6,
};

class SNMPRequest {
 public:
  // Raises "Failed to create event" (5).
  SNMPRequest(int32_t pduType, const SNMPObject& object);
  // Several variables in one PDU (in this order).
  SNMPRequest(int32_t pduType, const std::vector<SNMPObject>& objects);
  virtual ~SNMPRequest();
  SNMPRequest(const SNMPRequest&) = delete;
  SNMPRequest& operator=(const SNMPRequest&) = delete;

  // Builds the PDU and sends it; a null agent reuses the previous one. A pending sending is cancelled
  // first and results are emptied. Raises the failures of building the PDU and "Not initialized".
  void Execute(SNMPRemoteAgent* agent);
  // Waits up to milliseconds for the end, then settles the state (TimedOut when nothing came).
  void Wait(uint32_t milliseconds);
  // Execute, then Wait, with the session's socket held for this thread from before the message
  // leaves: a reply that comes back at once is read here, not handed over by the notification thread.
  void ExecuteAndWait(SNMPRemoteAgent* agent, uint32_t milliseconds);
  // Ends a Pending request without result.
  void Cancel();
  // Ends a Pending request with status (0: Done, else Failed); report writes an error trace line.
  void Complete(int32_t status, bool report);
  // Appends a copy to results while Pending.
  void AddResult(const SNMPObject& object);
  // ErrorStatusText(status).
  std::string StatusText() const;

  RequestState State() const;
  int32_t Status() const;
  int32_t RequestId() const;
  int32_t PduType() const { return pduType; }
  SnmpPduHandle Pdu() const;
  SNMPRemoteAgent* Agent() const { return agent; }

  // Copies of the reply's bindings, in reply order; stable once Wait has returned.
  std::vector<std::unique_ptr<SNMPObject>> results;
  // The variables asked for.
  std::vector<std::unique_ptr<SNMPObject>> objects;

 private:
  friend class SNMPRemoteAgent;
  // The agent is going away with this request still registered: ends it as Cancelled and forgets the
  // agent. The caller holds the session's dispatch lock and has already cancelled the id.
  void AgentGone();
  void ReleasePduLocked();
  // Ends a pending request as Cancelled (mutex_ held); `wakeWaiter` sets the event for a waiting thread.
  void EndCancelledLocked(bool wakeWaiter);
  // Removes the current id from the agent's table and cancels it with the engine.
  void Unregister();
  // Reads the session's messages on this thread until the event is set or the deadline passes; returns
  // early when another thread already reads the session.
  void PumpUntil(std::chrono::steady_clock::time_point deadline);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool event_ = false;  // manual-reset event: set when a pending request ends
  SnmpSessionHandle session_ = 0;  // the session the current exchange was sent on

  SnmpPduHandle pdu = 0;
  SnmpVblHandle varBindList = 0;
  int32_t requestId = 0;
  int32_t status = 0;
  RequestState state = Idle;
  int32_t pduType;
  SNMPRemoteAgent* agent = nullptr;
};

class SNMPRemoteAgentGetRequest : public SNMPRequest {
 public:
  explicit SNMPRemoteAgentGetRequest(const SNMPObject& object) : SNMPRequest(kSnmpPduGet, object) {}
  explicit SNMPRemoteAgentGetRequest(const std::vector<SNMPObject>& objects) : SNMPRequest(kSnmpPduGet, objects) {}
};

class SNMPRemoteAgentGetNextRequest : public SNMPRequest {
 public:
  explicit SNMPRemoteAgentGetNextRequest(const SNMPObject& object) : SNMPRequest(kSnmpPduGetNext, object) {}
  explicit SNMPRemoteAgentGetNextRequest(const std::vector<SNMPObject>& objects)
      : SNMPRequest(kSnmpPduGetNext, objects) {}
};
