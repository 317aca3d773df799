/*
 * Builds each trace line in memory and writes it to the descriptor held by the one process-wide
 * object. The switch and the descriptor are atomics read before the lock is taken; the mutex
 * covers only the write loop, which keeps lines of concurrent threads whole.
 */
#include "log/console_trace.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

ConsoleTrace& ConsoleTrace::Instance() {
  static ConsoleTrace instance;
  return instance;
}

void ConsoleTrace::Write(const char* text) {
  int fd = fd_.load(std::memory_order_relaxed);
  if (!IsEnabled() || fd < 0 || text == nullptr) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  // Microseconds are cut, not rounded, to milliseconds: 45678 prints as 045.
  std::snprintf(stamp, sizeof stamp, "%.2d:%.2d:%.2d,%.3d: ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  std::string line = stamp;
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lock(write_mutex_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, p, left);
    if (written <= 0) return;
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}
