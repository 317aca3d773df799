// kvmpsctl login: one login against the server of the settings file, as the status pass makes it. It
// only reads the settings file: the serial and site the server answers are shown, not stored.
#include <cstdio>
#include <string>

#include "config/settings/agent_settings.h"
#include "config/settings/payload_key_setting.h"
#include "server/kvutil/kv_util.h"
#include "tools/kvmpsctl/verbs.h"

int RunLoginVerb(const std::vector<std::string>& args, const ToolOptions& options) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: kvmpsctl login\n");
    return kExitUsage;
  }
  CKvUtil util(BuildPayloadKey(), ToolSettingsSource(options));
  AgentSettings settings{};
  LoadSettings(settings, util.Settings());
  util.SetBaseUrl(settings.baseUrl);
  std::fprintf(stderr, "settings: %s\nserver: %s\n", util.SettingsPath().c_str(), util.BaseUrl().c_str());
  if (settings.CPID[0] == '\0' || settings.ID[0] == '\0' || settings.PASS[0] == '\0') {
    std::fprintf(stderr, "kvmpsctl login: CPID, ID and PASS must all be set (and PASS decodable) in %s\n",
                 util.SettingsPath().c_str());
    return kExitNoAnswer;
  }
  AgentSettings result{};
  const int code = util.Login(settings, result);
  if (code != 1) {
    const char* why = code == kLoginRequestFailed ? "no answer or an empty answer"
                      : code == kLoginBadAnswer   ? "an answer that is not a login result"
                                                  : "login refused by the server";
    std::fprintf(stderr, "kvmpsctl login: %s (code %d)\n", why, code);
    std::printf("result: %d\n", code);
    return kExitNoAnswer;
  }
  std::printf("result: 1\nDeviceSN: %s\nCSID: %s\nCPID: %s\nCPNAME: %s\n", result.DeviceSN, result.CSID,
              result.CPID, result.CPNAME);
  return kExitOk;
}
