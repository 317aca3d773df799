#pragma once
// The one tick-count source of the process: 32-bit milliseconds of a monotonic clock. Every interval is
// an unsigned difference of two readings, so wrap-around is harmless. Tests replace the source.
#include <cstdint>

class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual uint32_t Now() = 0;
};

// Milliseconds of CLOCK_MONOTONIC, cut to 32 bits.
uint32_t MonotonicTickCount();

// The current tick count from the installed source.
uint32_t GetTickCount32();

// Installs a source (nullptr restores the monotonic clock). The caller keeps ownership.
void SetTickSource(TickSource* source);

// Milliseconds from `since` to `now`, correct across one wrap of the 32-bit counter.
inline uint32_t TickDelta(uint32_t now, uint32_t since) { return now - since; }
