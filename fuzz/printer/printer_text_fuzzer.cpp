// Outside texts on their way into the printer record: address texts into the search list, value texts
// into numbers, OID texts into the walk order, alert texts into the fixed alert slots. Input: lines; the
// first is the host's address, the others registered printers' addresses and value texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/network_printer/search_list.h"
#include "common/network_printer/snmp_retrieval.h"
#include "common/printer/printer_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= input.size() && lines.size() < 64) {
    const std::size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::vector<PrinterInfo> printers;
  for (std::size_t i = 1; i < lines.size() && i < 8; ++i) {
    PrinterInfo& printer = printers.emplace_back(MakePrinterInfo());
    CopyField(printer.ipAddress, lines[i]);
  }
  std::vector<std::string> addresses;
  if (BuildSearchList(lines[0], printers, addresses) != 1) std::abort();
  if (addresses.size() % 253 != 0 || addresses.size() > 253 * (printers.size() + 1)) std::abort();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string suffix = "." + std::to_string(2 + i % 253);
    if (addresses[i].size() < suffix.size() ||
        addresses[i].compare(addresses[i].size() - suffix.size(), suffix.size(), suffix) != 0) {
      std::abort();
    }
  }

  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    TextNumber(lines[i]);
    if (PositivePart(lines[i]) < 0) std::abort();
    const int forward = CompareOidText(lines[i], lines[i + 1]);
    const int backward = CompareOidText(lines[i + 1], lines[i]);
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0)) std::abort();
  }

  PrinterInfo record = MakePrinterInfo();
  record.StoreAlerts(lines);
  if (record.AlertCount() > kMaxAlerts) std::abort();
  for (const auto& alert : record.alerts) {
    if (strnlen(alert, sizeof(alert)) >= sizeof(alert)) std::abort();
  }
  return 0;
}
