#pragma once
// A readable text of a printer record for the technician tool: one "name: value" line per field that
// holds something, then the lists up to their ends.
#include <string>

#include "common/printer/printer_info.h"

std::string FormatPrinterRecord(const PrinterInfo& record);
