// kvmpsctl collect ADDRESS: identification, then the vendor's full collection, as a status pass does.
#include <cstdio>

#include "common/network_printer/network_printer_info.h"
#include "tools/kvmpsctl/record_text.h"
#include "tools/kvmpsctl/verbs.h"

// Works on a copy of the arguments, because each option taken is removed from it and exactly one
// word, the address, must be left.
int RunCollectVerb(const std::vector<std::string>& argsIn, const ToolOptions&) {
  std::vector<std::string> args = argsIn;
  long long timeout = kCollectTimeout;
  long long modelId = 0;
  if (!TakeNumberOption(args, "--timeout", timeout) || !TakeNumberOption(args, "--model-id", modelId)) {
    return kExitUsage;
  }
  // A leading dash catches an unknown option left in place of the address. The upper bound keeps
  // the later cast from cutting the id: 4294967296 would turn into 0.
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-' || modelId > UINT32_MAX) {
    std::fprintf(stderr, "usage: kvmpsctl collect [--timeout MS] [--model-id N] ADDRESS\n");
    return kExitUsage;
  }
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.ipAddress, args[0]);
  record.modelId = static_cast<uint32_t>(modelId);
  std::string lastError;
  std::fprintf(stderr, "identifying %s ...\n", args[0].c_str());
  // Identification comes first and fills the maker and vendor code shown below; the same record
  // then goes on to the collection.
  if (!GetPrinterMaker(record, lastError, static_cast<uint32_t>(timeout))) {
    std::fprintf(stderr, "no printer of a known vendor answered at %s%s%s\n", args[0].c_str(),
                 lastError.empty() ? "" : ": ", lastError.c_str());
    return kExitNoAnswer;
  }
  std::fprintf(stderr, "collecting %s (vendor code %u) ...\n", record.maker, record.vendorCode);
  const bool collected = CollectPrinterInfo(lastError, record);
  // Printed before the result is checked, so a failed collection still shows what identification
  // found, though the exit code reports the failure.
  std::fputs(FormatPrinterRecord(record).c_str(), stdout);
  if (!collected) {
    std::fprintf(stderr, "collection failed%s%s\n", lastError.empty() ? "" : ": ", lastError.c_str());
    return kExitNoAnswer;
  }
  return kExitOk;
}
