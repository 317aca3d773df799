#include "common/include/snmp/SNMPRequest.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <system_error>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPRemoteAgent.h"
#include "common/include/snmp/SNMPSession.h"
#include "log/console_trace.h"

namespace {
// How long the last successful exchange of the process took; a starting process assumes a slow agent.
constexpr int64_t kSpinWindowNs = 200000;
// Replies faster than this (an agent on this host or next to it) make the next wait spin first; the
// wake-up of a sleeping thread alone can take a few hundred microseconds on an idle machine.
constexpr int64_t kSpinWhenRepliesWithinNs = 1000000;
std::atomic<int64_t> g_recentReplyNs{INT64_MAX};
}  // namespace

SNMPRequest::SNMPRequest(int32_t type, const SNMPObject& object) : pduType(type) {
  objects.push_back(std::make_unique<SNMPObject>(object));
}

SNMPRequest::SNMPRequest(int32_t type, const std::vector<SNMPObject>& asked) : pduType(type) {
  for (const SNMPObject& object : asked) objects.push_back(std::make_unique<SNMPObject>(object));
}

SNMPRequest::~SNMPRequest() {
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
    event_ = false;
    eventSeen_.store(false, std::memory_order_relaxed);
    sentAt_ = std::chrono::steady_clock::now();
    if (newAgent != nullptr) agent = newAgent;
  }
  if (agent == nullptr || agent->Session() == nullptr || !agent->IsInitialized()) {
    if (agent != nullptr) agent->Send(*this);  // raises "Not initialized"
    Complete(kSnmpCodeGeneric, true);
    SNMP_RAISE("Not initialized", kSnmpCodeOutside);
  }
  SnmpSessionHandle session = agent->Session()->Handle();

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
    varBindList = list;
  }
  SnmpValueDesc null;
  null.syntax = kSnmpSyntaxNull;
  for (const auto& object : objects) {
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
  if (SnmpGetPduData(created, nullptr, &id, nullptr, nullptr, nullptr) != kSnmpSuccess) {
    fail("Could not query PDU request id", kSnmpCodeGeneric, SnmpGetLastError(session));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requestId = id;
  }
  agent->Send(*this);
}

void SNMPRequest::Unregister() {
  int32_t id = RequestId();
  if (agent == nullptr || agent->Session() == nullptr || id == 0) return;
  SNMPSession* session = agent->Session();
  std::lock_guard<std::recursive_mutex> lock(session->DispatchMutex());
  if (agent != nullptr && agent->FindRequest(id) == this) {
    SnmpCancelMsg(session->Handle(), id);
    agent->RemoveRequest(id);
  }
}

void SNMPRequest::Wait(uint32_t milliseconds) {
  bool waitFailed = false;
  // When recent replies came within a millisecond, watching for the reply briefly saves the sleep and
  // wake-up of this thread. A printer across a network answers in milliseconds; then the thread sleeps
  // at once, and a change of pace costs at most one window.
  if (milliseconds > 0 && g_recentReplyNs.load(std::memory_order_relaxed) < kSpinWhenRepliesWithinNs) {
    auto spinEnd = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kSpinWindowNs);
    while (!eventSeen_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd) {
      std::this_thread::yield();
    }
  }
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return event_; });
    event_ = false;
    eventSeen_.store(false, std::memory_order_relaxed);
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

void SNMPRequest::Cancel() {
  if (State() != Pending) return;
  Unregister();
  std::lock_guard<std::mutex> lock(mutex_);
  if (state != Pending) return;  // a reply completed it meanwhile
  EndCancelledLocked(false);
}

void SNMPRequest::AgentGone() {
  std::lock_guard<std::mutex> lock(mutex_);
  agent = nullptr;
  if (state != Pending) return;
  // A thread waiting on another thread wakes and finds the request cancelled.
  EndCancelledLocked(true);
}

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
  eventSeen_.store(wakeWaiter, std::memory_order_release);
  if (wakeWaiter) cv_.notify_all();
}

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
    auto took = std::chrono::steady_clock::now() - sentAt_;
    g_recentReplyNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
                          std::memory_order_relaxed);
  }
  event_ = true;
  eventSeen_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void SNMPRequest::AddResult(const SNMPObject& object) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state != Pending) return;
  results.push_back(std::make_unique<SNMPObject>(object));
}
