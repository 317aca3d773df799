#pragma once
// The kernel's share of one SNMP request on loopback: a bare pre-encoded GET from a plain UDP socket to
// a responder, sent and waited for. A benchmark subtracts requests x this from an agent's CPU time to
// leave the agent's own work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/snmp/ber.h"
#include "platform/snmp/snmp_engine.h"

// One bare GET to the responder at `address` (port 161) from a plain UDP socket: `measure` is called
// with a function that sends it once and waits for the answer (false when none comes). False when
// the socket cannot be made or an answer does not come.
template <typename Measure>
inline bool BareRoundTrips(const char* address, const Measure& measure) {
  snmpber::Message get;
  get.community = "public";
  get.pduType = kSnmpPduGet;
  get.requestId = 1;
  get.bindings.resize(1);
  get.bindings[0].oid = {1, 3, 6, 1, 2, 1, 1, 1, 0};
  std::vector<uint8_t> wire;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(161);
  if (!snmpber::EncodeMessage(get, wire) || fd < 0 || ::inet_pton(AF_INET, address, &to.sin_addr) != 1) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::vector<uint8_t> answer(65536);
  const auto once = [&] {
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 1000) == 1 && ::recv(fd, answer.data(), answer.size(), 0) > 0;
  };
  const bool ok = measure(once);
  ::close(fd);
  return ok;
}

inline double CpuUs(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// CPU time (of `who`: RUSAGE_THREAD or RUSAGE_SELF) of one bare round trip to `address`, averaged
// over a few hundred; -1 when the responder does not answer.
inline double RoundTripCpuUs(const char* address, int who) {
  constexpr int kTrips = 400;
  double cpuUs = -1;
  BareRoundTrips(address, [&](const auto& once) {
    const double before = CpuUs(who);
    for (int i = 0; i < kTrips; ++i) {
      if (!once()) return false;
    }
    cpuUs = (CpuUs(who) - before) / kTrips;
    return true;
  });
  return cpuUs;
}
