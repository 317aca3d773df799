#include "platform/service/testing/virtual_timeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Two periodic workers on a virtual timeline: each wake is seen at exactly its deadline, and an hour of
// wakes passes without real waiting.
TEST(VirtualTimelineTest, PeriodicWorkersWakeAtTheirDeadlines) {
  VirtualTimeline timeline(5000);
  timeline.Install();
  ManualResetEvent stop;
  std::vector<uint32_t> wakes_a, wakes_b;
  auto worker = [&](uint32_t period, std::vector<uint32_t>& wakes) {
    CurrentWaitSource().JoinParticipant();
    while (WaitForEvent(stop, period) == WaitResult::kTimeout) wakes.push_back(GetTickCount32());
    CurrentWaitSource().LeaveParticipant();
  };
  timeline.ReserveParticipant();
  std::thread a(worker, 60000u, std::ref(wakes_a));
  timeline.ReserveParticipant();
  std::thread b(worker, 20000u, std::ref(wakes_b));
  timeline.AdvanceTo(5000 + 3600000);
  EXPECT_EQ(timeline.NowMs(), 5000u + 3600000u);
  stop.Set();
  a.join();
  b.join();
  timeline.Uninstall();
  ASSERT_EQ(wakes_a.size(), 60u);
  ASSERT_EQ(wakes_b.size(), 180u);
  EXPECT_EQ(wakes_a[0], 65000u);
  EXPECT_EQ(wakes_b[179], 5000u + 3600000u);
}

// A participant blocked on an event without time-out holds nothing back; setting the event from another
// participant releases it at the same instant.
TEST(VirtualTimelineTest, EventWaitsReleaseAtTheInstantOfSet) {
  VirtualTimeline timeline(0);
  timeline.Install();
  ManualResetEvent done;
  std::atomic<uint32_t> released_at{0};
  timeline.ReserveParticipant();
  std::thread waiter([&] {
    CurrentWaitSource().JoinParticipant();
    EXPECT_EQ(WaitForEvent(done, kWaitInfinite), WaitResult::kSignaled);
    released_at = GetTickCount32();
    CurrentWaitSource().LeaveParticipant();
  });
  timeline.ReserveParticipant();
  std::thread setter([&] {
    CurrentWaitSource().JoinParticipant();
    SleepMs(3000);
    done.Set();
    CurrentWaitSource().LeaveParticipant();
  });
  timeline.AdvanceTo(10000);
  waiter.join();
  setter.join();
  timeline.Uninstall();
  EXPECT_EQ(released_at, 3000u);
}

TEST(VirtualTimelineTest, TickCountCrossesTheWrap) {
  VirtualTimeline timeline(0xFFFFF000ull);
  timeline.Install();
  uint32_t before = GetTickCount32();
  timeline.AdvanceBy(0x2000);
  uint32_t after = GetTickCount32();
  timeline.Uninstall();
  EXPECT_EQ(after, 0x1000u);
  EXPECT_EQ(TickDelta(after, before), 0x2000u);
}

}  // namespace
