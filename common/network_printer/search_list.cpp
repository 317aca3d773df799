/*
 * Builds the addresses to probe in a local search by reducing the host's and the registered
 * printers' addresses to three-part prefixes and expanding each prefix into its host numbers.
 * Texts without exactly four parts add nothing.
 */
#include "common/network_printer/search_list.h"

#include <set>

#include "config/identity/host_identity.h"

namespace {

// Adds "a.b.c" of an address text that splits at "." into exactly four parts (empty parts count).
void AddPrefix(std::string_view address, std::set<std::string>& prefixes) {
  std::size_t dots[3];
  std::size_t found = 0;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] != '.') continue;
    if (found == 3) return;  // a fifth part
    dots[found++] = i;
  }
  if (found != 3) return;
  prefixes.emplace(address.substr(0, dots[2]));
}

}  // namespace

int BuildSearchList(const std::string& hostAddress, const std::vector<PrinterInfo>& registeredPrinters,
                    std::vector<std::string>& addresses) {
  addresses.clear();
  // A set, so printers sharing a network add its addresses only once.
  std::set<std::string> prefixes;
  AddPrefix(hostAddress, prefixes);
  for (const PrinterInfo& printer : registeredPrinters) AddPrefix(FieldText(printer.ipAddress), prefixes);
  // Hosts 2 to 254 make 253 addresses per prefix.
  addresses.reserve(prefixes.size() * 253);
  for (const std::string& prefix : prefixes) {
    for (int host = 2; host <= 254; ++host) addresses.push_back(prefix + "." + std::to_string(host));
  }
  return 1;
}

int BuildSearchList(const std::vector<PrinterInfo>& registeredPrinters, std::vector<std::string>& addresses) {
  char host[64] = "";
  GetHostIpText(host, sizeof(host));
  return BuildSearchList(host, registeredPrinters, addresses);
}
