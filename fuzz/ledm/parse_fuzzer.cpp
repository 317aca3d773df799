// ParseLedmDocument of one document type over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ledm/hp_parser.h"
#include "log/debug_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // With the switch at 0, DebugLog returns before it formats or writes, so inputs run without log
  // output.
  SetDebugLogSwitch(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrinterInfo record = MakePrinterInfo();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int result = ParseLedmDocument(text, KV_FUZZ_LEDM_TYPE, record);
  // No early return follows a refused document: the checks below run for all three results, so a
  // record half filled before the parser gave up must hold terminated texts too.
  if (result != kLedmParsed && result != kLedmNotThisDocument && result != kLedmMalformed) std::abort();
  // Every text field stays terminated inside its array.
  if (strnlen(record.model, sizeof(record.model)) == sizeof(record.model)) std::abort();
  for (const auto& alert : record.alerts) {
    // strnlen gives the array size only when it finds no NUL.
    if (strnlen(alert, sizeof(alert)) == sizeof(alert)) std::abort();
  }
  for (const auto& supply : record.supplies) {
    if (strnlen(supply.color, sizeof(supply.color)) == sizeof(supply.color)) std::abort();
  }
  return 0;
}
