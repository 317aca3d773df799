/*
 * Initialises, fills, merges and measures the fixed-size printer record. The lists carry no length
 * and end at the first empty entry, so the zero fill in Reset is what makes them start empty and
 * what the three count methods rely on. Both StoreAlerts overloads share one template, and
 * CopyCollectedData moves a collected record into a registered one.
 */
#include "common/printer/printer_info.h"

#include <cstring>

void PrinterInfo::Reset() {
  // Must come first, as it would wipe the -1 markers. engineCount gets no marker and stays 0.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  totalCount = -1;
  colorCount = -1;
  monoCount = -1;
  errorState = -1;
  deviceStatus = -1;
  printerStatus = -1;
  vendorCode = kVendorUnknown;
  resultStatus = kResultNotCollected;
}

namespace {

// The text position advances only when a slot takes a text: with slot 1 in use, three texts go to
// slots 0, 2 and 3.
template <typename Texts>
bool StoreAlertTexts(PrinterInfo& info, const Texts& texts) {
  auto next = std::begin(texts);
  const auto end = std::end(texts);
  for (std::size_t slot = 0; slot < kMaxAlerts && next != end; ++slot) {
    if (info.alerts[slot][0] != '\0') continue;
    CopyField(info.alerts[slot], std::string_view(*next));
    ++next;
  }
  return next == end;
}

}  // namespace

bool PrinterInfo::StoreAlerts(const std::vector<std::string>& texts) { return StoreAlertTexts(*this, texts); }

bool PrinterInfo::StoreAlerts(std::initializer_list<std::string_view> texts) {
  return StoreAlertTexts(*this, texts);
}

void PrinterInfo::CopyCollectedData(const PrinterInfo& collected) {
  // memcpy must not be given overlapping memory, so copying a record onto itself stops here.
  if (&collected == this) return;
  std::memcpy(maker, collected.maker, sizeof(maker));
  std::memcpy(model, collected.model, sizeof(model));
  std::memcpy(serialNo, collected.serialNo, sizeof(serialNo));
  std::memcpy(ipAddress, collected.ipAddress, sizeof(ipAddress));
  vendorCode = collected.vendorCode;
  modelId = collected.modelId;
  totalCount = collected.totalCount;
  colorCount = collected.colorCount;
  monoCount = collected.monoCount;
  std::memcpy(deviceLanguage, collected.deviceLanguage, sizeof(deviceLanguage));
  std::memcpy(firmwareVersion, collected.firmwareVersion, sizeof(firmwareVersion));
  connectionType = collected.connectionType;
  markerTech = collected.markerTech;
  errorState = collected.errorState;
  deviceStatus = collected.deviceStatus;
  printerStatus = collected.printerStatus;
  std::memcpy(devicePath, collected.devicePath, sizeof(devicePath));
  std::memcpy(alerts, collected.alerts, sizeof(alerts));
  std::memcpy(supplies, collected.supplies, sizeof(supplies));
  std::memcpy(counters, collected.counters, sizeof(counters));
}

// The bound is tested before the slot, so a full list returns kMaxAlerts without reading past the
// array.
std::size_t PrinterInfo::AlertCount() const {
  std::size_t n = 0;
  while (n < kMaxAlerts && alerts[n][0] != '\0') ++n;
  return n;
}

std::size_t PrinterInfo::SupplyCount() const {
  std::size_t n = 0;
  while (n < kMaxSupplies && supplies[n].maxCapacity != 0) ++n;
  return n;
}

std::size_t PrinterInfo::CounterCount() const {
  std::size_t n = 0;
  while (n < kMaxCounters && counters[n].oid[0] != '\0') ++n;
  return n;
}

PrinterInfo MakePrinterInfo() {
  PrinterInfo info;
  info.Reset();
  return info;
}
