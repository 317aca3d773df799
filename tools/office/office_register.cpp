// office-register: registers the printers that answer at the given addresses in a settings file, the way
// the server's register command leaves them: identified, collected once so that the stored serial is the
// one the status pass will read, then added to section PRINTERS. Addresses that do not answer as a
// printer are listed and left out.
//
// Usage: office-register --config FILE ADDRESS...
// Exit code 0 when at least one printer was registered, 1 when none was, 2 on wrong usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "common/printer/printer_info.h"
#include "config/printers/registered_printers.h"
#include "log/debug_log.h"

namespace {

constexpr uint32_t kProbeTimeoutMs = 3000;

int Usage(FILE* out) {
  std::fprintf(out, "usage: office-register --config FILE ADDRESS...\n");
  return out == stdout ? 0 : 2;
}

// One address: identified, collected, added. The text says what happened, for the office's screen.
bool RegisterOne(const RegisteredPrinterFile& file, const std::string& address, std::string& text) {
  PrinterInfo found;
  found.Reset();
  std::string lastError;
  if (FindPrinter(found, lastError, address, kProbeTimeoutMs) != 1) {
    text = "no printer answered" + (lastError.empty() ? std::string() : " (" + lastError + ")");
    return false;
  }
  PrinterInfo record;
  record.Reset();
  CopyField(record.ipAddress, address);
  CopyField(record.maker, FieldText(found.maker));
  record.vendorCode = found.vendorCode;
  lastError.clear();
  // The collected serial is the one the status pass compares with; when the collection fails, the
  // identified one is registered and the pass will show the printer as not collected.
  std::string note;
  if (!CollectPrinterInfo(lastError, record)) {
    note = " (collection failed" + (lastError.empty() ? std::string() : ": " + lastError) + ")";
    CopyField(record.model, FieldText(found.model));
    CopyField(record.serialNo, FieldText(found.serialNo));
  } else if (FieldText(record.serialNo).empty()) {
    note = " (its recording holds no serial)";
  }
  record.connectionType = kConnectionNetwork;
  int written = AddRegisteredPrinter(file, record);
  text = std::string(record.maker) + " " + record.model + ", serial " + record.serialNo + note +
         (written ? "" : " (already registered or not written)");
  return written != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  std::vector<std::string> addresses;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Usage(stdout);
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
      continue;
    }
    if (argv[i][0] == '-') return Usage(stderr);
    addresses.emplace_back(argv[i]);
  }
  if (config.empty() || addresses.empty()) return Usage(stderr);

  // The collection's own debug lines go to the caller's log file, not the screen.
  SetDebugLogSwitch(1);
  try {
    SNMPManager::Instance().Startup();
  } catch (const SNMPException& e) {
    std::fprintf(stderr, "office-register: %s\n", e.Text().c_str());
    return 1;
  }

  RegisteredPrinterFile file;
  file.path = config;
  int registered = 0;
  for (const std::string& address : addresses) {
    std::string text;
    bool ok = false;
    try {
      ok = RegisterOne(file, address, text);
    } catch (const SNMPException& e) {
      text = std::string("SNMP error: ") + e.Text().c_str();
    }
    std::printf("%-11s %s %s\n", address.c_str(), ok ? "registered:" : "skipped:", text.c_str());
    std::fflush(stdout);
    registered += ok ? 1 : 0;
  }
  SNMPManager::Instance().Cleanup();
  return registered > 0 ? 0 : 1;
}
