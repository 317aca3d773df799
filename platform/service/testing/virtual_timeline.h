#pragma once
// A fake timeline for tests: the tick count and every timed wait of the service run on virtual time.
// Time only moves when every participant thread is blocked in a wait of this source and none of them
// can go on; it then jumps to the earliest deadline, never beyond the horizon the test has set. Work
// between waits (SNMP, HTTP, files) happens at a frozen instant, so hours of passes run in milliseconds
// and every pass sees the tick counts a real clock would show at its wake.
//
// Waits of threads that are not participants (a test thread in OnStop, say) wait for their event only
// and do not hold time back.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/clock/tick_clock.h"
#include "platform/service/service_wait.h"

class VirtualTimeline final : public WaitSource, public TickSource {
 public:
  // `start` is the first tick count; pick one near 2^32 to cross the wrap.
  explicit VirtualTimeline(uint64_t start = 1000);
  ~VirtualTimeline() override;

  // Installs this as the wait source and the tick source; Uninstall restores both real ones.
  void Install();
  void Uninstall();

  // Lets time run up to `horizon` (absolute virtual milliseconds) without waiting.
  void SetHorizon(uint64_t horizon);
  // Lets time run up to `horizon` and returns once every participant is blocked with nothing left to do
  // before it (or no participant is left). The clock then reads `horizon`.
  void AdvanceTo(uint64_t horizon);
  // Same, relative to the current virtual time.
  void AdvanceBy(uint64_t ms) { AdvanceTo(NowMs() + ms); }

  uint64_t NowMs() const;
  int Participants() const;

  uint32_t Now() override;
  WaitResult Wait(ManualResetEvent& event, uint32_t timeoutMs) override;
  void Sleep(uint32_t ms) override;
  void EventSet() override;
  void ReserveParticipant() override;
  void JoinParticipant() override;
  void LeaveParticipant() override;

 private:
  struct Waiter {
    ManualResetEvent* event;
    uint64_t deadline;
    bool participant;
  };
  // With the lock held: every participant blocked and none able to go on.
  bool Stuck() const;
  // With the lock held: moves time to the earliest deadline within the horizon when stuck.
  void MaybeAdvance();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  uint64_t now_;
  uint64_t horizon_;
  int participants_ = 0;
  std::list<Waiter> waiters_;
};
