/*
 * Runs waits on simulated time that moves only while all participant threads are blocked. Each
 * wait registers a Waiter; when no participant can run, the clock jumps to the earliest deadline,
 * provided it lies within horizon_. A test raises the horizon to let time pass. One lock covers
 * the clock, horizon, waiters and participant count.
 */
#include "platform/service/testing/virtual_timeline.h"

#include <limits>

namespace {
thread_local VirtualTimeline* t_participant_of = nullptr;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
}  // namespace

VirtualTimeline::VirtualTimeline(uint64_t start) : now_(start), horizon_(start) {}

VirtualTimeline::~VirtualTimeline() = default;

void VirtualTimeline::Install() {
  SetTickSource(this);
  SetWaitSource(this);
}

void VirtualTimeline::Uninstall() {
  SetWaitSource(nullptr);
  SetTickSource(nullptr);
}

uint64_t VirtualTimeline::NowMs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return now_;
}

int VirtualTimeline::Participants() const {
  std::lock_guard<std::mutex> lock(lock_);
  return participants_;
}

// Keeps the low 32 bits, so 4294967297 reads as 1.
uint32_t VirtualTimeline::Now() { return static_cast<uint32_t>(NowMs()); }

// Needs lock_ held. A waiter that is due or whose event is set is about to run, so time must stand
// still. A reserved thread that has not blocked yet counts in participants_ without a waiter,
// which holds time too.
bool VirtualTimeline::Stuck() const {
  int blocked = 0;
  for (const Waiter& w : waiters_) {
    if (!w.participant) continue;
    if (w.deadline <= now_ || w.event->IsSet()) return false;
    ++blocked;
  }
  return blocked == participants_;
}

void VirtualTimeline::MaybeAdvance() {
  if (!Stuck()) return;
  uint64_t earliest = kNever;
  for (const Waiter& w : waiters_) {
    if (w.participant && w.deadline < earliest) earliest = w.deadline;
  }
  // With now 100, deadlines 150 and 300 and horizon 200, the clock goes to 150 and stays until the
  // first waiter has run.
  if (earliest != kNever && earliest <= horizon_) {
    now_ = earliest;
    changed_.notify_all();
  }
}

void VirtualTimeline::SetHorizon(uint64_t horizon) {
  std::lock_guard<std::mutex> lock(lock_);
  if (horizon > horizon_) horizon_ = horizon;
  MaybeAdvance();
  changed_.notify_all();
}

void VirtualTimeline::AdvanceTo(uint64_t horizon) {
  std::unique_lock<std::mutex> lock(lock_);
  if (horizon > horizon_) horizon_ = horizon;
  MaybeAdvance();
  changed_.notify_all();
  // Advancing inside the predicate lets each wakeup take the next step, until every participant is
  // blocked beyond the horizon.
  changed_.wait(lock, [&] {
    MaybeAdvance();
    if (!Stuck()) return false;
    for (const Waiter& w : waiters_) {
      if (w.participant && w.deadline <= horizon_) return false;
    }
    return true;
  });
  if (now_ < horizon_) now_ = horizon_;
}

WaitResult VirtualTimeline::Wait(ManualResetEvent& event, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  bool participant = t_participant_of == this;
  uint64_t deadline = timeoutMs == kWaitInfinite ? kNever : now_ + timeoutMs;
  auto self = waiters_.insert(waiters_.end(), Waiter{&event, deadline, participant});
  WaitResult result;
  for (;;) {
    if (event.IsSet()) {
      result = WaitResult::kSignaled;
      break;
    }
    if (now_ >= deadline) {
      result = WaitResult::kTimeout;
      break;
    }
    MaybeAdvance();
    // The clock may just have reached this thread's own deadline. That notification cannot wake a
    // thread that is not waiting yet, so it must look again before blocking.
    if (now_ >= deadline) continue;
    changed_.notify_all();  // an AdvanceTo may be waiting for this thread to block
    changed_.wait(lock);
  }
  waiters_.erase(self);
  changed_.notify_all();
  return result;
}

void VirtualTimeline::Sleep(uint32_t ms) {
  ManualResetEvent never;
  Wait(never, ms);
}

void VirtualTimeline::EventSet() {
  // Taking lock_ keeps the notification from falling between a waiter's IsSet() check and its
  // wait, where it would be lost.
  std::lock_guard<std::mutex> lock(lock_);
  changed_.notify_all();
}

void VirtualTimeline::ReserveParticipant() {
  std::lock_guard<std::mutex> lock(lock_);
  ++participants_;
}

void VirtualTimeline::JoinParticipant() { t_participant_of = this; }

void VirtualTimeline::LeaveParticipant() {
  std::lock_guard<std::mutex> lock(lock_);
  if (t_participant_of == this) t_participant_of = nullptr;
  --participants_;
  // With one participant fewer, the remaining ones may all be blocked, so time may have to move
  // now.
  MaybeAdvance();
  changed_.notify_all();
}
