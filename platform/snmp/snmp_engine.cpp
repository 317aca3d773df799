/*
 * Runs SNMP sessions over UDP and gives callers numeric handles for sessions, addresses,
 * communities, binding lists and PDUs, which one process-wide Engine keeps in tables under a
 * single mutex. A send records the request in its session before the datagram leaves. Whoever
 * reads the socket, the notification thread through epoll or a caller inside a pump, decodes the
 * datagram, matches it to that record, queues it and runs the callback without the lock.
 * SnmpRecvMsg then turns the queued message into new handles. SnmpStartup must succeed before a
 * session can be created, and the last matching SnmpCleanup closes what is still open.
 */
#include "platform/snmp/snmp_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/snmp/ber.h"
#include "platform/snmp/snmp_diagnostics.h"

namespace {

using snmpber::Message;
using snmpber::VarBind;

// A descriptor-owned copy of a socket descriptor, closed exactly once.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  // The source is set to -1, so its destructor has nothing to close and the descriptor keeps one
  // owner.
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed first; overwriting fd_ without this would leak it.
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    // A negative value stands for "no descriptor", which makes a second Reset do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The address behind an SnmpEntityHandle. SnmpStrToEntity leaves the port at 161, the standard
// SNMP agent port, until SnmpSetPort changes it; SnmpRecvMsg fills in the port the datagram came
// from.
struct Entity {
  SnmpSessionHandle session = 0;
  uint32_t address = 0;  // network order
  uint16_t port = 161;   // host order
  int refs = 1;
};

// A community string shared by reference count: the user's handle, a request still awaiting its
// reply and a queued message each hold one reference. Example: created 1, sent 2, freed by the
// user 1; the reply carries that last reference through the queue to the SnmpRecvMsg caller, whose
// SnmpFreeContext brings it to 0 and erases the entry.
struct Context {
  SnmpSessionHandle session = 0;
  std::string community;
  int refs = 1;
};

// A binding list behind a handle. It owns copies of names and values, so the caller's descriptors
// may go away once the call that stored them returns.
struct Vbl {
  SnmpSessionHandle session = 0;
  std::vector<VarBind> bindings;
};

// A PDU behind a handle, also used inside a queued message. Its bindings are a copy, so later
// changes to the list it was made from do not reach it.
struct Pdu {
  SnmpSessionHandle session = 0;
  int32_t type = kSnmpPduGet;
  int32_t requestId = 0;
  int32_t errorStatus = 0;
  int32_t errorIndex = 0;
  std::vector<VarBind> bindings;
};

// What a reply must match, kept in the session under the request id. The values are copied at send
// time, so changing the entity's port afterwards does not change which reply is accepted.
struct Outstanding {
  uint32_t address = 0;
  uint16_t port = 0;
  SnmpContextHandle context = 0;  // holds a reference while outstanding
  std::string community;
};

// An accepted message waiting in the session's queue for SnmpRecvMsg.
struct Incoming {
  uint32_t address = 0;
  uint16_t port = 0;
  SnmpContextHandle context = 0;  // a reference handed over to the receiver
  Pdu pdu;
};

// Bound on messages accepted but not yet fetched by SnmpRecvMsg.
constexpr size_t kMaxQueued = 1024;
// Datagrams read from one socket before the other sockets get their turn.
constexpr int kReadBurst = 64;

// One UDP socket with its pending requests and accepted messages. The engine mutex guards the
// changing fields. The socket itself is read without the lock, by the notification thread while
// busy is set or by a pumping thread while polling is set, and the two exclude each other. Shared
// ownership keeps the descriptor open for a thread still using it after the session has left the
// table.
struct Session {
  SnmpSessionHandle handle = 0;
  ScopedFd fd;
  uint16_t localPort = 0;
  SnmpCallback callback = nullptr;
  void* clientData = nullptr;
  std::unordered_map<int32_t, Outstanding> outstanding;
  std::deque<Incoming> queue;
  int32_t lastError = kSnmpErrNone;
  bool busy = false;  // the notification thread is reading or calling back for this session
  bool closed = false;
  // A caller thread reads the socket itself (pumpThread, in SnmpPumpSession or holding the session
  // for it); epoll does not watch the socket meanwhile, so the notification thread is not woken for
  // its messages. polling: that thread is inside SnmpPumpSession now.
  bool pumping = false;
  bool polling = false;
  // What epoll does with the socket. A new session is not in the set, and one after a pump that left
  // nothing outstanding is muted; the next send from a thread that does not hold the session watches
  // it. A thread that holds each session it sends on so makes no epoll_ctl call at all.
  enum class Watch { kOutOfSet, kMuted, kInput } watch = Watch::kOutOfSet;
  std::thread::id pumpThread;
  int pumpWake = -1;  // the pumping thread's eventfd
  // The next pump returns at once: SnmpInterruptPump came while nobody pumped, or the notification
  // thread delivered a message.
  bool interruptPending = false;
};

// Kept per thread so that a failure without a usable session handle can still be asked for, with
// SnmpGetLastError(0). A successful call does not reset it.
thread_local int32_t tLastError = kSnmpErrNone;

// The state shared by the whole process. The mutex guards the tables and the start-up state;
// functions ending in Locked expect it to be held, and it is not recursive, so callbacks must run
// without it.
struct Engine {
  std::mutex mutex;
  // Also notified when a pump ends: CloseSessionLocked waits here for both kinds of reader.
  std::condition_variable idle;  // signalled when a session stops being busy
  // Counts successful SnmpStartup calls; the engine runs while it is above 0.
  int starts = 0;
  bool translateSet = false;
  ScopedFd epoll;
  ScopedFd wake;
  std::thread thread;
  // A copy of the thread's id, read under the lock. SnmpCleanup moves the thread object out to
  // join it, and the id must stay comparable until then.
  std::thread::id threadId;
  bool stopping = false;

  uint32_t nextHandle = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Session>> sessions;
  std::unordered_map<uint32_t, Entity> entities;
  std::unordered_map<uint32_t, Context> contexts;
  std::unordered_map<uint32_t, Vbl> vbls;
  std::unordered_map<uint32_t, Pdu> pdus;

  std::atomic<int32_t> nextRequestId{1};

  // Atomic because TakeDatagram counts received and malformed datagrams before it takes the mutex,
  // and SnmpGetEngineStats reads without it.
  std::atomic<uint64_t> received{0}, accepted{0}, droppedMalformed{0}, droppedUnmatched{0}, droppedWrongPeer{0},
      droppedWrongCommunity{0}, droppedOtherType{0}, droppedQueueFull{0};

  // Draws handles for all five tables from one number space, so a handle of one kind is not found
  // in another kind's table. 0 stays reserved: it reports failure to callers and marks the wake
  // eventfd in epoll events. Caller holds the lock.
  uint32_t NewHandle() {
    // Handles are never 0 and never reused while alive (the tables are checked).
    for (;;) {
      uint32_t h = nextHandle++;
      // After handle 4294967295 the counter overflows to 0 and is put back to 1.
      if (nextHandle == 0) nextHandle = 1;
      if (h == 0) continue;
      if (sessions.count(h) || entities.count(h) || contexts.count(h) || vbls.count(h) || pdus.count(h)) continue;
      return h;
    }
  }
};

// The one engine, built on first use; the language makes that first initialization thread-safe.
Engine& E() {
  // Never destroyed: the engine outlives every static object that might still close a session.
  static Engine* engine = new Engine;
  return *engine;
}

// Records an error for the calling thread and, when known, for the session. Caller holds the lock
// when session is non-zero.
void FailLocked(Engine& e, SnmpSessionHandle session, int32_t code) {
  tLastError = code;
  if (session == 0) return;
  auto it = e.sessions.find(session);
  // A handle that is no longer in the table is ignored, so the code is then kept for the calling
  // thread alone.
  if (it != e.sessions.end()) it->second->lastError = code;
}

// Returns ids from 1 to INT32_MAX. 0 must not come out, because SnmpCreatePdu takes 0 as the
// request to choose an id.
int32_t NextRequestId(Engine& e) {
  for (;;) {
    int32_t id = e.nextRequestId.fetch_add(1, std::memory_order_relaxed);
    if (id > 0) return id;
    // Wrapped past INT32_MAX: start again at 1.
    int32_t expected = id + 1;
    // After INT32_MAX the next fetch_add returns INT32_MIN and leaves INT32_MIN + 1, which is the
    // expected value here. If another thread has moved the counter on in between, the exchange
    // fails and the loop simply tries again.
    e.nextRequestId.compare_exchange_strong(expected, 1);
  }
}

// Drops one reference and erases the context with the last one. An unknown handle is ignored,
// because closing a session erases its contexts whatever their count.
void ReleaseContextLocked(Engine& e, SnmpContextHandle h) {
  auto it = e.contexts.find(h);
  if (it == e.contexts.end()) return;
  if (--it->second.refs <= 0) e.contexts.erase(it);
}

void ReleaseIncomingLocked(Engine& e, Incoming& in) {
  if (in.context) ReleaseContextLocked(e, in.context);
  // Cleared so that the same reference cannot be released twice.
  in.context = 0;
}

std::string AddressText(uint32_t address, uint16_t port) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  // The longest text, four three-digit parts with a five-digit port, takes 21 characters, so 64
  // bytes do not cut it.
  char out[64];
  snprintf(out, sizeof out, "%s:%u", buf, static_cast<unsigned>(port));
  return out;
}

// Decides what to do with one datagram of a session: queue it (returns true, with the callback to
// call and the request id) or drop and count it. Caller holds the lock.
// The bindings move out of m when it is queued.
bool AcceptLocked(Engine& e, Session& s, Message& m, uint32_t address, uint16_t port, int32_t& requestId) {
  if (m.pduType == kSnmpPduResponse) {
    // SnmpSendMsg sends version 0 alone, so a response in another version cannot answer one of our
    // requests. It is counted with the malformed ones.
    if (m.version != 0) {
      e.droppedMalformed++;
      SnmpReportDiagnostic("snmp: dropped response of version %d from %s\n", m.version,
                           AddressText(address, port).c_str());
      return false;
    }
    // Unmatched means never sent, cancelled, or answered already: a duplicated reply ends here,
    // because its first copy removed the record.
    auto it = s.outstanding.find(m.requestId);
    if (it == s.outstanding.end()) {
      e.droppedUnmatched++;
      return false;
    }
    // The request stays outstanding after a reply from another address or port, so the real peer's
    // reply can still be accepted. The same holds for a wrong community and a full queue below.
    if (it->second.address != address || it->second.port != port) {
      e.droppedWrongPeer++;
      SnmpReportDiagnostic("snmp: dropped response %d from %s: request went to %s\n", m.requestId,
                           AddressText(address, port).c_str(),
                           AddressText(it->second.address, it->second.port).c_str());
      return false;
    }
    if (it->second.community != m.community) {
      e.droppedWrongCommunity++;
      SnmpReportDiagnostic("snmp: dropped response %d from %s with another community\n", m.requestId,
                           AddressText(address, port).c_str());
      return false;
    }
    if (s.queue.size() >= kMaxQueued) {
      e.droppedQueueFull++;
      return false;
    }
    Incoming in;
    in.address = address;
    in.port = port;
    // Must be read before the erase on the next line invalidates the iterator. The count is
    // unchanged, as the reference only changes its holder.
    in.context = it->second.context;  // the outstanding reference moves to the message
    s.outstanding.erase(it);
    in.pdu.session = s.handle;
    in.pdu.type = m.pduType;
    in.pdu.requestId = m.requestId;
    in.pdu.errorStatus = m.errorStatus;
    in.pdu.errorIndex = m.errorIndex;
    in.pdu.bindings = std::move(m.bindings);
    // Handed to the callback, which can use it to tell which request was answered.
    requestId = m.requestId;
    s.queue.push_back(std::move(in));
    return true;
  }
  bool unsolicited = m.pduType == kSnmpPduV1Trap || m.pduType == kSnmpPduTrap || m.pduType == kSnmpPduInform;
  // A version 1 trap must come in a version 0 message. The other two types are taken in either
  // version that the decoder lets through.
  if (!unsolicited || (m.pduType == kSnmpPduV1Trap && m.version != 0)) {
    e.droppedOtherType++;
    return false;
  }
  if (s.queue.size() >= kMaxQueued) {
    e.droppedQueueFull++;
    return false;
  }
  // No request lies behind this message, so a fresh context carries the sender's community. Its
  // single reference goes to the SnmpRecvMsg caller, or is dropped if that caller passes no
  // context pointer.
  uint32_t h = e.NewHandle();
  Context c;
  c.session = s.handle;
  c.community = m.community;
  e.contexts.emplace(h, std::move(c));
  Incoming in;
  in.address = address;
  in.port = port;
  in.context = h;
  in.pdu.session = s.handle;
  in.pdu.type = m.pduType;
  in.pdu.requestId = m.requestId;
  in.pdu.errorStatus = m.errorStatus;
  in.pdu.errorIndex = m.errorIndex;
  in.pdu.bindings = std::move(m.bindings);
  requestId = m.requestId;
  s.queue.push_back(std::move(in));
  return true;
}

// The callback to call for one accepted message.
struct Delivery {
  SnmpCallback callback = nullptr;
  void* clientData = nullptr;
  int32_t requestId = 0;
};

// Judges one datagram read from s's socket: true when it was accepted and d says whom to call back.
bool TakeDatagram(Engine& e, Session& s, const uint8_t* data, size_t n, const sockaddr_in& from, Delivery& d) {
  // Counted before any verdict, so received covers dropped datagrams too. One that arrives for a
  // session just closed is counted here and nowhere else.
  e.received++;
  uint32_t address = from.sin_addr.s_addr;
  uint16_t port = ntohs(from.sin_port);
  if (SnmpPacketTraceEnabled()) SnmpTracePacket("rx", AddressText(address, port).c_str(), data, n);
  Message m;
  // Decoding uses no shared state of the engine, so it runs before the mutex is taken and a large
  // message does not hold up other threads.
  snmpber::DecodeError err = snmpber::DecodeMessage(data, data + n, m);
  if (err != snmpber::DecodeError::kNone) {
    e.droppedMalformed++;
    SnmpReportDiagnostic("snmp: dropped malformed message of %zu bytes from %s: %s\n", n,
                         AddressText(address, port).c_str(), snmpber::DecodeErrorText(err));
    return false;
  }
  std::lock_guard<std::mutex> lock(e.mutex);
  // The session may have been closed between reading the datagram and taking the lock. Queueing
  // into it then would leave a context that no close cleans up.
  if (s.closed || !AcceptLocked(e, s, m, address, port, d.requestId)) return false;
  e.accepted++;
  // Copied under the lock because the caller runs the callback after this function has released
  // it. A callback may therefore call SnmpRecvMsg or SnmpClose, which lock the same mutex.
  d.callback = s.callback;
  d.clientData = s.clientData;
  return true;
}

// Reads what epoll reported for one session, on the notification thread, and calls back for each
// accepted datagram. It stops after kReadBurst reads; what remains in the socket is reported by
// the next epoll_wait, since the watch is level-triggered. The handle is looked up again because
// the session may have been closed since the event was collected.
void ServeSession(Engine& e, SnmpSessionHandle handle, std::vector<uint8_t>& buffer) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.sessions.find(handle);
    // A session a caller pumps stopped being watched after this event was reported.
    if (it == e.sessions.end() || it->second->pumping) return;
    s = it->second;
    // From here until it is cleared, pumps and holds of this session fail with kSnmpErrBusy and a
    // close from another thread waits.
    s->busy = true;
  }
  bool delivered = false;
  for (int i = 0; i < kReadBurst; ++i) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(s->fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) break;  // EAGAIN, or an ICMP error reported on the socket: nothing to read
    Delivery d;
    if (!TakeDatagram(e, *s, buffer.data(), static_cast<size_t>(n), from, d)) continue;
    // The callback may close this very session. s then keeps the descriptor open, and TakeDatagram
    // refuses whatever the rest of the burst still reads.
    if (d.callback) d.callback(s->handle, nullptr, 0, 0, d.requestId, d.clientData);
    delivered = true;
  }
  std::lock_guard<std::mutex> lock(e.mutex);
  s->busy = false;
  // A thread that looked for its reply before this delivery must look again rather than pump.
  if (delivered) s->interruptPending = true;
  s.reset();  // a session closed meanwhile closes its socket here, before its closer wakes
  e.idle.notify_all();
}

// Body of the notification thread. It sleeps without a timeout, so SnmpCleanup has to write to the
// wake eventfd to end it.
void NotificationLoop() {
  Engine& e = E();
  // Larger than the greatest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
  // One buffer serves all sessions, as they are handled one after another.
  std::vector<uint8_t> buffer(65536);
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(e.epoll.Get(), events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      SnmpReportDiagnostic("snmp: notification thread stops: epoll_wait failed (%s)\n", strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint32_t handle = events[i].data.u32;
      // 0 is the tag SnmpStartup gave the wake eventfd; sessions never get it as a handle.
      if (handle == 0) {
        uint64_t v = 0;
        // Reading resets the eventfd's counter. Left unread, the level-triggered watch would
        // report it again at once and the loop would spin.
        ssize_t r = ::read(e.wake.Get(), &v, sizeof v);
        (void)r;
        std::lock_guard<std::mutex> lock(e.mutex);
        // Read under the lock, since SnmpCleanup sets it there before it writes the wake-up.
        if (e.stopping) return;
        continue;
      }
      ServeSession(e, handle, buffer);
    }
  }
}

// Ends a pump of s that runs on another thread, or else the next pump (the pump finds out why).
// Caller holds the lock.
void WakePumpLocked(Session& s) {
  // Covers an idle session and one that is held but not yet pumped: no thread is waiting on an
  // eventfd, so the wish is kept for the next SnmpPumpSession.
  if (!s.polling) s.interruptPending = true;
  // When the pumping thread itself gets here, from its own callback, the pump is about to end
  // anyway. A write would stay in that thread's eventfd and cut short its next pump.
  if (!s.polling || s.pumpThread == std::this_thread::get_id()) return;
  uint64_t one = 1;
  ssize_t w = ::write(s.pumpWake, &one, sizeof one);
  (void)w;
}

// Takes the session out of the table first, so that new calls cannot find it, then frees what
// belongs to it and waits until no other thread reads its socket. The lock must be held on entry
// and is held again on return, but the wait releases it, so callers must not keep iterators into
// the tables across this call.
void CloseSessionLocked(Engine& e, std::unique_lock<std::mutex>& lock, SnmpSessionHandle handle) {
  auto it = e.sessions.find(handle);
  if (it == e.sessions.end()) return;
  std::shared_ptr<Session> s = it->second;
  e.sessions.erase(it);
  // Tells a reader that still holds the session to drop what it reads, and tells a pump that its
  // early end was a close.
  s->closed = true;
  // Removed explicitly rather than left to the closing of the descriptor, which may come later
  // when another thread still holds the session.
  if (s->watch != Session::Watch::kOutOfSet) ::epoll_ctl(e.epoll.Get(), EPOLL_CTL_DEL, s->fd.Get(), nullptr);
  for (auto& [id, o] : s->outstanding) ReleaseContextLocked(e, o.context);
  s->outstanding.clear();
  for (Incoming& in : s->queue) ReleaseIncomingLocked(e, in);
  s->queue.clear();
  // Handles the session's user did not free go with the session.
  for (auto i = e.entities.begin(); i != e.entities.end();) i = i->second.session == handle ? e.entities.erase(i) : ++i;
  // Contexts go whatever their reference count, which is why the outstanding and queued references
  // were released above.
  for (auto i = e.contexts.begin(); i != e.contexts.end();) i = i->second.session == handle ? e.contexts.erase(i) : ++i;
  for (auto i = e.vbls.begin(); i != e.vbls.end();) i = i->second.session == handle ? e.vbls.erase(i) : ++i;
  for (auto i = e.pdus.begin(); i != e.pdus.end();) i = i->second.session == handle ? e.pdus.erase(i) : ++i;
  const std::thread::id self = std::this_thread::get_id();
  WakePumpLocked(*s);
  // A thread must not wait for itself. When a callback on the notification thread closes its
  // session, busy is still set, but self equals threadId and the wait ends at once; a callback
  // inside a pump passes through the pumpThread test in the same way.
  e.idle.wait(lock, [&] {
    return (!s->busy || self == e.threadId) && (!s->polling || s->pumpThread == self);
  });
  // s released here (under the lock); the socket closes unless the notification thread, closing from
  // its own callback, still holds it.
}

// Accepts 2 to kSnmpMaxOidLength arcs. The limits on the first two come from BER, which packs them
// into one number, 40 * first + second: 1.3 becomes 43, while 1.40 would give 80, the same as 2.0.
bool ValidOid(const SnmpOidDesc* oid) {
  return oid != nullptr && oid->len >= 2 && oid->len <= kSnmpMaxOidLength && oid->ptr != nullptr &&
         oid->ptr[0] <= 2 && (oid->ptr[0] == 2 || oid->ptr[1] <= 39);
}

// Builds an internal value from a descriptor (null means NULL).
bool ToValue(const SnmpValueDesc* d, snmpber::Value& v) {
  v = snmpber::Value{};
  if (d == nullptr) return true;
  v.syntax = d->syntax;
  switch (d->syntax) {
    case kSnmpSyntaxInteger:
      v.sNumber = d->value.sNumber;
      return true;
    case kSnmpSyntaxBitString:
    case kSnmpSyntaxOctetString:
    case kSnmpSyntaxIpAddress:
    case kSnmpSyntaxOpaque:
    case kSnmpSyntaxNsapAddress:
      if (d->value.string.len > 0 && d->value.string.ptr == nullptr) return false;
      // A longer string could not fit into any message the encoder produces, so it is refused
      // before being copied.
      if (d->value.string.len > snmpber::kMaxMessageSize) return false;
      v.octets.assign(d->value.string.ptr, d->value.string.ptr + d->value.string.len);
      return true;
    case kSnmpSyntaxNull:
    case kSnmpSyntaxNoSuchObject:
    case kSnmpSyntaxNoSuchInstance:
    case kSnmpSyntaxEndOfMibView:
      return true;
    case kSnmpSyntaxOid:
      if (!ValidOid(&d->value.oid)) return false;
      v.oid.assign(d->value.oid.ptr, d->value.oid.ptr + d->value.oid.len);
      return true;
    case kSnmpSyntaxCounter32:
    case kSnmpSyntaxGauge32:
    case kSnmpSyntaxTimeTicks:
    case kSnmpSyntaxUInteger32:
      v.uNumber = d->value.uNumber;
      return true;
    case kSnmpSyntaxCounter64:
      // The widening to 64 bits comes before the shift, or the high half would be lost. hipart 1
      // with lopart 5 gives 4294967301.
      v.uNumber = (uint64_t{d->value.hNumber.hipart} << 32) | d->value.hNumber.lopart;
      return true;
    default:
      return false;
  }
}

// Hands out a copy made with new[], which the caller returns through SnmpFreeDescriptor. What
// d.ptr pointed to before is overwritten, not freed. No arcs give a null pointer with length 0.
void FillOid(const std::vector<uint32_t>& arcs, SnmpOidDesc& d) {
  d.len = static_cast<uint32_t>(arcs.size());
  d.ptr = nullptr;
  if (arcs.empty()) return;
  d.ptr = new uint32_t[arcs.size()];
  std::memcpy(d.ptr, arcs.data(), arcs.size() * sizeof(uint32_t));
}

// The octet counterpart of FillOid, with the same ownership: a new[] copy for the caller, or null
// when there are no bytes.
void FillOctets(const std::vector<uint8_t>& bytes, SnmpOctetDesc& d) {
  d.len = static_cast<uint32_t>(bytes.size());
  d.ptr = nullptr;
  if (bytes.empty()) return;
  d.ptr = new uint8_t[bytes.size()];
  std::memcpy(d.ptr, bytes.data(), bytes.size());
}

// The reverse of ToValue. Octet strings and OIDs come out as copies the caller must free; numbers
// lie in the descriptor itself.
void FillValue(const snmpber::Value& v, SnmpValueDesc& d) {
  d = SnmpValueDesc{};
  d.syntax = v.syntax;
  switch (v.syntax) {
    case kSnmpSyntaxInteger:
      d.value.sNumber = static_cast<int32_t>(v.sNumber);
      break;
    case kSnmpSyntaxBitString:
    case kSnmpSyntaxOctetString:
    case kSnmpSyntaxIpAddress:
    case kSnmpSyntaxOpaque:
    case kSnmpSyntaxNsapAddress:
      FillOctets(v.octets, d.value.string);
      break;
    case kSnmpSyntaxOid:
      FillOid(v.oid, d.value.oid);
      break;
    case kSnmpSyntaxCounter32:
    case kSnmpSyntaxGauge32:
    case kSnmpSyntaxTimeTicks:
    case kSnmpSyntaxUInteger32:
      d.value.uNumber = static_cast<uint32_t>(v.uNumber);
      break;
    case kSnmpSyntaxCounter64:
      // Splits the 64-bit counter as ToValue joined it: 4294967301 becomes hipart 1 and lopart 5.
      d.value.hNumber.hipart = static_cast<uint32_t>(v.uNumber >> 32);
      d.value.hNumber.lopart = static_cast<uint32_t>(v.uNumber & 0xFFFFFFFFu);
      break;
    // NULL and the version 2 exception values carry no contents, so the syntax set above is the
    // whole result.
    default:
      break;
  }
}

// Relies on the PDU type constants being consecutive from kSnmpPduGet to kSnmpPduTrap.
bool KnownPduType(int32_t t) { return t >= kSnmpPduGet && t <= kSnmpPduTrap; }

}  // namespace

// ---- diagnostics ----

namespace {
// Atomic because it can be replaced while the notification thread is reporting.
std::atomic<SnmpDiagnosticSink> gSink{nullptr};
}

void SnmpSetDiagnosticSink(SnmpDiagnosticSink sink) { gSink.store(sink); }

namespace {
std::atomic<bool> gPacketTrace{false};
}

void SnmpSetPacketTrace(bool on) { gPacketTrace.store(on); }
// A relaxed read is enough, since no other data depends on the flag; a datagram close to the
// switch may be traced or not.
bool SnmpPacketTraceEnabled() { return gPacketTrace.load(std::memory_order_relaxed); }

// Decodes the datagram on its own, apart from the decoding on the receive path, so malformed ones
// are shown with their reason as well.
void SnmpTracePacket(const char* direction, const char* peer, const uint8_t* data, size_t size) {
  constexpr size_t kDumped = 512;
  std::string text = std::string("snmp: ") + direction + " " + peer + " " + std::to_string(size) + " bytes";
  Message m;
  snmpber::DecodeError err = snmpber::DecodeMessage(data, data + size, m);
  char line[160];
  if (err == snmpber::DecodeError::kNone) {
    // The wire value counts from 0, so version 0 is printed as v1.
    snprintf(line, sizeof line, ": v%d pdu %d id %d status %d index %d, %zu bindings\n", m.version + 1, m.pduType,
             m.requestId, m.errorStatus, m.errorIndex, m.bindings.size());
  } else {
    snprintf(line, sizeof line, ": not decodable (%s)\n", snmpber::DecodeErrorText(err));
  }
  text += line;
  size_t shown = size < kDumped ? size : kDumped;
  // One row per 16 bytes, so 512 bytes give at most 32 rows. A full row is 7 characters of offset
  // plus 16 times 3 for the bytes, 55 in all, which fits the line buffer.
  for (size_t i = 0; i < shown; i += 16) {
    int n = snprintf(line, sizeof line, "  %04zx:", i);
    for (size_t j = i; j < i + 16 && j < shown && n > 0 && static_cast<size_t>(n) < sizeof line - 4; ++j) {
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", data[j]);
    }
    text += line;
    text += "\n";
  }
  if (shown < size) text += "  ...\n";
  SnmpDiagnosticSink sink = gSink.load();
  // Goes straight to the sink instead of through SnmpReportDiagnostic, whose 512-byte buffer would
  // cut a full dump of about 1800 characters.
  if (sink) sink(text.c_str());
}

void SnmpReportDiagnostic(const char* format, ...) {
  // Loaded once, so that a sink switched off by another thread between the test and the call
  // cannot turn into a call through null.
  SnmpDiagnosticSink sink = gSink.load();
  if (sink == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 characters and still terminated.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink(text);
}

// ---- start-up ----

SnmpStatus SnmpStartup(uint32_t* major, uint32_t* minor, uint32_t* level, int32_t* translateMode,
                       int32_t* retransmitMode) {
  // Calls nest: the first one starts the engine, later ones are counted, and each success needs
  // its own SnmpCleanup. The output values are written even when the start fails, and a null
  // pointer skips that value.
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (major) *major = 2;
  if (minor) *minor = 0;
  if (level) *level = 1;
  if (translateMode) *translateMode = 1;
  if (retransmitMode) *retransmitMode = 0;
  if (e.starts > 0) {
    e.starts++;
    return kSnmpSuccess;
  }
  ScopedFd ep(::epoll_create1(EPOLL_CLOEXEC));
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (ep.Get() < 0 || wake.Get() < 0) {
    tLastError = kSnmpErrTransport;
    return kSnmpFailure;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // 0 marks this descriptor in NotificationLoop; session sockets are registered under their
  // handles.
  ev.data.u32 = 0;
  if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) {
    tLastError = kSnmpErrTransport;
    return kSnmpFailure;
  }
  // Both descriptors and the stopping flag must be in place before the thread starts, because its
  // loop uses them at once.
  e.epoll = std::move(ep);
  e.wake = std::move(wake);
  e.stopping = false;
  try {
    e.thread = std::thread(NotificationLoop);
  } catch (...) {
    // Back to the state before the call. starts is still 0, so a later SnmpStartup can try again.
    e.epoll.Reset();
    e.wake.Reset();
    tLastError = kSnmpErrAlloc;
    return kSnmpFailure;
  }
  e.threadId = e.thread.get_id();
  e.starts = 1;
  return kSnmpSuccess;
}

// Accepts mode 1 alone, the value SnmpStartup reports; nothing is stored.
SnmpStatus SnmpSetTranslateMode(int32_t mode) {
  if (mode != 1) {
    tLastError = kSnmpErrModeInvalid;
    return kSnmpFailure;
  }
  return kSnmpSuccess;
}

// Accepts mode 0 alone, the value SnmpStartup reports.
SnmpStatus SnmpSetRetransmitMode(int32_t mode) {
  if (mode != 0) {
    tLastError = kSnmpErrModeInvalid;
    return kSnmpFailure;
  }
  return kSnmpSuccess;
}

// Undoes one SnmpStartup. The last one closes the remaining sessions, stops the notification
// thread and releases its descriptors, in that order.
SnmpStatus SnmpCleanup() {
  Engine& e = E();
  std::thread thread;
  {
    std::unique_lock<std::mutex> lock(e.mutex);
    if (e.starts == 0) {
      tLastError = kSnmpErrNotInitialized;
      return kSnmpFailure;
    }
    if (--e.starts > 0) return kSnmpSuccess;
    // The handles are copied first, because each close erases from the session table and may
    // release the lock while it waits. No session can be added meanwhile: starts is already 0.
    std::vector<SnmpSessionHandle> open;
    for (auto& [h, s] : e.sessions) open.push_back(h);
    for (SnmpSessionHandle h : open) CloseSessionLocked(e, lock, h);
    e.entities.clear();
    e.contexts.clear();
    e.vbls.clear();
    e.pdus.clear();
    // Set before the write, so that the thread finds it when the eventfd wakes it.
    e.stopping = true;
    uint64_t one = 1;
    ssize_t w = ::write(e.wake.Get(), &one, sizeof one);
    (void)w;
    // Moved out so that the join below runs without the lock; the loop needs the lock to read
    // stopping, and joining while holding it would never end.
    thread = std::move(e.thread);
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  std::lock_guard<std::mutex> lock(e.mutex);
  // Closed after the join, since the loop uses both descriptors until it returns.
  e.epoll.Reset();
  e.wake.Reset();
  e.threadId = std::thread::id();
  return kSnmpSuccess;
}

// ---- sessions ----

SnmpSessionHandle SnmpCreateSession(void* window, uint32_t message, SnmpCallback callback, void* clientData) {
  // Opens a non-blocking UDP socket on a port of the system's choice. The socket is not given to
  // epoll here; the first send does that, unless its thread holds the session. On any failure the
  // local ScopedFd closes the socket.
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.starts == 0) {
    tLastError = kSnmpErrNotInitialized;
    return 0;
  }
  ScopedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    tLastError = kSnmpErrTransport;
    return 0;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  socklen_t len = sizeof local;
  // Port 0 in the bind lets the system choose; getsockname then reads back the actual port for
  // SnmpGetSessionPort and for the destination entity in SnmpRecvMsg.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    tLastError = kSnmpErrTransport;
    return 0;
  }
  auto s = std::make_shared<Session>();
  s->handle = e.NewHandle();
  s->localPort = ntohs(local.sin_port);
  s->callback = callback;
  s->clientData = clientData;
  s->fd = std::move(fd);
  e.sessions.emplace(s->handle, s);
  return s->handle;
}

// Frees the session and the handles made under it. When it returns outside a callback of that
// session, none is running and none will start, so the data behind clientData is no longer used by
// the engine.
SnmpStatus SnmpClose(SnmpSessionHandle session) {
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mutex);
  if (!e.sessions.count(session)) {
    tLastError = kSnmpErrSessionInvalid;
    return kSnmpFailure;
  }
  CloseSessionLocked(e, lock, session);
  return kSnmpSuccess;
}

namespace {

// The eventfd that ends this thread's pump early (SnmpClose, SnmpInterruptPump). A thread keeps
// its own for its lifetime, so that pumping costs no descriptor per session.
class PumpWake {
 public:
  PumpWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int Get() const { return fd_.Get(); }

 private:
  ScopedFd fd_;
};

int ThisThreadPumpWake() {
  thread_local PumpWake wake;
  return wake.Get();
}

// Sets what the notification thread's epoll watches on the session's socket: EPOLLIN, or nothing while
// a caller reads it (kMuted, EPOLLONESHOT alone: an error condition, which epoll always reports, is
// reported once at most). Changing the mask is cheaper than taking the socket out and adding it again.
bool WatchLocked(Engine& e, Session& s, Session::Watch watch) {
  epoll_event ev{};
  ev.events = watch == Session::Watch::kInput ? EPOLLIN : EPOLLONESHOT;
  ev.data.u32 = s.handle;
  // epoll refuses to add a descriptor twice and to modify an absent one, so the recorded state
  // picks the operation. It is updated only after the call succeeded, to stay in step with the
  // kernel.
  const int op = s.watch == Session::Watch::kOutOfSet ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(e.epoll.Get(), op, s.fd.Get(), &ev) != 0) return false;
  s.watch = watch;
  return true;
}

// The session, or null after failing with kSnmpErrSessionInvalid. Caller holds the lock.
std::shared_ptr<Session> FindSessionLocked(Engine& e, SnmpSessionHandle session) {
  auto it = e.sessions.find(session);
  if (it != e.sessions.end()) return it->second;
  // Passes 0 because there is no session to store the error in; it is kept for the calling thread.
  FailLocked(e, 0, kSnmpErrSessionInvalid);
  return nullptr;
}

// The calling thread holds s and has not begun to pump it. Caller holds the lock.
bool HeldHereLocked(const Session& s) {
  // False inside the thread's own pump, so a callback that pumps the same session again gets
  // kSnmpErrBusy instead of starting a nested read.
  return s.pumping && !s.polling && s.pumpThread == std::this_thread::get_id();
}

// Claims s's socket for the calling thread. Caller holds the lock and has checked that nobody reads s.
bool ClaimLocked(Engine& e, Session& s, int wake) {
  // Muting comes before the claim: if it fails, the session is unchanged and the notification
  // thread goes on serving it. A negative wake means this thread's eventfd could not be created. A
  // session that is muted or not in the set needs no call.
  if (wake < 0 || (s.watch == Session::Watch::kInput && !WatchLocked(e, s, Session::Watch::kMuted))) return false;
  s.pumping = true;
  s.pumpThread = std::this_thread::get_id();
  s.pumpWake = wake;
  return true;
}

// Has epoll watch s's socket, unless it does already. Caller holds the lock.
bool RewatchLocked(Engine& e, Session& s) {
  if (s.watch == Session::Watch::kInput || s.closed) return true;
  // Data that came meanwhile is reported at once: epoll is level-triggered.
  if (!WatchLocked(e, s, Session::Watch::kInput)) {
    SnmpReportDiagnostic("snmp: session %u is not watched: epoll_ctl failed (%s)\n", s.handle, strerror(errno));
    return false;
  }
  return true;
}

// Gives the socket of a pumped session back to the notification thread when a reply is still
// awaited. Caller holds the lock.
void EndPumpLocked(Engine& e, Session& s) {
  s.pumping = false;
  s.polling = false;
  s.pumpThread = std::thread::id();
  s.pumpWake = -1;
  if (!s.outstanding.empty()) RewatchLocked(e, s);
  // Lets a close that waits for this pump go on.
  e.idle.notify_all();
}

}  // namespace

// Waits on the calling thread for one accepted message, runs its callback here and returns
// success. Dropped datagrams do not end the wait. A timeout gives kSnmpErrNoMessage and an
// interruption kSnmpErrInterrupted. A timeout of 0 still looks at the socket once. Whether or not
// a message came, a pump that got going also ends the hold set by SnmpHoldSession.
SnmpStatus SnmpPumpSession(SnmpSessionHandle session, uint32_t microseconds) {
  Engine& e = E();
  const int wake = ThisThreadPumpWake();
  thread_local std::vector<uint8_t> buffer(65536);
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    s = FindSessionLocked(e, session);
    if (s == nullptr) return kSnmpFailure;
    const bool held = HeldHereLocked(*s);
    // Two readers of one socket could take each other's messages, so another reader is refused.
    // The notification thread is refused as well, since a pump inside its callback would hold up
    // every other session.
    if (s->busy || (s->pumping && !held) || std::this_thread::get_id() == e.threadId) {
      FailLocked(e, session, kSnmpErrBusy);
      return kSnmpFailure;
    }
    // Checked before any waiting. The interruption may stand for a message the notification thread
    // has just delivered, so the caller should look for its reply before it pumps again. The flag
    // is used up here.
    if (s->interruptPending) {
      s->interruptPending = false;
      if (held) EndPumpLocked(e, *s);
      FailLocked(e, session, kSnmpErrInterrupted);
      return kSnmpFailure;
    }
    if (!held && !ClaimLocked(e, *s, wake)) {
      FailLocked(e, session, kSnmpErrTransport);
      return kSnmpFailure;
    }
    // From here on WakePumpLocked writes to the eventfd rather than setting interruptPending, and
    // a close from another thread waits for EndPumpLocked.
    s->polling = true;
  }
  // A steady clock keeps the deadline unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  int32_t error = kSnmpErrNoMessage;
  for (bool first = true;; first = false) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !first) break;  // time is up; what is already there is read even so
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    // Splits the remaining time for ppoll: 1500000000 ns become 1 s and 500000000 ns. It is
    // computed anew in each round, so dropped datagrams do not lengthen the wait.
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    pollfd fds[2] = {{s->fd.Get(), POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::ppoll(fds, 2, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = kSnmpErrTransport;
      break;
    }
    if (ready == 0) break;  // time is up
    // Looked at before the socket, so an interruption wins over a datagram that arrived together
    // with it. The datagram stays in the socket for the next reader.
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      // Resets the counter; otherwise this thread's next pump, of whatever session, would end at
      // once.
      ssize_t r = ::read(wake, &count, sizeof count);
      (void)r;
      error = kSnmpErrInterrupted;  // SnmpClose tells apart below
      break;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(s->fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    // recvfrom has taken the pending error off the socket, so the next ppoll waits again for the
    // time that is left.
    if (n < 0) continue;  // an ICMP error reported on the socket
    Delivery d;
    if (!TakeDatagram(e, *s, buffer.data(), static_cast<size_t>(n), from, d)) continue;
    // Runs without the lock. If it closes the session, the pump still returns success, because the
    // message was delivered.
    if (d.callback) d.callback(s->handle, nullptr, 0, 0, d.requestId, d.clientData);
    error = kSnmpErrNone;
    break;
  }
  std::lock_guard<std::mutex> lock(e.mutex);
  EndPumpLocked(e, *s);
  // A close wakes the pump in the same way as SnmpInterruptPump does; the closed flag tells which
  // of them it was.
  if (s->closed && error != kSnmpErrNone) error = kSnmpErrSessionInvalid;
  s.reset();  // a session closed meanwhile closes its socket here, before its closer wakes
  if (error == kSnmpErrNone) return kSnmpSuccess;
  FailLocked(e, error == kSnmpErrSessionInvalid ? 0 : session, error);
  return kSnmpFailure;
}

// Reserves the socket for the calling thread before it sends, so the notification thread does not
// read the reply and a following SnmpPumpSession does. Holding twice is allowed and changes
// nothing. The hold ends with that pump or with SnmpReleaseSession, and both must come from the
// same thread.
SnmpStatus SnmpHoldSession(SnmpSessionHandle session) {
  Engine& e = E();
  const int wake = ThisThreadPumpWake();
  std::lock_guard<std::mutex> lock(e.mutex);
  const std::shared_ptr<Session> found = FindSessionLocked(e, session);
  if (found == nullptr) return kSnmpFailure;
  Session& s = *found;
  if (HeldHereLocked(s)) return kSnmpSuccess;
  if (s.busy || s.pumping || std::this_thread::get_id() == e.threadId) {
    FailLocked(e, session, kSnmpErrBusy);
    return kSnmpFailure;
  }
  if (!ClaimLocked(e, s, wake)) {
    FailLocked(e, session, kSnmpErrTransport);
    return kSnmpFailure;
  }
  return kSnmpSuccess;
}

// Ends a hold without pumping; if replies are still awaited, the notification thread takes over.
// It also succeeds when this thread holds nothing, so it can be called after a pump that already
// ended the hold.
SnmpStatus SnmpReleaseSession(SnmpSessionHandle session) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  const std::shared_ptr<Session> s = FindSessionLocked(e, session);
  if (s == nullptr) return kSnmpFailure;
  if (HeldHereLocked(*s)) EndPumpLocked(e, *s);
  return kSnmpSuccess;
}

// Makes the running pump return early. With no pump running, the next one returns at once, so an
// interruption that comes slightly too soon is not lost.
SnmpStatus SnmpInterruptPump(SnmpSessionHandle session) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  const std::shared_ptr<Session> s = FindSessionLocked(e, session);
  if (s == nullptr) return kSnmpFailure;
  WakePumpLocked(*s);
  return kSnmpSuccess;
}

// Returns 0 for an unknown session, and records no error then.
uint16_t SnmpGetSessionPort(SnmpSessionHandle session) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.sessions.find(session);
  return it == e.sessions.end() ? 0 : it->second->localPort;
}

// Session 0 asks for the calling thread's last error. Any other handle gives the session's last
// error, whichever thread caused it. Neither is reset by a later success, so ask only after a call
// has failed.
int32_t SnmpGetLastError(SnmpSessionHandle session) {
  if (session == 0) return tLastError;
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.sessions.find(session);
  if (it == e.sessions.end()) return kSnmpErrSessionInvalid;
  return it->second->lastError;
}

// The counters are read one after another without the lock, so under traffic they may not add up
// exactly. They are not reset by SnmpCleanup.
SnmpEngineStats SnmpGetEngineStats() {
  Engine& e = E();
  SnmpEngineStats s;
  s.received = e.received.load();
  s.accepted = e.accepted.load();
  s.droppedMalformed = e.droppedMalformed.load();
  s.droppedUnmatched = e.droppedUnmatched.load();
  s.droppedWrongPeer = e.droppedWrongPeer.load();
  s.droppedWrongCommunity = e.droppedWrongCommunity.load();
  s.droppedOtherType = e.droppedOtherType.load();
  s.droppedQueueFull = e.droppedQueueFull.load();
  return s;
}

// ---- entities and contexts ----

SnmpEntityHandle SnmpStrToEntity(SnmpSessionHandle session, const char* text) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.sessions.count(session)) {
    FailLocked(e, 0, kSnmpErrSessionInvalid);
    return 0;
  }
  in_addr a{};
  // inet_pton takes a dotted IPv4 address and resolves no host names.
  if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1) {
    FailLocked(e, session, kSnmpErrEntityInvalid);
    return 0;
  }
  uint32_t h = e.NewHandle();
  Entity ent;
  ent.session = session;
  ent.address = a.s_addr;
  e.entities.emplace(h, ent);
  return h;
}

SnmpStatus SnmpSetPort(SnmpEntityHandle entity, uint32_t port) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.entities.find(entity);
  if (it == e.entities.end()) {
    FailLocked(e, 0, kSnmpErrEntityInvalid);
    return kSnmpFailure;
  }
  // Checked before the cast to 16 bits, which would otherwise turn 65537 into port 1.
  if (port == 0 || port > 65535) {
    FailLocked(e, it->second.session, kSnmpErrParameterInvalid);
    return kSnmpFailure;
  }
  it->second.port = static_cast<uint16_t>(port);
  return kSnmpSuccess;
}

SnmpStatus SnmpEntityToStr(SnmpEntityHandle entity, uint32_t size, char* buffer) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.entities.find(entity);
  if (it == e.entities.end() || buffer == nullptr || size == 0) {
    FailLocked(e, 0, it == e.entities.end() ? kSnmpErrEntityInvalid : kSnmpErrParameterInvalid);
    return kSnmpFailure;
  }
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = it->second.address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  // Writes the address without the port. INET_ADDRSTRLEN (16) bytes hold any IPv4 address with its
  // terminator.
  snprintf(buffer, size, "%s", text);
  return kSnmpSuccess;
}

SnmpStatus SnmpFreeEntity(SnmpEntityHandle entity) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.entities.find(entity);
  if (it == e.entities.end()) {
    FailLocked(e, 0, kSnmpErrEntityInvalid);
    return kSnmpFailure;
  }
  if (--it->second.refs <= 0) e.entities.erase(it);
  return kSnmpSuccess;
}

SnmpContextHandle SnmpStrToContext(SnmpSessionHandle session, const SnmpOctetDesc* community) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.sessions.count(session)) {
    FailLocked(e, 0, kSnmpErrSessionInvalid);
    return 0;
  }
  if (community == nullptr || community->len > 255 || (community->len > 0 && community->ptr == nullptr)) {
    FailLocked(e, session, kSnmpErrParameterInvalid);
    return 0;
  }
  uint32_t h = e.NewHandle();
  Context c;
  c.session = session;
  c.community.assign(reinterpret_cast<const char*>(community->ptr), community->len);
  e.contexts.emplace(h, std::move(c));
  return h;
}

// Gives back one reference. While a request is outstanding the entry stays in the table, because
// its reply still has to hand the context over.
SnmpStatus SnmpFreeContext(SnmpContextHandle context) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.contexts.count(context)) {
    FailLocked(e, 0, kSnmpErrContextInvalid);
    return kSnmpFailure;
  }
  ReleaseContextLocked(e, context);
  return kSnmpSuccess;
}

// ---- variable-binding lists ----

SnmpVblHandle SnmpCreateVbl(SnmpSessionHandle session, const SnmpOidDesc* name, const SnmpValueDesc* value) {
  // A null name creates an empty list to be filled with SnmpSetVb; a null value stores a NULL
  // binding, as requests usually carry.
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.sessions.count(session)) {
    FailLocked(e, 0, kSnmpErrSessionInvalid);
    return 0;
  }
  Vbl list;
  list.session = session;
  if (name != nullptr) {
    VarBind b;
    if (!ValidOid(name)) {
      FailLocked(e, session, kSnmpErrOidInvalid);
      return 0;
    }
    if (!ToValue(value, b.value)) {
      FailLocked(e, session, kSnmpErrSyntaxInvalid);
      return 0;
    }
    b.oid.assign(name->ptr, name->ptr + name->len);
    list.bindings.push_back(std::move(b));
  }
  uint32_t h = e.NewHandle();
  e.vbls.emplace(h, std::move(list));
  return h;
}

SnmpStatus SnmpSetVb(SnmpVblHandle list, uint32_t index, const SnmpOidDesc* name, const SnmpValueDesc* value) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.vbls.find(list);
  if (it == e.vbls.end()) {
    FailLocked(e, 0, kSnmpErrVblInvalid);
    return kSnmpFailure;
  }
  Vbl& l = it->second;
  // Index 0 appends and 1 to n replace. With 3 bindings, index 3 replaces the last one and index 4
  // fails. Appending stops at kMaxBindings (2048).
  if (index > l.bindings.size() || (index == 0 && l.bindings.size() >= snmpber::kMaxBindings)) {
    FailLocked(e, l.session, kSnmpErrIndexInvalid);
    return kSnmpFailure;
  }
  if (!ValidOid(name)) {
    FailLocked(e, l.session, kSnmpErrOidInvalid);
    return kSnmpFailure;
  }
  // The binding is built completely before the list is touched, so a failed call leaves the list
  // as it was.
  VarBind b;
  if (!ToValue(value, b.value)) {
    FailLocked(e, l.session, kSnmpErrSyntaxInvalid);
    return kSnmpFailure;
  }
  b.oid.assign(name->ptr, name->ptr + name->len);
  if (index == 0) {
    l.bindings.push_back(std::move(b));
  } else {
    l.bindings[index - 1] = std::move(b);
  }
  return kSnmpSuccess;
}

// Returns 0 both for an empty list and for an unknown handle; the latter records
// kSnmpErrVblInvalid for the calling thread.
uint32_t SnmpCountVbl(SnmpVblHandle list) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.vbls.find(list);
  if (it == e.vbls.end()) {
    FailLocked(e, 0, kSnmpErrVblInvalid);
    return 0;
  }
  return static_cast<uint32_t>(it->second.bindings.size());
}

SnmpStatus SnmpGetVb(SnmpVblHandle list, uint32_t index, SnmpOidDesc* name, SnmpValueDesc* value) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.vbls.find(list);
  if (it == e.vbls.end()) {
    FailLocked(e, 0, kSnmpErrVblInvalid);
    return kSnmpFailure;
  }
  // Indexes count from 1 here. Unlike in SnmpSetVb, 0 has no special meaning and is refused.
  if (index == 0 || index > it->second.bindings.size()) {
    FailLocked(e, it->second.session, kSnmpErrIndexInvalid);
    return kSnmpFailure;
  }
  const VarBind& b = it->second.bindings[index - 1];
  // Fills the descriptors with new copies that the caller frees through SnmpFreeDescriptor; either
  // pointer may be null to skip that part.
  if (name) FillOid(b.oid, *name);
  if (value) FillValue(b.value, *value);
  return kSnmpSuccess;
}

SnmpStatus SnmpFreeVbl(SnmpVblHandle list) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.vbls.erase(list) == 0) {
    FailLocked(e, 0, kSnmpErrVblInvalid);
    return kSnmpFailure;
  }
  return kSnmpSuccess;
}

// ---- PDUs ----

SnmpPduHandle SnmpCreatePdu(SnmpSessionHandle session, int32_t pduType, int32_t requestId, int32_t errorStatus,
                            int32_t errorIndex, SnmpVblHandle list) {
  // Builds a PDU from copies, so the list can be freed or reused right after. Request id 0 lets
  // the engine choose one; list 0 gives a PDU without bindings.
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.sessions.count(session)) {
    FailLocked(e, 0, kSnmpErrSessionInvalid);
    return 0;
  }
  if (!KnownPduType(pduType)) {
    FailLocked(e, session, kSnmpErrPduInvalid);
    return 0;
  }
  Pdu p;
  p.session = session;
  p.type = pduType;
  p.requestId = requestId != 0 ? requestId : NextRequestId(e);
  p.errorStatus = errorStatus;
  p.errorIndex = errorIndex;
  if (list != 0) {
    auto it = e.vbls.find(list);
    if (it == e.vbls.end()) {
      FailLocked(e, session, kSnmpErrVblInvalid);
      return 0;
    }
    p.bindings = it->second.bindings;
  }
  uint32_t h = e.NewHandle();
  e.pdus.emplace(h, std::move(p));
  return h;
}

SnmpStatus SnmpGetPduData(SnmpPduHandle pdu, int32_t* pduType, int32_t* requestId, int32_t* errorStatus,
                          int32_t* errorIndex, SnmpVblHandle* list) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.pdus.find(pdu);
  if (it == e.pdus.end()) {
    FailLocked(e, 0, kSnmpErrPduInvalid);
    return kSnmpFailure;
  }
  const Pdu& p = it->second;
  if (pduType) *pduType = p.type;
  if (requestId) *requestId = p.requestId;
  if (errorStatus) *errorStatus = p.errorStatus;
  if (errorIndex) *errorIndex = p.errorIndex;
  // Each call that passes a list pointer creates another list, which the caller frees with
  // SnmpFreeVbl; otherwise it lives until the session closes.
  if (list) {
    Vbl l;
    l.session = p.session;
    l.bindings = p.bindings;
    uint32_t h = e.NewHandle();
    e.vbls.emplace(h, std::move(l));
    *list = h;
  }
  return kSnmpSuccess;
}

SnmpStatus SnmpFreePdu(SnmpPduHandle pdu) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.pdus.erase(pdu) == 0) {
    FailLocked(e, 0, kSnmpErrPduInvalid);
    return kSnmpFailure;
  }
  return kSnmpSuccess;
}

// ---- messages ----

SnmpStatus SnmpSendMsg(SnmpSessionHandle session, SnmpEntityHandle source, SnmpEntityHandle destination,
                       SnmpContextHandle context, SnmpPduHandle pdu) {
  Engine& e = E();
  // Filled from the tables under the lock, so that encoding and sending can run without it and
  // other threads may free the handles meanwhile.
  Message m;
  sockaddr_in to{};
  int fd = -1;
  std::shared_ptr<Session> s;
  bool expectsResponse = false;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    auto si = e.sessions.find(session);
    if (si == e.sessions.end()) {
      FailLocked(e, 0, kSnmpErrSessionInvalid);
      return kSnmpFailure;
    }
    s = si->second;
    // The source cannot be chosen: it must be 0, and the datagram leaves from the session's own
    // socket.
    if (source != 0) {
      FailLocked(e, session, kSnmpErrEntityInvalid);
      return kSnmpFailure;
    }
    auto ei = e.entities.find(destination);
    if (ei == e.entities.end()) {
      FailLocked(e, session, kSnmpErrEntityInvalid);
      return kSnmpFailure;
    }
    auto ci = e.contexts.find(context);
    if (ci == e.contexts.end()) {
      FailLocked(e, session, kSnmpErrContextInvalid);
      return kSnmpFailure;
    }
    auto pi = e.pdus.find(pdu);
    if (pi == e.pdus.end()) {
      FailLocked(e, session, kSnmpErrPduInvalid);
      return kSnmpFailure;
    }
    // Nobody reads the socket unless epoll does, or the thread that holds or pumps it.
    if (!s->pumping && !RewatchLocked(e, *s)) {
      FailLocked(e, session, kSnmpErrTransport);
      return kSnmpFailure;
    }
    const Pdu& p = pi->second;
    m.version = 0;
    m.community = ci->second.community;
    m.pduType = p.type;
    m.requestId = p.requestId;
    m.errorStatus = p.errorStatus;
    m.errorIndex = p.errorIndex;
    m.bindings = p.bindings;
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ei->second.address;
    to.sin_port = htons(ei->second.port);
    // Traps are not answered, so they leave no record behind and take no reference on the context.
    expectsResponse = p.type == kSnmpPduGet || p.type == kSnmpPduGetNext || p.type == kSnmpPduSet ||
                      p.type == kSnmpPduGetBulk || p.type == kSnmpPduInform;
    if (expectsResponse) {
      // Registered before the datagram leaves, so that the response can never arrive unknown.
      Outstanding o;
      o.address = ei->second.address;
      o.port = ei->second.port;
      o.context = context;
      o.community = ci->second.community;
      auto old = s->outstanding.find(p.requestId);
      if (old != s->outstanding.end()) {
        ReleaseContextLocked(e, old->second.context);
        s->outstanding.erase(old);
      }
      ci->second.refs++;
      s->outstanding.emplace(p.requestId, std::move(o));
    }
    fd = s->fd.Get();
  }
  std::vector<uint8_t> wire;
  bool encoded = snmpber::EncodeMessage(m, wire);
  ssize_t sent = -1;
  if (encoded && SnmpPacketTraceEnabled()) {
    SnmpTracePacket("tx", AddressText(to.sin_addr.s_addr, ntohs(to.sin_port)).c_str(), wire.data(), wire.size());
  }
  if (encoded) {
    // The session cannot close its socket while this call holds s.
    sent = ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (encoded && sent == static_cast<ssize_t>(wire.size())) return kSnmpSuccess;
  std::lock_guard<std::mutex> lock(e.mutex);
  // The request never left whole, so its record is withdrawn. Left in place, it would keep its
  // context alive until SnmpCancelMsg or the close of the session.
  if (expectsResponse) {
    auto o = s->outstanding.find(m.requestId);
    if (o != s->outstanding.end()) {
      ReleaseContextLocked(e, o->second.context);
      s->outstanding.erase(o);
    }
  }
  FailLocked(e, session, encoded ? kSnmpErrTransport : kSnmpErrTooBig);
  return kSnmpFailure;
}

SnmpStatus SnmpRecvMsg(SnmpSessionHandle session, SnmpEntityHandle* source, SnmpEntityHandle* destination,
                       SnmpContextHandle* context, SnmpPduHandle* pdu) {
  // Takes the oldest accepted message and turns its parts into handles that the caller owns and
  // must free. Each output pointer may be null; that part is then dropped, because the message
  // leaves the queue in any case.
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto si = e.sessions.find(session);
  if (si == e.sessions.end()) {
    FailLocked(e, 0, kSnmpErrSessionInvalid);
    return kSnmpFailure;
  }
  Session& s = *si->second;
  if (s.queue.empty()) {
    FailLocked(e, session, kSnmpErrNoMessage);
    return kSnmpFailure;
  }
  Incoming in = std::move(s.queue.front());
  s.queue.pop_front();
  if (source) {
    Entity ent;
    ent.session = session;
    ent.address = in.address;
    ent.port = in.port;
    uint32_t h = e.NewHandle();
    e.entities.emplace(h, ent);
    *source = h;
  }
  if (destination) {
    Entity ent;
    ent.session = session;
    // The socket is bound to all local addresses, so the address a datagram was sent to is not
    // known here; the local port is.
    ent.address = htonl(INADDR_ANY);
    ent.port = s.localPort;
    uint32_t h = e.NewHandle();
    e.entities.emplace(h, ent);
    *destination = h;
  }
  if (context) {
    *context = in.context;  // the message's reference becomes the caller's
    // Cleared because the reference now belongs to the caller. For a reply this is the same handle
    // the request was sent with, so a caller still holding its own reference has two to free.
    in.context = 0;
  } else {
    ReleaseIncomingLocked(e, in);
  }
  if (pdu) {
    uint32_t h = e.NewHandle();
    e.pdus.emplace(h, std::move(in.pdu));
    *pdu = h;
  }
  return kSnmpSuccess;
}

// Forgets a pending request and gives back its context reference. A reply that comes later is
// counted as unmatched and dropped.
SnmpStatus SnmpCancelMsg(SnmpSessionHandle session, int32_t requestId) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto si = e.sessions.find(session);
  if (si == e.sessions.end()) {
    FailLocked(e, 0, kSnmpErrSessionInvalid);
    return kSnmpFailure;
  }
  Session& s = *si->second;
  auto o = s.outstanding.find(requestId);
  if (o == s.outstanding.end()) {
    FailLocked(e, session, kSnmpErrRequestUnknown);
    return kSnmpFailure;
  }
  ReleaseContextLocked(e, o->second.context);
  s.outstanding.erase(o);
  // A response accepted just before this call is still delivered (its callback is on its way); the
  // class library finds no request for it any more and drops it.
  return kSnmpSuccess;
}

// ---- OIDs and descriptors ----

SnmpStatus SnmpStrToOid(const char* text, SnmpOidDesc* oid) {
  std::vector<uint32_t> arcs;
  // Applies the same limits to the first two arcs as ValidOid, so the result can be used as a name
  // in a binding. The arcs are allocated for the caller, who frees them with SnmpFreeDescriptor.
  if (oid == nullptr || !snmpber::ParseOid(text, arcs) || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) {
    tLastError = kSnmpErrOidInvalid;
    return kSnmpFailure;
  }
  FillOid(arcs, *oid);
  return kSnmpSuccess;
}

SnmpStatus SnmpOidToStr(const SnmpOidDesc* oid, uint32_t size, char* buffer) {
  if (oid == nullptr || buffer == nullptr || size == 0 || (oid->len > 0 && oid->ptr == nullptr) ||
      oid->len > kSnmpMaxOidLength) {
    tLastError = kSnmpErrParameterInvalid;
    return kSnmpFailure;
  }
  std::string text = snmpber::OidToString(oid->ptr, oid->len);
  if (text.size() + 1 > size) {
    tLastError = kSnmpErrOutputTruncated;
    buffer[0] = '\0';
    return kSnmpFailure;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return kSnmpSuccess;
}

// Frees arcs handed out by SnmpStrToOid or SnmpGetVb, with the delete[] that matches their new[].
// The syntax must name an OID, or nothing is freed.
SnmpStatus SnmpFreeDescriptor(int32_t syntax, SnmpOidDesc* descriptor) {
  if (descriptor == nullptr || syntax != kSnmpSyntaxOid) {
    tLastError = kSnmpErrParameterInvalid;
    return kSnmpFailure;
  }
  delete[] descriptor->ptr;
  // Cleared so that a second call deletes null, which does nothing.
  descriptor->ptr = nullptr;
  descriptor->len = 0;
  return kSnmpSuccess;
}

// The same for octets from SnmpGetVb. It takes the five syntaxes for which FillValue allocates
// bytes.
SnmpStatus SnmpFreeDescriptor(int32_t syntax, SnmpOctetDesc* descriptor) {
  bool octets = syntax == kSnmpSyntaxBitString || syntax == kSnmpSyntaxOctetString ||
                syntax == kSnmpSyntaxIpAddress || syntax == kSnmpSyntaxOpaque || syntax == kSnmpSyntaxNsapAddress;
  if (descriptor == nullptr || !octets) {
    tLastError = kSnmpErrParameterInvalid;
    return kSnmpFailure;
  }
  delete[] descriptor->ptr;
  descriptor->ptr = nullptr;
  descriptor->len = 0;
  return kSnmpSuccess;
}
