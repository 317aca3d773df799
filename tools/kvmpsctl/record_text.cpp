/*
 * Turns one printer record into text for a person to read, building it in a single string that is
 * appended to from top to bottom. Every value ends up in Line, which escapes it and closes the
 * line; Number and Count only turn integers into text first. Single fields come first in a fixed
 * order, then alerts, supplies and counters, each line carrying its list index.
 */
#include "tools/kvmpsctl/record_text.h"

#include <cstdio>

#include "platform/text/utf_convert.h"

namespace {

// Printer texts may hold line breaks and other control characters; they are shown escaped so that
// every field stays on its line.
std::string Shown(std::string_view value) {
  std::string shown;
  for (const char c : value) {
    // The unsigned copy keeps bytes of 0x80 and above out of the control range: where char is
    // signed, 0xC3 would be -61 and pass the test for below 0x20. A tab comes out as \x09.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

// Only the value is escaped; the name goes out as given.
void Line(std::string& out, const char* name, std::string_view value) {
  out += name;
  out += ": ";
  out += Shown(value);
  out += '\n';
}

// The wide parameter keeps large unsigned ids positive, such as 4294967295.
void Number(std::string& out, const char* name, long long value) { Line(out, name, std::to_string(value)); }

// Counters and statuses below 0 are unknown.
void Count(std::string& out, const char* name, int32_t value) {
  // Zero is a known count: 0 prints "0", -1 prints "unknown".
  Line(out, name, value < 0 ? std::string("unknown") : std::to_string(value));
}

}  // namespace

std::string FormatPrinterRecord(const PrinterInfo& record) {
  std::string out;
  Line(out, "maker", FieldText(record.maker));
  Line(out, "model", FieldText(record.model));
  Line(out, "serialNo", FieldText(record.serialNo));
  Line(out, "ipAddress", FieldText(record.ipAddress));
  Number(out, "vendorCode", record.vendorCode);
  Number(out, "modelId", record.modelId);
  Count(out, "totalCount", record.totalCount);
  Count(out, "monoCount", record.monoCount);
  Count(out, "colorCount", record.colorCount);
  if (record.engineCount != 0) Number(out, "engineCount", record.engineCount);
  if (record.deviceLanguage[0] != '\0') Line(out, "deviceLanguage", FieldText(record.deviceLanguage));
  Line(out, "firmwareVersion", FieldText(record.firmwareVersion));
  Number(out, "connectionType", record.connectionType);
  // The path is UTF-16, while Line takes bytes, so it is converted first.
  if (record.devicePath[0] != u'\0') {
    const std::u16string_view path = FieldText(record.devicePath);
    Line(out, "devicePath", Utf16ToUtf8(path.data(), path.size()));
  }
  Number(out, "markerTech", record.markerTech);
  Count(out, "errorState", record.errorState);
  Count(out, "deviceStatus", record.deviceStatus);
  Count(out, "printerStatus", record.printerStatus);
  for (std::size_t i = 0; i < record.AlertCount(); ++i) {
    Line(out, ("alert[" + std::to_string(i) + "]").c_str(), FieldText(record.alerts[i]));
  }
  for (std::size_t i = 0; i < record.SupplyCount(); ++i) {
    const SupplyEntry& s = record.supplies[i];
    char numbers[96];
    // The piece starts with the quote that closes the color and ends with the one that opens the
    // description. Three numbers of up to 11 characters and 33 of fixed text fit the buffer.
    std::snprintf(numbers, sizeof(numbers), "\" type=%d max=%d level=%d description=\"", s.type, s.maxCapacity,
                  s.level);
    const std::string line = "color=\"" + std::string(FieldText(s.color)) + numbers +
                             std::string(FieldText(s.description)) + "\"";
    Line(out, ("supply[" + std::to_string(i) + "]").c_str(), line);
  }
  for (std::size_t i = 0; i < record.CounterCount(); ++i) {
    const CounterEntry& c = record.counters[i];
    char numbers[64];
    std::snprintf(numbers, sizeof(numbers), " value=%d kind=%d", c.value, c.kind);
    Line(out, ("counter[" + std::to_string(i) + "]").c_str(), "oid=" + std::string(FieldText(c.oid)) + numbers);
  }
  return out;
}
