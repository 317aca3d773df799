// kvmpsctl document ADDRESS: the status document of one printer exactly as the status upload would
// build it, before encryption. Only the document goes to standard output.
#include <cstdio>
#include <cstring>

#include "common/network_printer/network_printer_info.h"
#include "config/printers/registered_printers.h"
#include "config/settings/agent_settings.h"
#include "config/settings/payload_key_setting.h"
#include "server/report/report.h"
#include "tools/kvmpsctl/verbs.h"

// Seeds a record from the settings file, identifies and collects the printer into it, then prints
// the document built from record and settings. Each failure returns before the single write to
// standard output, so a redirected file stays empty unless the document was built.
int RunDocumentVerb(const std::vector<std::string>& argsIn, const ToolOptions& options) {
  std::vector<std::string> args = argsIn;
  long long modelId = 0;
  if (!TakeNumberOption(args, "--model-id", modelId)) return kExitUsage;
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-' || modelId > UINT32_MAX) {
    std::fprintf(stderr, "usage: kvmpsctl [--config FILE] document [--model-id N] ADDRESS\n");
    return kExitUsage;
  }
  CKvUtil util(BuildPayloadKey(), ToolSettingsSource(options));
  AgentSettings settings;
  // Zeroed first, so that whatever loading does not set reads as zero or empty text.
  std::memset(&settings, 0, sizeof settings);
  LoadSettings(settings, util.Settings());

  // A registered printer at this address lends its stored numbers, as the status pass seeds them.
  PrinterInfo record = MakePrinterInfo();
  std::vector<PrinterInfo> registered;
  LoadRegisteredPrinters(RegisteredPrinterFileOf(util), registered);
  for (const PrinterInfo& entry : registered) {
    if (FieldText(entry.ipAddress) == args[0]) {
      // Just these three values are taken over; the stored maker, model and counters stay out of
      // the record.
      record.ciss = entry.ciss;
      record.reserved = entry.reserved;
      record.dpnat = entry.dpnat;
      std::fprintf(stderr, "registered as %s in %s\n", entry.iniKey, util.SettingsPath().c_str());
      break;
    }
  }
  CopyField(record.ipAddress, args[0]);
  // The id comes from the option alone and is 0 without it, even for a registered printer.
  record.modelId = static_cast<uint32_t>(modelId);

  std::string lastError;
  std::fprintf(stderr, "identifying %s ...\n", args[0].c_str());
  if (!GetPrinterMaker(record, lastError, kCollectTimeout)) {
    std::fprintf(stderr, "no printer of a known vendor answered at %s%s%s\n", args[0].c_str(),
                 lastError.empty() ? "" : ": ", lastError.c_str());
    return kExitNoAnswer;
  }
  std::fprintf(stderr, "collecting %s (vendor code %u) ...\n", record.maker, record.vendorCode);
  // Unlike the collect verb, a failed collection prints nothing of the record.
  if (!CollectPrinterInfo(lastError, record)) {
    std::fprintf(stderr, "collection failed%s%s\n", lastError.empty() ? "" : ": ", lastError.c_str());
    return kExitNoAnswer;
  }
  std::printf("%s\n", StatusDocumentText(record, settings).c_str());
  return kExitOk;
}
