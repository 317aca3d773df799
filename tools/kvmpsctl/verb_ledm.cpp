// kvmpsctl ledm FILE: parses a saved LEDM document (its type taken from its content) and prints what
// the agent would take from it, as JSON with the status document's keys, on standard output.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/ledm/hp_parser.h"
#include "tools/kvmpsctl/verbs.h"

namespace {

// Saved documents are small; anything far larger is not one.
constexpr std::size_t kLedmFileLimit = 64u << 20;

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Without the cast, a signed char of 0x80 or above would be negative and be taken for a
    // control character.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// A count the record does not know (negative) is shown as null.
void AppendCount(std::string& out, int32_t value) {
  out += value < 0 ? std::string("null") : std::to_string(value);
}

// Builds the object by hand in a fixed key order, so each text has to go through AppendQuoted to
// keep the JSON valid.
std::string RecordJson(const PrinterInfo& record) {
  std::string out = "{\"model\":";
  AppendQuoted(out, FieldText(record.model));
  out += ",\"sn\":";
  AppendQuoted(out, FieldText(record.serialNo));
  out += ",\"fwv\":";
  AppendQuoted(out, FieldText(record.firmwareVersion));
  out += ",\"nat\":";
  AppendQuoted(out, FieldText(record.deviceLanguage));
  out += ",\"total\":";
  AppendCount(out, record.totalCount);
  out += ",\"color\":";
  AppendCount(out, record.colorCount);
  out += ",\"mono\":";
  AppendCount(out, record.monoCount);
  out += ",\"supply\":[";
  for (std::size_t i = 0; i < record.SupplyCount(); ++i) {
    const SupplyEntry& supply = record.supplies[i];
    // The comma goes before each entry but the first, so an empty list comes out as [] and no
    // comma trails.
    if (i > 0) out += ',';
    out += "{\"color\":";
    AppendQuoted(out, FieldText(supply.color));
    out += ",\"desc\":";
    AppendQuoted(out, FieldText(supply.description));
    // Supply numbers are written as they are: a negative level stays a negative number and does
    // not become null as the page counts do.
    out += ",\"level\":" + std::to_string(supply.level) + ",\"max\":" + std::to_string(supply.maxCapacity) +
           ",\"type\":" + std::to_string(supply.type) + "}";
  }
  out += "],\"alert\":[";
  for (std::size_t i = 0; i < record.AlertCount(); ++i) {
    if (i > 0) out += ',';
    AppendQuoted(out, FieldText(record.alerts[i]));
  }
  // The engine count is written even when it is 0, where the text record leaves its line out.
  out += "],\"engine\":" + std::to_string(record.engineCount) + "}\n";
  return out;
}

}  // namespace

// Reads the file whole, detects its type, parses it into a fresh record and prints that as JSON.
// Messages go to standard error, and the JSON is written only after a successful parse.
int RunLedmVerb(const std::vector<std::string>& args, const ToolOptions&) {
  if (args.size() != 1 || args[0].empty() || (args[0][0] == '-' && args[0] != "-")) {
    std::fprintf(stderr, "usage: kvmpsctl ledm FILE\n");
    return kExitUsage;
  }
  std::string text;
  {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kvmpsctl: cannot read \"%s\"\n", args[0].c_str());
      return kExitNoAnswer;
    }
    std::ostringstream content;
    // An empty file copies nothing and leaves the text empty; it passes the size check and goes on
    // to type detection.
    content << in.rdbuf();
    text = content.str();
  }
  // The limit is 67108864 bytes, and a file of exactly that size is still accepted.
  if (text.size() > kLedmFileLimit) {
    std::fprintf(stderr, "kvmpsctl: \"%s\" is too large for an LEDM document\n", args[0].c_str());
    return kExitNoAnswer;
  }
  // A negative type means no known document, so it must be turned away before it is used for
  // parsing or for the document's name.
  const int type = DetectLedmDocumentType(text);
  if (type < 0) {
    std::fprintf(stderr, "kvmpsctl: \"%s\" is none of ProductConfigDyn, ProductStatusDyn, ProductUsageDyn\n",
                 args[0].c_str());
    return kExitNoAnswer;
  }
  PrinterInfo record = MakePrinterInfo();
  const int result = ParseLedmDocument(std::string_view(text), type, record);
  if (result != kLedmParsed) {
    std::fprintf(stderr, "kvmpsctl: %s did not parse (%d)\n", LedmDocumentName(type), result);
    return kExitNoAnswer;
  }
  std::fprintf(stderr, "%s parsed\n", LedmDocumentName(type));
  const std::string json = RecordJson(record);
  std::fwrite(json.data(), 1, json.size(), stdout);
  return kExitOk;
}
