#include <string>

#include "common/ledm/hp_parser.h"
#include "log/debug_log.h"
#include "server/http/download_client.h"

namespace {

// Fetches one document from the printer's web server and parses it; false on a failed fetch or parse.
bool FetchAndParse(int type, PrinterInfo& record) {
  std::string url = "http://";
  url += FieldText(record.ipAddress);
  url += LedmDocumentPath(type);
  std::string body;
  if (DownloadClient::Get(url.c_str(), body) < 0) return false;
  return ParseLedmDocument(std::string_view(body), type, record) == kLedmParsed;
}

}  // namespace

bool ReadLedmDocuments(PrinterInfo& record) {
  for (int type : {kLedmConfigDocument, kLedmStatusDocument, kLedmUsageDocument}) {
    if (!FetchAndParse(type, record)) return false;
  }
  if (record.engineCount < 1) return false;
  record.totalCount = record.engineCount;
  return true;
}

bool ReadLedmUsage(PrinterInfo& record) { return FetchAndParse(kLedmUsageDocument, record); }
