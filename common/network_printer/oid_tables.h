#pragma once
// The SNMP vocabulary of the collection: one common table and the vendor tables. The collection takes
// records by table and index; the role code documents what a record yields and is not read at run time.
#include <cstddef>
#include <cstdint>

struct OidRecord {
  int32_t roleCode;
  char oid[256];
};

inline constexpr std::size_t kBaseOidCount = 17;
inline constexpr std::size_t kHpCounterOidCount = 3;
inline constexpr std::size_t kXeroxOidCount = 4;
inline constexpr std::size_t kSamsungOidCount = 5;
inline constexpr std::size_t kRicohOidCount = 5;
inline constexpr std::size_t kKyoceraOidCount = 6;
inline constexpr std::size_t kLexmarkOidCount = 5;
inline constexpr std::size_t kSindohOidCount = 12;
inline constexpr std::size_t kKonicaMinoltaOidCount = 14;
inline constexpr std::size_t kCanonOidCount = 5;
inline constexpr std::size_t kCanonCounterOidCount = 5;
inline constexpr std::size_t kEpsonOidCount = 5;

extern const OidRecord BaseOidTable[kBaseOidCount];
extern const OidRecord HpCounterOids[kHpCounterOidCount];
extern const OidRecord XeroxOids[kXeroxOidCount];
extern const OidRecord SamsungOids[kSamsungOidCount];
extern const OidRecord RicohOids[kRicohOidCount];
extern const OidRecord KyoceraOids[kKyoceraOidCount];
extern const OidRecord LexmarkOids[kLexmarkOidCount];
extern const OidRecord SindohOids[kSindohOidCount];  // Konica Minolta tree; serves Sindoh and Lexmark
extern const OidRecord KonicaMinoltaOids[kKonicaMinoltaOidCount];
extern const OidRecord CanonOids[kCanonOidCount];
extern const OidRecord CanonCounterOids[kCanonCounterOidCount];
extern const OidRecord EpsonOids[kEpsonOidCount];

// Fixed OIDs used beside the tables.
inline constexpr char kPrinterMibOid[] = "1.3.6.1.2.1.43";
inline constexpr char kAlertDescriptionOid[] = "1.3.6.1.2.1.43.18.1.1.8";
inline constexpr char kCanonCounterWalk1Oid[] = "1.3.6.1.4.1.1602.1.11.1.3.1.4";
inline constexpr char kCanonCounterWalk2Oid[] = "1.3.6.1.4.1.1602.1.11.1.4.1.4";
inline constexpr char kSystemGroupOid[] = "1.3.6.1.2.1.1";
