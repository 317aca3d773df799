/*
 * Builds the JSON texts that are uploaded and the "|" lists used as form values. Both JSON
 * documents take the same route: a writer is opened over the caller's buffer, members are added in
 * order, and Finish closes it and hands back the length and error. The status document has fixed
 * sections for the agent, the printer and its supplies, counters and alerts; the walk document has
 * a few printer fields and an array of lines. Printer and settings records are only read, and
 * nothing is kept between calls.
 */
#include "server/report/status_document.h"

#include "common/printer/printer_info.h"
#include "config/settings/agent_settings.h"
#include "server/codec/json_body_writer.h"
#include "server/report/form_fields.h"

namespace {

// The key must come directly before its value, which is why the two calls are paired here and in
// NumberMember. The value is passed as a C string, so it ends at its first NUL.
void StringMember(JsonBodyWriter& json, const char* key, const std::string& value) {
  json.Key(key);
  json.String(value.c_str());
}

void NumberMember(JsonBodyWriter& json, const char* key, int64_t value) {
  json.Key(key);
  json.Int(value);
}

// Expects an opened writer and leaves closing it to Finish. Every BeginObject and BeginArray here
// needs its own End, and each array entry is announced with Element; a missing End would nest the
// following sections inside the current one.
void WriteStatus(JsonBodyWriter& json, const PrinterInfo& record, const AgentSettings& settings) {
  json.Key("dev");
  json.BeginObject();
  StringMember(json, "sn", FieldString(settings.DeviceSN));
  StringMember(json, "ip", FieldString(settings.deviceIp));
  StringMember(json, "ver", FieldString(settings.versionLabel));
  StringMember(json, "fwd", "20190219");
  StringMember(json, "cpid", FieldString(settings.CPID));
  StringMember(json, "csid", FieldString(settings.CSID));
  StringMember(json, "mac", FieldString(settings.MAC));
  json.End();

  json.Key("prn");
  json.BeginObject();
  StringMember(json, "sn", FieldString(record.serialNo));
  StringMember(json, "ip", FieldString(record.ipAddress));
  StringMember(json, "pcon", "Y");
  NumberMember(json, "ciss", record.ciss);
  // The protocol id is -1 when the model list knows the printer not; it is sent as -1.
  NumberMember(json, "ptlId", static_cast<int32_t>(record.modelId));
  NumberMember(json, "dpnat", record.dpnat);
  StringMember(json, "model", FieldString(record.model));
  StringMember(json, "maker", FieldString(record.maker));
  StringMember(json, "fwv", FieldString(record.firmwareVersion));
  StringMember(json, "fwdt", "");
  // Negative values are unknown and left out.
  if (record.deviceStatus >= 0) NumberMember(json, "dStat", record.deviceStatus);
  // Zero is a known value and is sent: an errorState of 0 gives "eStat":0, while -1 gives no
  // "eStat" key at all.
  if (record.errorState >= 0) NumberMember(json, "eStat", record.errorState);
  if (record.printerStatus >= 0) NumberMember(json, "pStat", record.printerStatus);
  if (record.totalCount >= 0) NumberMember(json, "total", record.totalCount);
  if (record.colorCount >= 0) NumberMember(json, "color", record.colorCount);
  if (record.monoCount >= 0) NumberMember(json, "mono", record.monoCount);
  // Left out when empty, unlike the other text fields of this object, which are sent as "".
  if (record.deviceLanguage[0] != '\0') StringMember(json, "nat", FieldString(record.deviceLanguage));
  json.End();

  json.Key("supply");
  json.BeginArray();
  // Two bounds: one limits what is uploaded, the other is the size of the record's array. The
  // smaller one wins, so either constant can change without reading past the array.
  for (std::size_t i = 0; i < kMaxUploadSupplies && i < kMaxSupplies; ++i) {
    const SupplyEntry& supply = record.supplies[i];
    // A capacity of 0 marks the end of the list and not a gap: with entries 0, 1 and 3 filled,
    // only 0 and 1 are sent. Whoever fills the record must pack the supplies from the front.
    if (supply.maxCapacity == 0) break;
    json.Element();
    json.BeginObject();
    StringMember(json, "color", FieldString(supply.color));
    StringMember(json, "desc", FieldString(supply.description));
    NumberMember(json, "max", supply.maxCapacity);
    NumberMember(json, "level", supply.level);
    NumberMember(json, "type", supply.type);
    json.End();
  }
  json.End();

  json.Key("counter");
  json.BeginArray();
  for (std::size_t i = 0; i < kMaxUploadCounters && i < kMaxCounters; ++i) {
    const CounterEntry& counter = record.counters[i];
    // The same end rule, but told by the empty oid, so a counter whose value is 0 is still sent.
    if (counter.oid[0] == '\0') break;
    json.Element();
    json.BeginObject();
    StringMember(json, "oid", FieldString(counter.oid));
    NumberMember(json, "counter", counter.value);
    NumberMember(json, "type", counter.kind);
    json.End();
  }
  json.End();

  json.Key("alert");
  json.BeginArray();
  for (std::size_t i = 0; i < kMaxUploadAlerts && i < kMaxAlerts; ++i) {
    // Alerts are plain strings in the array, without an object around each, and end at the first
    // empty one.
    if (record.alerts[i][0] == '\0') break;
    json.Element();
    json.String(FieldString(record.alerts[i]).c_str());
  }
  json.End();
}

// Closing comes first, so that the error and length cover the end of the document too.
uint32_t Finish(JsonBodyWriter& json, uint32_t* writerError) {
  json.Close();
  if (writerError) *writerError = json.error();
  return json.length();
}

}  // namespace

uint32_t BuildStatusDocument(const PrinterInfo& record, const AgentSettings& settings, char* buffer,
                             uint32_t size, uint32_t* writerError) {
  // Also keeps size - 1 below from wrapping to a huge value. This early return leaves writerError
  // unset, so callers should initialise it.
  if (!buffer || size == 0) return 0;
  JsonBodyWriter json;
  // The last byte is kept from the writer; in a zero-filled buffer it stays NUL and ends even a
  // text that was cut.
  json.Open(buffer, size - 1);
  WriteStatus(json, record, settings);
  return Finish(json, writerError);
}

// Passes no writerError, so a document cut at the buffer's end comes back without notice.
std::string StatusDocumentText(const PrinterInfo& record, const AgentSettings& settings) {
  std::string buffer(kStatusDocumentSize, '\0');
  uint32_t length = BuildStatusDocument(record, settings, buffer.data(), kStatusDocumentSize);
  // Drops the unused zero fill, so the string's size is the text length.
  buffer.resize(length);
  return buffer;
}

uint32_t BuildWalkDocument(const PrinterInfo& printer, std::string_view walkText, const char* deviceSerial,
                           char* buffer, uint32_t size, uint32_t* writerError) {
  if (!buffer || size == 0) return 0;
  JsonBodyWriter json;
  json.Open(buffer, size - 1);
  StringMember(json, "dvs", deviceSerial ? deviceSerial : "");
  StringMember(json, "mdl", FieldString(printer.model));
  StringMember(json, "ser", FieldString(printer.serialNo));
  StringMember(json, "prtip", FieldString(printer.ipAddress));
  json.Key("data");
  json.BeginArray();
  std::size_t start = 0;
  // Every pass writes one string, the last one too: "a\nb\n" gives "a", "b" and "", and an empty
  // walk text gives a single "". Only the line feed is removed, so a carriage return before it
  // stays in the string.
  for (;;) {
    std::size_t end = walkText.find('\n', start);
    std::string line(walkText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    json.Element();
    json.String(line.c_str());
    // Checking the error here ends the loop once the writer has failed, instead of splitting the
    // rest of a long walk text for nothing.
    if (end == std::string_view::npos || json.error() != 0) break;
    start = end + 1;
  }
  json.End();
  return Finish(json, writerError);
}

// An empty field still adds its "|", which keeps the lists for different fields aligned. Models
// "A|B" and "" give "A/B||": two entries, the second one empty.
std::string BuildListParam(const std::vector<PrinterInfo>& printers, ListField field) {
  std::string text;
  for (const PrinterInfo& printer : printers) {
    std::string_view value;
    switch (field) {
      case ListField::kAddress: value = FieldText(printer.ipAddress); break;
      case ListField::kMaker: value = FieldText(printer.maker); break;
      case ListField::kModel: value = FieldText(printer.model); break;
      case ListField::kSerial: value = FieldText(printer.serialNo); break;
    }
    for (char c : value) text += (c == '|') ? '/' : c;
    text += '|';
  }
  return text;
}
