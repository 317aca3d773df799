// Footprint of the real KvMpsSrv: resident memory and CPU time while idle, and over its first working
// pass with 100 registered printers (recordings served in this process on 127.0.0.2-101:161, the local
// management server on loopback). The program makes a network namespace of its own first, so nothing
// it sends leaves the machine. The first working pass of the agent comes 120 s after its start by
// design, so one run takes a little over two minutes.
//
// Counters: idle_rss_kb (with its private and file-mapped parts), idle_threads, idle_fds, idle_cpu_ms
// (5 s after start); pass_rss_kb, peak_rss_kb, pass_threads, pass_fds at the end of the pass;
// pass_cpu_ms between the pass's first and last log lines and cpu_ms_per_printer, that divided by
// the printers collected. CPU time is user plus system time of the agent process (clock ticks).
// own_ms_per_printer takes off the SNMP requests' bare round trips (roundtrip_us, measured right after
// the pass): the agent's CPU time beyond waiting for answers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bare_round_trip.h"
#include "tests/e2e/office_fixture.h"

extern char** environ;

namespace {

constexpr int kPrinters = 100;

// SNMP requests the office's printers have received so far.
uint64_t SnmpRequestsServed(const Office& office) {
  uint64_t total = 0;
  for (const OfficePrinter& printer : office.printers) {
    if (printer.responder) total += printer.responder->Received();
  }
  return total;
}

void BM_KvMpsSrvFootprint(benchmark::State& state) {
  std::string why;
  static const bool isolated = EnterPrivateNetwork(why);
  if (!isolated) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    Office office;
    std::string error;
    const int registered = office.OpenRegistered(VendorFleet(kPrinters), error);
    if (registered < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    // The agent runs from the office's folder, beside its settings file.
    const std::string agent = office.folder + "/KvMpsSrv";
    std::filesystem::copy_file(KV_AGENT_BINARY, agent, std::filesystem::copy_options::overwrite_existing);
    const std::string log = office.folder + "/agent.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(agent.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start KvMpsSrv");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);

    std::this_thread::sleep_for(std::chrono::seconds(5));
    const ProcessSample idle = SampleProcess(pid);
    // The first working pass, sampled as its first and last lines appear in the log: the CPU between
    // them is the status pass alone (the search holds off while it runs).
    const std::size_t before = office.server.RequestCount();
    bool done = false;
    ProcessSample passStart;
    uint64_t snmpBefore = 0;
    bool started = false;
    std::ifstream follow(log);
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      char chunk[65536];
      follow.read(chunk, sizeof chunk);
      const std::streamsize got = follow.gcount();
      if (got <= 0) {
        follow.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pending.append(chunk, static_cast<std::size_t>(got));
      if (!started && pending.find("StartMpsService Start:") != std::string::npos) {
        passStart = SampleProcess(pid);
        snmpBefore = SnmpRequestsServed(office);
        started = true;
      }
      done = started && pending.find("StartMpsService Start End:") != std::string::npos;
      if (!started && pending.size() > 4096) pending.erase(0, pending.size() - 4096);
      if (started && pending.size() > 65536) pending.erase(0, pending.size() - 4096);
    }
    const ProcessSample pass = SampleProcess(pid);
    const uint64_t snmpRequests = SnmpRequestsServed(office) - snmpBefore;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // With the agent gone: what one of those requests costs a bare client on this machine now.
    const double roundTripUs = RoundTripCpuUs(office.printers.front().address.c_str(), RUSAGE_THREAD);

    const std::string text = ReadFileText(log);
    std::size_t collected = 0;
    for (std::size_t at = text.find("Status=1"); at != std::string::npos; at = text.find("Status=1", at + 1)) {
      ++collected;
    }
    state.counters["registered"] = registered;
    state.counters["collected"] = static_cast<double>(collected);
    state.counters["requests"] = static_cast<double>(office.server.RequestCount() - before);
    state.counters["idle_rss_kb"] = static_cast<double>(idle.rssKb);
    state.counters["idle_threads"] = static_cast<double>(idle.threads);
    state.counters["idle_fds"] = static_cast<double>(idle.fds);
    state.counters["idle_cpu_ms"] = idle.cpuMs;
    state.counters["idle_anon_kb"] = static_cast<double>(idle.anonKb);
    state.counters["idle_file_kb"] = static_cast<double>(idle.fileKb);
    state.counters["pass_rss_kb"] = static_cast<double>(pass.rssKb);
    state.counters["pass_anon_kb"] = static_cast<double>(pass.anonKb);
    state.counters["pass_cpu_ms"] = pass.cpuMs - passStart.cpuMs;
    state.counters["peak_rss_kb"] = static_cast<double>(pass.peakKb);
    state.counters["pass_threads"] = static_cast<double>(pass.threads);
    state.counters["pass_fds"] = static_cast<double>(pass.fds);
    state.counters["cpu_ms_per_printer"] =
        collected ? (pass.cpuMs - passStart.cpuMs) / static_cast<double>(collected) : 0;
    state.counters["snmp_requests"] = static_cast<double>(snmpRequests);
    if (collected && roundTripUs >= 0) {
      state.counters["roundtrip_us"] = roundTripUs;
      state.counters["own_ms_per_printer"] =
          (pass.cpuMs - passStart.cpuMs - static_cast<double>(snmpRequests) * roundTripUs / 1000.0) /
          static_cast<double>(collected);
    }
    if (!done) state.SkipWithError("the working pass did not end within 400 s");
  }
}
BENCHMARK(BM_KvMpsSrvFootprint)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
