/*
 * Identifies a network printer over SNMP and fills a PrinterInfo with its status, supplies,
 * counters, alerts, model and serial number. FindPrinter is the quick probe; CollectPrinterInfo
 * does the full run: general status, the vendor's plan, then the model and serial reads. The
 * vendor code steers everything, choosing the plan as well as the OIDs for model and serial. Steps
 * write into the record as they go, and lastError carries the latest failure text. The only shared
 * state that changes is the collection time-out.
 */
#include "common/network_printer/network_printer_info.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "log/debug_log.h"
#include "log/viewer_trace.h"
#include "platform/clock/tick_clock.h"

// Order matters twice: the first entry that is a prefix of the text wins, and the first entry of a
// code supplies the display name. A text starting "HP" matches the second entry but is shown as
// "Hewlett-Packard".
const VendorEntry VendorTable[kVendorTableSize] = {
    {kVendorHp, "Hewlett-Packard"},
    {kVendorHp, "HP"},
    {kVendorXerox, "FUJI XEROX"},
    {kVendorXerox, "Xerox"},
    {kVendorSamsung, "Samsung"},
    {kVendorCanon, "CANON"},
    {kVendorCanon, "Canon"},
    {kVendorKyocera, "KYOCERA"},
    {kVendorEpson, "EPSON"},
    {kVendorRicoh, "RICOH"},
    {kVendorKonicaMinolta, "KONICA MINOLTA"},
    {kVendorOki, "OkiLAN"},
    {kVendorOki, "OKI"},
    {kVendorSindoh, "SINDOH"},
    {kVendorLexmark, "Lexmark"},
    {kVendorDell, "DELL"},
};

namespace {

constexpr std::size_t kVendorTextLimit = 511;

// Relaxed atomic access is enough because the number stands alone and no other data is published
// with it.
std::atomic<uint32_t> g_collectionTimeout{kCollectTimeout};

const VendorEntry* MatchVendor(const char* text) {
  if (text == nullptr) return nullptr;
  for (const VendorEntry& entry : VendorTable) {
    // Comparing only the entry's length makes this a prefix test, so "Canon iR" matches "Canon"
    // while "A Canon" does not.
    if (std::strncmp(text, entry.name, std::strlen(entry.name)) == 0) return &entry;
  }
  return nullptr;
}

// The vendor name comparison considers at most this much of a value text, up to an inner zero byte.
std::string VendorText(const std::string& value) {
  std::string text = value.substr(0, kVendorTextLimit);
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::vector<std::string> TableOids(const OidRecord* table, std::size_t first, std::size_t last) {
  std::vector<std::string> oids;
  // The last index is inclusive: 4 to 13 yields ten OIDs.
  for (std::size_t i = first; i <= last; ++i) oids.emplace_back(table[i].oid);
  return oids;
}

// Value k of a list, or an empty text when the list is shorter.
const std::string& ValueAt(const std::vector<std::string>& values, std::size_t k) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  return k < values.size() ? values[k] : empty;
}

// GetSnmpDatas of table records first..last into an emptied list; false when the result is 0 or below
// the required minimum.
bool GetTable(PrinterInfo& record, std::string& lastError, const OidRecord* table, std::size_t first,
              std::size_t last, std::vector<std::string>& values, std::size_t needs = 1) {
  values.clear();
  const std::vector<std::string> oids = TableOids(table, first, last);
  // GetSnmpDatas appends, hence the clear above. It adds an empty text for an OID that failed,
  // which keeps the later values at their expected positions.
  const std::size_t got = GetSnmpDatas(oids, record.ipAddress, lastError, oids.size(), values, CollectionTimeout());
  return got != 0 && got >= needs;
}

bool ReadFirmware(PrinterInfo& record, std::string& lastError, const OidRecord& oid) {
  std::vector<std::string> values;
  // The single record is passed as a table of one, so both range ends are 0.
  if (!GetTable(record, lastError, &oid, 0, 0, values)) return false;
  CopyField(record.firmwareVersion, ValueAt(values, 0));
  return true;
}

void MonoFallback(PrinterInfo& record) {
  // Covers devices that report only a total: total 1200 with mono 0 and colour 0 becomes mono
  // 1200. A nonzero value in either part leaves the counts alone.
  if (record.monoCount == 0 && record.colorCount == 0) record.monoCount = record.totalCount;
}

// total, mono, colour as the numbers of values first, first+1, first+2.
void TakeNumbers(PrinterInfo& record, const std::vector<std::string>& values, std::size_t first) {
  // A missing or non-numeric value becomes 0 here, since ValueAt yields an empty text past the end
  // and TextNumber reads that as 0.
  record.totalCount = TextNumber(ValueAt(values, first));
  record.monoCount = TextNumber(ValueAt(values, first + 1));
  record.colorCount = TextNumber(ValueAt(values, first + 2));
}

// Ten values: total, three mono parts, six colour parts; negative parts count as 0.
void TakeSums(PrinterInfo& record, const std::vector<std::string>& values) {
  record.totalCount = PositivePart(ValueAt(values, 0));
  // The sums are kept in 64 bits and capped on storing: three parts of 2000000000 add up to
  // 6000000000 and are stored as 2147483647. No lower bound is needed because PositivePart never
  // returns less than 0.
  int64_t mono = 0;
  for (std::size_t k = 1; k <= 3; ++k) mono += PositivePart(ValueAt(values, k));
  int64_t color = 0;
  for (std::size_t k = 4; k <= 9; ++k) color += PositivePart(ValueAt(values, k));
  record.monoCount = static_cast<int32_t>(std::min<int64_t>(mono, INT32_MAX));
  record.colorCount = static_cast<int32_t>(std::min<int64_t>(color, INT32_MAX));
}

// Alerts step: with `required`, a failed read fails the plan; otherwise it only skips storing.
bool AlertsStep(PrinterInfo& record, std::string& lastError, bool required) {
  std::vector<std::string> list;
  if (!ReadPrinterAlerts(lastError, record.ipAddress, list)) return !required;
  record.StoreAlerts(list);
  return true;
}

bool CanonExtras(PrinterInfo& record, std::string& lastError) {
  // This model has its own counter table, whose total replaces the one the Canon plan has just
  // stored. Requiring five values makes the direct indexing below valid.
  if (record.modelId == 2860) {
    std::vector<std::string> values;
    if (!GetTable(record, lastError, CanonCounterOids, 0, 4, values, 5)) return false;
    record.totalCount = TextNumber(values[0]);
    record.monoCount = PositivePart(values[1]) + PositivePart(values[2]);
    record.colorCount = PositivePart(values[3]) + PositivePart(values[4]);
    return true;
  }
  if (record.modelId == 2800) {
    // The index runs on across both walks, so the second walk's entries follow the first's instead
    // of overwriting them. The step limits of 15 and 30 allow at most 45 entries, further bounded
    // by kMaxCounters.
    std::size_t next = 0;
    const struct {
      const char* oid;
      std::size_t steps;
      int32_t kind;
    } walks[] = {{kCanonCounterWalk1Oid, 15, 1}, {kCanonCounterWalk2Oid, 30, 2}};
    for (const auto& walk : walks) {
      std::vector<SnmpWalkItem> items;
      if (!GetNextSnmpRecords(lastError, record.ipAddress, walk.oid, walk.steps, items, CollectionTimeout())) {
        return false;
      }
      for (const SnmpWalkItem& item : items) {
        if (next >= kMaxCounters) break;
        CounterEntry& counter = record.counters[next++];
        const std::string_view oid = FieldText(item.oid);
        // Only the last component is kept as the counter's key: an OID ending in ".1.4.101" is
        // stored as "101".
        const std::size_t dot = oid.rfind('.');
        CopyField(counter.oid, dot == std::string_view::npos ? oid : oid.substr(dot + 1));
        counter.value = TextNumber(std::string(FieldText(item.value)));
        counter.kind = walk.kind;
      }
    }
  }
  return true;
}

bool HpExtras(PrinterInfo& record) {
  // Models not listed need no LEDM step and count as success; for the listed ones a failed read
  // fails the whole plan.
  switch (record.modelId) {
    case 8600:
    case 8200:
    case 476:
      return CollectLedmDocuments(record);
    case 8100:
      return CollectLedmUsage(record);
    default:
      return true;
  }
}

// The vendor's plan after the general step; false when a step fails.
bool RunVendorPlan(uint32_t plan, PrinterInfo& record, std::string& lastError) {
  std::vector<std::string> values;
  // Each case returns at its first failed required step, leaving earlier results in the record.
  // The values vector is shared between steps because GetTable empties it before each read.
  // MonoFallback must follow the step that stores the counts, as it looks at all three.
  switch (plan) {
    case kVendorHp:
      if (!ReadFirmware(record, lastError, BaseOidTable[16])) return false;
      if (!GetTable(record, lastError, HpCounterOids, 0, 2, values)) return false;
      TakeNumbers(record, values, 0);
      MonoFallback(record);
      // The short circuit means the LEDM documents are read only after the alerts step has
      // succeeded.
      return AlertsStep(record, lastError, true) && HpExtras(record);
    case kVendorXerox:
      if (!GetTable(record, lastError, XeroxOids, 1, 3, values)) return false;
      TakeNumbers(record, values, 0);
      MonoFallback(record);
      return AlertsStep(record, lastError, true);
    case kVendorSamsung:
      if (!GetTable(record, lastError, SamsungOids, 1, 4, values)) return false;
      CopyField(record.firmwareVersion, ValueAt(values, 0));
      // Value 0 was the firmware text, so the counts start at value 1.
      TakeNumbers(record, values, 1);
      MonoFallback(record);
      return AlertsStep(record, lastError, true);
    case kVendorCanon:
      if (!ReadFirmware(record, lastError, CanonOids[3])) return false;
      if (!GetTable(record, lastError, CanonOids, 4, 4, values)) return false;
      record.totalCount = TextNumber(values[0]);
      return AlertsStep(record, lastError, true) && CanonExtras(record, lastError);
    case kVendorKyocera: {
      if (!GetTable(record, lastError, KyoceraOids, 1, 3, values)) return false;
      CopyField(record.firmwareVersion, ValueAt(values, 0));
      record.totalCount = TextNumber(ValueAt(values, 1));
      // Kyocera's alert text comes from the table read as a single value, so this plan does no
      // alert walk.
      record.StoreAlerts({ValueAt(values, 2)});
      // A failed column walk leaves its sum at 0.
      SumSnmpColumn(record.monoCount, lastError, record.ipAddress, KyoceraOids[4].oid, CollectionTimeout());
      SumSnmpColumn(record.colorCount, lastError, record.ipAddress, KyoceraOids[5].oid, CollectionTimeout());
      // Runs after both column sums; if both came out as 0, the total is taken as mono.
      MonoFallback(record);
      return true;
    }
    case kVendorEpson:
      // All three counts are required here and no mono fallback is applied. The alerts step is
      // optional for this vendor, so a failed alert read does not fail the plan.
      if (!GetTable(record, lastError, EpsonOids, 2, 4, values, 3)) return false;
      TakeNumbers(record, values, 0);
      return AlertsStep(record, lastError, false);
    case kVendorRicoh:
      if (!GetTable(record, lastError, RicohOids, 1, 4, values, 4)) return false;
      CopyField(record.firmwareVersion, values[0]);
      TakeNumbers(record, values, 1);
      MonoFallback(record);
      return AlertsStep(record, lastError, true);
    case kVendorKonicaMinolta:
      if (!ReadFirmware(record, lastError, KonicaMinoltaOids[3])) return false;
      // Records 4 to 13 are exactly the ten values TakeSums expects: the total, then three mono
      // and six colour parts.
      if (!GetTable(record, lastError, KonicaMinoltaOids, 4, 13, values, 10)) return false;
      TakeSums(record, values);
      MonoFallback(record);
      return AlertsStep(record, lastError, true);
    case kVendorSindoh:
    case kVendorLexmark:
      // Sindoh and Lexmark share one plan, and the model decides the table. The 5100 reads ten
      // partial counters and no firmware; the others read firmware followed by three counts.
      if (record.modelId == 5100) {
        if (!GetTable(record, lastError, SindohOids, 2, 11, values, 10)) return false;
        TakeSums(record, values);
      } else {
        if (!GetTable(record, lastError, LexmarkOids, 1, 4, values)) return false;
        CopyField(record.firmwareVersion, ValueAt(values, 0));
        TakeNumbers(record, values, 1);
        MonoFallback(record);
      }
      return AlertsStep(record, lastError, true);
    default:
      return true;
  }
}

// Up to two candidate records, in order of preference; count tells how many are set, and 0 means
// the vendor has none. The pointers refer to the global OID tables, so nothing is owned.
struct OidChoice {
  const OidRecord* records[2];
  std::size_t count;
};

OidChoice ModelOids(uint32_t vendorCode) {
  switch (vendorCode) {
    case kVendorHp: return {{&BaseOidTable[14]}, 1};
    case kVendorXerox: return {{&XeroxOids[0]}, 1};
    case kVendorSamsung: return {{&SamsungOids[0]}, 1};
    case kVendorCanon: return {{&CanonOids[0]}, 1};
    case kVendorKyocera: return {{&KyoceraOids[0]}, 1};
    case kVendorEpson: return {{&EpsonOids[0]}, 1};
    case kVendorRicoh: return {{&RicohOids[0]}, 1};
    case kVendorKonicaMinolta: return {{&KonicaMinoltaOids[0]}, 1};
    case kVendorSindoh:
    // The two vendors share both candidates, with the Lexmark record preferred when both answer
    // with text.
    case kVendorLexmark: return {{&LexmarkOids[0], &SindohOids[0]}, 2};
    default: return {{}, 0};
  }
}

OidChoice SerialOids(uint32_t vendorCode) {
  switch (vendorCode) {
    case kVendorHp: return {{&BaseOidTable[15]}, 1};
    case kVendorXerox:
    case kVendorSamsung:
    case kVendorKyocera:
    case kVendorRicoh:
    case kVendorSindoh:
    case kVendorLexmark: return {{&BaseOidTable[3]}, 1};
    case kVendorCanon: return {{&CanonOids[1], &CanonOids[2]}, 2};
    case kVendorEpson: return {{&EpsonOids[1]}, 1};
    case kVendorKonicaMinolta: return {{&KonicaMinoltaOids[1], &KonicaMinoltaOids[2]}, 2};
    default: return {{}, 0};
  }
}

// Requests all candidates of the choice and copies the first non-empty value into the field, so
// their order is their priority. When all values are empty the field keeps what it had.
template <std::size_t N>
bool ReadFirstText(PrinterInfo& record, std::string& lastError, uint32_t timeout, const OidChoice& choice,
                   char (&field)[N]) {
  if (choice.count == 0) return false;
  std::vector<std::string> oids;
  for (std::size_t i = 0; i < choice.count; ++i) oids.emplace_back(choice.records[i]->oid);
  std::vector<std::string> values;
  if (GetSnmpDatas(oids, record.ipAddress, lastError, oids.size(), values, timeout) == 0) return false;
  for (const std::string& value : values) {
    if (!value.empty()) {
      CopyField(field, value);
      break;
    }
  }
  return true;
}

}  // namespace

void SetCollectionTimeout(uint32_t milliseconds) {
  g_collectionTimeout.store(milliseconds == 0 ? kCollectTimeout : milliseconds, std::memory_order_relaxed);
}

uint32_t CollectionTimeout() { return g_collectionTimeout.load(std::memory_order_relaxed); }

uint32_t GetVendorCode(const char* text) {
  const VendorEntry* entry = MatchVendor(text);
  return entry ? entry->code : kVendorUnknown;
}

const char* GetVendorName(const char* text) {
  const VendorEntry* entry = MatchVendor(text);
  if (entry == nullptr) return nullptr;
  // A second pass from the top finds the first name with the same code, which may be an earlier
  // entry than the one that matched.
  for (const VendorEntry& first : VendorTable) {
    if (first.code == entry->code) return first.name;
  }
  return nullptr;
}

bool GetPrinterMaker(PrinterInfo& record, std::string& lastError, uint32_t timeout) {
  std::string value;
  // If this first request fails, the second OID is not tried and vendorCode keeps its old value.
  // The second is asked only when the first answered with a text that names no known vendor.
  if (!GetSnmpData(lastError, record.ipAddress, BaseOidTable[0].oid, value, timeout)) return false;
  std::string text = VendorText(value);
  record.vendorCode = GetVendorCode(text.c_str());
  if (record.vendorCode == kVendorUnknown) {
    std::string second;
    if (!GetSnmpData(lastError, record.ipAddress, BaseOidTable[1].oid, second, timeout)) {
      ViewerTrace(KV_TRACE_SITE(2), "not find vender[%s]", text.c_str());
      return false;
    }
    text = VendorText(second);
    record.vendorCode = GetVendorCode(text.c_str());
    if (record.vendorCode == kVendorUnknown) {
      ViewerTrace(KV_TRACE_SITE(2), "not find vender[%s]", text.c_str());
      return false;
    }
  }
  // By now text is the one whose match set vendorCode, so the name lookup finds an entry.
  CopyField(record.maker, GetVendorName(text.c_str()));
  return true;
}

int FindPrinter(PrinterInfo& record, std::string& lastError, const std::string& address, uint32_t timeout) {
  const uint32_t start = GetTickCount32();
  record.connectionType = kConnectionNetwork;
  CopyField(record.ipAddress, address);
  int result = 0;
  if (GetPrinterMaker(record, lastError, timeout)) {
    // The result is ignored on purpose of the return code: an identified vendor counts as found
    // even without a model or serial number.
    ReadModelAndSerial(record, lastError, timeout);
    result = 1;
  }
  // Whole seconds, rounded down: 2999 ms is logged as 2.
  const uint32_t seconds = TickDelta(GetTickCount32(), start) / 1000;
  DebugLog("FindPrinter End:Ip=%s,Code=%d, Time=[%d],\n", address.c_str(), result, static_cast<int>(seconds));
  return result;
}

bool ReadModelName(PrinterInfo& record, std::string& lastError, uint32_t timeout) {
  return ReadFirstText(record, lastError, timeout, ModelOids(record.vendorCode), record.model);
}

bool ReadSerialNumber(PrinterInfo& record, std::string& lastError, uint32_t timeout) {
  return ReadFirstText(record, lastError, timeout, SerialOids(record.vendorCode), record.serialNo);
}

bool ReadModelAndSerial(PrinterInfo& record, std::string& lastError, uint32_t timeout) {
  ReadModelName(record, lastError, timeout);
  ReadSerialNumber(record, lastError, timeout);
  return true;
}

bool ReadPrinterAlerts(std::string& lastError, const std::string& address, std::vector<std::string>& list) {
  if (!GetNextSnmpData(lastError, address, kPrinterMibOid, true, list, CollectionTimeout())) return false;
  // The probe leaves its own value in the list, and the walk below appends, so without this the
  // first alert would be the probe's answer.
  list.clear();
  return GetNextSnmpData(lastError, address, kAlertDescriptionOid, false, list, CollectionTimeout());
}

bool ReadGeneralStatus(PrinterInfo& record, std::string& lastError) {
  if (!GetPrinterMaker(record, lastError, CollectionTimeout())) {
    ViewerTrace(KV_TRACE_SITE(2), "GetPrinterMaker err");
    return false;
  }
  std::vector<std::string> values;
  if (!GetTable(record, lastError, BaseOidTable, 2, 7, values)) return false;
  // The four statuses are stored together or not at all. Values 0 and 1, from records 2 and 3, are
  // requested but not stored here.
  if (values.size() >= 6) {
    record.markerTech = TextNumber(values[2]);
    record.deviceStatus = TextNumber(values[3]);
    record.printerStatus = TextNumber(values[4]);
    record.errorState = TextNumber(values[5]);
  }
  enum Target { kColor, kType, kDescription, kMax, kLevel };
  // Each column is walked separately and its value i goes to supplies[i], so the position in the
  // walk is what ties colour, type, description, capacity and level of one supply together.
  const struct {
    std::size_t record;
    Target target;
  } walks[] = {{8, kColor}, {9, kType}, {10, kDescription}, {12, kMax}, {13, kLevel}};
  for (const auto& walk : walks) {
    values.clear();
    // The result is ignored, so a failed column does not stop the others, and the values it
    // delivered before failing are still stored.
    GetNextSnmpData(lastError, record.ipAddress, BaseOidTable[walk.record].oid, false, values, CollectionTimeout());
    for (std::size_t i = 0; i < values.size() && i < kMaxSupplies; ++i) {
      SupplyEntry& supply = record.supplies[i];
      switch (walk.target) {
        case kColor: CopyField(supply.color, values[i]); break;
        case kType: supply.type = TextNumber(values[i]); break;
        case kDescription: CopyField(supply.description, values[i]); break;
        case kMax: supply.maxCapacity = TextNumber(values[i]); break;
        case kLevel: supply.level = TextNumber(values[i]); break;
      }
    }
  }
  return true;
}

bool CollectPrinterInfo(std::string& lastError, PrinterInfo& record) {
  // Taken before ReadGeneralStatus, which identifies the printer again and may change vendorCode.
  // The plan follows the seeded code, while the model and serial reads at the end use the code
  // then in the record.
  const uint32_t plan = record.vendorCode;
  if (plan == kVendorUnknown) return false;
  // OKI and Dell skip the status and vendor steps. ModelOids and SerialOids have no records for
  // them either, so the function returns true without sending a request.
  if (plan != kVendorOki && plan != kVendorDell && plan < kVendorUnknown) {
    if (!ReadGeneralStatus(record, lastError)) return false;
    if (!RunVendorPlan(plan, record, lastError)) return false;
  }
  ReadModelName(record, lastError, CollectionTimeout());
  ReadSerialNumber(record, lastError, CollectionTimeout());
  return true;
}
