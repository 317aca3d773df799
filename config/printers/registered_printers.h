#pragma once
// The registered printers: one entry per printer in section PRINTERS of the settings file,
//   key   = the serial (at least 2 characters) or six random decimal digits,
//   value = maker|model|serialNo|ipAddress|vendorCode|connectionType|ciss|devicePath
// The file is the only store: every call reads the section afresh and nothing is cached. No lock is
// taken; each operation is a few profile reads or one profile write, and the profile layer replaces
// the file atomically, so a reader always sees whole entries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/printer/printer_info.h"

namespace Json {
class Value;
}

// The protocol-id lookup of the server-communication object (CKvUtil::FindProtocolId).
using ProtocolIdLookup = int (*)(const char* maker, const Json::Value& modelList, const char* model);

// Where the entries live and where their protocol ids come from.
struct RegisteredPrinterFile {
  std::string path;                        // full path of kv_agent.ini
  const Json::Value* modelList = nullptr;  // model list; null: no list loaded
  ProtocolIdLookup findProtocolId = nullptr;  // null, or no model list: every modelId is -1
};

inline constexpr char kPrintersSection[] = "PRINTERS";

// Appends one record per entry with at least eight fields, in file order; malformed entries are logged
// and skipped (they stay in the file), empty values are skipped silently. Always 1.
int LoadRegisteredPrinters(const RegisteredPrinterFile& file, std::vector<PrinterInfo>& list);

// Copies the first entry whose serial equals `serial` (letter case ignored) into `out`: 1, else 0.
int FindRegisteredPrinter(const RegisteredPrinterFile& file, const char* serial, PrinterInfo& out);

// Adds an entry unless a non-empty serial of the printer is already registered (then 0). The key is
// the serial when it can be one, else six random digits not yet used in the section; it is stored in
// printer.iniKey. Returns the write result.
int AddRegisteredPrinter(const RegisteredPrinterFile& file, PrinterInfo& printer);

// Rewrites the printer's entry under its iniKey (looked up by serial when empty; 0 when there is
// none). The key never changes, even when the serial did. Returns the write result.
int UpdateRegisteredPrinter(const RegisteredPrinterFile& file, PrinterInfo& printer);

// Removes the entry with this serial: the write result, or 0 when the serial is empty or unknown.
int DeleteRegisteredPrinter(const RegisteredPrinterFile& file, const char* serial);

// Takes over the addresses of registered printers found elsewhere on the network. Always 1.
int RefreshRegisteredAddresses(const RegisteredPrinterFile& file, const std::vector<PrinterInfo>& found);

// The entry value of a printer (UTF-8). A "|" inside a text field is written as "/" and a line break as a
// space, so the entry always splits into the fields it was made of.
std::string FormatRegisteredEntry(const PrinterInfo& printer);

// Fills a Reset record from one entry (key and value); false when the value has fewer than 8 fields.
// The protocol id is not looked up here.
bool ParseRegisteredEntry(std::string_view key, std::string_view value, PrinterInfo& out);

// The field text a stored entry holds for `text` ("|" and line breaks replaced), so that lookups by a
// serial that held such characters still find its entry.
std::string StoredFieldText(std::string_view text);

// The random-key source; tests replace it to force collisions. It returns any number, of which the
// last six decimal digits are used. nullptr restores the time-seeded generator.
using RandomKeySource = uint32_t (*)();
void SetRandomKeySource(RandomKeySource source);
