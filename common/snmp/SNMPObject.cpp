/*
 * Holds one SNMP variable, an OID with a typed value, and turns both into text. SetValue copies a
 * library value into the field that suits its syntax, and ValueText later reads the syntax to
 * choose that field again. Fields of an earlier value may stay filled, so none of them means
 * anything without the syntax. The OID is a descriptor owned by the object: the setters release
 * the old one first, and hasOid_ tells whether there is one to free.
 */
#include "common/include/snmp/SNMPObject.h"

#include <cstdio>

#include "common/include/snmp/SNMPException.h"
#include "log/console_trace.h"

namespace {

// Buffer for dotted OID texts: 128 sub-identifiers of up to 10 digits and their dots fit.
constexpr uint32_t kOidTextSize = 1409;

// Accepts line feed, carriage return and 32 to 126; a tab (9) already makes the value raw. No
// bytes at all count as printable, so an empty string becomes empty text and a null pointer with
// length 0 is not read.
bool Printable(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (b != 10 && b != 13 && (b < 32 || b > 126)) return false;
  }
  return true;
}

// Gives an empty text when the conversion fails, where OidText raises.
std::string OidDescText(const SnmpOidDesc& oid) {
  char buffer[kOidTextSize];
  if (SnmpOidToStr(&oid, sizeof buffer, buffer) != kSnmpSuccess) return std::string();
  return buffer;
}

}  // namespace

SNMPObject::SNMPObject(const std::string& oidText) { SetOid(oidText); }

SNMPObject::SNMPObject(const SNMPObject& other)
    : syntax(other.syntax),
      isRaw(other.isRaw),
      intValue(other.intValue),
      uintValue(other.uintValue),
      text(other.text),
      bytes(other.bytes) {
  if (other.hasOid_) SetOidFrom(other.oid_);
}

SNMPObject& SNMPObject::operator=(const SNMPObject& other) {
  // Without this check SetOidFrom would release the very descriptor it is about to copy.
  if (this == &other) return *this;
  // The OID goes first because releasing the old one can raise; the value fields are then still
  // unchanged.
  if (other.hasOid_) {
    SetOidFrom(other.oid_);
  } else {
    ReleaseOid(true);
  }
  syntax = other.syntax;
  isRaw = other.isRaw;
  intValue = other.intValue;
  uintValue = other.uintValue;
  text = other.text;
  bytes = other.bytes;
  return *this;
}

SNMPObject::~SNMPObject() { ReleaseOid(false); }

void SNMPObject::ReleaseOid(bool raise) {
  if (!hasOid_) return;
  // Cleared before the free, so a descriptor whose release failed is not released a second time.
  hasOid_ = false;
  if (SnmpFreeDescriptor(kSnmpSyntaxOid, &oid_) == kSnmpSuccess) return;
  int32_t code = SnmpGetLastError(0);
  if (raise) SNMP_RAISE("SnmpFreeDescriptor Error", code);
  // Destruction never throws; the failure is still reported as if raised.
  SNMPErrorException error("SnmpFreeDescriptor Error", code, SnmpRaiseLocation(__FILE__, __LINE__));
  ConsoleTrace::Instance().Write(error.Text().c_str());
}

void SNMPObject::SetOid(const std::string& oidText) {
  ReleaseOid(true);
  if (oidText.empty()) return;
  if (SnmpStrToOid(oidText.c_str(), &oid_) != kSnmpSuccess) {
    // Drops whatever the failed conversion left behind; hasOid_ is still false, so nothing would
    // free it.
    oid_ = SnmpOidDesc{};
    SNMP_RAISE("Could not convert OID from string representation", SnmpGetLastError(0));
  }
  hasOid_ = true;
}

// Makes a deep copy, so the caller keeps ownership of its descriptor. The source must not be this
// object's own OID, which is released first.
void SNMPObject::SetOidFrom(const SnmpOidDesc& oid) {
  ReleaseOid(true);
  // An empty, null or overlong OID raises nothing and leaves the object without an OID.
  if (oid.len == 0 || oid.ptr == nullptr || oid.len > kSnmpMaxOidLength) return;
  oid_.ptr = new uint32_t[oid.len];
  oid_.len = oid.len;
  for (uint32_t i = 0; i < oid.len; ++i) oid_.ptr[i] = oid.ptr[i];
  hasOid_ = true;
}

std::string SNMPObject::OidText() const {
  if (!hasOid_) return std::string();
  char buffer[kOidTextSize];
  if (SnmpOidToStr(&oid_, sizeof buffer, buffer) != kSnmpSuccess) {
    SNMP_RAISE("Failed to convert OID to string", SnmpGetLastError(0));
  }
  return buffer;
}

// Copies everything it needs, so the caller may free the descriptor afterwards. Syntaxes without a
// case, such as null or the no-such-object markers, store only the syntax, which is all ValueText
// needs for them.
void SNMPObject::SetValue(const SnmpValueDesc& value) {
  syntax = value.syntax;
  switch (value.syntax) {
    case kSnmpSyntaxInteger:
      intValue = static_cast<int64_t>(value.value.sNumber);
      return;
    case kSnmpSyntaxBitString:
    case kSnmpSyntaxOctetString:
    case kSnmpSyntaxOpaque: {
      const SnmpOctetDesc& s = value.value.string;
      const uint8_t* p = s.ptr;
      uint32_t n = p == nullptr ? 0 : s.len;
      if (Printable(p, n)) {
        isRaw = false;
        bytes.clear();
        text.assign(reinterpret_cast<const char*>(p), n);
      } else {
        // The old text is left in place; isRaw makes ValueText read the bytes instead.
        isRaw = true;
        bytes.assign(p, p + n);
      }
      return;
    }
    case kSnmpSyntaxOid:
      text = OidDescText(value.value.oid);
      return;
    case kSnmpSyntaxIpAddress:
    case kSnmpSyntaxNsapAddress: {
      const SnmpOctetDesc& s = value.value.string;
      uint32_t n = s.ptr == nullptr ? 0 : s.len;
      text.clear();
      for (uint32_t i = 0; i < n; ++i) {
        if (i) text.push_back('.');
        text += std::to_string(s.ptr[i]);
      }
      return;
    }
    case kSnmpSyntaxCounter32:
    case kSnmpSyntaxGauge32:
    case kSnmpSyntaxTimeTicks:
    case kSnmpSyntaxUInteger32:
      uintValue = value.value.uNumber;
      return;
    case kSnmpSyntaxCounter64:
      // Widened before the shift, which would otherwise be done in 32 bits. A high part of 1 and a
      // low part of 5 give 4294967301.
      uintValue = (uint64_t{value.value.hNumber.hipart} << 32) + value.value.hNumber.lopart;
      return;
    default:
      return;
  }
}

namespace {

// Ticks are hundredths of a second, 8640000 to the day. For 9000150 that is 1 day, then 90001 %
// 86400 = 3601 seconds, then 50 hundredths: "1,1:0:1.50". Hours, minutes and seconds are not
// padded, and whole seconds end in ".000".
std::string TimeTicksText(uint64_t t) {
  uint64_t days = t / 8640000;
  uint64_t s = (t / 100) % 86400;
  uint64_t hundredths = t % 100;
  char buf[96];
  if (hundredths == 0) {
    snprintf(buf, sizeof buf, "%llu,%llu:%llu:%llu.000", static_cast<unsigned long long>(days),
             static_cast<unsigned long long>(s / 3600), static_cast<unsigned long long>((s % 3600) / 60),
             static_cast<unsigned long long>(s % 60));
  } else {
    snprintf(buf, sizeof buf, "%llu,%llu:%llu:%llu.%02llu", static_cast<unsigned long long>(days),
             static_cast<unsigned long long>(s / 3600), static_cast<unsigned long long>((s % 3600) / 60),
             static_cast<unsigned long long>(s % 60), static_cast<unsigned long long>(hundredths));
  }
  return buf;
}

}  // namespace

std::string SNMPObject::ValueText() const {
  switch (syntax) {
    case kSnmpSyntaxInteger:
      return std::to_string(intValue);
    case kSnmpSyntaxBitString:
    case kSnmpSyntaxOctetString:
    case kSnmpSyntaxOpaque: {
      if (!isRaw) return text;
      if (bytes.empty()) return "empty";
      static const char kHex[] = "0123456789ABCDEF";
      std::string hex;
      hex.reserve(bytes.size() * 2);
      // High half first, without separators: the bytes 1 and 171 give "01AB".
      for (uint8_t b : bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      return hex;
    }
    case kSnmpSyntaxNull:
      return "null";
    case kSnmpSyntaxOid:
    case kSnmpSyntaxIpAddress:
    case kSnmpSyntaxNsapAddress:
      return text;
    case kSnmpSyntaxCounter32:
    case kSnmpSyntaxGauge32:
    case kSnmpSyntaxUInteger32:
    case kSnmpSyntaxCounter64:
      return std::to_string(uintValue);
    case kSnmpSyntaxTimeTicks:
      return TimeTicksText(uintValue);
    case kSnmpSyntaxNoSuchObject:
      return "no such object";
    case kSnmpSyntaxNoSuchInstance:
      return "no such instance";
    case kSnmpSyntaxEndOfMibView:
      return "end of mib";
    default:
      return "not printable (" + std::to_string(syntax) + ")";
  }
}

std::string SNMPObject::FullText() const { return OidText() + " = " + ValueText(); }

// The numbers are independent of the library's syntax codes. Both address syntaxes share 10, and
// whatever has no case of its own, null included, falls into 11.
int SNMPObject::SyntaxClass() const {
  switch (syntax) {
    case kSnmpSyntaxInteger: return 0;
    case kSnmpSyntaxOctetString: return 1;
    case kSnmpSyntaxOpaque: return 2;
    case kSnmpSyntaxBitString: return 3;
    case kSnmpSyntaxCounter64: return 4;
    case kSnmpSyntaxCounter32: return 5;
    case kSnmpSyntaxGauge32: return 6;
    case kSnmpSyntaxUInteger32: return 7;
    case kSnmpSyntaxTimeTicks: return 8;
    case kSnmpSyntaxOid: return 9;
    case kSnmpSyntaxIpAddress:
    case kSnmpSyntaxNsapAddress: return 10;
    default: return 11;
  }
}
