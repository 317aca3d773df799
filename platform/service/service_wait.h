#pragma once
// Events and timed waits of the service, behind one seam so that a fake timeline can drive them: every
// wait of the worker threads (period, spacing, retry pauses, waits on events) goes through the installed
// WaitSource, and the tick count of platform/clock comes from the same place in tests.
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

enum class WaitResult { kSignaled, kTimeout, kFailed };

// A manual-reset event: stays signalled from Set() until Reset(). Thread-safe.
class ManualResetEvent {
 public:
  ManualResetEvent() = default;
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // Real-time wait used by the default source; kWaitInfinite waits for ever.
  WaitResult WaitReal(uint32_t timeoutMs);

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

// The seam. The default source waits in real time. A source that keeps time of its own needs to know
// which threads take part in it: a creator reserves a place before it starts a thread (so time cannot
// run on before the thread has started), the thread joins, and leaves when it ends.
class WaitSource {
 public:
  virtual ~WaitSource() = default;
  virtual WaitResult Wait(ManualResetEvent& event, uint32_t timeoutMs) = 0;
  virtual void Sleep(uint32_t ms) = 0;
  // Called after every ManualResetEvent::Set.
  virtual void EventSet() {}
  virtual void ReserveParticipant() {}
  virtual void JoinParticipant() {}
  virtual void LeaveParticipant() {}
};

// Installs a source (nullptr restores the real-time one). The caller keeps ownership; install before the
// threads that use it start and restore after they have ended.
void SetWaitSource(WaitSource* source);
WaitSource& CurrentWaitSource();

inline WaitResult WaitForEvent(ManualResetEvent& event, uint32_t timeoutMs) {
  return CurrentWaitSource().Wait(event, timeoutMs);
}
inline void SleepMs(uint32_t ms) { CurrentWaitSource().Sleep(ms); }

// Holds a participant place for the lifetime of the object on the current thread (reserve and join).
class ScopedParticipant {
 public:
  ScopedParticipant() {
    CurrentWaitSource().ReserveParticipant();
    CurrentWaitSource().JoinParticipant();
  }
  ~ScopedParticipant() { CurrentWaitSource().LeaveParticipant(); }
  ScopedParticipant(const ScopedParticipant&) = delete;
  ScopedParticipant& operator=(const ScopedParticipant&) = delete;
};
