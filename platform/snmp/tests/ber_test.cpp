/*
 * Pins down how the BER codec turns SNMP messages into octets and back. Messages built as structs
 * pass through EncodeMessage and then Decode and must come back equal, while octets written by
 * hand give the decoder forms such as padded lengths and oversized integers. A round trip cannot
 * show a mistake that encoder and decoder share, so one request is also compared with fixed bytes.
 * Rejected input is matched to its exact DecodeError in the two tables of malformed input, so
 * reordering the decoder's checks can fail a test even if the input is still refused. The tests
 * share no state and can run in any order.
 */
#include "platform/snmp/ber.h"

#include <gtest/gtest.h>

#include <vector>

using snmpber::DecodeError;
using snmpber::DecodeMessage;
using snmpber::EncodeMessage;
using snmpber::Message;
using snmpber::Value;
using Bytes = std::vector<uint8_t>;

namespace {

// Sets only the syntax, which is enough for NULL and the exception syntaxes 128 to 130. For the
// others the caller fills the one member that syntax uses: sNumber, uNumber, octets or oid.
Value Make(int32_t syntax) {
  Value v;
  v.syntax = syntax;
  return v;
}

// The id 0x1234 needs two content octets, so round trips also cover an INTEGER header field longer
// than one octet.
Message Response(std::vector<snmpber::VarBind> bindings) {
  Message m;
  m.community = "public";
  m.pduType = 0xA2;
  m.requestId = 0x1234;
  m.bindings = std::move(bindings);
  return m;
}

// The decoder takes a begin and end pointer, so an empty vector becomes an empty range, which it
// must refuse without reading.
DecodeError Decode(const Bytes& b, Message& m) { return DecodeMessage(b.data(), b.data() + b.size(), m); }

// A GETNEXT response: community "public", id 1, one binding 1.3.6.1 = Counter32 with the value octets
// given (tag 0x41), the lengths fixed up around them.
Bytes ResponseWithValue(const Bytes& value) {
  // The value comes with its own tag and length, which are copied unchecked. A case can therefore
  // lie about its length while every layer around it stays consistent, so the error comes from the
  // value itself. The enclosing lengths are single octets, which holds only while each layer stays
  // below 128 octets: an 11-octet value gives a body of 42.
  Bytes vb = {0x06, 0x03, 0x2B, 0x06, 0x01};
  vb.insert(vb.end(), value.begin(), value.end());
  Bytes bind = {0x30, static_cast<uint8_t>(vb.size())};
  bind.insert(bind.end(), vb.begin(), vb.end());
  Bytes list = {0x30, static_cast<uint8_t>(bind.size())};
  list.insert(list.end(), bind.begin(), bind.end());
  Bytes pdu = {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
  pdu.insert(pdu.end(), list.begin(), list.end());
  Bytes body = {0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c', 0xA2, static_cast<uint8_t>(pdu.size())};
  body.insert(body.end(), pdu.begin(), pdu.end());
  Bytes msg = {0x30, static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

}  // namespace

TEST(Ber, GetRequestEncodesToTheExpectedBytes) {
  Message m;
  m.community = "public";
  m.pduType = 0xA0;
  m.requestId = 1;
  m.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 5, 0}, Make(5)});
  Bytes wire;
  ASSERT_TRUE(EncodeMessage(m, wire));
  // The lengths nest: the binding holds 12 octets (0x0C), the list 14 (0x0E), the PDU 25 (0x19)
  // and the message 38 (0x26). The nine sub-identifiers take eight octets because the first two
  // share one: 1 * 40 + 3 = 43 = 0x2B.
  const Bytes expected = {0x30, 0x26, 0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c',
                          0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00,
                          0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01,
                          0x05, 0x00, 0x05, 0x00};
  EXPECT_EQ(wire, expected);
}

TEST(Ber, EveryValueSyntaxRoundTrips) {
  std::vector<Value> values;
  auto add = [&](int32_t syntax, auto fill) {
    Value v = Make(syntax);
    fill(v);
    values.push_back(v);
  };
  add(2, [](Value& v) { v.sNumber = 0; });
  add(2, [](Value& v) { v.sNumber = -1; });
  add(2, [](Value& v) { v.sNumber = 127; });
  // 127 fits one octet, but 128 needs two (00 80), since a lone 0x80 would read back as -128.
  add(2, [](Value& v) { v.sNumber = 128; });
  add(2, [](Value& v) { v.sNumber = INT32_MIN; });
  add(2, [](Value& v) { v.sNumber = INT32_MAX; });
  add(4, [](Value& v) { v.octets = {}; });
  add(4, [](Value& v) { v.octets = Bytes(300, 'a'); });  // long-form length
  add(4, [](Value& v) { v.octets = {0x00, 0x1F, 0xA0}; });
  add(3, [](Value& v) { v.octets = {0x80}; });
  add(5, [](Value&) {});
  add(6, [](Value& v) { v.oid = {1, 3, 6, 1, 4, 1, 4294967295u}; });
  add(6, [](Value& v) { v.oid = {0, 0}; });
  // Under first arc 2 the second may exceed 39, so the shared first sub-identifier can outgrow one
  // octet: 2 * 40 + 999 = 1079, encoded as 88 37.
  add(6, [](Value& v) { v.oid = {2, 999, 3}; });
  add(64, [](Value& v) { v.octets = {192, 168, 1, 20}; });
  add(65, [](Value& v) { v.uNumber = 0; });
  add(65, [](Value& v) { v.uNumber = 2147483648u; });  // five octets: 00 80 00 00 00
  add(65, [](Value& v) { v.uNumber = 4294967295u; });
  add(66, [](Value& v) { v.uNumber = 100; });
  add(67, [](Value& v) { v.uNumber = 8640012; });
  add(68, [](Value& v) { v.octets = {0x9F, 0x78, 0x04, 0x3E, 0xEB, 0x85, 0x1F}; });
  add(70, [](Value& v) { v.uNumber = 18446744073709551615ull; });
  add(71, [](Value& v) { v.uNumber = 7; });
  add(128, [](Value&) {});
  add(129, [](Value&) {});
  add(130, [](Value&) {});
  for (const Value& v : values) {
    Message m = Response({{{1, 3, 6, 1, 2, 1, 1, 1, 0}, v}});
    Bytes wire;
    // Assertions rather than expectations, because a failed encode or decode leaves nothing
    // meaningful to compare; the syntax printed identifies the failing value.
    ASSERT_TRUE(EncodeMessage(m, wire)) << v.syntax;
    Message back;
    ASSERT_EQ(Decode(wire, back), DecodeError::kNone) << v.syntax;
    EXPECT_EQ(back, m) << "syntax " << v.syntax << " s " << v.sNumber << " u " << v.uNumber;
  }
}

TEST(Ber, TrapsRoundTrip) {
  Message v1;
  v1.community = "public";
  v1.pduType = 0xA4;
  v1.enterprise = {1, 3, 6, 1, 4, 1, 11};
  v1.agentAddress[0] = 10;
  v1.agentAddress[3] = 7;
  v1.genericTrap = 6;
  v1.specificTrap = 3;
  // Above 2^31, so the time stamp has to be treated as unsigned: 4000000000 is 0xEE6B2800 and
  // takes a leading zero octet.
  v1.timeStamp = 4000000000u;
  v1.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 5, 0}, Make(5)});
  Message v2 = Response(v1.bindings);
  // Version 1 on the wire means SNMPv2c, the version that defines PDU types 0xA7 and 0xA6. These
  // share the layout of a response, so only the version and tag change.
  v2.version = 1;
  v2.pduType = 0xA7;
  Message inform = v2;
  inform.pduType = 0xA6;
  for (const Message& m : {v1, v2, inform}) {
    Bytes wire;
    ASSERT_TRUE(EncodeMessage(m, wire));
    Message back;
    ASSERT_EQ(Decode(wire, back), DecodeError::kNone);
    EXPECT_EQ(back, m);
  }
}

TEST(Ber, UnsignedValuesDecodeAboveTwoToThe31) {
  struct Case {
    Bytes value;
    uint64_t expected;
  } cases[] = {
      {{0x41, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}, 2147483648u},  // the minimal encoding
      {{0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},
      {{0x41, 0x04, 0x80, 0x00, 0x00, 0x00}, 2147483648u},  // agents that forget the leading zero
      {{0x42, 0x01, 0x00}, 0},
      {{0x43, 0x02, 0x00, 0x7F}, 127},
  };
  for (const Case& c : cases) {
    Message m;
    ASSERT_EQ(Decode(ResponseWithValue(c.value), m), DecodeError::kNone);
    // Checked before indexing, since bindings[0] on an empty list would be undefined behaviour.
    ASSERT_EQ(m.bindings.size(), 1u);
    EXPECT_EQ(m.bindings[0].value.uNumber, c.expected);
  }
}

TEST(Ber, MalformedMessagesAreRejectedWithTheirReason) {
  // Several cases have more than one defect, and the expected reason fixes which check comes
  // first. The message with a byte after it also lacks a community, yet must report the trailing
  // byte; version 3 must be refused before the missing community is noticed. Size is judged in two
  // ways: nine octets of version are a bad length, while a five-octet request id of 2^32 is a bad
  // integer.
  struct Case {
    const char* what;
    Bytes bytes;
    DecodeError expected;
  } cases[] = {
      {"empty datagram", {}, DecodeError::kTruncated},
      {"one byte", {0x30}, DecodeError::kTruncated},
      {"outer length past the end", {0x30, 0x05, 0x02, 0x01, 0x00}, DecodeError::kTruncated},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, DecodeError::kBadLength},
      {"five length octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, DecodeError::kBadLength},
      {"long form for a short length", {0x30, 0x81, 0x03, 0x02, 0x01, 0x00}, DecodeError::kBadLength},
      {"long form with a leading zero", {0x30, 0x82, 0x00, 0x03, 0x02, 0x01, 0x00}, DecodeError::kBadLength},
      {"not a sequence", {0x31, 0x03, 0x02, 0x01, 0x00}, DecodeError::kBadTag},
      {"byte after the message", {0x30, 0x03, 0x02, 0x01, 0x00, 0x00}, DecodeError::kTrailingBytes},
      {"version 3", {0x30, 0x03, 0x02, 0x01, 0x03}, DecodeError::kBadVersion},
      {"version of nine octets", {0x30, 0x0B, 0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DecodeError::kBadLength},
      {"version of zero octets", {0x30, 0x02, 0x02, 0x00}, DecodeError::kBadLength},
      {"community not an octet string", {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, DecodeError::kBadTag},
      {"no PDU", {0x30, 0x05, 0x02, 0x01, 0x00, 0x04, 0x00}, DecodeError::kTruncated},
      {"PDU tag out of range", {0x30, 0x07, 0x02, 0x01, 0x00, 0x04, 0x00, 0xA9, 0x00}, DecodeError::kBadTag},
      {"multi-octet tag", {0x30, 0x07, 0x02, 0x01, 0x00, 0x04, 0x00, 0xBF, 0x00}, DecodeError::kBadTag},
      {"empty PDU", {0x30, 0x07, 0x02, 0x01, 0x00, 0x04, 0x00, 0xA2, 0x00}, DecodeError::kTruncated},
      {"request id over 32 bits",
       {0x30, 0x0E, 0x02, 0x01, 0x00, 0x04, 0x00, 0xA2, 0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
       DecodeError::kBadInteger},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(Decode(c.bytes, m), c.expected) << c.what;
  }
}

TEST(Ber, MalformedValuesAreRejected) {
  // The limits are on the number, not just the octet count: 01 00 00 00 00 is 2^32 and fails as a
  // Counter32, though five octets with a leading zero are accepted elsewhere. In the 33-bit
  // sub-identifier, 0x90 contributes 16 * 2^28 = 2^32. A sub-identifier starting with 0x80 is
  // padded, and one whose last octet has the high bit set never ends.
  struct Case {
    const char* what;
    Bytes value;
    DecodeError expected;
  } cases[] = {
      {"NULL with contents", {0x05, 0x01, 0x00}, DecodeError::kBadLength},
      {"endOfMibView with contents", {0x82, 0x01, 0x00}, DecodeError::kBadLength},
      {"Counter32 over 32 bits", {0x41, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, DecodeError::kBadInteger},
      {"Counter32 without octets", {0x41, 0x00}, DecodeError::kBadLength},
      {"INTEGER over 32 bits", {0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, DecodeError::kBadInteger},
      {"Counter64 over 64 bits", {0x46, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, DecodeError::kBadInteger},
      {"OID value with padded sub-identifier", {0x06, 0x03, 0x2B, 0x80, 0x01}, DecodeError::kBadOid},
      {"OID value ending inside a sub-identifier", {0x06, 0x02, 0x2B, 0x81}, DecodeError::kBadOid},
      {"OID value with a 33-bit sub-identifier", {0x06, 0x06, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}, DecodeError::kBadOid},
      {"empty OID value", {0x06, 0x00}, DecodeError::kBadOid},
      {"unknown value tag", {0x48, 0x00}, DecodeError::kBadTag},
      {"value longer than its binding", {0x04, 0x05, 'a'}, DecodeError::kTruncated},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(Decode(ResponseWithValue(c.value), m), c.expected) << c.what;
  }
}

TEST(Ber, EveryTruncationOfAValidMessageFails) {
  Message m = Response({{{1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1}, Make(65)},
                        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, Make(4)}});
  m.bindings[0].value.uNumber = 3000000000u;
  // 200 octets push the enclosing lengths into long form, so some cuts fall between the octets of
  // a length.
  m.bindings[1].value.octets = Bytes(200, 'x');
  Bytes wire;
  ASSERT_TRUE(EncodeMessage(m, wire));
  // Stops one short of the full size, the only length that must decode. Just the failure is
  // checked, as the reason may vary with the place of the cut.
  for (size_t n = 0; n < wire.size(); ++n) {
    // A copy of exactly n bytes, so that the sanitizers catch any read past it.
    Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    Message back;
    EXPECT_NE(DecodeMessage(cut.data(), cut.data() + cut.size(), back), DecodeError::kNone) << n;
  }
}

TEST(Ber, EncoderRefusesWhatCannotBeEncoded) {
  Bytes wire;
  Message oneArc = Response({{{1}, Make(5)}});
  EXPECT_FALSE(EncodeMessage(oneArc, wire));
  // Under first arcs 0 and 1 the second must stay below 40; 1.40 would pack to 80, the same octet
  // as 2.0.
  Message badSecondArc = Response({{{1, 40, 1}, Make(5)}});
  EXPECT_FALSE(EncodeMessage(badSecondArc, wire));
  Message unknownSyntax = Response({{{1, 3, 6}, Make(99)}});
  EXPECT_FALSE(EncodeMessage(unknownSyntax, wire));
  Message tooBig = Response({{{1, 3, 6}, Make(4)}});
  // More than the 16-bit length of a UDP datagram can describe.
  tooBig.bindings[0].value.octets = Bytes(70000, 'a');
  EXPECT_FALSE(EncodeMessage(tooBig, wire));
}

TEST(Ber, OidTextParsing) {
  // The arcs are compared only on success, so what a failed parse leaves in the output is not
  // pinned down. 4294967296 is 2^32, one more than a sub-identifier can hold.
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint32_t> arcs;
  } cases[] = {
      {"1.3.6.1", true, {1, 3, 6, 1}},
      {".1.3.6.1", true, {1, 3, 6, 1}},
      {"1.3.6.1.4294967295", true, {1, 3, 6, 1, 4294967295u}},
      {"1.3.6.1.4294967296", false, {}},
      {"1", false, {}},
      {"", false, {}},
      {"1..3", false, {}},
      {"1.3.", false, {}},
      {"1.3.a", false, {}},
      {"-1.3", false, {}},
      {" 1.3", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> arcs;
    EXPECT_EQ(snmpber::ParseOid(c.text, arcs), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(arcs, c.arcs) << c.text;
    }
  }
  std::vector<uint32_t> many(129, 1);
  std::string text = "1";
  // One arc plus 128 appended gives 129, just over the limit of 128.
  for (int i = 1; i < 129; ++i) text += ".1";
  std::vector<uint32_t> arcs;
  EXPECT_FALSE(snmpber::ParseOid(text.c_str(), arcs)) << "129 sub-identifiers";
  // Passes a count of 3 over a longer array, so the output must follow the count.
  EXPECT_EQ(snmpber::OidToString(many.data(), 3), "1.1.1");
}
