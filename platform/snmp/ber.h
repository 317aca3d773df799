#pragma once
// BER encoding and strict, bounded decoding of SNMP messages (version 1, and the version-2c framing
// that carries TRAP and INFORM). Every reader takes a cursor and an end and never reads past the end;
// a decoder reports failure apart from every value, so "malformed" never reads as 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace snmpber {

// One value of a variable binding, by syntax (the BER tag numbers of snmp_engine.h).
struct Value {
  int32_t syntax = 5;              // NULL
  int64_t sNumber = 0;             // INTEGER
  uint64_t uNumber = 0;            // Counter32, Gauge32, TimeTicks, UInteger32, Counter64
  std::vector<uint8_t> octets;     // OCTET STRING, BIT STRING, Opaque, IpAddress, NsapAddress
  std::vector<uint32_t> oid;       // OBJECT IDENTIFIER
  bool operator==(const Value&) const = default;
};

struct VarBind {
  std::vector<uint32_t> oid;
  Value value;
  bool operator==(const VarBind&) const = default;
};

struct Message {
  int32_t version = 0;  // 0 = SNMPv1, 1 = SNMPv2c
  std::string community;
  int32_t pduType = 160;
  int32_t requestId = 0;
  int32_t errorStatus = 0;
  int32_t errorIndex = 0;
  // v1 TRAP (164) only.
  std::vector<uint32_t> enterprise;
  uint8_t agentAddress[4] = {0, 0, 0, 0};
  int32_t genericTrap = 0;
  int32_t specificTrap = 0;
  uint32_t timeStamp = 0;
  std::vector<VarBind> bindings;
  bool operator==(const Message&) const = default;
};

enum class DecodeError {
  kNone = 0,
  kTruncated,       // a length runs past the end of its enclosing element
  kBadTag,          // an element other than the one the message needs at this place
  kBadLength,       // indefinite, over-long or non-minimal length, or wrong length for the type
  kBadInteger,      // integer out of the field's range
  kBadOid,          // empty, too long, sub-identifier over 32 bits, non-minimal sub-identifier
  kBadVersion,      // version other than 0 or 1
  kTrailingBytes,   // bytes after the message or inside a sequence after its last element
  kTooManyBindings,
};

const char* DecodeErrorText(DecodeError error);

// Most bindings one message may carry; a datagram cannot hold more than about 13000 anyway.
inline constexpr size_t kMaxBindings = 2048;
inline constexpr uint32_t kMaxOidLength = 128;
// Largest message the encoder produces (the largest UDP payload over IPv4).
inline constexpr size_t kMaxMessageSize = 65507;

// Decodes one whole message from [begin, end). On failure out is left in an unspecified but valid state.
DecodeError DecodeMessage(const uint8_t* begin, const uint8_t* end, Message& out);

// Encodes into out (replacing its content). Fails (false) when a field cannot be encoded (OID of fewer
// than 2 or more than 128 arcs, first arc over 2, second arc over 39 under arcs 0 and 1, unknown
// syntax) or the message would exceed kMaxMessageSize.
bool EncodeMessage(const Message& message, std::vector<uint8_t>& out);

// Encodes a value (tag, length, contents) onto out; false for an unknown syntax or bad OID.
bool EncodeValue(const Value& value, std::vector<uint8_t>& out);

// OID text helpers: dotted decimal, optional leading dot on input; none on output.
bool ParseOid(const char* text, std::vector<uint32_t>& out);
std::string OidToString(const uint32_t* arcs, size_t count);

}  // namespace snmpber
