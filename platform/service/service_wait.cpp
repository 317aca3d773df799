/*
 * Implements the event as a flag under a mutex with a condition variable, and keeps the
 * process-wide pointer to the wait source in use. Set() wakes real-time waiters itself.
 */
#include "platform/service/service_wait.h"

#include <atomic>
#include <chrono>

namespace {

class RealTimeSource final : public WaitSource {
 public:
  WaitResult Wait(ManualResetEvent& event, uint32_t timeoutMs) override { return event.WaitReal(timeoutMs); }
  void Sleep(uint32_t ms) override {
    // Local to this call, so nothing can set it and the wait ends by timeout.
    ManualResetEvent never;
    never.WaitReal(ms);
  }
};

RealTimeSource g_real;
std::atomic<WaitSource*> g_source{&g_real};

}  // namespace

void ManualResetEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    set_ = true;
  }
  changed_.notify_all();
  // Called with lock_ released: a source may call IsSet() while it holds a lock of its own, and
  // notifying it under lock_ could then deadlock.
  CurrentWaitSource().EventSet();
}

void ManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  set_ = false;
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(lock_);
  return set_;
}

WaitResult ManualResetEvent::WaitReal(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  if (timeoutMs == kWaitInfinite) {
    changed_.wait(lock, [this] { return set_; });
    return WaitResult::kSignaled;
  }
  bool signaled = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
  return signaled ? WaitResult::kSignaled : WaitResult::kTimeout;
}

void SetWaitSource(WaitSource* source) { g_source.store(source != nullptr ? source : &g_real); }

WaitSource& CurrentWaitSource() { return *g_source.load(); }
