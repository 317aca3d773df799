/*
 * Converts SNMP messages of version 0 or 1 between BER bytes and Message structures, and object
 * identifiers between arcs and text. Decoding works from the outside in: each element yields a
 * cursor limited to its contents, and a container must be used up exactly before its result
 * counts. Encoding works from the inside out: contents are appended first, then headers are
 * inserted in front of them. The first error ends either direction and can leave the output partly
 * filled, so callers may use it only after success.
 */
#include "platform/snmp/ber.h"

#include <cstring>

namespace snmpber {
namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagIpAddress = 0x40;
constexpr uint8_t kTagTimeTicks = 0x43;

// A bounded reader: every read checks against end and reports failure instead of a value.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  // Needs p <= end, because a negative difference would turn into a huge size.
  size_t Left() const { return static_cast<size_t>(end - p); }
};

// Reads a tag and a definite length whose contents fit before end. Lengths are at most 4 octets and
// minimal in long form.
DecodeError ReadHeader(Cursor& c, uint8_t& tag, size_t& length) {
  // The shortest element has two octets, the tag and a length.
  if (c.Left() < 2) return DecodeError::kTruncated;
  tag = *c.p++;
  if ((tag & 0x1F) == 0x1F) return DecodeError::kBadTag;  // multi-octet tags are never used by SNMP
  uint8_t first = *c.p++;
  if (first < 0x80) {
    length = first;
  } else {
    size_t octets = first & 0x7F;
    if (octets == 0 || octets > 4) return DecodeError::kBadLength;  // indefinite or absurd
    if (c.Left() < octets) return DecodeError::kTruncated;
    if (c.p[0] == 0) return DecodeError::kBadLength;  // non-minimal
    length = 0;
    // The octets come high first: after 82, the octets 01 2C give 1, then 1 * 256 + 44 = 300.
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | *c.p++;
    if (length < 0x80) return DecodeError::kBadLength;  // long form for a short length
  }
  // Compared with what is left instead of added to p first, so a huge length cannot form a pointer
  // past the buffer.
  if (length > c.Left()) return DecodeError::kTruncated;
  return DecodeError::kNone;
}

// Splits one element off: inner covers its contents and c moves on to the next sibling, whether or
// not the contents are read later. After a wrong tag c already stands behind the header, so the
// same element cannot be tried again with another tag.
DecodeError Expect(Cursor& c, uint8_t wanted, Cursor& inner) {
  uint8_t tag = 0;
  size_t length = 0;
  DecodeError e = ReadHeader(c, tag, length);
  if (e != DecodeError::kNone) return e;
  if (tag != wanted) return DecodeError::kBadTag;
  inner.p = c.p;
  inner.end = c.p + length;
  c.p += length;
  return DecodeError::kNone;
}

// Two's-complement integer contents of 1..8 octets.
DecodeError SignedContents(const Cursor& c, int64_t& out) {
  size_t n = c.Left();
  if (n == 0 || n > 8) return DecodeError::kBadLength;
  // Starting from all ones extends the sign of a negative number: FF 7F becomes -129, while 00 80
  // starts from zero and becomes 128.
  uint64_t v = (c.p[0] & 0x80) ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | c.p[i];
  out = static_cast<int64_t>(v);
  return DecodeError::kNone;
}

// Unsigned contents within max: a leading zero octet is allowed (values with the top bit set, e.g. a
// Counter32 above 2^31, take five octets). Agents that send such a value in four octets without the
// leading zero are read the same way, as the type is unsigned.
DecodeError UnsignedContents(const Cursor& c, uint64_t max, size_t maxOctets, uint64_t& out) {
  size_t n = c.Left();
  if (n == 0) return DecodeError::kBadLength;
  const uint8_t* p = c.p;
  // Drops one zero at most, and not when it is the sole octet, which is the value 0. 00 FF FF FF
  // FF thus counts as four octets and gives 4294967295.
  if (n > 1 && p[0] == 0) {
    ++p;
    --n;
  }
  // Checked before the loop so that the shifts cannot push high bits out of v.
  if (n > maxOctets) return DecodeError::kBadInteger;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (v > max) return DecodeError::kBadInteger;
  out = v;
  return DecodeError::kNone;
}

DecodeError ReadInt32(Cursor& c, int32_t& out) {
  Cursor inner{};
  DecodeError e = Expect(c, kTagInteger, inner);
  if (e != DecodeError::kNone) return e;
  int64_t v = 0;
  e = SignedContents(inner, v);
  if (e != DecodeError::kNone) return e;
  // The contents may have up to 8 octets, so the range is judged by value, not by size: 00 00 00
  // 00 05 is still 5.
  if (v < INT32_MIN || v > INT32_MAX) return DecodeError::kBadInteger;
  out = static_cast<int32_t>(v);
  return DecodeError::kNone;
}

DecodeError OidContents(const Cursor& c, std::vector<uint32_t>& out) {
  out.clear();
  if (c.Left() == 0) return DecodeError::kBadOid;
  const uint8_t* p = c.p;
  bool first = true;
  while (p < c.end) {
    if (*p == 0x80) return DecodeError::kBadOid;  // non-minimal sub-identifier
    uint64_t v = 0;
    // Each octet adds 7 bits, and a set top bit says that more follow: 81 34 gives 1 * 128 + 52 =
    // 180.
    for (;;) {
      if (p >= c.end) return DecodeError::kBadOid;  // last octet still had its continuation bit
      uint8_t b = *p++;
      v = (v << 7) | (b & 0x7F);
      // The extra 80 leaves room for the first sub-identifier, which carries two arcs. Testing
      // after each octet also keeps v far below 64 bits, however long the run is.
      if (v > 0xFFFFFFFFull + 80) return DecodeError::kBadOid;
      if (!(b & 0x80)) break;
    }
    if (first) {
      first = false;
      // The first sub-identifier is 40 * a + b. Only root 2 may have b above 39, so everything
      // from 80 up belongs to it: 43 gives 1.3 and 120 gives 2.40.
      uint32_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      uint64_t b = v - 40ull * a;
      if (b > 0xFFFFFFFFull) return DecodeError::kBadOid;
      out.push_back(a);
      out.push_back(static_cast<uint32_t>(b));
    } else {
      if (v > 0xFFFFFFFFull) return DecodeError::kBadOid;
      out.push_back(static_cast<uint32_t>(v));
    }
    // Tested inside the loop so that long contents cannot grow the vector far past the limit.
    if (out.size() > kMaxOidLength) return DecodeError::kBadOid;
  }
  return DecodeError::kNone;
}

DecodeError ReadOid(Cursor& c, std::vector<uint32_t>& out) {
  Cursor inner{};
  DecodeError e = Expect(c, kTagOid, inner);
  if (e != DecodeError::kNone) return e;
  return OidContents(inner, out);
}

// Unlike Expect, takes whatever tag comes and lets it choose the decoding. The cursor moves past
// the value before its contents are checked.
DecodeError ReadValue(Cursor& c, Value& v) {
  uint8_t tag = 0;
  size_t length = 0;
  DecodeError e = ReadHeader(c, tag, length);
  if (e != DecodeError::kNone) return e;
  Cursor in{c.p, c.p + length};
  c.p += length;
  v = Value{};
  // The syntax tells which member holds the result: sNumber for INTEGER, uNumber for the counters
  // and their like, oid or octets for the rest. The members not used keep their defaults from the
  // reset above.
  v.syntax = tag;
  switch (tag) {
    case 0x02: {  // INTEGER (32-bit in SMI)
      e = SignedContents(in, v.sNumber);
      if (e != DecodeError::kNone) return e;
      if (v.sNumber < INT32_MIN || v.sNumber > INT32_MAX) return DecodeError::kBadInteger;
      return DecodeError::kNone;
    }
    case 0x03:  // BIT STRING
    case 0x04:  // OCTET STRING
    case 0x40:  // IpAddress
    case 0x44:  // Opaque
    case 0x45:  // NsapAddress
      v.octets.assign(in.p, in.end);
      return DecodeError::kNone;
    case 0x05:  // NULL
    case 0x80:  // noSuchObject
    case 0x81:  // noSuchInstance
    case 0x82:  // endOfMibView
      // For these the tag alone is the whole message, so contents of any length are an error.
      return length == 0 ? DecodeError::kNone : DecodeError::kBadLength;
    case 0x06:
      return OidContents(in, v.oid);
    case 0x41:  // Counter32
    case 0x42:  // Gauge32
    case 0x43:  // TimeTicks
    case 0x47:  // UInteger32
      return UnsignedContents(in, 0xFFFFFFFFull, 4, v.uNumber);
    case 0x46:  // Counter64
      return UnsignedContents(in, ~uint64_t{0}, 8, v.uNumber);
    default:
      return DecodeError::kBadTag;
  }
}

// ---- encoding ----

void PutLength(std::vector<uint8_t>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  // The octets are collected low first and written out in reverse, as BER wants the high one
  // first: 300 becomes 82 01 2C. Four octets reach up to 2^32 - 1.
  uint8_t tmp[4];
  int n = 0;
  while (length > 0 && n < 4) {
    tmp[n++] = static_cast<uint8_t>(length & 0xFF);
    length >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(tmp[--n]);
}

void PutSigned(std::vector<uint8_t>& out, uint8_t tag, int64_t v) {
  uint8_t tmp[8];
  int n = 0;
  // Fewest octets that keep the sign: stop once the rest is pure sign extension of the top bit.
  for (;;) {
    tmp[n++] = static_cast<uint8_t>(v & 0xFF);
    // The shift keeps the sign, so negative numbers run down to -1 and positive ones to 0.
    int64_t rest = v >> 8;
    bool top = (tmp[n - 1] & 0x80) != 0;
    // 128 leaves rest 0, but its octet 80 would read as negative, so a second one follows: 00 80.
    // For -128 the rest is -1 and the top bit is set, so the single octet 80 is enough.
    if ((rest == 0 && !top) || (rest == -1 && top) || n == 8) break;
    v = rest;
  }
  out.push_back(tag);
  // At most 8 octets, so the short length form fits.
  out.push_back(static_cast<uint8_t>(n));
  while (n > 0) out.push_back(tmp[--n]);
}

void PutUnsigned(std::vector<uint8_t>& out, uint8_t tag, uint64_t v) {
  // Eight octets of value and one possible leading zero.
  uint8_t tmp[9];
  int n = 0;
  // The body runs at least once, so 0 still gets its one octet.
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  } while (v != 0);
  // 4294967295 therefore goes out as 00 FF FF FF FF, the five-octet form that UnsignedContents
  // accepts.
  if (tmp[n - 1] & 0x80) tmp[n++] = 0;  // keep it positive
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(n));
  while (n > 0) out.push_back(tmp[--n]);
}

// p must not point into out, whose storage may move while it grows.
void PutOctets(std::vector<uint8_t>& out, uint8_t tag, const uint8_t* p, size_t n) {
  out.push_back(tag);
  PutLength(out, n);
  out.insert(out.end(), p, p + n);
}

// Writes 7 bits per octet, high group first, with the top bit set on all but the last: 180 becomes
// 81 34. Ten groups are enough for 64 bits.
void PutBase128(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}

bool PutOid(std::vector<uint8_t>& out, const std::vector<uint32_t>& oid) {
  if (oid.size() < 2 || oid.size() > kMaxOidLength) return false;
  // Below root 2 the second arc ends at 39. Otherwise 1.40 would be packed as 80, which reads back
  // as 2.0.
  if (oid[0] > 2 || (oid[0] < 2 && oid[1] > 39)) return false;
  // Built apart because the length has to be written before the contents.
  std::vector<uint8_t> body;
  body.reserve(oid.size() * 2);
  // Widened to 64 bits, as 2 * 40 plus a large second arc can exceed 32.
  PutBase128(body, uint64_t{oid[0]} * 40 + oid[1]);
  for (size_t i = 2; i < oid.size(); ++i) PutBase128(body, oid[i]);
  PutOctets(out, kTagOid, body.data(), body.size());
  return true;
}

// Writes tag and length in front of the bytes appended since mark.
void Wrap(std::vector<uint8_t>& out, size_t mark, uint8_t tag) {
  size_t length = out.size() - mark;
  // Room for the tag, the length's lead octet and four length octets.
  uint8_t head[6];
  size_t n = 0;
  head[n++] = tag;
  if (length < 0x80) {
    head[n++] = static_cast<uint8_t>(length);
  } else {
    uint8_t tmp[4];
    int k = 0;
    size_t l = length;
    while (l > 0 && k < 4) {
      tmp[k++] = static_cast<uint8_t>(l & 0xFF);
      l >>= 8;
    }
    head[n++] = static_cast<uint8_t>(0x80 | k);
    while (k > 0) head[n++] = tmp[--k];
  }
  // The insertion shifts everything from mark onwards, so positions taken after mark no longer
  // hold. Callers must therefore close the innermost element first.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(mark), head, head + n);
}

}  // namespace

// The texts are literals and need no freeing. A value outside the enumeration gives "?".
const char* DecodeErrorText(DecodeError error) {
  switch (error) {
    case DecodeError::kNone: return "ok";
    case DecodeError::kTruncated: return "truncated element";
    case DecodeError::kBadTag: return "unexpected tag";
    case DecodeError::kBadLength: return "bad length";
    case DecodeError::kBadInteger: return "integer out of range";
    case DecodeError::kBadOid: return "bad object identifier";
    case DecodeError::kBadVersion: return "unsupported version";
    case DecodeError::kTrailingBytes: return "trailing bytes";
    case DecodeError::kTooManyBindings: return "too many bindings";
  }
  return "?";
}

DecodeError DecodeMessage(const uint8_t* begin, const uint8_t* end, Message& out) {
  // An empty range with a valid pointer passes here and is reported as truncated by the first
  // header read.
  if (begin == nullptr || end < begin) return DecodeError::kTruncated;
  Cursor c{begin, end};
  Cursor msg{};
  DecodeError e = Expect(c, kTagSequence, msg);
  if (e != DecodeError::kNone) return e;
  // The buffer has to hold exactly one message, so anything after the outer sequence is an error.
  if (c.p != c.end) return DecodeError::kTrailingBytes;

  e = ReadInt32(msg, out.version);
  if (e != DecodeError::kNone) return e;
  // The field is one below the usual name: 0 is SNMPv1 and 1 is SNMPv2c.
  if (out.version != 0 && out.version != 1) return DecodeError::kBadVersion;

  Cursor community{};
  e = Expect(msg, kTagOctetString, community);
  if (e != DecodeError::kNone) return e;
  // Taken by length, since the octets may include zeros.
  out.community.assign(reinterpret_cast<const char*>(community.p), community.Left());

  uint8_t tag = 0;
  size_t length = 0;
  e = ReadHeader(msg, tag, length);
  if (e != DecodeError::kNone) return e;
  if (tag < 0xA0 || tag > 0xA8) return DecodeError::kBadTag;
  Cursor pdu{msg.p, msg.p + length};
  msg.p += length;
  if (msg.p != msg.end) return DecodeError::kTrailingBytes;
  out.pduType = tag;

  // The two PDU layouts below fill different fields. Clearing both sets keeps values of an earlier
  // message out when the caller uses the same structure again.
  out.requestId = out.errorStatus = out.errorIndex = 0;
  out.enterprise.clear();
  std::memset(out.agentAddress, 0, sizeof out.agentAddress);
  out.genericTrap = out.specificTrap = 0;
  out.timeStamp = 0;
  // The SNMPv1 trap has a layout of its own, with no request id or error fields. The other PDU
  // types accepted here share the three integers of the else branch.
  if (tag == 0xA4) {
    e = ReadOid(pdu, out.enterprise);
    if (e != DecodeError::kNone) return e;
    Cursor addr{};
    e = Expect(pdu, kTagIpAddress, addr);
    if (e != DecodeError::kNone) return e;
    if (addr.Left() != 4) return DecodeError::kBadLength;
    std::memcpy(out.agentAddress, addr.p, 4);
    if ((e = ReadInt32(pdu, out.genericTrap)) != DecodeError::kNone) return e;
    if ((e = ReadInt32(pdu, out.specificTrap)) != DecodeError::kNone) return e;
    Cursor ticks{};
    if ((e = Expect(pdu, kTagTimeTicks, ticks)) != DecodeError::kNone) return e;
    uint64_t t = 0;
    if ((e = UnsignedContents(ticks, 0xFFFFFFFFull, 4, t)) != DecodeError::kNone) return e;
    out.timeStamp = static_cast<uint32_t>(t);
  } else {
    if ((e = ReadInt32(pdu, out.requestId)) != DecodeError::kNone) return e;
    if ((e = ReadInt32(pdu, out.errorStatus)) != DecodeError::kNone) return e;
    if ((e = ReadInt32(pdu, out.errorIndex)) != DecodeError::kNone) return e;
  }

  Cursor list{};
  if ((e = Expect(pdu, kTagSequence, list)) != DecodeError::kNone) return e;
  // Checked before any binding is read: the list has to be the last element of the PDU.
  if (pdu.p != pdu.end) return DecodeError::kTrailingBytes;

  out.bindings.clear();
  while (list.p < list.end) {
    // Tested before the next binding is decoded, so exactly kMaxBindings are accepted and one more
    // is an error.
    if (out.bindings.size() >= kMaxBindings) return DecodeError::kTooManyBindings;
    Cursor vb{};
    if ((e = Expect(list, kTagSequence, vb)) != DecodeError::kNone) return e;
    VarBind bind;
    if ((e = ReadOid(vb, bind.oid)) != DecodeError::kNone) return e;
    if ((e = ReadValue(vb, bind.value)) != DecodeError::kNone) return e;
    if (vb.p != vb.end) return DecodeError::kTrailingBytes;
    out.bindings.push_back(std::move(bind));
  }
  return DecodeError::kNone;
}

// The counterpart of ReadValue: the syntax picks the member to write. When it returns false, for
// an unknown syntax or an identifier PutOid refuses, nothing has been appended.
bool EncodeValue(const Value& v, std::vector<uint8_t>& out) {
  switch (v.syntax) {
    case 0x02:
      PutSigned(out, 0x02, v.sNumber);
      return true;
    case 0x03:
    case 0x04:
    case 0x40:
    case 0x44:
    case 0x45:
      PutOctets(out, static_cast<uint8_t>(v.syntax), v.octets.data(), v.octets.size());
      return true;
    case 0x05:
    case 0x80:
    case 0x81:
    case 0x82:
      out.push_back(static_cast<uint8_t>(v.syntax));
      out.push_back(0);
      return true;
    case 0x06:
      return PutOid(out, v.oid);
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x47:
      // These types hold 32 bits, so higher bits are dropped: 0x100000005 is written as 5.
      PutUnsigned(out, static_cast<uint8_t>(v.syntax), v.uNumber & 0xFFFFFFFFull);
      return true;
    case 0x46:
      PutUnsigned(out, 0x46, v.uNumber);
      return true;
    default:
      return false;
  }
}

bool EncodeMessage(const Message& m, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(64 + m.community.size() + m.bindings.size() * 32);
  PutSigned(out, kTagInteger, m.version);
  PutOctets(out, kTagOctetString, reinterpret_cast<const uint8_t*>(m.community.data()), m.community.size());
  // Marks where the PDU's contents begin. Its header can be added only once their length is known.
  size_t pduMark = out.size();
  if (m.pduType == 0xA4) {
    if (!PutOid(out, m.enterprise)) return false;
    PutOctets(out, kTagIpAddress, m.agentAddress, 4);
    PutSigned(out, kTagInteger, m.genericTrap);
    PutSigned(out, kTagInteger, m.specificTrap);
    PutUnsigned(out, kTagTimeTicks, m.timeStamp);
  } else {
    PutSigned(out, kTagInteger, m.requestId);
    PutSigned(out, kTagInteger, m.errorStatus);
    PutSigned(out, kTagInteger, m.errorIndex);
  }
  size_t listMark = out.size();
  for (const VarBind& b : m.bindings) {
    size_t vbMark = out.size();
    if (!PutOid(out, b.oid)) return false;
    if (!EncodeValue(b.value, out)) return false;
    Wrap(out, vbMark, kTagSequence);
    // Stops early on long lists. The headers still to come are not counted here, which is why the
    // size is tested again at the end.
    if (out.size() > kMaxMessageSize) return false;
  }
  // The list is closed before the PDU and the PDU before the message, so each length includes the
  // headers inside it and the earlier marks stay valid.
  Wrap(out, listMark, kTagSequence);
  Wrap(out, pduMark, static_cast<uint8_t>(m.pduType));
  Wrap(out, 0, kTagSequence);
  // On false the buffer still holds what was built and must not be sent.
  return out.size() <= kMaxMessageSize;
}

bool ParseOid(const char* text, std::vector<uint32_t>& out) {
  out.clear();
  if (text == nullptr) return false;
  const char* p = text;
  // One leading dot is allowed, so ".1.3" equals "1.3", but a lone dot is refused.
  if (*p == '.') ++p;
  if (*p == '\0') return false;
  for (;;) {
    // Each arc must start with a digit, which refuses "1..3", a dot at the end, signs and spaces.
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // Tested after every digit, so v stays small enough for the next multiplication however many
      // digits follow.
      if (v > 0xFFFFFFFFull) return false;
      ++p;
    }
    if (out.size() >= kMaxOidLength) return false;
    out.push_back(static_cast<uint32_t>(v));
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
  }
  // Checks the count only. The ranges of the first two arcs are left to PutOid, so "3.1" parses
  // here but cannot be encoded.
  return out.size() >= 2;
}

// A count of 0 gives an empty string without reading arcs.
std::string OidToString(const uint32_t* arcs, size_t count) {
  std::string s;
  s.reserve(count * 4);
  char buf[12];
  for (size_t i = 0; i < count; ++i) {
    if (i) s.push_back('.');
    // Digits written backwards into buf, then appended.
    uint32_t v = arcs[i];
    int n = 0;
    // Runs at least once so that an arc of 0 prints as "0". The longest arc has ten digits, which
    // buf can hold.
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) s.push_back(buf[--n]);
  }
  return s;
}

}  // namespace snmpber
