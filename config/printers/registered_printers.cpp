#include "config/printers/registered_printers.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include "log/debug_log.h"
#include "platform/profile/profile_file.h"
#include "platform/text/utf_convert.h"

namespace {

constexpr std::size_t kFieldCount = 8;
// A value is read into 4096 wide characters; as UTF-8 that is at most three bytes each.
constexpr std::size_t kValueBytes = 3 * 4095;

std::u16string Wide(std::string_view text) { return Utf8ToUtf16(text.data(), text.size()); }
std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text.data(), text.size()); }

// ---- profile access, section PRINTERS ----

std::vector<std::string> ReadKeyNames(const RegisteredPrinterFile& file) {
  return ProfileKeyNames(file.path, kPrintersSection);
}

// The whole section in one read, so that a load sees one state of the file.
std::vector<std::pair<std::string, std::string>> ReadEntries(const RegisteredPrinterFile& file) {
  return ProfileReadSection(file.path, kPrintersSection);
}

int WriteValue(const RegisteredPrinterFile& file, const std::string& key, std::optional<std::string_view> value) {
  return ProfileWriteString(file.path, kPrintersSection, key, value) ? 1 : 0;
}

// ---- field helpers ----

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string CleanField(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '|') c = '/';
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Decimal as the profile's integer reader takes it: leading blanks, an optional sign, the digits
// that follow; anything else reads as 0. Out-of-range values are clamped.
int32_t ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

// A serial can be the key of its entry when a profile line reads it back unchanged.
bool UsableAsKey(std::string_view serial) {
  if (serial.size() < 2 || serial.size() >= sizeof(PrinterInfo{}.iniKey)) return false;
  if (serial.front() == ' ' || serial.back() == ' ' || serial.front() == ';' || serial.front() == '#') {
    return false;
  }
  for (unsigned char c : serial) {
    if (c < 0x20 || c == 0x7f || c == '=' || c == '[' || c == ']') return false;
  }
  return true;
}

// ---- random keys ----

std::mutex g_randomMutex;
RandomKeySource g_randomSource = nullptr;

uint32_t DefaultRandom() {
  static std::mt19937 generator(static_cast<uint32_t>(
      std::chrono::system_clock::now().time_since_epoch().count() ^
      std::chrono::steady_clock::now().time_since_epoch().count()));
  return generator();
}

std::string DrawRandomKey() {
  std::lock_guard<std::mutex> lock(g_randomMutex);
  uint32_t number = (g_randomSource ? g_randomSource : DefaultRandom)() % 1000000u;
  char key[8];
  std::snprintf(key, sizeof key, "%06u", number);
  return key;
}

bool KeyInUse(const RegisteredPrinterFile& file, const std::string& key) {
  for (const auto& name : ReadKeyNames(file)) {
    if (EqualNoCase(name, key)) return true;
  }
  return false;
}

std::string NewRandomKey(const RegisteredPrinterFile& file) {
  const std::vector<std::string> names = ReadKeyNames(file);
  // A million keys against at most a few thousand entries: a handful of draws always suffices; the
  // bound only keeps a broken random source from looping for ever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string key = DrawRandomKey();
    bool used = false;
    for (const auto& name : names) {
      if (EqualNoCase(name, key)) {
        used = true;
        break;
      }
    }
    if (!used) return key;
    DebugLog("Registered printer key %s already in use, drawing again\n", key.c_str());
  }
  return std::string();
}

int FindIn(const std::vector<PrinterInfo>& list, std::string_view serial) {
  const std::string stored = StoredFieldText(serial);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (EqualNoCase(FieldText(list[i].serialNo), stored)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string StoredFieldText(std::string_view text) { return CleanField(text); }

void SetRandomKeySource(RandomKeySource source) {
  std::lock_guard<std::mutex> lock(g_randomMutex);
  g_randomSource = source;
}

std::string FormatRegisteredEntry(const PrinterInfo& printer) {
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "|%d|%d|%d|", static_cast<int32_t>(printer.vendorCode),
                static_cast<int32_t>(printer.connectionType), printer.ciss);
  std::string value;
  value += CleanField(FieldText(printer.maker));
  value += '|';
  value += CleanField(FieldText(printer.model));
  value += '|';
  value += CleanField(FieldText(printer.serialNo));
  value += '|';
  value += CleanField(FieldText(printer.ipAddress));
  value += numbers;
  value += CleanField(Narrow(FieldText(printer.devicePath)));
  return value;
}

bool ParseRegisteredEntry(std::string_view key, std::string_view value, PrinterInfo& out) {
  std::string_view fields[kFieldCount];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < kFieldCount) {
    std::size_t bar = value.find('|', start);
    if (bar == std::string_view::npos) {
      fields[count++] = value.substr(start);
      break;
    }
    fields[count++] = value.substr(start, bar - start);
    start = bar + 1;
  }
  if (count < kFieldCount) return false;
  // The eighth field ends at a ninth bar, if any; what follows is ignored.
  fields[7] = fields[7].substr(0, fields[7].find('|'));

  out.Reset();
  CopyField(out.iniKey, key);
  CopyField(out.maker, fields[0]);
  CopyField(out.model, fields[1]);
  CopyField(out.serialNo, fields[2]);
  CopyField(out.ipAddress, fields[3]);
  out.vendorCode = static_cast<uint32_t>(ParseDecimal(fields[4]));
  out.connectionType = static_cast<uint32_t>(ParseDecimal(fields[5]));
  out.ciss = ParseDecimal(fields[6]);
  CopyField(out.devicePath, Wide(fields[7]));
  return true;
}

namespace {

// Parses one entry into `printer` with its protocol id; false (logged) for a malformed value. Empty
// values are skipped by the callers without a log line.
bool ReadEntry(const RegisteredPrinterFile& file, const std::string& key, std::string& value, PrinterInfo& printer) {
  if (value.size() > kValueBytes) value.resize(kValueBytes);
  if (!ParseRegisteredEntry(key, value, printer)) {
    DebugLog("ERROR: GetPrinterModelList:%s\n", value.c_str());
    return false;
  }
  const int protocolId = (file.modelList && file.findProtocolId)
                             ? file.findProtocolId(printer.maker, *file.modelList, printer.model)
                             : -1;
  printer.modelId = static_cast<uint32_t>(protocolId);
  return true;
}

}  // namespace

int LoadRegisteredPrinters(const RegisteredPrinterFile& file, std::vector<PrinterInfo>& list) {
  // Every entry is read, however long the section: a printer beyond a fixed name buffer would
  // silently stop being watched. A record is about 45 KB, so the list is sized once and each entry
  // parsed in place.
  auto entries = ReadEntries(file);
  list.reserve(list.size() + entries.size());
  for (auto& [key, value] : entries) {
    if (value.empty()) continue;
    list.emplace_back();
    if (!ReadEntry(file, key, value, list.back())) list.pop_back();
  }
  return 1;
}

int FindRegisteredPrinter(const RegisteredPrinterFile& file, const char* serial, PrinterInfo& out) {
  const std::string wanted = StoredFieldText(serial ? std::string_view(serial) : std::string_view());
  PrinterInfo printer;
  for (auto& [key, value] : ReadEntries(file)) {
    if (value.empty() || !ReadEntry(file, key, value, printer)) continue;
    if (EqualNoCase(FieldText(printer.serialNo), wanted)) {
      out = printer;
      return 1;
    }
  }
  return 0;
}

int AddRegisteredPrinter(const RegisteredPrinterFile& file, PrinterInfo& printer) {
  const std::string_view serial = FieldText(printer.serialNo);
  PrinterInfo existing;
  if (!serial.empty() && FindRegisteredPrinter(file, printer.serialNo, existing)) return 0;

  // An entry keeps its key when its serial changes, so the serial may already be another entry's key;
  // writing under it would replace that printer.
  std::string key = StoredFieldText(serial);
  if (UsableAsKey(key) && KeyInUse(file, key)) {
    DebugLog("AddRegisteredPrinter: key %s belongs to another entry, using a random key\n", key.c_str());
    key.clear();
  }
  if (!UsableAsKey(key)) key = NewRandomKey(file);
  if (key.empty()) {
    DebugLog("AddRegisteredPrinter: no free key for %s\n", printer.serialNo);
    return 0;
  }
  CopyField(printer.iniKey, key);
  return WriteValue(file, key, FormatRegisteredEntry(printer));
}

int UpdateRegisteredPrinter(const RegisteredPrinterFile& file, PrinterInfo& printer) {
  if (printer.iniKey[0] == '\0') {
    PrinterInfo stored;
    if (FindRegisteredPrinter(file, printer.serialNo, stored)) CopyField(printer.iniKey, stored.iniKey);
  }
  if (printer.iniKey[0] == '\0') return 0;
  return WriteValue(file, std::string(FieldText(printer.iniKey)), FormatRegisteredEntry(printer));
}

int DeleteRegisteredPrinter(const RegisteredPrinterFile& file, const char* serial) {
  if (!serial || serial[0] == '\0') return 0;
  PrinterInfo stored;
  if (!FindRegisteredPrinter(file, serial, stored)) return 0;
  return WriteValue(file, std::string(FieldText(stored.iniKey)), std::nullopt);
}

int RefreshRegisteredAddresses(const RegisteredPrinterFile& file, const std::vector<PrinterInfo>& found) {
  std::vector<PrinterInfo> registered;
  LoadRegisteredPrinters(file, registered);
  for (const PrinterInfo& printer : found) {
    int index = FindIn(registered, FieldText(printer.serialNo));
    if (index < 0) continue;
    PrinterInfo& entry = registered[static_cast<std::size_t>(index)];
    if (EqualNoCase(FieldText(entry.ipAddress), StoredFieldText(FieldText(printer.ipAddress)))) continue;
    CopyField(entry.ipAddress, FieldText(printer.ipAddress));
    UpdateRegisteredPrinter(file, entry);
  }
  return 1;
}
