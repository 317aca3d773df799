// LoadRegisteredPrinters on arbitrary contents of section PRINTERS, and the entry round trip: what is
// written for a loaded record reads back as the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/printers/registered_printers.h"
#include "log/debug_log.h"

namespace {

class Quiet : public DebugOutput {
 public:
  void Write(const char*, std::size_t) override {}
};

std::string ScratchFile() {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/kv_regprn_fuzz_" + std::to_string(getpid()) + ".ini";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Quiet quiet;
  static const std::string path = ScratchFile();
  SetDebugOutput(&quiet);

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fputs("[AGENT]\nDeviceSN=X\n[PRINTERS]\n", file);
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  RegisteredPrinterFile store;
  store.path = path;
  std::vector<PrinterInfo> list;
  LoadRegisteredPrinters(store, list);
  std::remove(path.c_str());  // nothing is left behind when the run ends
  for (const PrinterInfo& printer : list) {
    if (strnlen(printer.maker, sizeof printer.maker) == sizeof printer.maker) __builtin_trap();
    if (strnlen(printer.iniKey, sizeof printer.iniKey) == sizeof printer.iniKey) __builtin_trap();
    // Formatting a loaded record and reading it back gives the same fields.
    PrinterInfo again;
    const std::string value = FormatRegisteredEntry(printer);
    if (!ParseRegisteredEntry(printer.iniKey, value, again)) __builtin_trap();
    if (std::strcmp(again.model, StoredFieldText(printer.model).c_str()) != 0) __builtin_trap();
    if (std::strcmp(again.serialNo, StoredFieldText(printer.serialNo).c_str()) != 0) __builtin_trap();
    if (again.ciss != printer.ciss) __builtin_trap();
  }

  // The entry parser alone on a key and value split at the first "=".
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t eq = text.find('=');
  PrinterInfo entry;
  ParseRegisteredEntry(text.substr(0, eq == std::string::npos ? 0 : eq),
                       eq == std::string::npos ? text : text.substr(eq + 1), entry);
  SetDebugOutput(nullptr);
  return 0;
}
