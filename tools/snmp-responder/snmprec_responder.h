#pragma once
// Serves one .snmprec recording as an SNMPv1 agent (GET and GETNEXT, one community) on a UDP address
// and port of the caller's choice, from a thread of its own. Meant for tests and benchmarks on
// loopback: port 0 picks a free port (read it back with Port()). Faults can be switched on to make
// the agent misbehave in the ways real agents do.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/snmp-responder/snmprec.h"

enum class ResponderFault {
  kNone,
  kDrop,            // no reply at all
  kDelay,           // reply after parameter milliseconds
  kDuplicate,       // every reply sent twice
  kWrongRequestId,  // reply carries request id + 1
  kMalformed,       // reply cut short by 3 bytes
  kWrongCommunity,  // reply carries another community
  kOtherPort,       // reply sent from another UDP port of the same address
  kNextLoops,       // GETNEXT answers with the OID it was asked for
  kNextBackwards,   // GETNEXT answers with the recording's first OID
  kErrorStatus,     // reply carries error status parameter (index 1) and the normal bindings
};

class SnmprecResponder {
 public:
  explicit SnmprecResponder(SnmprecRecording recording, std::string community = "public");
  ~SnmprecResponder();
  SnmprecResponder(const SnmprecResponder&) = delete;
  SnmprecResponder& operator=(const SnmprecResponder&) = delete;

  // Binds address:port (IPv4 dotted) and starts serving. False, with error, when it cannot bind.
  bool Start(const std::string& address, uint16_t port, std::string* error = nullptr);
  // Stops the thread and closes the socket; idempotent.
  void Stop();

  uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

  void SetFault(ResponderFault fault, uint32_t parameter = 0);

  // Requests received (well-formed or not) and replies sent.
  uint64_t Received() const { return received_.load(); }
  uint64_t Replied() const { return replied_.load(); }
  // Blocks until at least count requests have been received or the time is up.
  bool WaitForReceived(uint64_t count, std::chrono::milliseconds timeout);

  size_t Size() const { return visible_.size(); }

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
    uint32_t address;
    uint16_t port;
  };

  void Run();
  void Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port);
  void SendTo(int fd, const std::vector<uint8_t>& bytes, uint32_t address, uint16_t port);
  const SnmprecEntry* Find(const std::vector<uint32_t>& oid) const;
  const SnmprecEntry* Next(const std::vector<uint32_t>& oid) const;

  // Variables an SNMPv1 manager can see (Counter64 has no v1 encoding), sorted.
  std::vector<SnmprecEntry> visible_;
  std::string community_;
  std::string address_;
  uint16_t port_ = 0;
  int fd_ = -1;
  int otherFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::condition_variable receivedCv_;
  ResponderFault fault_ = ResponderFault::kNone;
  uint32_t parameter_ = 0;
  std::vector<Delayed> delayed_;  // touched by the serving thread only

  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> replied_{0};
};
