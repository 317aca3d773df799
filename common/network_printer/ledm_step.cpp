// The HP plan's LEDM documents, read by the LEDM reader when it is part of the build.
#include "common/network_printer/network_printer_info.h"

#if KV_HAVE_LEDM
#include "common/ledm/hp_parser.h"

bool CollectLedmDocuments(PrinterInfo& record) { return ReadLedmDocuments(record); }
bool CollectLedmUsage(PrinterInfo& record) { return ReadLedmUsage(record); }
#else
#include "log/debug_log.h"

bool CollectLedmDocuments(PrinterInfo& record) {
  DebugLog("LEDM reading is not built in [%s]\n", record.ipAddress);
  return false;
}
bool CollectLedmUsage(PrinterInfo& record) { return CollectLedmDocuments(record); }
#endif
