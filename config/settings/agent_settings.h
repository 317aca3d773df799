#pragma once
// The agent settings file kv_agent.ini (section AGENT) and the record it is loaded into.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/bounded_copy.h"

class PayloadCipher;

inline constexpr const char kSettingsFileName[] = "kv_agent.ini";
inline constexpr const char kAgentSection[] = "AGENT";
inline constexpr const char kDefaultAgentVersion[] = "2.0.17";
inline constexpr uint32_t kDefaultResendInterval = 300000;
inline constexpr uint32_t kDefaultUptInterval = 1800000;
// Longest value read from the file, in characters (terminator excluded).
inline constexpr std::size_t kSettingsValueMaxChars = 4095;

// Narrow texts are UTF-8, NUL-terminated inside their arrays and cut to the array size minus one.
struct AgentSettings {
  char DeviceSN[50];
  char deviceIp[50];
  char MAC[50];
  char version[64];
  char versionLabel[64];
  char server_path[256];
  int32_t server_port;
  char baseUrl[510];
  char CPID[128];
  char CSID[128];
  char ID[64];
  char PASS[128];  // decoded password: never logged
  char CPNAME[128];
  char install_location[128];
  uint32_t resendInterval;  // ms; not in the file
  int32_t debug;
  int32_t process_stop;
  uint32_t upt_interval;  // ms
  char mps_ver[64];
  char upt_ver[64];
  char agent_ver[64];
};

// Where the settings live and how the stored password is decoded. The server-communication object owns
// one and keeps it for the life of the process.
struct SettingsSource {
  std::string iniPath;      // full path of kv_agent.ini
  std::string agentFolder;  // folder of KvMpsSrv and its siblings (version lookup)
  const PayloadCipher* cipher = nullptr;  // decodes PASS; null leaves PASS empty
};

// iniPath = the agent's folder + "/kv_agent.ini", agentFolder = the agent's folder.
SettingsSource DefaultSettingsSource(const PayloadCipher* cipher);

// The build's default server host (KV_DEFAULT_SERVER_HOST).
const char* DefaultServerHost();

// Fills a zero-filled record from the file and builds baseUrl (the caller copies it into its
// server-communication object). Always returns 1.
int LoadSettings(AgentSettings& settings, const SettingsSource& source);

// Reloads the file into `settings` as a whole: a current DeviceSN of at least 2 characters that differs
// (ignoring case) from the file's wins and is written back; sets the debug-log switch to `debug`;
// resendInterval becomes 300000 unless it lies in 120000..600000.
void RefreshSettings(AgentSettings& settings, const SettingsSource& source);

// Writes one value under `key` of section AGENT; returns the write's success. Only the file changes.
bool WriteSetting(const std::string& iniPath, std::u16string_view key, std::u16string_view value);
bool WriteSetting(const std::string& iniPath, const char* key, const char* value);

// "http://" + host, plus ":port" unless the port is 0 or 80; never a trailing slash. Cut to outSize - 1.
void BuildBaseUrl(const char* host, int32_t port, char* out, std::size_t outSize);

