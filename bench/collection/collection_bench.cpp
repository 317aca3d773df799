// One full collection and one identification of a recorded HP and a recorded Konica Minolta printer,
// served by the fast responder on 127.0.0.2:161 and 127.0.0.3:161. The benchmark moves itself into a
// private network namespace first (root only), so nothing it sends can leave the machine. The responders
// run in a child process, so the process CPU time measured here is the agent side alone: the caller's
// thread and the SNMP notification thread.
//
// RoundTrip is one bare GET from a plain UDP socket to the same responder: the kernel's share of every
// request on loopback (the sender's sendto runs the responder's receive path and wakes it; then the
// sender sleeps until the answer wakes it). A collection's CPU time beyond requests x that is the
// agent's own work: Collect reports it as own_us, next to roundtrip_us measured right after it.
//
// The SameCpu forms run the calling thread and every thread of the responders on one CPU. On a virtual
// machine, waking a thread that sleeps on another CPU costs tens of microseconds of the waker's and the
// sleeper's time; on one CPU that cost mostly goes, and what is left is closer to the agent's own work.
//
// Run: collection_bench (as root). Figures: wall time, CPU time (of the calling thread, and of the
// process), SNMP requests per iteration; user_us, sys_us and switches split that CPU time per iteration
// (for the calling thread in the first form, for the whole process in the second).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "log/debug_log.h"
#include "bench/support/bare_round_trip.h"
#include "tools/snmp-responder/snmprec_responder.h"

namespace {

struct Printer {
  const char* recording;
  const char* address;
};

constexpr Printer kHp = {"hp-color-laserjet-flow-mfp-m880", "127.0.0.2"};
constexpr Printer kKonicaMinolta = {"konica-minolta-bizhub-c3110", "127.0.0.3"};

// The debug log would dominate the figures with terminal writes; it is measured switched off.
class NullOutput : public DebugOutput {
 public:
  void Write(const char*, std::size_t) override {}
};

bool IsolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("collection_bench: unshare(CLONE_NEWNET) (run as root)");
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) std::perror("collection_bench: bringing lo up");
  return up;
}

pid_t g_responders = -1;

// Sets the CPU mask of every thread of process pid.
void SetProcessAffinity(pid_t pid, const cpu_set_t& mask) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    ::sched_setaffinity(static_cast<pid_t>(std::atoi(task->d_name)), sizeof mask, &mask);
  }
  ::closedir(tasks);
}

// Puts the calling thread and the responders on the CPU the thread runs on, for its lifetime.
class OneCpu {
 public:
  OneCpu() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    SetProcessAffinity(g_responders, one);
  }
  ~OneCpu() {
    ::sched_setaffinity(0, sizeof before_, &before_);
    SetProcessAffinity(g_responders, before_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t before_;
};

// Forks a child that serves the recordings until it is killed; returns its pid once all listen.
pid_t StartResponders(const std::vector<Printer>& printers) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child != 0) {
    ::close(ready[1]);
    char byte = 0;
    const bool ok = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    return ok ? child : -1;
  }
  ::close(ready[0]);
  std::vector<std::unique_ptr<SnmprecResponder>> responders;
  char answer = 'y';
  for (const Printer& printer : printers) {
    SnmprecRecording recording;
    std::string error;
    const std::string path = std::string(KV_SHARED_DIR) + "/testdata/snmprec/" + printer.recording + ".snmprec";
    if (!LoadSnmprecFile(path, recording, error)) {
      std::fprintf(stderr, "collection_bench: %s\n", error.c_str());
      answer = 'n';
      break;
    }
    auto responder = std::make_unique<SnmprecResponder>(std::move(recording));
    if (!responder->Start(printer.address, 161, &error)) {
      std::fprintf(stderr, "collection_bench: %s\n", error.c_str());
      answer = 'n';
      break;
    }
    responders.push_back(std::move(responder));
  }
  if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
  ::close(ready[1]);
  if (answer == 'y') {
    for (;;) ::pause();
  }
  ::_exit(1);
}

// User and system CPU time and context switches of the calling thread or of the whole process.
struct Usage {
  double userUs = 0;
  double sysUs = 0;
  double switches = 0;
};

Usage Take(int who) {
  rusage u{};
  ::getrusage(who, &u);
  Usage t;
  t.userUs = static_cast<double>(u.ru_utime.tv_sec) * 1e6 + static_cast<double>(u.ru_utime.tv_usec);
  t.sysUs = static_cast<double>(u.ru_stime.tv_sec) * 1e6 + static_cast<double>(u.ru_stime.tv_usec);
  t.switches = static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
  return t;
}

// Adds the per-iteration counters for RUSAGE_THREAD or RUSAGE_SELF.
class UsageCounters {
 public:
  UsageCounters(benchmark::State& state, int who)
      : state_(state), who_(who), before_(Take(who_)),
        requests_(SnmpRequestsSent()) {}
  ~UsageCounters() {
    const Usage after = Take(who_);
    const auto avg = benchmark::Counter::kAvgIterations;
    state_.counters["requests"] = benchmark::Counter(static_cast<double>(SnmpRequestsSent() - requests_), avg);
    state_.counters["user_us"] = benchmark::Counter(after.userUs - before_.userUs, avg);
    state_.counters["sys_us"] = benchmark::Counter(after.sysUs - before_.sysUs, avg);
    state_.counters["switches"] = benchmark::Counter(after.switches - before_.switches, avg);
  }

 private:
  benchmark::State& state_;
  int who_;
  Usage before_;
  uint64_t requests_;
};

void Collect(benchmark::State& state, const Printer& printer, int who) {
  std::string lastError;
  PrinterInfo found = MakePrinterInfo();
  if (FindPrinter(found, lastError, printer.address, kSearchTimeout) != 1) {
    state.SkipWithError("printer not identified");
    return;
  }
  const Usage start = Take(who);
  const uint64_t sentBefore = SnmpRequestsSent();
  {
    UsageCounters counters(state, who);
    for (auto _ : state) {
      PrinterInfo record = MakePrinterInfo();
      CopyField(record.ipAddress, printer.address);
    CopyField(record.maker, found.maker);
    record.vendorCode = found.vendorCode;
      const bool collected = CollectPrinterInfo(lastError, record);
      benchmark::DoNotOptimize(collected);
      if (!collected) state.SkipWithError("collection failed");
    }
  }
  const Usage end = Take(who);
  // own_us: the collection's CPU time beyond its requests' bare round trips, measured right after it.
  const double roundTripUs = RoundTripCpuUs(printer.address, who);
  if (roundTripUs >= 0 && state.iterations() > 0) {
    const double iterations = static_cast<double>(state.iterations());
    const double requests = static_cast<double>(SnmpRequestsSent() - sentBefore) / iterations;
    const double cpuUs = (end.userUs + end.sysUs - start.userUs - start.sysUs) / iterations;
    state.counters["roundtrip_us"] = roundTripUs;
    state.counters["own_us"] = cpuUs - requests * roundTripUs;
  }
}

void Find(benchmark::State& state, const Printer& printer, int who) {
  std::string lastError;
  UsageCounters counters(state, who);
  for (auto _ : state) {
    PrinterInfo record = MakePrinterInfo();
    const int found = FindPrinter(record, lastError, printer.address, kSearchTimeout);
    benchmark::DoNotOptimize(found);
    if (found != 1) state.SkipWithError("printer not identified");
  }
}

void RoundTrip(benchmark::State& state, const Printer& printer, int who) {
  const bool ok = BareRoundTrips(printer.address, [&](const auto& once) {
    UsageCounters counters(state, who);
    for (auto _ : state) {
      if (!once()) return false;
    }
    return true;
  });
  if (!ok) state.SkipWithError("no socket or no answer");
}

// Each twice: CPU of the calling thread alone, and of the whole process (adds the notification thread).
#define KV_COLLECTION_BENCH(function, name, printer, unit)                                               \
  BENCHMARK_CAPTURE(function, name, printer, RUSAGE_THREAD)->UseRealTime()->Unit(unit);                  \
  BENCHMARK_CAPTURE(function, name, printer, RUSAGE_SELF)->UseRealTime()->MeasureProcessCPUTime()->Unit(unit)

KV_COLLECTION_BENCH(Collect, HpM880, kHp, benchmark::kMillisecond);
KV_COLLECTION_BENCH(Collect, KonicaMinoltaC3110, kKonicaMinolta, benchmark::kMillisecond);
KV_COLLECTION_BENCH(Find, HpM880, kHp, benchmark::kMicrosecond);
KV_COLLECTION_BENCH(Find, KonicaMinoltaC3110, kKonicaMinolta, benchmark::kMicrosecond);
KV_COLLECTION_BENCH(RoundTrip, HpM880, kHp, benchmark::kMicrosecond);

void CollectSameCpu(benchmark::State& state, const Printer& printer, int who) {
  OneCpu pinned;
  Collect(state, printer, who);
}

void RoundTripSameCpu(benchmark::State& state, const Printer& printer, int who) {
  OneCpu pinned;
  RoundTrip(state, printer, who);
}

KV_COLLECTION_BENCH(CollectSameCpu, HpM880, kHp, benchmark::kMillisecond);
KV_COLLECTION_BENCH(RoundTripSameCpu, HpM880, kHp, benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (!IsolateNetwork()) return 1;
  const pid_t responders = StartResponders({kHp, kKonicaMinolta});
  if (responders < 0) return 1;
  g_responders = responders;
  NullOutput quiet;
  SetDebugOutput(&quiet);
  SNMPManager::Instance().Startup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SetDebugOutput(nullptr);
  ::kill(responders, SIGTERM);
  ::waitpid(responders, nullptr, 0);
  return 0;
}
