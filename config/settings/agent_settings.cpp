/*
 * Reads the [AGENT] section of the INI file into one flat record, filling gaps from defaults, the
 * sibling programs and the host. RefreshSettings runs LoadSettings on a scratch record and then
 * replaces the caller's record in one go. Loading can also write: versions that had to be looked
 * up, and on a refresh a differing device serial, go back to the file through WriteSetting.
 */
#include "config/settings/agent_settings.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "config/identity/host_identity.h"
#include "kv_build_settings.h"
#include "log/debug_log.h"
#include "platform/profile/profile_file.h"
#include "platform/text/utf_convert.h"
#include "server/codec/encodings.h"

namespace {

std::string ReadText(const std::string& path, const char* key, std::string_view defaultValue = {}) {
  std::string value = ProfileReadString(path, kAgentSection, key, defaultValue);
  if (value.size() > kSettingsValueMaxChars) value.resize(kSettingsValueMaxChars);
  return value;
}

// Folds only ASCII letters, so the result does not depend on the locale. Both texts must be
// non-null and NUL-terminated; a prefix is unequal, as its NUL meets another character.
bool SameIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// One row of the version lookup. The field's size travels along because a plain pointer no longer
// knows its array.
struct SiblingVersion {
  const char* key;
  const char* exeName;
  char* field;
  std::size_t size;
};

}  // namespace

const char* DefaultServerHost() { return KV_BUILD_DEFAULT_SERVER_HOST; }

SettingsSource DefaultSettingsSource(const PayloadCipher* cipher) {
  SettingsSource source;
  source.agentFolder = GetAgentFolder();
  source.iniPath = source.agentFolder + "/" + kSettingsFileName;
  source.cipher = cipher;
  return source;
}

void BuildBaseUrl(const char* host, int32_t port, char* out, std::size_t outSize) {
  if (out == nullptr || outSize == 0) return;
  if (port != 0 && port != 80) {
    std::snprintf(out, outSize, "http://%s:%d", host ? host : "", static_cast<int>(port));
  } else {
    std::snprintf(out, outSize, "http://%s", host ? host : "");
  }
}

int LoadSettings(AgentSettings& s, const SettingsSource& source) {
  const std::string& path = source.iniPath;
  bool haveSection = false;
  // Letter case does not matter, so [agent] counts too. The result only decides the log line: the
  // reads below run either way and yield defaults.
  for (const std::string& name : ProfileSectionNames(path))
    haveSection = haveSection || (name.size() == 5 && SameIgnoringCase(name.c_str(), kAgentSection));
  if (!haveSection) DebugLog("LoadSettings: no [AGENT] section in %s; defaults used\n", path.c_str());

  CopyField(s.CPID, ReadText(path, "CPID"));
  CopyField(s.CSID, ReadText(path, "CSID"));
  CopyField(s.install_location, ReadText(path, "install_location"));
  CopyField(s.CPNAME, ReadText(path, "CPNAME"));
  CopyField(s.ID, ReadText(path, "ID"));
  CopyField(s.MAC, ReadText(path, "MAC"));
  CopyField(s.version, ReadText(path, "version", kDefaultAgentVersion));
  CopyField(s.versionLabel, std::string("P") + s.version);

  const SiblingVersion siblings[] = {
      {"mps_ver", "KvMpsSrv.exe", s.mps_ver, sizeof s.mps_ver},
      {"upt_ver", "KvUpdateSrv.exe", s.upt_ver, sizeof s.upt_ver},
      {"agent_ver", "KelvoAgent.exe", s.agent_ver, sizeof s.agent_ver},
  };
  // A version in the file wins. Otherwise the program beside the agent is asked, and a version it
  // gives is stored, so later loads can take it from the file without asking again.
  for (const SiblingVersion& v : siblings) {
    CopyField(v.field, v.size, ReadText(path, v.key));
    if (v.field[0] != '\0') continue;
    if (GetSiblingVersion(source.agentFolder, v.exeName, v.field, v.size) && v.field[0] != '\0')
      WriteSetting(path, v.key, v.field);
  }

  s.debug = ProfileReadInt(path, kAgentSection, "debug", 0);
  s.process_stop = ProfileReadInt(path, kAgentSection, "process_stop", 0);
  const int upt = ProfileReadInt(path, kAgentSection, "upt_interval", 0);
  // Both limits are allowed, so 600000 stays but 599999 becomes 1800000. Testing the signed value
  // first keeps a negative one from turning into a huge interval.
  s.upt_interval = (upt < 600000 || upt > 3600000) ? kDefaultUptInterval : static_cast<uint32_t>(upt);

  if (s.MAC[0] == '\0') {
    std::u16string mac;
    if (GetMacAddressText(mac)) CopyField(s.MAC, Utf16ToUtf8(mac.data(), mac.size()));
  }

  const std::string stored = ReadText(path, "PASS");
  if (!stored.empty()) {
    if (source.cipher == nullptr) {
      DebugLog("LoadSettings: no payload cipher; password left empty\n");
    } else {
      const std::u16string secret = DecodeStoredSecret(stored, *source.cipher);
      CopyField(s.PASS, Utf16ToUtf8(secret.data(), secret.size()));
      if (s.PASS[0] == '\0') DebugLog("LoadSettings: stored password could not be decoded; left empty\n");
    }
  }

  CopyField(s.DeviceSN, ReadText(path, "DeviceSN"));
  CopyField(s.server_path, ReadText(path, "server_path", DefaultServerHost()));
  s.server_port = ProfileReadInt(path, kAgentSection, "server_port", 80);

  GetHostIpText(s.deviceIp, sizeof s.deviceIp);

  // Only debug 1 lets the file choose the server. This has to come before BuildBaseUrl, or baseUrl
  // would still name the file's host.
  if (s.debug != 1) {
    CopyField(s.server_path, DefaultServerHost());
    s.server_port = 80;
  }
  BuildBaseUrl(s.server_path, s.server_port, s.baseUrl, sizeof s.baseUrl);
  return 1;
}

void RefreshSettings(AgentSettings& settings, const SettingsSource& source) {
  AgentSettings loaded;
  // LoadSettings does not set resendInterval, so without the zero fill the range test below would
  // read an uninitialised value.
  std::memset(&loaded, 0, sizeof loaded);
  LoadSettings(loaded, source);
  // The serial in memory has to be compared before the record is replaced.
  if (std::strlen(settings.DeviceSN) >= 2 && !SameIgnoringCase(settings.DeviceSN, loaded.DeviceSN)) {
    CopyField(loaded.DeviceSN, settings.DeviceSN);
    WriteSetting(source.iniPath, "DeviceSN", loaded.DeviceSN);
  }
  settings = loaded;
  SetDebugLogSwitch(static_cast<uint32_t>(settings.debug));
  // The file does not hold the interval, so after a refresh it is always the default.
  if (settings.resendInterval < 120000 || settings.resendInterval > 600000)
    settings.resendInterval = kDefaultResendInterval;
}

bool WriteSetting(const std::string& iniPath, std::u16string_view key, std::u16string_view value) {
  return ProfileWriteString(iniPath, kAgentSection, Utf16ToUtf8(key.data(), key.size()),
                            std::string_view(Utf16ToUtf8(value.data(), value.size())));
}

// A null value is written as empty text; a null key is refused before the file is touched.
bool WriteSetting(const std::string& iniPath, const char* key, const char* value) {
  if (key == nullptr) return false;
  return ProfileWriteString(iniPath, kAgentSection, key, std::string_view(value ? value : ""));
}
