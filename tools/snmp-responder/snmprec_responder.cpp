/*
 * Answers SNMPv1 requests over UDP from one recording, and can be told to misbehave in chosen
 * ways. Start opens the sockets and launches a thread that waits for datagrams, counts them and
 * has each one decoded, looked up and answered. The entries stay unchanged after construction and
 * are read without a lock, while the fault setting is guarded by the mutex. Delayed replies belong
 * to the serving thread while it runs. Stop wakes and joins that thread before it closes any
 * descriptor.
 */
#include "tools/snmp-responder/snmprec_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Takes the address in network byte order and the port in host order; port 0 lets the system
// choose. The socket is non-blocking because the receive loop in Run() reads until nothing is
// left.
int BindUdp(uint32_t address, uint16_t port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The text is built before close(), which may change errno.
    if (error) *error = std::string("bind: ") + strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace

SnmprecResponder::SnmprecResponder(SnmprecRecording recording, std::string community)
    : community_(std::move(community)) {
  for (SnmprecEntry& e : recording.entries) {
    // SNMPv1 has no Counter64 (70), so such entries are left out and a GetNext steps over them.
    // The order of the rest is kept, which the binary searches rely on.
    if (e.value.syntax != 70) visible_.push_back(std::move(e));
  }
}

SnmprecResponder::~SnmprecResponder() { Stop(); }

bool SnmprecResponder::Start(const std::string& address, uint16_t port, std::string* error) {
  if (thread_.joinable()) {
    if (error) *error = "already started";
    return false;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) {
    if (error) *error = "not an IPv4 address: " + address;
    return false;
  }
  fd_ = BindUdp(a.s_addr, port, error);
  if (fd_ < 0) return false;
  // A second socket on the same address but another port, used to send replies under kOtherPort.
  otherFd_ = BindUdp(a.s_addr, 0, error);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (otherFd_ < 0 || wakeFd_ < 0) {
    if (error && wakeFd_ < 0) *error = std::string("eventfd: ") + strerror(errno);
    // No thread runs yet, so this only closes whatever was opened.
    Stop();
    return false;
  }
  address_ = address;
  // Asked from the socket, since the port given may have been 0.
  port_ = LocalPort(fd_);
  // Reset before the thread starts, or a responder started again after Stop() would end at once.
  stop_ = false;
  thread_ = std::thread(&SnmprecResponder::Run, this);
  return true;
}

void SnmprecResponder::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    // The thread may be in poll() without a time limit, where the flag alone would not be noticed;
    // the write makes wakeFd_ readable.
    uint64_t one = 1;
    ssize_t w = ::write(wakeFd_, &one, sizeof one);
    (void)w;
    thread_.join();
  }
  // Closed only after the join, so the thread never uses a closed descriptor. Setting -1 makes a
  // second Stop() harmless.
  for (int* fd : {&fd_, &otherFd_, &wakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  delayed_.clear();
}

void SnmprecResponder::SetFault(ResponderFault fault, uint32_t parameter) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  parameter_ = parameter;
}

bool SnmprecResponder::WaitForReceived(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when the count is already reached. The counter is raised under the same mutex,
  // so no increase slips in between the test and the wait.
  return receivedCv_.wait_for(lock, timeout, [&] { return received_.load() >= count; });
}

const SnmprecEntry* SnmprecResponder::Find(const std::vector<uint32_t>& oid) const {
  auto it = std::lower_bound(visible_.begin(), visible_.end(), oid,
                             [](const SnmprecEntry& e, const std::vector<uint32_t>& o) { return OidLess(e.oid, o); });
  // lower_bound gives the first entry not below oid, which may be a later one, hence the
  // comparison.
  if (it == visible_.end() || it->oid != oid) return nullptr;
  return &*it;
}

const SnmprecEntry* SnmprecResponder::Next(const std::vector<uint32_t>& oid) const {
  auto it = std::upper_bound(visible_.begin(), visible_.end(), oid,
                             [](const std::vector<uint32_t>& o, const SnmprecEntry& e) { return OidLess(o, e.oid); });
  return it == visible_.end() ? nullptr : &*it;
}

void SnmprecResponder::SendTo(int fd, const std::vector<uint8_t>& bytes, uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(bytes.size())) {
    replied_++;
  }
}

void SnmprecResponder::Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port) {
  snmpber::Message request;
  if (snmpber::DecodeMessage(data, data + size, request) != snmpber::DecodeError::kNone) return;
  // An SNMPv1 agent ignores other versions and communities without answering.
  if (request.version != 0 || request.community != community_) return;
  if (request.pduType != 0xA0 && request.pduType != 0xA1) return;

  ResponderFault fault;
  uint32_t parameter;
  {
    // Copied once, so a SetFault() call from another thread cannot change the rules halfway
    // through a reply.
    std::lock_guard<std::mutex> lock(mutex_);
    fault = fault_;
    parameter = parameter_;
  }
  if (fault == ResponderFault::kDrop) return;

  snmpber::Message reply;
  reply.version = 0;
  reply.community = community_;
  reply.pduType = 0xA2;
  reply.requestId = request.requestId;
  reply.bindings.reserve(request.bindings.size());
  for (size_t i = 0; i < request.bindings.size(); ++i) {
    const snmpber::VarBind& asked = request.bindings[i];
    const SnmprecEntry* found = request.pduType == 0xA0 ? Find(asked.oid) : Next(asked.oid);
    if (found == nullptr) {
      // v1: the whole request fails, naming the first binding, and the bindings come back as asked.
      reply.errorStatus = 2;
      // Error indexes start at 1. If the second of three bindings is not found, the index is 2,
      // and the value already collected for the first is replaced by the request's own bindings.
      reply.errorIndex = static_cast<int32_t>(i + 1);
      reply.bindings = request.bindings;
      break;
    }
    snmpber::VarBind b;
    b.oid = found->oid;
    b.value = found->value;
    // The walker gets back the OID it asked with, so its walk makes no progress.
    if (request.pduType == 0xA1 && fault == ResponderFault::kNextLoops) b.oid = asked.oid;
    if (request.pduType == 0xA1 && fault == ResponderFault::kNextBackwards && !visible_.empty()) {
      // Every step leads back to the first entry. Past the last entry the error above still
      // applies, as no next entry was found.
      b.oid = visible_.front().oid;
      b.value = visible_.front().value;
    }
    reply.bindings.push_back(std::move(b));
  }
  if (fault == ResponderFault::kErrorStatus) {
    // Replaces any status set by the lookup, but leaves the bindings as they are.
    reply.errorStatus = static_cast<int32_t>(parameter);
    reply.errorIndex = 1;
  }
  if (fault == ResponderFault::kWrongRequestId) reply.requestId = request.requestId + 1;
  if (fault == ResponderFault::kWrongCommunity) reply.community = community_ + "x";

  std::vector<uint8_t> bytes;
  if (!snmpber::EncodeMessage(reply, bytes)) {
    // Too big for one datagram: v1 says "tooBig" with no bindings.
    reply.bindings.clear();
    reply.errorStatus = 1;
    reply.errorIndex = 0;
    if (!snmpber::EncodeMessage(reply, bytes)) return;
  }
  // Cuts the last three bytes after encoding, so the message's length field promises more than
  // arrives.
  if (fault == ResponderFault::kMalformed) bytes.resize(bytes.size() > 3 ? bytes.size() - 3 : 0);
  if (fault == ResponderFault::kDelay) {
    // The reply is complete at this point; Run() sends it once due, so later requests are still
    // served in the meantime.
    delayed_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(parameter), std::move(bytes),
                        address, port});
    return;
  }
  SendTo(fault == ResponderFault::kOtherPort ? otherFd_ : fd_, bytes, address, port);
  if (fault == ResponderFault::kDuplicate) SendTo(fd_, bytes, address, port);
}

void SnmprecResponder::Run() {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    // -1 waits without limit and stays so when no reply is delayed; otherwise the earliest due
    // time decides.
    int timeout = -1;
    auto now = std::chrono::steady_clock::now();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->due <= now) {
        SendTo(fd_, it->bytes, it->address, it->port);
        it = delayed_.erase(it);
        continue;
      }
      // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin until the
      // reply is due. Adding 1 waits just past that time.
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count()) + 1;
      if (timeout < 0 || ms < timeout) timeout = ms;
      ++it;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data socket, so stopping does not wait for queued requests.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Bounded so that a flood of requests cannot hold up delayed replies or a stop. Datagrams left
    // over make the next poll() return at once.
    for (int i = 0; i < 64; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) break;
      // Counted before the reply leaves, so that whoever has the reply also sees the count.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_++;
      }
      receivedCv_.notify_all();
      Handle(buffer.data(), static_cast<size_t>(got), from.sin_addr.s_addr, ntohs(from.sin_port));
    }
  }
}
