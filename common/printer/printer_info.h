#pragma once
// The fixed-layout printer status record that every part of the agent reads and writes directly. It
// holds no pointers and is trivially copyable, so vectors of it grow by plain byte copies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/text/bounded_copy.h"

// Vendor codes of PrinterInfo::vendorCode.
enum VendorCodeValue : uint32_t {
  kVendorHp = 0,
  kVendorXerox = 1,  // Xerox and Fuji Xerox
  kVendorSamsung = 2,
  kVendorCanon = 3,
  kVendorKyocera = 4,
  kVendorEpson = 5,
  kVendorRicoh = 6,
  kVendorKonicaMinolta = 7,
  kVendorOki = 8,
  kVendorSindoh = 9,
  kVendorLexmark = 10,
  kVendorDell = 11,
  kVendorUnknown = 12,
};

inline constexpr std::size_t kMaxAlerts = 20;
inline constexpr std::size_t kAlertTextSize = 2048;
inline constexpr std::size_t kMaxSupplies = 20;
inline constexpr std::size_t kMaxCounters = 50;

// connectionType values.
inline constexpr uint32_t kConnectionNetwork = 0;
inline constexpr uint32_t kConnectionUsb = 1;

// resultStatus values.
inline constexpr int32_t kResultFailed = 0;
inline constexpr int32_t kResultCollected = 1;
inline constexpr int32_t kResultNotCollected = 2;

// One supply (toner, ink, drum, ...). An entry whose maxCapacity is 0 ends the supply list.
struct SupplyEntry {
  char color[30];
  char description[130];
  int32_t level;
  int32_t maxCapacity;
  int32_t type;  // Printer MIB supply type; 5 marks ink read from an LEDM document
};

// One extra counter addressed by OID text. An entry whose oid is empty ends the counter list.
struct CounterEntry {
  char oid[128];
  int32_t value;
  int32_t kind;  // counter family: 1 or 2
};

// The text of a fixed narrow field, stopping at its terminator or at the field's end, whichever is first.
template <std::size_t N>
inline std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

template <std::size_t N>
inline std::u16string_view FieldText(const char16_t (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != u'\0') ++length;
  return std::u16string_view(field, length);
}

struct PrinterInfo {
  char maker[32];
  char model[128];
  char serialNo[64];
  char ipAddress[512];  // dotted IPv4 text, or "USB"
  uint32_t vendorCode;
  uint32_t modelId;
  int32_t totalCount;
  int32_t engineCount;
  int32_t colorCount;
  int32_t monoCount;
  char deviceLanguage[16];
  char firmwareVersion[64];
  uint32_t connectionType;
  int32_t markerTech;
  int32_t errorState;
  int32_t deviceStatus;
  int32_t printerStatus;
  int32_t ciss;
  uint32_t reserved;
  uint32_t dpnat;
  char16_t devicePath[512];
  char alerts[kMaxAlerts][kAlertTextSize];
  SupplyEntry supplies[kMaxSupplies];
  int32_t resultStatus;
  char iniKey[64];
  CounterEntry counters[kMaxCounters];

  // Zeroes the whole record, then sets the unknown markers: the counters and statuses to -1, vendorCode
  // to 12 (unknown) and resultStatus to 2 (not collected yet).
  void Reset();

  // Places the texts into the alert slots that are empty, in slot order; used slots are never
  // overwritten. An empty text leaves its slot empty but uses its turn. Texts left over when the slots
  // run out are dropped; returns true when every text found a slot. Long texts are cut to the slot.
  bool StoreAlerts(const std::vector<std::string>& texts);
  bool StoreAlerts(std::initializer_list<std::string_view> texts);

  // Copies the collected part of another record into this (registered) one: identity, counters except
  // engineCount, statuses, devicePath and the three lists whole. engineCount, ciss, reserved, dpnat,
  // resultStatus and iniKey stay as they are.
  void CopyCollectedData(const PrinterInfo& collected);

  // Readers' view of the lists: the number of entries before the first empty alert, the first supply
  // with maxCapacity 0 and the first counter with an empty oid.
  std::size_t AlertCount() const;
  std::size_t SupplyCount() const;
  std::size_t CounterCount() const;
};

static_assert(std::is_trivially_copyable_v<PrinterInfo>);
static_assert(std::is_standard_layout_v<PrinterInfo>);

// A record that has been through Reset.
PrinterInfo MakePrinterInfo();
