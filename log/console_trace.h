#pragma once
// The time-stamped console trace the SNMP layer reports its exceptions to. Off by default; the agent
// service keeps it off and never attaches a console.
#include <atomic>
#include <mutex>

class ConsoleTrace {
 public:
  static ConsoleTrace& Instance();

  // Writes "HH:MM:SS,mmm: <text>\n" when enabled and a console is attached; otherwise nothing.
  void Write(const char* text);

  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  void SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  // Attaches a console (a descriptor; -1 is the invalid handle). Standard output stands for the console.
  void Attach(int fd) { fd_.store(fd, std::memory_order_relaxed); }

 private:
  ConsoleTrace() = default;
  std::atomic<bool> enabled_{false};
  std::atomic<int> fd_{-1};
  std::mutex write_mutex_;
};
