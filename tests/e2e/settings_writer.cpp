// Rewrites every registered printer of a settings file, and the agent's serial, round after round,
// printing the round number after each; a test kills it with SIGKILL in the middle of a write.
// Usage: kv_e2e_settings_writer INI
#include <cstdio>
#include <string>
#include <vector>

#include "config/printers/registered_printers.h"
#include "config/settings/agent_settings.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  RegisteredPrinterFile file;
  file.path = argv[1];
  for (unsigned round = 1;; ++round) {
    std::vector<PrinterInfo> printers;
    LoadRegisteredPrinters(file, printers);
    for (PrinterInfo& printer : printers) {
      printer.ciss = static_cast<int32_t>(round % 7);
      UpdateRegisteredPrinter(file, printer);
    }
    WriteSetting(argv[1], "DeviceSN", round % 2 ? "KVTEST0001" : "KVTEST0002");
    std::printf("%u\n", round);
    std::fflush(stdout);
  }
}
