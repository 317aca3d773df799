// Soak of the agent service: 100 recorded printers (served in this process on 127.0.0.2-101:161), the
// local management server, and the service's three threads on a virtual timeline for 24 hours of
// passes (KV_SOAK_HOURS to change). After every virtual hour the process's resident memory, threads
// and open descriptors are sampled; after the first hour they should stay flat. The program makes a
// network namespace of its own first.
//
// Counters: rss_kb_1h, rss_kb_end, rss_growth_kb, threads_1h, threads_end, fds_1h, fds_end, uploads,
// hours. The hourly table goes to standard error.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "tests/e2e/office_fixture.h"

namespace {

constexpr int kPrinters = 100;
constexpr uint64_t kHourMs = 3600000;

// The agent's log is kept only as a count of lines: 24 hours of it would be the biggest thing in
// memory and hide what the agent itself holds.
class CountingLog : public DebugOutput {
 public:
  void Write(const char* text, std::size_t length) override {
    lines += 1;
    if (length >= 22 && std::memcmp(text, "SendPrintInfo: ", 15) == 0) uploads += 1;
  }
  std::size_t lines = 0;
  std::size_t uploads = 0;
};

void BM_AgentSoak(benchmark::State& state) {
  std::string why;
  static const bool isolated = EnterPrivateNetwork(why);
  if (!isolated) {
    state.SkipWithError(why.c_str());
    return;
  }
  const char* hoursText = std::getenv("KV_SOAK_HOURS");
  const int hours = hoursText ? std::max(2, std::atoi(hoursText)) : 24;
  for (auto _ : state) {
    Office office;
    std::string error;
    const int registered = office.OpenRegistered(VendorFleet(kPrinters), error);
    if (registered < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    CountingLog log;
    SetDebugOutput(&log);
    office.StartAgent();

    std::vector<ProcessSample> hourly;
    for (int hour = 1; hour <= hours; ++hour) {
      office.AdvanceTo(kStart + kHourMs * static_cast<uint64_t>(hour));
      // The server's record of requests would grow with the run; it is not the agent's memory.
      office.server.ClearRequests();
      hourly.push_back(SampleProcess(getpid()));
      std::fprintf(stderr, "hour %2d: rss %ld kB, threads %ld, fds %ld, uploads %zu, log lines %zu\n", hour,
                   hourly.back().rssKb, hourly.back().threads, hourly.back().fds, log.uploads, log.lines);
    }
    office.StopAgent();
    SetDebugOutput(&office.log);

    state.counters["registered"] = registered;
    state.counters["hours"] = hours;
    state.counters["uploads"] = static_cast<double>(log.uploads);
    state.counters["rss_kb_1h"] = static_cast<double>(hourly.front().rssKb);
    state.counters["rss_kb_end"] = static_cast<double>(hourly.back().rssKb);
    state.counters["rss_growth_kb"] = static_cast<double>(hourly.back().rssKb - hourly.front().rssKb);
    state.counters["threads_1h"] = static_cast<double>(hourly.front().threads);
    state.counters["threads_end"] = static_cast<double>(hourly.back().threads);
    state.counters["fds_1h"] = static_cast<double>(hourly.front().fds);
    state.counters["fds_end"] = static_cast<double>(hourly.back().fds);
  }
}
BENCHMARK(BM_AgentSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
