// The engine against a scripted peer: a plain UDP socket on loopback that reads the engine's request
// and answers with exactly the bytes a case needs.
#include "platform/snmp/snmp_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/snmp/ber.h"
#include "platform/snmp/snmp_diagnostics.h"

namespace {

// Bound to loopback on a port the kernel picks, so parallel runs do not collide. Receive stores
// the sender's address in from_ and both Reply forms send there, so a request must have been
// received before the first reply.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Port 0 was bound, so the real port is known only by asking the socket afterwards; SetUp
    // points the engine's entity at it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  uint16_t Port() const { return port_; }

  // Receives one request (waits up to 5 s).
  bool Receive(snmpber::Message& m) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    uint8_t buf[65536];
    socklen_t len = sizeof from_;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    return n > 0 && snmpber::DecodeMessage(buf, buf + n, m) == snmpber::DecodeError::kNone;
  }
  // A non-negative fromFd sends through that socket instead: the destination stays the engine, but
  // the source port is no longer the one the request went to.
  void Reply(const std::vector<uint8_t>& bytes, int fromFd = -1) {
    ::sendto(fromFd >= 0 ? fromFd : fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from_),
             sizeof from_);
  }
  // ASSERT_TRUE returns from this function only, so a message that cannot be encoded is reported
  // as a failure and nothing is sent, while the calling test runs on.
  void Reply(const snmpber::Message& m, int fromFd = -1) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(snmpber::EncodeMessage(m, bytes));
    Reply(bytes, fromFd);
  }

 private:
  int fd_;
  uint16_t port_;
  sockaddr_in from_{};
};

// What the session callback saw.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<intptr_t> ids;
  std::vector<std::thread::id> threads;  // where each callback ran
  bool closeFromCallback = false;
};

// Runs on whichever thread reads the session. A nonzero wParam is stored as -1, which no test
// expects as an id, so an unexpected notification shows up as a mismatch. The lock is held until
// return, so a waiter sees the id only after a close made from here has finished.
SnmpStatus Record(SnmpSessionHandle session, void*, uint32_t, uintptr_t wParam, intptr_t lParam, void* data) {
  auto* seen = static_cast<Seen*>(data);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->ids.push_back(wParam == 0 ? lParam : -1);
  seen->threads.push_back(std::this_thread::get_id());
  if (seen->closeFromCallback) SnmpClose(session);
  seen->cv.notify_all();
  return kSnmpSuccess;
}

class EngineTest : public ::testing::Test {
 protected:
  // Session, entity and context build on each other in this order, after the startup. A fatal
  // failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), kSnmpSuccess);
    session_ = SnmpCreateSession(nullptr, 0, Record, &seen_);
    ASSERT_NE(session_, 0u);
    entity_ = SnmpStrToEntity(session_, "127.0.0.1");
    ASSERT_NE(entity_, 0u);
    ASSERT_EQ(SnmpSetPort(entity_, peer_.Port()), kSnmpSuccess);
    // The length is 6, the letters of "public" without the terminating zero. The cast is needed
    // because the descriptor's pointer is not const.
    SnmpOctetDesc community{6, reinterpret_cast<uint8_t*>(const_cast<char*>("public"))};
    context_ = SnmpStrToContext(session_, &community);
    ASSERT_NE(context_, 0u);
  }
  // Some tests have closed the session already, so the result of the close is not checked. The
  // cleanup balances the startup in SetUp; without it EngineLifecycle would find the engine still
  // started.
  void TearDown() override {
    SnmpClose(session_);
    SnmpCleanup();
  }

  // Sends a GET of sysName.0 and returns its request id; the peer has read it into request.
  int32_t SendGet(snmpber::Message& request) {
    SnmpOidDesc oid;
    EXPECT_EQ(SnmpStrToOid("1.3.6.1.2.1.1.5.0", &oid), kSnmpSuccess);
    SnmpVblHandle list = SnmpCreateVbl(session_, &oid, nullptr);
    SnmpFreeDescriptor(kSnmpSyntaxOid, &oid);
    // Request id 0 leaves the choice to the engine; the id it chose is read back before sending.
    SnmpPduHandle pdu = SnmpCreatePdu(session_, kSnmpPduGet, 0, 0, 0, list);
    int32_t id = 0;
    EXPECT_EQ(SnmpGetPduData(pdu, nullptr, &id, nullptr, nullptr, nullptr), kSnmpSuccess);
    EXPECT_EQ(SnmpSendMsg(session_, 0, entity_, context_, pdu), kSnmpSuccess);
    SnmpFreePdu(pdu);
    SnmpFreeVbl(list);
    EXPECT_TRUE(peer_.Receive(request));
    return id;
  }

  // Id, community, version and OID stay those of the request, so the result is a reply the engine
  // accepts. Tests that need a rejected one spoil a single field of it. The request must have at
  // least one binding.
  snmpber::Message Answer(const snmpber::Message& request) {
    snmpber::Message r = request;
    r.pduType = kSnmpPduResponse;
    r.bindings[0].value.syntax = kSnmpSyntaxOctetString;
    r.bindings[0].value.octets = {'P', 'R', 'N'};
    return r;
  }

  // Waits until the callback has seen count messages, or 5 s.
  bool WaitSeen(size_t count) {
    std::unique_lock<std::mutex> lock(seen_.mutex);
    return seen_.cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.ids.size() >= count; });
  }
  size_t SeenCount() {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    return seen_.ids.size();
  }
  // Makes the call again while it fails with one of the passing errors, for up to 5 s.
  template <typename Call>
  static SnmpStatus RetryWhile(std::initializer_list<int32_t> passing, Call call) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      SnmpStatus status = call();
      int32_t error = SnmpGetLastError(0);
      if (status == kSnmpSuccess || std::find(passing.begin(), passing.end(), error) == passing.end()) return status;
      if (std::chrono::steady_clock::now() > end) return status;
      std::this_thread::yield();
    }
  }
  // Pumps the session; while another thread still reads it (kSnmpErrBusy) or after a delivery by the
  // notification thread (kSnmpErrInterrupted), tries again.
  SnmpStatus Pump(uint32_t microseconds) {
    return RetryWhile({kSnmpErrBusy, kSnmpErrInterrupted}, [&] { return SnmpPumpSession(session_, microseconds); });
  }
  // Holds the session; while the notification thread still finishes a delivery, tries again.
  SnmpStatus Hold() {
    return RetryWhile({kSnmpErrBusy}, [&] { return SnmpHoldSession(session_); });
  }
  // True once another thread pumps the session (probed for up to 5 s).
  bool OtherThreadPumps() {
    for (int i = 0; i < 5000; ++i) {
      if (SnmpPumpSession(session_, 0) == kSnmpFailure && SnmpGetLastError(0) == kSnmpErrBusy) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Sends the reply from another thread once this one pumps, so that the pump is what reads it.
  std::thread ReplyWhilePumping(const snmpber::Message& reply) {
    return std::thread([this, reply] {
      EXPECT_TRUE(OtherThreadPumps());
      peer_.Reply(reply);
    });
  }

  Peer peer_;
  // The session holds the address of this member for its callback. TearDown closes the session
  // before the fixture's members are destroyed, so no callback reaches a dead object.
  Seen seen_;
  SnmpSessionHandle session_ = 0;
  SnmpEntityHandle entity_ = 0;
  SnmpContextHandle context_ = 0;
};

// Follows one exchange the whole way: the request as the peer decoded it, the id given to the
// callback, then the message fetched with SnmpRecvMsg and its parts.
TEST_F(EngineTest, ResponseReachesTheCallbackWithItsIdAndContext) {
  snmpber::Message request;
  int32_t id = SendGet(request);
  EXPECT_NE(id, 0);
  EXPECT_EQ(request.requestId, id);
  EXPECT_EQ(request.community, "public");
  // On the wire version 0 means SNMPv1, and 1 means v2c.
  EXPECT_EQ(request.version, 0);
  peer_.Reply(Answer(request));
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_EQ(seen_.ids[0], id);

  SnmpEntityHandle src = 0, dst = 0;
  SnmpContextHandle ctx = 0;
  SnmpPduHandle pdu = 0;
  // The callback only announces the message; this call fetches it. The handles it returns belong
  // to the caller and are released one by one below.
  ASSERT_EQ(SnmpRecvMsg(session_, &src, &dst, &ctx, &pdu), kSnmpSuccess);
  // The same handle comes back, not a new one for an equal community, so the SnmpFreeContext(ctx)
  // below releases a reference to the fixture's own context.
  EXPECT_EQ(ctx, context_);
  char text[256];
  ASSERT_EQ(SnmpEntityToStr(src, sizeof text, text), kSnmpSuccess);
  EXPECT_STREQ(text, "127.0.0.1");
  int32_t type = 0, rid = 0;
  SnmpVblHandle list = 0;
  ASSERT_EQ(SnmpGetPduData(pdu, &type, &rid, nullptr, nullptr, &list), kSnmpSuccess);
  EXPECT_EQ(type, kSnmpPduResponse);
  EXPECT_EQ(rid, id);
  ASSERT_EQ(SnmpCountVbl(list), 1u);
  SnmpOidDesc oid;
  SnmpValueDesc value;
  ASSERT_EQ(SnmpGetVb(list, 1, &oid, &value), kSnmpSuccess);
  EXPECT_EQ(value.syntax, kSnmpSyntaxOctetString);
  ASSERT_EQ(value.value.string.len, 3u);
  // The octets are counted, not zero-terminated, so the string is built with an explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value.value.string.ptr), 3), "PRN");
  SnmpFreeDescriptor(kSnmpSyntaxOid, &oid);
  SnmpFreeDescriptor(value.syntax, &value.value.string);
  // Bindings are numbered from 1, so with one binding index 2 is the first invalid one.
  EXPECT_EQ(SnmpGetVb(list, 2, &oid, &value), kSnmpFailure);
  EXPECT_EQ(SnmpGetLastError(session_), kSnmpErrIndexInvalid);
  SnmpFreeVbl(list);
  SnmpFreePdu(pdu);
  SnmpFreeEntity(src);
  SnmpFreeEntity(dst);
  SnmpFreeContext(ctx);
  // The agent's context survives the release of the message's reference.
  SnmpOctetDesc dummy;
  EXPECT_EQ(SnmpFreeContext(context_), kSnmpSuccess);
  context_ = 0;
  (void)dummy;
}

// Spoils one property per reply and checks which counter each drop lands in. Loopback datagrams to
// one socket arrive in sending order, so a good answer sent last marks the point where the earlier
// ones have been handled.
TEST_F(EngineTest, RepliesThatDoNotMatchTheirRequestAreDroppedAndCounted) {
  snmpber::Message request;
  SendGet(request);
  // The counters may already hold values from earlier tests, so only differences to this snapshot
  // are compared.
  SnmpEngineStats before = SnmpGetEngineStats();

  snmpber::Message foreignId = Answer(request);
  foreignId.requestId = request.requestId + 1000;
  peer_.Reply(foreignId);
  snmpber::Message otherCommunity = Answer(request);
  otherCommunity.community = "private";
  peer_.Reply(otherCommunity);
  snmpber::Message v2 = Answer(request);
  v2.version = 1;
  peer_.Reply(v2);
  // The header 30 03 announces three content bytes, but only two follow.
  peer_.Reply(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01});  // truncated
  {
    Peer other;  // same address, another port
    // A socket of its own gets a different port from the kernel. The reply sent through it is
    // right in every field, so only its source can be the reason for the drop.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    peer_.Reply(Answer(request), fd);
    ::close(fd);
  }
  // The right answer last: once it is seen, everything before it has been judged.
  peer_.Reply(Answer(request));
  ASSERT_TRUE(WaitSeen(1));
  peer_.Reply(Answer(request));  // a duplicate: its request is no longer outstanding
  // A second exchange is the marker for the duplicate: when its answer is seen, the duplicate
  // before it has been counted.
  snmpber::Message next;
  SendGet(next);
  peer_.Reply(Answer(next));
  ASSERT_TRUE(WaitSeen(2));

  SnmpEngineStats after = SnmpGetEngineStats();
  // Unmatched are the foreign id and the duplicate, 1 + 1 = 2. Malformed are the reply with the
  // other version and the truncated bytes, again 2. Accepted are the two right answers.
  EXPECT_EQ(after.droppedUnmatched - before.droppedUnmatched, 2u);
  EXPECT_EQ(after.droppedWrongCommunity - before.droppedWrongCommunity, 1u);
  EXPECT_EQ(after.droppedWrongPeer - before.droppedWrongPeer, 1u);
  EXPECT_EQ(after.droppedMalformed - before.droppedMalformed, 2u);
  EXPECT_EQ(after.accepted - before.accepted, 2u);
  EXPECT_EQ(seen_.ids[0], request.requestId);
  EXPECT_EQ(seen_.ids[1], next.requestId);
}

// That nothing arrives cannot be waited for directly. The answer to a second request is sent after
// the cancelled one, so once it is seen, a count of 1 proves the first was dropped.
TEST_F(EngineTest, CancelledRequestGetsNoCallback) {
  snmpber::Message request;
  int32_t id = SendGet(request);
  ASSERT_EQ(SnmpCancelMsg(session_, id), kSnmpSuccess);
  // The first cancel removed the request, so its id is unknown now.
  EXPECT_EQ(SnmpCancelMsg(session_, id), kSnmpFailure);
  peer_.Reply(Answer(request));
  snmpber::Message next;
  SendGet(next);
  peer_.Reply(Answer(next));
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_EQ(SeenCount(), 1u);
  EXPECT_EQ(seen_.ids[0], next.requestId);
}

// Each PDU is freed before the next is created, so a new id is needed even if a handle value is
// used again. Only neighbouring ids are compared; nothing is sent.
TEST_F(EngineTest, RequestIdsAreFreshAndNeverZero) {
  SnmpVblHandle list = SnmpCreateVbl(session_, nullptr, nullptr);
  int32_t last = 0;
  for (int i = 0; i < 100; ++i) {
    SnmpPduHandle pdu = SnmpCreatePdu(session_, kSnmpPduGetNext, 0, 0, 0, list);
    int32_t id = 0;
    ASSERT_EQ(SnmpGetPduData(pdu, nullptr, &id, nullptr, nullptr, nullptr), kSnmpSuccess);
    EXPECT_GT(id, 0);
    EXPECT_NE(id, last);
    last = id;
    SnmpFreePdu(pdu);
  }
  SnmpFreeVbl(list);
}

TEST_F(EngineTest, BadArgumentsFailWithTheirCode) {
  EXPECT_EQ(SnmpStrToEntity(session_, "printer.example"), 0u);
  EXPECT_EQ(SnmpGetLastError(session_), kSnmpErrEntityInvalid);
  // A UDP port has 16 bits, so 65535 is the highest.
  EXPECT_EQ(SnmpSetPort(entity_, 70000), kSnmpFailure);
  SnmpOidDesc oid;
  EXPECT_EQ(SnmpStrToOid("1.3.x", &oid), kSnmpFailure);
  // SnmpStrToOid takes no session, so its error is read with session 0.
  EXPECT_EQ(SnmpGetLastError(0), kSnmpErrOidInvalid);
  EXPECT_EQ(SnmpStrToOid("3.1", &oid), kSnmpFailure) << "first arc above 2";
  // The SNMP PDU tags run from 160 to 168, so 170 is none of them.
  EXPECT_EQ(SnmpCreatePdu(session_, 170, 0, 0, 0, 0), 0u);
  EXPECT_EQ(SnmpGetLastError(session_), kSnmpErrPduInvalid);
  EXPECT_EQ(SnmpSendMsg(session_, 0, entity_, context_, 12345678), kSnmpFailure);
  EXPECT_EQ(SnmpRecvMsg(session_, nullptr, nullptr, nullptr, nullptr), kSnmpFailure);
  EXPECT_EQ(SnmpGetLastError(session_), kSnmpErrNoMessage);
  EXPECT_EQ(SnmpSetTranslateMode(0), kSnmpFailure);
  EXPECT_EQ(SnmpSetRetransmitMode(1), kSnmpFailure);
  SnmpOidDesc big;
  // The last arc is 2^32 - 1, the largest an SNMP OID allows. The text has 22 characters and
  // cannot fit the 8-byte buffer.
  ASSERT_EQ(SnmpStrToOid("1.3.6.1.4.1.4294967295", &big), kSnmpSuccess);
  char small[8];
  EXPECT_EQ(SnmpOidToStr(&big, sizeof small, small), kSnmpFailure);
  EXPECT_EQ(SnmpGetLastError(0), kSnmpErrOutputTruncated);
  SnmpFreeDescriptor(kSnmpSyntaxOid, &big);
}

// The sink is a plain function without a user pointer, so the captured text has to be global. The
// mutex is needed because the receiving side may trace from the notification thread.
std::mutex gTracedMutex;
std::string gTraced;
void Capture(const char* text) {
  std::lock_guard<std::mutex> lock(gTracedMutex);
  gTraced += text;
}

TEST_F(EngineTest, PacketTraceShowsBothDirectionsInHex) {
  SnmpSetDiagnosticSink(Capture);
  SnmpSetPacketTrace(true);
  snmpber::Message request;
  int32_t id = SendGet(request);
  peer_.Reply(Answer(request));
  ASSERT_TRUE(WaitSeen(1));
  SnmpSetPacketTrace(false);
  SnmpSetDiagnosticSink(nullptr);
  std::lock_guard<std::mutex> lock(gTracedMutex);
  std::string port = std::to_string(peer_.Port());
  // The request is 2 header bytes plus 0x26 = 38: version 3, community 8, PDU 27. That PDU size
  // leaves one content byte for the request id, so both lengths hold only for ids up to 127. The
  // reply is 3 longer because "PRN" takes 5 bytes where the null value took 2.
  EXPECT_NE(gTraced.find("snmp: tx 127.0.0.1:" + port + " 40 bytes: v1 pdu 160 id " + std::to_string(id)),
            std::string::npos) << gTraced;
  EXPECT_NE(gTraced.find("snmp: rx 127.0.0.1:" + port + " 43 bytes: v1 pdu 162 id " + std::to_string(id)),
            std::string::npos) << gTraced;
  EXPECT_NE(gTraced.find("  0000: 30 26 02 01 00 04 06 70 75 62 6c 69 63 a0"), std::string::npos) << gTraced;
}

TEST_F(EngineTest, PumpDeliversOnTheCallingThreadOrEndsWithNoMessage) {
  snmpber::Message request;
  int32_t id = SendGet(request);
  // A reply sent before the pump runs could be read by the notification thread, and the thread
  // check below would fail.
  std::thread reply = ReplyWhilePumping(Answer(request));
  EXPECT_EQ(Pump(5000000), kSnmpSuccess);
  reply.join();
  ASSERT_EQ(SeenCount(), 1u);
  EXPECT_EQ(seen_.ids[0], id);
  EXPECT_EQ(seen_.threads[0], std::this_thread::get_id());

  // Dropped datagrams do not end a pump; the short and the long way of waiting both run out.
  for (uint32_t microseconds : {0u, 3000u, 40000u}) {
    snmpber::Message next;
    SendGet(next);
    snmpber::Message foreign = Answer(next);
    foreign.requestId = next.requestId + 1000;
    peer_.Reply(foreign);
    EXPECT_EQ(Pump(microseconds), kSnmpFailure) << microseconds;
    EXPECT_EQ(SnmpGetLastError(0), kSnmpErrNoMessage) << microseconds;
    // After the pump the notification thread reads the session again.
    peer_.Reply(Answer(next));
    ASSERT_TRUE(WaitSeen(2)) << microseconds;
    std::lock_guard<std::mutex> lock(seen_.mutex);
    EXPECT_EQ(seen_.ids.back(), next.requestId);
    EXPECT_NE(seen_.threads.back(), std::this_thread::get_id());
    // Drops this round's entry and keeps the first message, so that WaitSeen(2) again waits for a
    // new one in the next round.
    seen_.ids.pop_back();
    seen_.threads.pop_back();
  }
  EXPECT_EQ(SnmpPumpSession(12345678, 1000), kSnmpFailure);
  EXPECT_EQ(SnmpGetLastError(0), kSnmpErrSessionInvalid);
}

TEST_F(EngineTest, APumpOnAnotherThreadIsBusyAndEndsOnInterruptAndOnClose) {
  // An interrupt while nobody pumps is kept for the next pump.
  ASSERT_EQ(SnmpInterruptPump(session_), kSnmpSuccess);
  // Called directly, not through Pump, which would retry on the interrupt expected here. The
  // minute is never waited out, since the stored interrupt ends the pump at once.
  EXPECT_EQ(SnmpPumpSession(session_, 60000000), kSnmpFailure);
  EXPECT_EQ(SnmpGetLastError(0), kSnmpErrInterrupted);

  // Pumps for a minute at a time; this thread's probes may hold the session for a moment.
  auto pumpLong = [&] {
    int32_t error = kSnmpErrBusy;
    while (error == kSnmpErrBusy) {
      error = SnmpPumpSession(session_, 60000000) == kSnmpSuccess ? kSnmpErrNone : SnmpGetLastError(0);
    }
    return error;
  };
  std::promise<int32_t> interrupted, closedPump;
  std::thread pump([&] {
    interrupted.set_value(pumpLong());
    closedPump.set_value(pumpLong());
  });
  std::future<int32_t> first = interrupted.get_future();
  std::future<int32_t> second = closedPump.get_future();
  // The interrupt must meet a running pump; sent earlier it would only be stored, which is the
  // case tested above.
  EXPECT_TRUE(OtherThreadPumps());
  EXPECT_EQ(SnmpInterruptPump(session_), kSnmpSuccess);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Closing wakes the blocked pump instead of waiting out its minute.
  EXPECT_TRUE(OtherThreadPumps());
  // Runs on its own thread so that a close that blocks shows up as a timeout of the wait below.
  auto closed = std::async(std::launch::async, [&] { return SnmpClose(session_); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  pump.join();
  EXPECT_EQ(first.get(), kSnmpErrInterrupted);
  EXPECT_EQ(second.get(), kSnmpErrSessionInvalid);
  EXPECT_EQ(closed.get(), kSnmpSuccess);
  EXPECT_EQ(SeenCount(), 0u);
}

// A close that waited for the running pump to end would wait for itself here. The pump must still
// return success for the message it delivered.
TEST_F(EngineTest, ACallbackOnThePumpingThreadMayCloseItsSession) {
  snmpber::Message request;
  int32_t id = SendGet(request);
  {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    seen_.closeFromCallback = true;
  }
  std::thread reply = ReplyWhilePumping(Answer(request));
  EXPECT_EQ(Pump(5000000), kSnmpSuccess);
  reply.join();
  ASSERT_EQ(SeenCount(), 1u);
  EXPECT_EQ(seen_.ids[0], id);
  EXPECT_EQ(SnmpGetSessionPort(session_), 0) << "closed";
}

TEST_F(EngineTest, AHeldSessionKeepsItsRepliesForTheHolderUntilItsPumpOrRelease) {
  auto onOtherThread = [](auto call) { return std::async(std::launch::async, call).get(); };
  // Status and error are read together on the thread that made the call, which is why the lambdas
  // passed to onOtherThread wrap the call in busy.
  auto busy = [](SnmpStatus status) { return status == kSnmpFailure && SnmpGetLastError(0) == kSnmpErrBusy; };
  // Held: a reply that is there before the pump starts waits for it; nobody else may read or hold.
  ASSERT_EQ(Hold(), kSnmpSuccess);
  snmpber::Message request;
  int32_t id = SendGet(request);
  peer_.Reply(Answer(request));
  // Gives the notification thread time to read the reply if the hold did not stop it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SeenCount(), 0u) << "the notification thread read a held session";
  EXPECT_TRUE(onOtherThread([&] { return busy(SnmpHoldSession(session_)); }));
  EXPECT_TRUE(onOtherThread([&] { return busy(SnmpPumpSession(session_, 0)); }));
  // A wait of 0 is enough for the holder, because the reply is already in the socket.
  ASSERT_EQ(SnmpPumpSession(session_, 0), kSnmpSuccess);
  ASSERT_EQ(SeenCount(), 1u);
  EXPECT_EQ(seen_.ids[0], id);
  EXPECT_EQ(seen_.threads[0], std::this_thread::get_id());

  // The pump ended the hold, and a release without a pump ends one too: the notification thread
  // delivers again.
  for (bool pumpFirst : {true, false}) {
    snmpber::Message next;
    if (!pumpFirst) {
      ASSERT_EQ(Hold(), kSnmpSuccess);
    }
    SendGet(next);
    EXPECT_EQ(SnmpReleaseSession(session_), kSnmpSuccess);
    peer_.Reply(Answer(next));
    ASSERT_TRUE(WaitSeen(2)) << pumpFirst;
    std::lock_guard<std::mutex> lock(seen_.mutex);
    EXPECT_NE(seen_.threads.back(), std::this_thread::get_id());
    seen_.ids.pop_back();
    seen_.threads.pop_back();
  }

  // Closing a held session from another thread does not wait for the holder.
  ASSERT_EQ(Hold(), kSnmpSuccess);
  auto closed = std::async(std::launch::async, [&] { return SnmpClose(session_); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed.get(), kSnmpSuccess);
  EXPECT_EQ(SnmpPumpSession(session_, 0), kSnmpFailure);
  EXPECT_EQ(SnmpGetLastError(0), kSnmpErrSessionInvalid);
  EXPECT_EQ(SnmpReleaseSession(session_), kSnmpFailure);
}

// Uses no fixture, since SetUp would add a startup of its own. Two startups need two cleanups:
// after the first the count is 1 and sessions can still be created, after the second it is 0, and
// a third has nothing to undo.
TEST(EngineLifecycle, StartupNestsAndCleanupWithoutStartupFails) {
  ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), kSnmpSuccess);
  ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), kSnmpSuccess);
  EXPECT_EQ(SnmpCleanup(), kSnmpSuccess);
  SnmpSessionHandle s = SnmpCreateSession(nullptr, 0, nullptr, nullptr);
  EXPECT_NE(s, 0u) << "still started after the inner cleanup";
  EXPECT_NE(SnmpGetSessionPort(s), 0);
  EXPECT_EQ(SnmpCleanup(), kSnmpSuccess);  // closes s with everything else
  // The old handle is only looked up, not used after free: an unknown or closed session reports
  // port 0.
  EXPECT_EQ(SnmpGetSessionPort(s), 0);
  EXPECT_EQ(SnmpCreateSession(nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(SnmpGetLastError(0), kSnmpErrNotInitialized);
  EXPECT_EQ(SnmpCleanup(), kSnmpFailure);
}

}  // namespace
