#pragma once
// One SNMP variable: an OID and a typed value, with the exact text renderings the collection and the
// server reports rely on. Not thread-safe; copies are independent.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/snmp/snmp_engine.h"

class SNMPObject {
 public:
  // Empty text: an object without OID. Text that is not a dotted OID raises
  // "Could not convert OID from string representation".
  explicit SNMPObject(const std::string& oidText = std::string());
  SNMPObject(const SNMPObject& other);
  SNMPObject& operator=(const SNMPObject& other);
  virtual ~SNMPObject();

  // Replaces the OID; empty text leaves the object without one.
  void SetOid(const std::string& oidText);
  // Dotted decimal without a leading dot; empty without an OID.
  std::string OidText() const;
  bool HasOid() const { return hasOid_; }
  // Takes a copy of an engine OID descriptor (the same result as SetOid of its dotted text).
  void SetOidFrom(const SnmpOidDesc& oid);
  // The engine's descriptor of the OID (empty when !HasOid()); owned by the object.
  const SnmpOidDesc& Oid() const { return oid_; }

  // Takes the syntax and value of an engine value descriptor (the descriptor is not taken over).
  void SetValue(const SnmpValueDesc& value);
  std::string ValueText() const;
  // OidText() " = " ValueText().
  std::string FullText() const;
  // 0 INTEGER, 1 OCTET STRING, 2 Opaque, 3 BIT STRING, 4 Counter64, 5 Counter32, 6 Gauge32,
  // 7 UInteger32, 8 TimeTicks, 9 OBJECT IDENTIFIER, 10 IpAddress/NsapAddress, 11 anything else.
  int SyntaxClass() const;

  // The value, readable by callers (written only through SetValue).
  int32_t syntax = kSnmpSyntaxNull;
  bool isRaw = false;          // octet value held in bytes because it is not printable
  int64_t intValue = 0;        // INTEGER
  uint64_t uintValue = 0;      // Counter32, Gauge32, TimeTicks, UInteger32, Counter64
  std::string text;            // printable octets, OBJECT IDENTIFIER value, address value
  std::vector<uint8_t> bytes;  // raw octets when isRaw
  uint32_t BytesLength() const { return static_cast<uint32_t>(bytes.size()); }

 private:
  void ReleaseOid(bool raise);

  bool hasOid_ = false;
  SnmpOidDesc oid_;
};
