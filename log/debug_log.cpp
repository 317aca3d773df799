/*
 * Formats debug text into a stack buffer and hands it to the current output. The switch and the
 * output pointer are process-wide atomics, so callers take no lock. The pointer is never null,
 * because a null request selects the standard error object, and DebugLog can therefore call
 * through it unchecked.
 */
#include "log/debug_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

class StandardErrorOutput final : public DebugOutput {
 public:
  void Write(const char* text, std::size_t length) override {
    while (length > 0) {
      ssize_t written = ::write(STDERR_FILENO, text, length);
      if (written <= 0) return;
      text += written;
      length -= static_cast<std::size_t>(written);
    }
  }
};

StandardErrorOutput g_standard_error;
std::atomic<uint32_t> g_switch{1};
std::atomic<DebugOutput*> g_output{&g_standard_error};

}  // namespace

void SetDebugLogSwitch(uint32_t value) { g_switch.store(value, std::memory_order_relaxed); }

uint32_t GetDebugLogSwitch() { return g_switch.load(std::memory_order_relaxed); }

void SetDebugOutput(DebugOutput* output) {
  // Release pairs with the acquire in DebugLog, so a thread that sees the new pointer also sees
  // the object's contents.
  g_output.store(output != nullptr ? output : &g_standard_error, std::memory_order_release);
}

void DebugLog(const char* format, ...) {
  if (g_switch.load(std::memory_order_relaxed) == 0) return;
  char buffer[kDebugLogBufferSize];
  va_list args;
  va_start(args, format);
  int produced = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (produced < 0) return;
  std::size_t length = static_cast<std::size_t>(produced);
  // vsnprintf returns the uncut length: 10000 characters become 8191 here.
  if (length >= sizeof buffer) length = sizeof buffer - 1;
  g_output.load(std::memory_order_acquire)->Write(buffer, length);
}
