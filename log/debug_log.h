#pragma once
// The printf-style narrow debug log that every subsystem writes to. Thread-safe: each call formats into
// a buffer of its own and hands the text to the debug output in one write.
#include <cstddef>
#include <cstdint>

// Largest text one DebugLog call emits, terminator included; longer output is cut.
inline constexpr std::size_t kDebugLogBufferSize = 8192;

// Formats by printf rules and passes the text to the debug output when the switch is on. No time stamp
// and no line end are added.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process-wide switch: on (1) at start; any non-zero value switches the log on.
void SetDebugLogSwitch(uint32_t value);
uint32_t GetDebugLogSwitch();

// Where debug text goes. The default writes each message to standard error in one write(2).
class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  virtual void Write(const char* text, std::size_t length) = 0;
};

// Replaces the debug output (nullptr restores standard error). The caller keeps ownership and keeps the
// object alive until it is replaced again.
void SetDebugOutput(DebugOutput* output);
