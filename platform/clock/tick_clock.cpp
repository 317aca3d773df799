/*
 * Answers tick reads from the installed TickSource, or from CLOCK_MONOTONIC when the pointer is
 * null.
 */
#include "platform/clock/tick_clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<TickSource*> g_source{nullptr};
}

uint32_t MonotonicTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count restarts about every 49.7 days.
  return static_cast<uint32_t>(ms);
}

uint32_t GetTickCount32() {
  TickSource* source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source->Now() : MonotonicTickCount();
}

void SetTickSource(TickSource* source) { g_source.store(source, std::memory_order_release); }
