// kvmpsctl identify ADDRESS: the probe of the local search for one address.
#include <cstdio>

#include "common/network_printer/network_printer_info.h"
#include "tools/kvmpsctl/verbs.h"

// Makes a single FindPrinter call and prints five fields of the record. Nothing is caught here, so
// an exception raised by the SNMP layer goes on to the caller.
int RunIdentifyVerb(const std::vector<std::string>& argsIn, const ToolOptions&) {
  std::vector<std::string> args = argsIn;
  long long timeout = kSearchTimeout;
  if (!TakeNumberOption(args, "--timeout", timeout)) return kExitUsage;
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    std::fprintf(stderr, "usage: kvmpsctl identify [--timeout MS] ADDRESS\n");
    return kExitUsage;
  }
  PrinterInfo record = MakePrinterInfo();
  std::string lastError;
  std::fprintf(stderr, "identifying %s ...\n", args[0].c_str());
  // The address is passed on its own and not copied into the record here; the address printed
  // below is the one FindPrinter leaves there. A result other than 1 counts as not found.
  const int found = FindPrinter(record, lastError, args[0], static_cast<uint32_t>(timeout));
  if (found != 1) {
    std::fprintf(stderr, "no printer of a known vendor answered at %s%s%s\n", args[0].c_str(),
                 lastError.empty() ? "" : ": ", lastError.c_str());
    return kExitNoAnswer;
  }
  std::printf("address: %s\nvendorCode: %u\nmaker: %s\nmodel: %s\nserialNo: %s\n", record.ipAddress,
              record.vendorCode, record.maker, record.model, record.serialNo);
  return kExitOk;
}
