#pragma once
// The address list of the local search: every host number 2..254 of the host's own /24 network and of
// each registered printer's /24 network, networks in byte-wise string order of their prefixes.
#include <string>
#include <vector>

#include "common/printer/printer_info.h"

// Uses the host's primary IPv4 address (its name's first address). Empties `addresses` first; always 1.
int BuildSearchList(const std::vector<PrinterInfo>& registeredPrinters, std::vector<std::string>& addresses);
// The same with the host's address given (empty when unknown).
int BuildSearchList(const std::string& hostAddress, const std::vector<PrinterInfo>& registeredPrinters,
                    std::vector<std::string>& addresses);
