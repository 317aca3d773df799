/*
 * Turns server commands into data that other code can act on, along two independent paths. For a
 * printer job, the model id and command number select a fixed XML document and a path, which are
 * copied into the caller's arrays. For a registration, Base64 text is first decoded into a
 * zero-filled record, and the action is then read from fixed byte positions in it. Parsing relies
 * on the buffer size and byte count that decoding sets, so a record should come from the decoder.
 * Nothing is kept between calls.
 */
#include "server/report/server_commands.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/printer/printer_info.h"
#include "log/debug_log.h"
#include "server/codec/encodings.h"

namespace {

// Macros and not constants, because only adjacent string literals are joined at compile time, and
// the namespace stands twice in each job document. The #undef lines below keep them out of the
// rest of the code.
#define KV_LEDM_PRINT_NS "http://www.hp.com/schemas/imaging/con/ledm/internalprintdyn/2008/03/21"
#define KV_XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"

// The 476 takes the job with one space after the declaration and between the root's attributes.
constexpr char kJobDocumentSingle[] =
    KV_XML_DECL " <InternalPrintDyn xmlns=\"" KV_LEDM_PRINT_NS "\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"" KV_LEDM_PRINT_NS " InternalPrintDyn.xsd\"> <JobType>";

// The 8200 and 8600 take it with no space after the declaration and two between the attributes.
constexpr char kJobDocumentDouble[] =
    KV_XML_DECL "<InternalPrintDyn xmlns=\"" KV_LEDM_PRINT_NS "\"  "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"  "
    "xsi:schemaLocation=\"" KV_LEDM_PRINT_NS " InternalPrintDyn.xsd\"> <JobType>";

// Fits both heads: a job body is one head, the job type and this end, so each head must stop right
// after its opening JobType tag.
constexpr char kJobDocumentEnd[] = "</JobType></InternalPrintDyn>\r\n";

// Complete as it stands, unlike the two heads above, so it is copied without a job type.
constexpr char kCalibrationDocument[] =
    KV_XML_DECL " <cal:CalibrationState "
    "xmlns:cal=\"http://www.hp.com/schemas/imaging/con/cnx/markingagentcalibration/2009/04/08\" "
    "xmlns:dd=\"http://www.hp.com/schemas/imaging/con/dictionaries/1.0/\" "
    "xmlns:fw=\"http://www.hp.com/schemas/imaging/con/firewall/2011/01/05\">Printing</cal:CalibrationState>";

#undef KV_LEDM_PRINT_NS
#undef KV_XML_DECL

// The arrays are taken by reference so that sizeof gives 1024 and 512 and not the size of a
// pointer. The constant 1 lets callers return this call directly as their success.
int WriteJob(const char* head, const char* jobType, char (&body)[kPrinterJobBodySize],
             char (&path)[kPrinterJobPathSize]) {
  std::snprintf(body, sizeof body, "%s%s%s", head, jobType, kJobDocumentEnd);
  std::snprintf(path, sizeof path, "%s", kInternalPrintPath);
  return 1;
}

// The NUL-terminated text that starts at `start`; false when no terminator lies inside the buffer.
bool TextAt(const RegistrationRecord& record, std::size_t start, std::string& out) {
  // Also keeps the subtraction below from wrapping round when start lies beyond the buffer.
  if (start >= record.bytes.size()) return false;
  const uint8_t* begin = record.bytes.data() + start;
  // Searches to the end of the buffer and not of the decoded bytes, so a text that runs up to the
  // record's last byte is ended by the zero fill.
  const void* end = std::memchr(begin, 0, record.bytes.size() - start);
  if (!end) return false;
  out.assign(reinterpret_cast<const char*>(begin), static_cast<const uint8_t*>(end) - begin);
  return true;
}

}  // namespace

// Both outputs are emptied before the model is looked at, so each return of 0 leaves them empty.
// The same command can mean another job type on another model: the cleaning page is
// "ribSmearCleaningPage" on the 476 and "cleaningPage" on the 8200 and 8600.
int BuildPrinterJob(const PrinterInfo& printer, int cmd, char (&body)[kPrinterJobBodySize],
                    char (&path)[kPrinterJobPathSize]) {
  body[0] = '\0';
  path[0] = '\0';
  if (printer.modelId == kModel476) {
    if (cmd == kCmdCleaningPage) return WriteJob(kJobDocumentSingle, "ribSmearCleaningPage", body, path);
    if (cmd == kCmdPqDiagnostics) return WriteJob(kJobDocumentSingle, "pqDiagnosticsPage", body, path);
    return 0;
  }
  if (printer.modelId == kModel8200 || printer.modelId == kModel8600) {
    switch (cmd) {
      // The one command with its own path; the page jobs all go to kInternalPrintPath.
      case kCmdCalibration:
        std::snprintf(body, sizeof body, "%s", kCalibrationDocument);
        std::snprintf(path, sizeof path, "%s", kCalibrationPath);
        return 1;
      case kCmdCleaningPage: return WriteJob(kJobDocumentDouble, "cleaningPage", body, path);
      case kCmdLineFeedCalibration: return WriteJob(kJobDocumentDouble, "lineFeedCalibrationPage", body, path);
      case kCmdPqDiagnostics: return WriteJob(kJobDocumentDouble, "pqDiagnosticsPage", body, path);
      default: return 0;
    }
  }
  return 0;
}

RegistrationRecord DecodeRegistrationRecord(const char* data) {
  RegistrationRecord record;
  const std::size_t characters = data ? std::strlen(data) : 0;
  // The minimum keeps every fixed position the parser reads inside the buffer, even for null or
  // very short data. Four characters carry at most three bytes, so 800 characters get an 800-byte
  // buffer and fill at most 600 of it.
  record.bytes.assign(characters > kRegistrationRecordMin ? characters : kRegistrationRecordMin, 0);
  // At most one byte per character of the text, as the buffer was sized for.
  record.decoded = Base64Decode(data, record.bytes.data(), characters);
  return record;
}

// On false, `out` may be partly filled: an unknown action still sets the action, and a bad
// register text also leaves the address, ciss and dpnat. Use it only after true.
bool ParseRegistrationRecord(const RegistrationRecord& record, RegistrationAction& out) {
  out = RegistrationAction();
  // The action is byte 1, so a record needs two bytes before anything can be read; byte 0 is not
  // looked at.
  if (record.decoded < 2) {
    DebugLog("ApplyRegistration: record of %zu bytes has no action\n", record.decoded);
    return false;
  }
  const uint8_t* d = record.bytes.data();
  out.action = static_cast<char>(d[1]);
  // The first byte of the action's text must come from the record; its terminator may be the
  // buffer's zero fill.
  std::size_t needed = 0;
  // Each length is the text's start position plus one: 21, 12 and 15 give 22, 13 and 16. Change
  // these together with the positions passed to TextAt below.
  switch (out.action) {
    case '3': needed = 22; break;
    case '4': needed = 13; break;
    case '5': needed = 16; break;
    default:
      DebugLog("ApplyRegistration: unknown action 0x%02x\n", d[1]);
      return false;
  }
  if (record.decoded < needed) {
    DebugLog("ApplyRegistration: record of %zu bytes too short for action %c (needs %zu)\n", record.decoded,
             out.action, needed);
    return false;
  }
  std::string text;
  if (!TextAt(record, out.action == '3' ? 21 : out.action == '4' ? 12 : 15, text)) {
    DebugLog("ApplyRegistration: text of action %c has no terminator inside the record\n", out.action);
    return false;
  }
  if (out.action == '4') {
    out.serial = text;
    return true;
  }
  if (out.action == '5') {
    out.ciss = d[12];
    out.reserved = d[13];
    out.dpnat = d[14];
    out.serial = text;
    return true;
  }
  char address[16];
  std::snprintf(address, sizeof address, "%d.%d.%d.%d", d[12], d[13], d[14], d[15]);
  out.address = address;
  out.ciss = d[18];
  out.dpnat = d[20];
  constexpr std::string_view kSeparator = "@*@";
  const std::size_t first = text.find(kSeparator);
  // Exactly one separator is accepted: "S1@*@M1" gives serial "S1" and model "M1", while "S1" and
  // "S1@*@M1@*@X" are refused. Either side may be empty.
  if (first == std::string::npos || text.find(kSeparator, first + kSeparator.size()) != std::string::npos) {
    DebugLog("ApplyRegistration: register text is not serial@*@model: %s\n", text.c_str());
    return false;
  }
  out.serial = text.substr(0, first);
  out.model = text.substr(first + kSeparator.size());
  return true;
}
