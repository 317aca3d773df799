/*
 * Logs the agent in at the management server, fetches the model list and looks up protocol ids in
 * it. Both exchanges build their URL from the locked base URL, so SetBaseUrl has to run first;
 * each then uses its own HTTP client and parses the body into a JSON tree. Values are read through
 * Member, AsText and AsInt, which turn a missing or wrongly typed value into null, empty text or a
 * fallback, so the lookups can be chained without checks between them.
 */
#include "server/kvutil/kv_util.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "config/settings/payload_key_setting.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "server/http/download_client.h"

namespace {

// Static, so that Member can hand out a reference to it that stays valid for the life of the
// program.
const Json::Value& NullValue() {
  static const Json::Value kNull;
  return kNull;
}

// Member lookup that never throws: a non-object or a missing key gives null.
const Json::Value& Member(const Json::Value& value, const char* key) {
  // JsonCpp's find fails on strings, numbers and arrays. The test here is what lets a call like
  // Member(Member(data, "company"), "cpName") run on any answer.
  if (!value.isObject()) return NullValue();
  const Json::Value* found = value.find(key, key + std::strlen(key));
  return found != nullptr ? *found : NullValue();
}

bool HasMembers(const Json::Value& value) {
  return (value.isArray() || value.isObject()) && value.size() > 0;
}

// A value read as text: strings as they are, integers in decimal, everything else empty.
std::string AsText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool()) return {};
  // Also takes doubles with a whole value, so 2.0 reads as "2".
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  // Only doubles with a fraction or beyond 64 bits get here; the fraction is dropped, so 12.7
  // gives "12".
  if (value.isDouble()) return std::to_string(static_cast<long long>(value.asDouble()));
  return {};
}

// A value read as a 32-bit integer: numbers (saturated), decimal strings, everything else `fallback`.
int AsInt(const Json::Value& value, int fallback) {
  if (value.isNull()) return fallback;
  if (value.isNumeric() && !value.isBool()) {
    const double d = value.asDouble();
    // The limits are tested before the casts, because converting an out-of-range double to int is
    // undefined. 4e9 gives INT32_MAX.
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return value.isIntegral() ? static_cast<int>(value.asInt64()) : static_cast<int>(d);
  }
  if (value.isString()) {
    const std::string text = value.asString();
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // No digits were read, as in "" or "abc". Trailing text is accepted: "12abc" gives 12.
    if (end == text.c_str()) return fallback;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
  }
  return fallback;
}

// Changes ASCII letters only, so the bytes of UTF-8 names pass unaltered; null gives an empty
// string.
std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Parses `body` into `root`. Returns false with `errors` filled when it is not JSON.
bool ParseJson(const std::string& body, Json::Value& root, std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(body.data(), body.data() + body.size(), &root, &errors);
}

}  // namespace

std::string FormatOsVersion(int major, int minor, int platformId) {
  char text[64];
  std::snprintf(text, sizeof(text), "%d.%d.%d", major, minor, platformId);
  return text;
}

// Relies on cipher being declared before settingsSource in the class: it is constructed by the
// time its address is passed on.
CKvUtil::CKvUtil() : cipher(BuildPayloadKey()), settingsSource(DefaultSettingsSource(&cipher)) {}

CKvUtil::CKvUtil(const uint8_t* payloadKey, SettingsSource source)
    : cipher(payloadKey), settingsSource(std::move(source)) {
  settingsSource.cipher = &cipher;
}

CKvUtil::~CKvUtil() = default;

std::string CKvUtil::MakeUrl(const char* path) const {
  std::string url = BaseUrl();
  if (path != nullptr) url += path;
  return url;
}

std::string CKvUtil::BaseUrl() const {
  // The copy is made while the lock is held, so a caller never sees a half-written URL.
  std::lock_guard<std::mutex> lock(baseUrlLock);
  return serverBaseUrl;
}

void CKvUtil::SetBaseUrl(const char* baseUrl) {
  std::lock_guard<std::mutex> lock(baseUrlLock);
  std::snprintf(serverBaseUrl, sizeof(serverBaseUrl), "%s", baseUrl != nullptr ? baseUrl : "");
}

int CKvUtil::Login(const AgentSettings& settings, AgentSettings& result) {
  DownloadClient client;
  client.SetEncodingMode(1);
  client.AddParam("cp_id", settings.CPID);
  client.AddParam("cs_id", settings.CSID);
  client.AddParam("id", settings.ID);
  client.AddParam("pwd", settings.PASS);
  client.AddParam("mac", settings.MAC);
  client.AddParam("install_pos", settings.install_location);
  client.AddParam("pg_ver", settings.versionLabel);
  std::string os = OsVersionText();
  if (os.size() > 99) os.resize(99);
  client.AddParam("os_ver", os.c_str());
  client.AddIntParam("dummy", GetTickCount32());

  // A missing Content-Length (0 here) is no failure: the body decides.
  int code = client.SendRequest(MakeUrl("/api/login/pcagent").c_str(), 1);
  std::string body;
  if (code >= 0) code = client.ReadBody(body);
  // ReadBody has to give at least 1. The 0 that SendRequest may return is allowed only because
  // ReadBody then replaces it.
  if (code < 1) {
    DebugLog("Login Error:%d\n", code);
    return kLoginRequestFailed;
  }

  Json::Value root;
  std::string errors;
  if (!ParseJson(body, root, errors) || !root.isObject()) {
    DebugLog("Login Error-parse\n");
    return kLoginBadAnswer;
  }
  if (!errors.empty()) {
    DebugLog("Login Error-getFormatedErrorMessages\n");
    return kLoginBadAnswer;
  }

  // A missing code reads as 0 and "2" as 2. Refusals can thus be zero or positive, so callers must
  // compare Login's result with 1 instead of testing for non-zero.
  const int answerCode = AsInt(Member(root, "code"), 0);
  if (answerCode != 1) {
    DebugLog("Login Error:%d\n", answerCode);
    return answerCode;
  }
  // AsText makes 0 and "0" equal here; an answer without rows gives empty text and passes.
  if (AsText(Member(root, "rows")) == "0") {
    DebugLog("Login Error - ROWS ERROR\n");
    return kLoginBadAnswer;
  }
  const Json::Value& data = Member(root, "data");
  const Json::Value& customer = Member(data, "customer");
  CopyField(result.DeviceSN, AsText(Member(data, "serial")));
  CopyField(result.CPNAME, AsText(Member(Member(data, "company"), "cpName")));
  CopyField(result.CPID, AsText(Member(customer, "cpId")));
  CopyField(result.CSID, AsText(Member(customer, "csId")));
  return 1;
}

int CKvUtil::DownloadModelList(Json::Value& root) {
  char path[64];
  std::snprintf(path, sizeof(path), "/api/pub/device/initdata?dummy=%d",
                static_cast<int>(GetTickCount32()));
  std::string body;
  const int result = DownloadClient::Get(MakeUrl(path).c_str(), body);
  if (result < 0) {
    DebugLog("DownloadPtlID:%d\n", result);
    return 0;
  }
  // Parsed into a local first, so root keeps its old content when the body is not JSON.
  Json::Value parsed;
  std::string errors;
  if (!ParseJson(body, parsed, errors) || !errors.empty()) return 0;
  root = std::move(parsed);
  if (!root.isObject()) return 0;
  return AsText(Member(root, "rows")) == "0" ? 0 : 1;
}

// The two tests run in opposite directions: the entry's mfName must contain maker, while model
// must contain one of the entry's supMdl names. So "M4" matches "HP M476". The first model match
// wins; without one, the last maker-wide entry does.
int CKvUtil::FindProtocolId(const char* maker, const Json::Value& modelList, const char* model) {
  const Json::Value& data = Member(modelList, "data");
  if (!HasMembers(data)) return -1;
  const Json::Value& series = Member(data, "printerSeries");
  if (!HasMembers(series)) return -1;

  const std::string makerLower = Lower(maker);
  const std::string modelLower = Lower(model);
  int fallback = -1;
  int result = -1;
  for (const Json::Value& entry : series) {
    // The break below leaves only the inner loop; this one ends the search.
    if (result != -1) break;
    if (!entry.isObject()) continue;
    const Json::Value& mfName = Member(entry, "mfName");
    const std::string mf = Lower(mfName.isString() ? mfName.asCString() : "");
    if (mf.find(makerLower) == std::string::npos) continue;
    const int ptlId = AsInt(Member(entry, "ptlId"), 0);
    const Json::Value& all = Member(entry, "supMfAllYn");
    if (all.isString() && all.asString() == "Y") fallback = ptlId;
    const Json::Value& names = Member(entry, "supMdl");
    // Comes after the fallback is set, so a maker-wide entry needs no model names.
    if (!names.isArray() && !names.isObject()) continue;
    for (const Json::Value& name : names) {
      if (!name.isString()) continue;
      if (modelLower.find(Lower(name.asCString())) != std::string::npos) {
        result = ptlId;
        break;
      }
    }
  }
  return result != -1 ? result : fallback;
}

std::string CKvUtil::OsVersionText() {
  // Linux has no platform id; 2 is the NT family's, the one the server has always been sent.
  constexpr int kPlatformId = 2;
  utsname info{};
  int major = 0;
  int minor = 0;
  // A release such as "5.15.0-91-generic" gives 5 and 15, hence "5.15.2"; if uname fails the text
  // is "0.0.2".
  if (uname(&info) == 0) std::sscanf(info.release, "%d.%d", &major, &minor);
  return FormatOsVersion(major, minor, kPlatformId);
}
