/*
 * Checks the .snmprec parser on literal lines, on a literal text and on the recordings under
 * KV_TESTDATA_DIR, then drives a SnmprecResponder over real loopback UDP. In the request tests a
 * Client sends snmpber-encoded messages to the port the responder picked and decodes what comes
 * back. Replies queue in the client's socket, so a test has to read all the replies to one request
 * before it can trust the next Receive. Request ids count up per client, and comparing with
 * LastId() ties a reply to the latest request.
 */
#include "tools/snmp-responder/snmprec.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/snmp-responder/snmprec_responder.h"

namespace {

TEST(Snmprec, LinesParseByType) {
  // An accepted row states both octets and number: text and address types leave number 0, numeric
  // types leave octets empty. Checking both catches a value stored in the wrong field.
  struct Case {
    const char* line;
    bool ok;
    int32_t syntax;
    std::vector<uint8_t> octets;
    uint64_t number;
  } cases[] = {
      {"1.3.6.1.2.1.1.1.0|4|HP LaserJet", true, 4, {'H', 'P', ' ', 'L', 'a', 's', 'e', 'r', 'J', 'e', 't'}, 0},
      {"1.3.6.1.2.1.1.1.0|4|a|b", true, 4, {'a', '|', 'b'}, 0},  // the value keeps later bars
      {"1.3.6.1.2.1.1.1.0|4|", true, 4, {}, 0},
      {"1.3.6.1.2.1.2.2.1.6.1|4x|3C2AF4bff51b", true, 4, {0x3C, 0x2A, 0xF4, 0xBF, 0xF5, 0x1B}, 0},
      {"1.3.6.1.2.1.4.20.1.1.127.0.0.1|64x|7f000001", true, 64, {127, 0, 0, 1}, 0},
      {"1.3.6.1.2.1.4.20.1.3.1|64|255.255.255.0", true, 64, {255, 255, 255, 0}, 0},
      {"1.3.6.1.2.1.6.13.1.4.1|64|J}M}", true, 64, {74, 125, 77, 125}, 0},
      {"1.3.6.1.4.1.2021.10.1.6.1|68x|9f78043eeb851f", true, 68, {0x9F, 0x78, 0x04, 0x3E, 0xEB, 0x85, 0x1F}, 0},
      {"1.3.6.1.2.1.2.2.1.10.1|65|4294967295", true, 65, {}, 4294967295u},
      {"1.3.6.1.2.1.1.3.0|67|217539735", true, 67, {}, 217539735},
      {"1.3.6.1.2.1.31.1.1.1.6.1|70|18446744073709551615", true, 70, {}, 18446744073709551615ull},
      {"1.3.6.1.2.1.2.2.1.10.1|65|4294967296", false, 0, {}, 0},
      {"1.3.6.1.2.1.2.2.1.10.1|65|6git3159", false, 0, {}, 0},
      {"1.3.6.1.2.1.2.2.1.6.1|4x|3C2", false, 0, {}, 0},
      {"1.3.6.1.2.1.2.2.1.6.1|4x|zz", false, 0, {}, 0},
      {"1.3.6.1.2.1.4.20.1.3.1|64|255.255.255", false, 0, {}, 0},
      {"1.3.6.1.2.1.1.xx.0|4|a", false, 0, {}, 0},
      {"1.3.6.1.2.1.1.1.0|99|a", false, 0, {}, 0},
      {"1.3.6.1.2.1.1.1.0 4 a", false, 0, {}, 0},
      {"1.3.6.1.2.1.2.2.1.22.1|6|0", false, 0, {}, 0},  // a one-arc OID has no encoding
  };
  for (const Case& c : cases) {
    // A fresh entry per row, so nothing parsed from an earlier line can satisfy the checks.
    SnmprecEntry e;
    std::string why;
    ASSERT_EQ(ParseSnmprecLine(c.line, e, why), c.ok) << c.line << " " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(e.value.syntax, c.syntax) << c.line;
    EXPECT_EQ(e.value.octets, c.octets) << c.line;
    EXPECT_EQ(e.value.uNumber, c.number) << c.line;
  }
  // Signed integers land in sNumber, which the table has no column for.
  SnmprecEntry e;
  std::string why;
  ASSERT_TRUE(ParseSnmprecLine("1.3.6.1.2.1.43.8.2.1.10.1.1|2|-3", e, why));
  EXPECT_EQ(e.value.sNumber, -3);
}

TEST(Snmprec, TextIsSortedDeduplicatedAndBadLinesAreCounted) {
  SnmprecRecording r = ParseSnmprecText(
      "1.3.6.1.2.1.1.5.0|4|second\n"
      "1.3.6.1.2.1.1.10.0|2|1\n"
      "garbage\n"
      "1.3.6.1.2.1.1.5.0|4|duplicate\n"
      "  1.3.6.1.2.1.1.1.0|4|first  \r\n"
      "\n");
  // Six lines give three entries: the garbage line is skipped and counted, the repeated OID is
  // dropped without being counted, and the blank line is neither. The first value of a repeated
  // OID wins, hence "second" below.
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].value.octets, (std::vector<uint8_t>{'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(r.entries[1].value.octets, (std::vector<uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));
  EXPECT_EQ(r.entries[2].oid.back(), 0u);
  // Index 7 is the eighth arc, the 10 in 1.3.6.1.2.1.1.10.0; comparing OIDs as text would have put
  // it before the 5.
  EXPECT_EQ(r.entries[2].oid[7], 10u);  // numeric order: 10 after 5
  EXPECT_EQ(r.skippedLines, 1u);
  EXPECT_EQ(r.firstError, "line 3: not OID|TYPE|VALUE");
}

TEST(Snmprec, EveryRecordingLoadsWithoutSkippedLines) {
  std::string dir = KV_TESTDATA_DIR "/snmprec";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The length test must come first: for a shorter name such as ".." the unsigned size() - 8
    // would wrap and compare would throw.
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".snmprec") != 0) continue;
    SnmprecRecording r;
    std::string error;
    ASSERT_TRUE(LoadSnmprecFile(dir + "/" + name, r, error)) << error;
    EXPECT_EQ(r.skippedLines, 0u) << name << ": " << r.firstError;
    EXPECT_FALSE(r.entries.empty()) << name;
    ++files;
  }
  closedir(d);
  // Without a lower bound the loop would also pass on a directory holding no recordings.
  EXPECT_GE(files, 20);
  SnmprecRecording r;
  std::string error;
  EXPECT_FALSE(LoadSnmprecFile(dir + "/missing.snmprec", r, error));
  EXPECT_NE(error.find("missing.snmprec"), std::string::npos);
}

// A raw manager socket: exact requests in, decoded replies out.
class Client {
 public:
  // The socket is never connected, so it takes datagrams from any sender, not just port_.
  explicit Client(uint16_t port) : port_(port) { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  ~Client() { ::close(fd_); }
  // Returns void because ASSERT_TRUE needs it; a failed encode ends only this call, not the
  // calling test.
  void Send(int version, const std::string& community, int32_t type, std::vector<std::vector<uint32_t>> oids) {
    snmpber::Message m;
    m.version = version;
    m.community = community;
    m.pduType = type;
    m.requestId = ++id_;
    for (auto& o : oids) m.bindings.push_back({o, snmpber::Value{}});
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(snmpber::EncodeMessage(m, bytes));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Reads one reply within the time; false when none came.
  bool Receive(snmpber::Message& m, int milliseconds = 5000) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error, and both count as no reply.
    if (::poll(&p, 1, milliseconds) != 1) return false;
    // Larger than any IPv4 UDP payload, so recv cannot cut a reply short.
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Also false for a datagram that arrives but does not decode; the kMalformed check relies on
    // that.
    return n > 0 && snmpber::DecodeMessage(buf, buf + n, m) == snmpber::DecodeError::kNone;
  }
  int32_t LastId() const { return id_; }

 private:
  int fd_;
  uint16_t port_;
  int32_t id_ = 100;
};

// The type 70 line is a Counter64, placed between two visible variables so that GETNEXT has
// something to step over.
const char kSmall[] =
    "1.3.6.1.2.1.1.1.0|4|descr\n"
    "1.3.6.1.2.1.1.3.0|67|7\n"
    "1.3.6.1.2.1.31.1.1.1.6.1|70|99\n"
    "1.3.6.1.2.1.43.5.1.1.17.1|4|SERIAL\n";

TEST(SnmprecResponder, AnswersGetAndGetNextAsAnSnmpV1Agent) {
  SnmprecResponder responder(ParseSnmprecText(kSmall));
  ASSERT_TRUE(responder.Start("127.0.0.1", 0));
  EXPECT_EQ(responder.Size(), 3u) << "Counter64 has no SNMPv1 form";
  Client client(responder.Port());
  snmpber::Message r;

  client.Send(0, "public", 0xA0, {{1, 3, 6, 1, 2, 1, 1, 1, 0}, {1, 3, 6, 1, 2, 1, 1, 3, 0}});
  ASSERT_TRUE(client.Receive(r));
  EXPECT_EQ(r.pduType, 0xA2);
  EXPECT_EQ(r.requestId, client.LastId());
  EXPECT_EQ(r.errorStatus, 0);
  ASSERT_EQ(r.bindings.size(), 2u);
  EXPECT_EQ(r.bindings[1].value.uNumber, 7u);

  // GETNEXT steps over the Counter64 value.
  client.Send(0, "public", 0xA1, {{1, 3, 6, 1, 2, 1, 1, 3, 0}});
  ASSERT_TRUE(client.Receive(r));
  ASSERT_EQ(r.bindings.size(), 1u);
  EXPECT_EQ(r.bindings[0].oid, (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 43, 5, 1, 1, 17, 1}));

  // A missing GET and the end of the walk: noSuchName at the first failing binding, bindings as asked.
  struct Miss {
    int32_t type;
    std::vector<std::vector<uint32_t>> oids;
    // Counted from 1: in the first row the second OID is the Counter64 one, which is treated as
    // missing, so the index is 2.
    int32_t index;
  } misses[] = {
      {0xA0, {{1, 3, 6, 1, 2, 1, 1, 1, 0}, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1}}, 2},
      {0xA1, {{1, 3, 6, 1, 2, 1, 43, 5, 1, 1, 17, 1}}, 1},
  };
  for (const Miss& m : misses) {
    client.Send(0, "public", m.type, m.oids);
    ASSERT_TRUE(client.Receive(r));
    EXPECT_EQ(r.errorStatus, 2);
    EXPECT_EQ(r.errorIndex, m.index);
    ASSERT_EQ(r.bindings.size(), m.oids.size());
    EXPECT_EQ(r.bindings[0].oid, m.oids[0]);
  }

  // Another community and SNMPv2c get no answer; the next good request does.
  client.Send(0, "private", 0xA0, {{1, 3, 6, 1, 2, 1, 1, 1, 0}});
  client.Send(1, "public", 0xA0, {{1, 3, 6, 1, 2, 1, 1, 1, 0}});
  client.Send(0, "public", 0xA0, {{1, 3, 6, 1, 2, 1, 1, 1, 0}});
  // Had either of the two requests before been answered, that reply would be first in the queue
  // and its id would not match LastId().
  ASSERT_TRUE(client.Receive(r));
  EXPECT_EQ(r.requestId, client.LastId());
  // One GET, one GETNEXT, two misses and these last three make 7; ignored requests count as
  // received too.
  EXPECT_EQ(responder.Received(), 7u);
}

TEST(SnmprecResponder, WalkFaults) {
  SnmprecResponder responder(ParseSnmprecText(kSmall));
  ASSERT_TRUE(responder.Start("127.0.0.1", 0));
  Client client(responder.Port());
  snmpber::Message r;
  // The second visible variable, so the looping answer (itself), the backwards answer (the first)
  // and the correct one (the printer OID under 43) all differ.
  const std::vector<uint32_t> asked = {1, 3, 6, 1, 2, 1, 1, 3, 0};

  responder.SetFault(ResponderFault::kNextLoops);
  client.Send(0, "public", 0xA1, {asked});
  ASSERT_TRUE(client.Receive(r));
  EXPECT_EQ(r.bindings[0].oid, asked);

  responder.SetFault(ResponderFault::kNextBackwards);
  client.Send(0, "public", 0xA1, {asked});
  ASSERT_TRUE(client.Receive(r));
  EXPECT_EQ(r.bindings[0].oid, (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 1, 1, 0}));

  responder.SetFault(ResponderFault::kDuplicate);
  client.Send(0, "public", 0xA0, {asked});
  ASSERT_TRUE(client.Receive(r));
  // The second copy must be read here, or the next Receive would take it for the answer to the
  // following request.
  ASSERT_TRUE(client.Receive(r));
  EXPECT_EQ(r.requestId, client.LastId());

  responder.SetFault(ResponderFault::kWrongRequestId);
  client.Send(0, "public", 0xA0, {asked});
  ASSERT_TRUE(client.Receive(r));
  // This is the client's fourth request, id 104, so the reply carries 105.
  EXPECT_EQ(r.requestId, client.LastId() + 1);

  responder.SetFault(ResponderFault::kMalformed);
  client.Send(0, "public", 0xA0, {asked});
  EXPECT_FALSE(client.Receive(r));  // arrives, but does not decode

  responder.SetFault(ResponderFault::kDrop);
  client.Send(0, "public", 0xA0, {asked});
  // Silence is the expected result and the whole wait is spent, so it is kept short.
  EXPECT_FALSE(client.Receive(r, 50));
  // Six requests were sent in this test; seeing the sixth counted shows that it arrived and was
  // left unanswered, not lost on the way.
  EXPECT_TRUE(responder.WaitForReceived(6, std::chrono::seconds(5)));
  responder.Stop();
  responder.Stop();
}

TEST(SnmprecResponder, StartFailsOnBadAddressOrBusyPort) {
  SnmprecResponder first(ParseSnmprecText(kSmall));
  ASSERT_TRUE(first.Start("127.0.0.1", 0));
  SnmprecResponder second(ParseSnmprecText(kSmall));
  std::string error;
  // first is still running and holds the port, so the bind must fail.
  EXPECT_FALSE(second.Start("127.0.0.1", first.Port(), &error));
  EXPECT_NE(error.find("bind"), std::string::npos) << error;
  // Only dotted addresses are accepted; a host name is refused, not resolved.
  EXPECT_FALSE(second.Start("localhost", 0, &error));
  EXPECT_NE(error.find("not an IPv4 address"), std::string::npos) << error;
}

}  // namespace
