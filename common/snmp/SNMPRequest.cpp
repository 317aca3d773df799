/*
 * Runs one SNMP request from building its PDU to its result. Execute builds the variable list and
 * PDU and hands them to the agent; Wait then pumps the session or sleeps until the request ends or
 * time runs out. A request leaves Pending once per run, as Done, Failed, TimedOut or Cancelled,
 * and later endings are ignored. Two locks are involved: the session's dispatch mutex is taken
 * before mutex_, never while mutex_ is held, because message delivery takes them in that order.
 */
#include "common/include/snmp/SNMPRequest.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPRemoteAgent.h"
#include "common/include/snmp/SNMPSession.h"
#include "log/console_trace.h"

namespace {
// Longest single pump of the session; a longer wait pumps again.
constexpr int64_t kMaxPumpUs = 1000000000;
}  // namespace

SNMPRequest::SNMPRequest(int32_t type, const SNMPObject& object) : pduType(type) {
  objects.push_back(std::make_unique<SNMPObject>(object));
}

SNMPRequest::SNMPRequest(int32_t type, const std::vector<SNMPObject>& asked) : pduType(type) {
  for (const SNMPObject& object : asked) objects.push_back(std::make_unique<SNMPObject>(object));
}

SNMPRequest::~SNMPRequest() {
  // A pending request is still listed in its agent by address, so it is taken off the list before
  // it goes.
  if (State() == Pending) Cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  ReleasePduLocked();
}

RequestState SNMPRequest::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state;
}

int32_t SNMPRequest::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status;
}

int32_t SNMPRequest::RequestId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestId;
}

SnmpPduHandle SNMPRequest::Pdu() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pdu;
}

std::string SNMPRequest::StatusText() const { return ErrorStatusText(Status()); }

// The caller holds mutex_. Zeroing the handles makes a second call harmless, as when Wait follows
// Complete.
void SNMPRequest::ReleasePduLocked() {
  if (pdu) SnmpFreePdu(pdu);
  if (varBindList) SnmpFreeVbl(varBindList);
  pdu = 0;
  varBindList = 0;
}

void SNMPRequest::Execute(SNMPRemoteAgent* newAgent) {
  if (State() == Pending) Cancel();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    results.clear();
    state = Pending;
    status = 0;
    // A completion left over from an earlier run would otherwise end the next Wait at once.
    event_ = false;
    session_ = 0;
    if (newAgent != nullptr) agent = newAgent;
  }
  if (agent == nullptr || agent->Session() == nullptr || !agent->IsInitialized()) {
    if (agent != nullptr) agent->Send(*this);  // raises "Not initialized"
    Complete(kSnmpCodeGeneric, true);
    SNMP_RAISE("Not initialized", kSnmpCodeOutside);
  }
  SnmpSessionHandle session = agent->Session()->Handle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
  }

  // Used only before Send, so the agent does not list the request yet and there is nothing to
  // unregister.
  auto fail = [&](const char* message, int32_t failedStatus, int32_t code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ReleasePduLocked();
      requestId = 0;
      state = Failed;
      status = failedStatus;
    }
    SnmpRaise(SNMPErrorException(message, code, SnmpRaiseLocation(__FILE__, __LINE__)));
  };

  SnmpVblHandle list = SnmpCreateVbl(session, nullptr, nullptr);
  if (list == 0) {
    int32_t code = SnmpGetLastError(session);
    fail("Could not create variable bindings list", code, code);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once stored, the list is freed by ReleasePduLocked on whichever path the request ends.
    varBindList = list;
  }
  SnmpValueDesc null;
  null.syntax = kSnmpSyntaxNull;
  for (const auto& object : objects) {
    // Index 0 appends to the list. The value sent is null whatever the object holds, and an object
    // without an OID fails the whole request.
    if (!object->HasOid() || SnmpSetVb(list, 0, &object->Oid(), &null) != kSnmpSuccess) {
      fail("Could not add object to the variable bindings list", kSnmpCodeGeneric, SnmpGetLastError(session));
    }
  }
  SnmpPduHandle created = SnmpCreatePdu(session, pduType, 0, 0, 0, list);
  if (created == 0) fail("Could not create PDU", kSnmpCodeGeneric, SnmpGetLastError(session));
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pdu = created;
  }
  // The PDU was created with request id 0, which leaves the choice to the library; the id read
  // back here is the one replies are matched by.
  if (SnmpGetPduData(created, nullptr, &id, nullptr, nullptr, nullptr) != kSnmpSuccess) {
    fail("Could not query PDU request id", kSnmpCodeGeneric, SnmpGetLastError(session));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requestId = id;
  }
  // Called without mutex_, since Send reads the PDU and id through locking getters and may call
  // Complete.
  agent->Send(*this);
}

void SNMPRequest::Unregister() {
  int32_t id = RequestId();
  if (agent == nullptr || agent->Session() == nullptr || id == 0) return;
  SNMPSession* session = agent->Session();
  std::lock_guard<std::recursive_mutex> lock(session->DispatchMutex());
  // Checked again under the dispatch mutex, because AgentGone may have cleared the agent while
  // this thread waited for it. The comparison with this spares another request listed under the
  // same id.
  if (agent != nullptr && agent->FindRequest(id) == this) {
    SnmpCancelMsg(session->Handle(), id);
    agent->RemoveRequest(id);
  }
}

void SNMPRequest::PumpUntil(std::chrono::steady_clock::time_point deadline) {
  SnmpSessionHandle session = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing to pump when the request has already ended, for instance after a failed send.
    if (event_ || state != Pending) return;
    session = session_;
  }
  if (session == 0) return;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Capped so that the count fits 32 bits: a wait of 1800 seconds is 1800000000 microseconds and
    // goes as 1000000000, then the rest. mutex_ is free meanwhile, because completing the request
    // needs it.
    if (SnmpPumpSession(session, static_cast<uint32_t>(std::min<int64_t>(left.count(), kMaxPumpUs))) !=
        kSnmpSuccess) {
      // Unless time is up or this request was ended otherwise, the session is gone or another thread
      // reads it and completes this request: the wait goes on on the event.
      int32_t error = SnmpGetLastError(0);
      if (error != kSnmpErrNoMessage && error != kSnmpErrInterrupted) return;
    }
    // The pump may have handled a message for another request, so only this request's own event
    // ends the loop.
    std::lock_guard<std::mutex> lock(mutex_);
    if (event_) return;
  }
}

// Pumping and sleeping share one deadline, so the wait is not doubled. With 0 milliseconds it only
// looks whether the request has ended, and a pending one becomes TimedOut.
void SNMPRequest::Wait(uint32_t milliseconds) {
  bool waitFailed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The waiting thread reads its own reply when nobody else reads the session: one thread wakes per
  // exchange instead of two.
  if (milliseconds > 0) PumpUntil(deadline);
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return event_; });
    event_ = false;
  } catch (const std::system_error&) {
    waitFailed = true;
  }
  // After this no reply can reach the request any more; one that raced the time-out has either
  // completed it already or is dropped.
  Unregister();
  std::unique_lock<std::mutex> lock(mutex_);
  ReleasePduLocked();
  if (waitFailed) {
    state = Failed;
    status = kSnmpCodeGeneric;
    requestId = 0;
    lock.unlock();
    SNMP_RAISE("Wait failed", kSnmpCodeGeneric);
  }
  // Still pending after unregistering means that no reply came. Status is 0 here as it is after
  // success, so callers must look at the state to tell a time-out.
  if (state == Pending) {
    state = TimedOut;
    status = 0;
    ConsoleTrace& trace = ConsoleTrace::Instance();
    if (trace.IsEnabled()) {
      std::string line = "rx < timeout(" + std::to_string(requestId) + ", " + std::to_string(milliseconds) + ")";
      trace.Write(line.c_str());
    }
  }
  requestId = 0;
}

void SNMPRequest::ExecuteAndWait(SNMPRemoteAgent* newAgent, uint32_t milliseconds) {
  SNMPRemoteAgent* target = newAgent != nullptr ? newAgent : agent;
  const SnmpSessionHandle session =
      target != nullptr && target->Session() != nullptr ? target->Session()->Handle() : 0;
  // Held before Execute sends anything. With 0 milliseconds Wait does not pump, so no hold is
  // taken.
  const bool held = milliseconds > 0 && session != 0 && SnmpHoldSession(session) == kSnmpSuccess;
  // The pump in Wait ends the hold; this ends it when no pump ran (a failed send, an exception).
  struct Release {
    SnmpSessionHandle session;
    ~Release() {
      if (session != 0) SnmpReleaseSession(session);
    }
  } release{held ? session : 0};
  Execute(newAgent);
  Wait(milliseconds);
}

void SNMPRequest::Cancel() {
  if (State() != Pending) return;
  // Done before mutex_ is locked, to keep the lock order; a reply can therefore still get in
  // first.
  Unregister();
  std::lock_guard<std::mutex> lock(mutex_);
  if (state != Pending) return;  // a reply completed it meanwhile
  EndCancelledLocked(false);
}

// The agent calls this with the dispatch mutex held and clears its own list afterwards, so the
// request must not remove itself from the list being walked. The agent pointer is dropped even if
// the request has already ended.
void SNMPRequest::AgentGone() {
  std::lock_guard<std::mutex> lock(mutex_);
  agent = nullptr;
  if (state != Pending) return;
  // A thread waiting on another thread wakes and finds the request cancelled.
  EndCancelledLocked(true);
  if (session_ != 0) SnmpInterruptPump(session_);
}

// The caller holds mutex_ and has checked that the state is Pending. The trace line comes first
// because it needs the id.
void SNMPRequest::EndCancelledLocked(bool wakeWaiter) {
  ConsoleTrace& trace = ConsoleTrace::Instance();
  if (trace.IsEnabled()) {
    std::string line = "rx < cancelled(" + std::to_string(requestId) + ")";
    trace.Write(line.c_str());
  }
  requestId = 0;
  ReleasePduLocked();
  status = 0;
  state = Cancelled;
  event_ = wakeWaiter;
  if (wakeWaiter) cv_.notify_all();
}

// The first ending wins. A status other than 0 means Failed: an agent's error status 2 gives
// Failed with the text "No such name". The session passes report as false for replies it has read
// in full, as their trace line is already written.
void SNMPRequest::Complete(int32_t newStatus, bool report) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state != Pending) return;
  ReleasePduLocked();
  status = newStatus;
  if (newStatus != 0) {
    state = Failed;
    ConsoleTrace& trace = ConsoleTrace::Instance();
    if (report && trace.IsEnabled()) {
      std::string line = "rx < error(" + std::to_string(requestId) + ", " + std::to_string(newStatus) + ")";
      trace.Write(line.c_str());
    }
  } else {
    state = Done;
  }
  event_ = true;
  cv_.notify_all();
}

void SNMPRequest::AddResult(const SNMPObject& object) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Variables arriving after a cancel or time-out are dropped.
  if (state != Pending) return;
  results.push_back(std::make_unique<SNMPObject>(object));
}
