#pragma once
// CKvUtil: the agent's server-communication object. It holds what the exchanges with the management
// server need (base URL, payload cipher, model list, per-printer upload hashes, settings file) and
// offers one operation per server call. One instance lives in the agent service. The calls create their
// own HTTP clients (server/http/), one per exchange, so several threads may run different calls at once;
// the members themselves are not locked (see each member).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "config/settings/agent_settings.h"
#include "server/codec/payload_cipher.h"
#include "server/tokenizer/server_answer.h"

// One entry of the status hash table: the last uploaded document of one printer serial.
struct StatusHashEntry {
  char serial[45];  // at most 44 characters
  char hash[43];    // Md5Hex text, 32 characters and a NUL
  uint32_t sentAt;  // tick count of the last write
};

// Result codes of Login besides 1 and the server's own refusal codes.
inline constexpr int kLoginRequestFailed = -5000;
inline constexpr int kLoginBadAnswer = -5001;

struct PrinterInfo;  // server/report block below

class CKvUtil {
 public:
  // Payload key of the build, settings file beside the executable.
  CKvUtil();
  // A given key (16 bytes) and settings source (tests, tools). source.cipher is replaced by this
  // object's cipher.
  CKvUtil(const uint8_t* payloadKey, SettingsSource source);
  virtual ~CKvUtil();
  CKvUtil(const CKvUtil&) = delete;
  CKvUtil& operator=(const CKvUtil&) = delete;

  // Binds the agent to its company and customer. Writes DeviceSN, CPNAME, CPID and CSID of the answer
  // into the zero-filled `result`. Returns 1 accepted, -5000 request failed or empty answer, -5001 not
  // JSON or "rows" "0", otherwise the server's refusal "code".
  int Login(const AgentSettings& settings, AgentSettings& result);

  // GETs the model list into `root` (stored even when 0 is returned). 1 when it is usable.
  int DownloadModelList(Json::Value& root);

  // Protocol id of a printer of `maker` and `model` in `modelList`, or -1 (see the .cpp for the rules).
  static int FindProtocolId(const char* maker, const Json::Value& modelList, const char* model);

  // "major.minor.platformId" of this system. On Linux: the kernel release's first two numbers, and 2
  // (the NT platform id that the server already knows) as platform id.
  static std::string OsVersionText();

  // Base URL followed by `path` (path starts with "/").
  std::string MakeUrl(const char* path) const;
  // Copies a base URL (cut to 255 characters), as the settings loader does after each load. The status
  // thread may change it while the other threads build URLs, so both sides take baseUrlLock.
  void SetBaseUrl(const char* baseUrl);
  std::string BaseUrl() const;

  const PayloadCipher& Cipher() const { return cipher; }
  const SettingsSource& Settings() const { return settingsSource; }
  const std::string& SettingsPath() const { return settingsSource.iniPath; }

  // ---- Members (public so that the operations in server/report/ can use them) ----
  // Copy of the last successful model-list answer; null until one succeeds. Status thread only.
  Json::Value modelList;
  // "http://host[:port]", no trailing slash; written by the settings loader. Use SetBaseUrl/BaseUrl.
  char serverBaseUrl[256] = {};
  mutable std::mutex baseUrlLock;
  // One entry per printer serial; only grows. Status thread only.
  std::vector<StatusHashEntry> statusHashTable;
  // Key schedules of the payload key; read-only after construction.
  PayloadCipher cipher;
  // kv_agent.ini and the agent's folder; cipher points at `cipher`.
  SettingsSource settingsSource;

  // ---- Operations of server/report/ (status upload, commands, list reports) are declared below ----
  // BEGIN server/report block
  // Status upload (server/report/status_upload.cpp): 1 posted (whatever the answer), -1 skipped because
  // the same document of this serial went out less than settings.resendInterval ago. Status thread.
  int SendPrintInfo(const PrinterInfo& record, const AgentSettings& settings);
  // The entry of exactly this serial (case-sensitive), or nullptr.
  StatusHashEntry* FindPrinterStatusHash(const char* serial);
  // Overwrites the entry's hash and time, or appends it.
  void SetPrinterStatusHash(const StatusHashEntry& entry);

  // Server commands (server/report/command_process.cpp). The poll: 1 when the answer's code is 1.
  int SendServerCommand(const AgentSettings& settings, ServerAnswer& answer);
  // Runs one queued command and reports it; see server/report/server_commands.h for the codes.
  int CommandProcess(const ServerAnswer& answer, const char* deviceSerial);
  // GET of the result URL (serials percent-encoded); 1 when at least one body byte came back.
  int SendCommandResult(const char* deviceSerial, const char* printerSerial, int cmdId, int result);
  // Applies a registration record: `size` zero-filled bytes of which the first `decoded` came from the
  // command's Base64 data. 1 success, 0 failure.
  int ApplyRegistration(const uint8_t* record, std::size_t size, std::size_t decoded);

  // List reports (server/report/list_reports.cpp).
  int SendFindDeviceSerial(const AgentSettings& settings, char* serialOut, std::size_t serialOutSize);
  int SendSearchList(const char* deviceSerial, const std::vector<PrinterInfo>& printers);
  int SendRegList(const char* deviceSerial);
  int SendWalkData(const PrinterInfo& printer, const std::string& walkText, const char* deviceSerial);
  // END server/report block
};

inline int FindProtocolId(const char* maker, const Json::Value& modelList, const char* model) {
  return CKvUtil::FindProtocolId(maker, modelList, model);
}
inline std::string OsVersionText() { return CKvUtil::OsVersionText(); }

// The text "%d.%d.%d" of the three numbers.
std::string FormatOsVersion(int major, int minor, int platformId);
