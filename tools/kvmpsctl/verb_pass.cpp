// kvmpsctl pass: one status pass now, run by the service's own code (CMpsService::RunStatusWork) on the
// settings file: settings reload, login, model list, every registered printer collected and uploaded,
// queued commands. The debug log goes to standard error; a summary goes to standard output.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings/agent_settings.h"
#include "config/settings/payload_key_setting.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "service/mps_service.h"
#include "tools/kvmpsctl/verbs.h"

namespace {

// Passes the debug log on to standard error and counts the per-printer result lines of the pass.
class CountingOutput : public DebugOutput {
 public:
  void Write(const char* text, std::size_t length) override {
    std::fwrite(text, 1, length, stderr);
    const std::string line(text, length);
    if (line.rfind("GetPrinterInfo Result:", 0) != 0) return;
    ++visited;
    if (line.find("Status=1") != std::string::npos) ++collected;
  }
  int visited = 0;
  int collected = 0;
};

}  // namespace

int RunPassVerb(const std::vector<std::string>& args, const ToolOptions& options) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: kvmpsctl [--config FILE] pass\n");
    return kExitUsage;
  }
  CountingOutput output;
  SetDebugOutput(&output);
  int code = kExitOk;
  {
    CMpsService service(BuildPayloadKey(), ToolSettingsSource(options));
    service.RunStatusWork(GetTickCount32());
    const AgentSettings settings = service.SettingsSnapshot();
    std::printf("settings: %s\nserver: %s\nlogin: %s\nDeviceSN: %s\nmodel list: %s\n"
                "registered printers: %zu\ncollected: %d of %d\n",
                service.util.SettingsPath().c_str(), settings.baseUrl,
                service.loggedIn ? "ok" : "failed or not configured", settings.DeviceSN,
                service.modelListLoaded ? "loaded" : "not loaded", service.statusPrinters.size(), output.collected,
                output.visited);
    if (!service.loggedIn || !service.modelListLoaded || settings.DeviceSN[0] == '\0') {
      std::fprintf(stderr, "kvmpsctl pass: the server did not answer as needed; no printer was uploaded\n");
      code = kExitNoAnswer;
    } else if (output.visited > 0 && output.collected == 0) {
      std::fprintf(stderr, "kvmpsctl pass: no registered printer answered\n");
      code = kExitNoAnswer;
    }
  }
  SetDebugOutput(nullptr);
  return code;
}
