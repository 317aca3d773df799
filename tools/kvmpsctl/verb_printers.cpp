// kvmpsctl printers: the registered printers of the settings file, one line each, as the agent reads
// them (malformed entries are named on standard error and left out).
#include <cstdio>
#include <string>

#include "config/printers/registered_printers.h"
#include "config/settings/agent_settings.h"
#include "log/debug_log.h"
#include "platform/text/utf_convert.h"
#include "tools/kvmpsctl/verbs.h"

int RunPrintersVerb(const std::vector<std::string>& args, const ToolOptions& options) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: kvmpsctl [--config FILE] printers\n");
    return kExitUsage;
  }
  RegisteredPrinterFile file;
  file.path = ToolSettingsSource(options).iniPath;
  std::vector<PrinterInfo> printers;
  LoadRegisteredPrinters(file, printers);
  std::fprintf(stderr, "%zu registered printer(s) in %s\n", printers.size(), file.path.c_str());
  if (printers.empty()) return kExitOk;

  std::printf("%-20s %-16s %-34s %-20s %-16s %6s %4s %4s %s\n", "KEY", "MAKER", "MODEL", "SERIAL", "ADDRESS",
              "VENDOR", "CONN", "CISS", "DEVICE");
  for (const PrinterInfo& p : printers) {
    const std::u16string_view path = FieldText(p.devicePath);
    std::printf("%-20s %-16s %-34s %-20s %-16s %6d %4u %4d %s\n", p.iniKey, p.maker, p.model, p.serialNo,
                p.ipAddress, static_cast<int>(p.vendorCode), p.connectionType, p.ciss,
                Utf16ToUtf8(path.data(), path.size()).c_str());
  }
  return kExitOk;
}
