// A GETNEXT walk of 8000 values from the in-process responder, three ways in one run:
//   BM_WalkLibrary   - our class library, one agent, one request per value (as the agent walks);
//   BM_WalkSnmpwalk  - net-snmp's snmpwalk -v1 against the same responder (process start included);
//   BM_UdpLimit      - plain UDP request/response round trips with the walk's packet sizes, the floor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/include/snmp/SNMPManager.h"
#include "common/include/snmp/SNMPObject.h"
#include "common/include/snmp/SNMPRemoteAgent.h"
#include "common/include/snmp/SNMPRequest.h"
#include "platform/snmp/ber.h"
#include "tools/snmp-responder/snmprec_responder.h"

extern char** environ;

namespace {

// Must stay a multiple of 8: MakeRecording splits it evenly over 8 columns, and BM_WalkLibrary
// expects exactly this many values back.
constexpr int kValues = 8000;

// An interface-table-like recording: 8 columns of 1000 rows with the syntaxes printers answer with.
SnmprecRecording MakeRecording() {
  std::string text;
  char line[160];
  // Columns are the outer loop because GETNEXT goes in OID order: all rows of column 1 come before
  // the first row of column 2.
  for (int column = 1; column <= 8; ++column) {
    for (int row = 1; row <= kValues / 8; ++row) {
      const char* prefix = "1.3.6.1.2.1.2.2.1";
      // Each line is OID, type tag and value, parted by bars. The tags are the SNMP type numbers,
      // such as 2 for an integer or 65 for a Counter32; the x in 4x marks an octet string written
      // in hex.
      switch (column) {
        case 1: snprintf(line, sizeof line, "%s.1.%d|2|%d\n", prefix, row, row); break;
        case 2: snprintf(line, sizeof line, "%s.2.%d|4|Ethernet adapter port %d\n", prefix, row, row); break;
        // Above the signed 32-bit range but within the unsigned one, so these counters take the
        // sign-sensitive path of an encoder.
        case 3: snprintf(line, sizeof line, "%s.3.%d|65|%u\n", prefix, row, 3000000000u + row); break;
        case 4: snprintf(line, sizeof line, "%s.4.%d|66|%d\n", prefix, row, row * 10); break;
        case 5: snprintf(line, sizeof line, "%s.5.%d|67|%d\n", prefix, row, row * 100); break;
        case 6: snprintf(line, sizeof line, "%s.6.%d|4x|3C2AF4BF%04X\n", prefix, row, row); break;
        case 7: snprintf(line, sizeof line, "%s.7.%d|64|10.0.%d.%d\n", prefix, row, row / 256, row % 256); break;
        default: snprintf(line, sizeof line, "%s.8.%d|6|1.3.6.1.4.1.11.2.3.9.%d\n", prefix, row, row); break;
      }
      text += line;
    }
  }
  return ParseSnmprecText(text);
}

// Started on the first call and then shared by the benchmarks. It is never deleted, so it serves
// until the process ends.
SnmprecResponder& Responder() {
  static SnmprecResponder* responder = [] {
    auto* r = new SnmprecResponder(MakeRecording());
    // Port 0 lets the kernel pick a free port; callers learn it from Port().
    if (!r->Start("127.0.0.1", 0)) abort();
    return r;
  }();
  return *responder;
}

void BM_WalkLibrary(benchmark::State& state) {
  SNMPManager::Instance().Startup();
  uint16_t port = Responder().Port();
  int64_t values = 0;
  for (auto _ : state) {
    // Made anew for each walk, so setting up and tearing down the agent is part of the measured
    // time.
    SNMPRemoteAgent agent("127.0.0.1", "public", port);
    std::string oid = "1.3.6.1";
    int n = 0;
    for (;;) {
      SNMPRemoteAgentGetNextRequest request{SNMPObject(oid)};
      request.Execute(&agent);
      request.Wait(5000);
      // The end of the data and a failed request both leave the loop here; the count check after
      // it tells a full walk from one cut short.
      if (request.State() != Done || request.results.empty()) break;
      // The OID just returned is the next one asked for, so the requests cannot overlap.
      oid = request.results[0]->OidText();
      benchmark::DoNotOptimize(request.results[0]->ValueText());
      ++n;
    }
    if (n != kValues) state.SkipWithError("walk did not return every value");
    values += n;
  }
  state.counters["values"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}

void BM_WalkSnmpwalk(benchmark::State& state) {
  std::string target = "127.0.0.1:" + std::to_string(Responder().Port());
  std::string out = "/tmp/snmp_walk_bench." + std::to_string(getpid());
  for (auto _ : state) {
    const char* argv[] = {"snmpwalk", "-v1", "-c", "public", "-On", "-Ox", target.c_str(), "1.3.6.1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file that is truncated on each run, which keeps terminal writes out of the
    // time.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    std::vector<char*> env;
    // Placed ahead of the inherited entries because getenv takes the first match, so a MIBS
    // variable already in the environment does not win.
    env.push_back(const_cast<char*>("MIBS="));
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    int rc = posix_spawnp(&pid, "snmpwalk", &actions, nullptr, const_cast<char* const*>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) {
      state.SkipWithError("snmpwalk not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("snmpwalk failed");
  }
  unlink(out.c_str());
  // The count is taken as kValues per iteration; the output file is not read back.
  state.counters["values"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kValues, benchmark::Counter::kIsRate);
}

// Request and response sizes of a GETNEXT in the middle of the walk.
void WalkPacketSizes(size_t& request, size_t& response) {
  SnmprecRecording r = MakeRecording();
  // Indexes 3999 and 4000 straddle two columns: the request names row 1000 of column 4, and the
  // answer is row 1 of column 5.
  const SnmprecEntry& asked = r.entries[kValues / 2 - 1];
  const SnmprecEntry& next = r.entries[kValues / 2];
  snmpber::Message m;
  m.community = "public";
  // 0xA1 is the GetNextRequest tag; 0xA2 below is the GetResponse tag.
  m.pduType = 0xA1;
  // The value affects the packet size: 123456 takes three bytes in BER.
  m.requestId = 123456;
  m.bindings.push_back({asked.oid, snmpber::Value{}});
  std::vector<uint8_t> bytes;
  snmpber::EncodeMessage(m, bytes);
  request = bytes.size();
  m.pduType = 0xA2;
  m.bindings[0] = {next.oid, next.value};
  snmpber::EncodeMessage(m, bytes);
  response = bytes.size();
}

// An echo thread answers each datagram with filler of the response size, and the client sends the
// next one only after an answer. No SNMP encoding or parsing happens in the loop.
void BM_UdpLimit(benchmark::State& state) {
  size_t requestSize = 0, responseSize = 0;
  WalkPacketSizes(requestSize, responseSize);
  int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so this reads the chosen port back into the address the client
  // sends to.
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> in(65536), out(responseSize, 0x30);
    while (!stop) {
      sockaddr_in from{};
      // recvfrom overwrites the length, so it is set again for each datagram.
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(server, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      sendto(server, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<uint8_t> request(requestSize, 0x30), reply(65536);
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      recv(client, reply.data(), reply.size(), 0);
    }
  }
  // The flag is set before the one-byte datagram that wakes the thread from recvfrom. The other
  // way round, the thread could see the old flag and block again, and join would never return.
  stop = true;
  sendto(client, request.data(), 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  echo.join();
  // The sockets are closed only after the join, as the thread uses the server one until then.
  close(client);
  close(server);
  state.counters["request_bytes"] = static_cast<double>(requestSize);
  state.counters["response_bytes"] = static_cast<double>(responseSize);
  state.counters["values"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kValues, benchmark::Counter::kIsRate);
}

}  // namespace

// Wall time is used for all three because much of the work runs outside the calling thread: in the
// responder, in the snmpwalk process or in the echo thread.
BENCHMARK(BM_WalkLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WalkSnmpwalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_UdpLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_MAIN();
