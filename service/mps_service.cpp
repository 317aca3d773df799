#include "service/mps_service.h"

#include <cstring>

#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/search_list.h"
#include "config/identity/host_identity.h"
#include "log/console_trace.h"
#include "log/debug_log.h"
#include "platform/crash/crash_dump.h"
#include "platform/service/service_wait.h"
#include "server/http/http_transport.h"

namespace {

struct WorkerSpec {
  const char* name;  // the log name of the thread
  uint32_t period;
};

// Status, management, search: the order of threadEnded and of the start.
constexpr WorkerSpec kWorkers[3] = {
    {"MpsThread", kStatusPeriodMs},
    {"StartMgmtThread", kMgmtPeriodMs},
    {"StartLocalPrinterSearchThread", kSearchPeriodMs},
};

struct VersionKey {
  const char* exeName;
  const char* key;
  char (AgentSettings::*field)[64];
};

}  // namespace

CMpsService::CMpsService() : CServiceBase(kMpsServiceName) { Construct(); }

CMpsService::CMpsService(const uint8_t* payloadKey, SettingsSource source)
    : CServiceBase(kMpsServiceName), util(payloadKey, std::move(source)) {
  Construct();
}

void CMpsService::Construct() {
  std::memset(&settings, 0, sizeof settings);
  searchListBuilder = [](const std::vector<PrinterInfo>& registered, std::vector<std::string>& addresses) {
    return BuildSearchList(registered, addresses);
  };
  // The network library's process-wide start-up.
  winsockStarted = HttpGlobalInit();
  if (!winsockStarted) DebugLog("WSAStartup fail:%d\n", 1);
  ConsoleTrace::Instance().SetEnabled(false);
  SNMPManager::Instance().Startup();
}

CMpsService::~CMpsService() {
  DebugLog("~CMpsService\n");
  // Threads that OnStop did not see end (a start without a stop) are stopped here rather than left
  // running against a destroyed object.
  bool running = false;
  for (const std::thread& t : threads) running = running || t.joinable();
  if (running) {
    stopRequested = 1;
    stopEvent.Set();
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

AgentSettings CMpsService::SettingsSnapshot() const {
  std::lock_guard<std::mutex> lock(settingsLock);
  return settings;
}

void CMpsService::QueueCommand(const ServerAnswer& command) {
  std::lock_guard<std::mutex> lock(commandLock);
  commandQueue.push_back(command);
}

std::size_t CMpsService::QueuedCommandCount() const {
  std::lock_guard<std::mutex> lock(commandLock);
  return commandQueue.size();
}

void CMpsService::RefreshSettings() {
  AgentSettings fresh;
  {
    std::lock_guard<std::mutex> lock(settingsLock);
    fresh = settings;
  }
  ::RefreshSettings(fresh, util.Settings());
  // The other threads read the base URL while they talk to the server: it is only written when the
  // settings file named another server.
  if (std::strncmp(util.BaseUrl().c_str(), fresh.baseUrl, sizeof util.serverBaseUrl - 1) != 0) util.SetBaseUrl(fresh.baseUrl);
  std::lock_guard<std::mutex> lock(settingsLock);
  settings = fresh;
}

void CMpsService::PrepareStart() {
  RefreshSettings();
  const VersionKey keys[] = {
      {"KvMpsSrv.exe", "mps_ver", &AgentSettings::mps_ver},
      {"KvUpdateSrv.exe", "upt_ver", &AgentSettings::upt_ver},
      {"KelvoAgent.exe", "agent_ver", &AgentSettings::agent_ver},
  };
  for (const VersionKey& k : keys) {
    char version[100] = {};
    GetSiblingVersion(util.Settings().agentFolder, k.exeName, version, sizeof version);
    std::lock_guard<std::mutex> lock(settingsLock);
    char (&field)[64] = settings.*(k.field);
    if (std::strncmp(version, field, sizeof field) == 0) continue;
    CopyField(field, sizeof field, version);
    WriteSetting(util.SettingsPath(), k.key, version);
  }
}

void CMpsService::OnStart(int, char**) {
  DebugLog("Service OnStart:%ls\n", serviceName);
  // The spacing waits run on the wait seam, with this thread taking part in its time.
  ScopedParticipant participant;
  PrepareStart();
  for (int i = 0; i < 3; ++i) {
    CurrentWaitSource().ReserveParticipant();
    threads[i] = std::thread(&CMpsService::WorkerThread, this, i);
    SleepMs(kThreadSpacingMs);
  }
}

void CMpsService::OnStop() {
  DebugLog("Service OnStop Wait:%ls\n", serviceName);
  stopRequested = 1;
  stopEvent.Set();
  for (CEventEx& ended : threadEnded) WaitForEvent(ended.Event(), kWaitInfinite);
  // The threads have signalled their end; joining only collects them.
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  DebugLog("Service OnStop End:%ls\n", serviceName);
}

void CMpsService::WorkerThread(int index) {
  CurrentWaitSource().JoinParticipant();
  PrepareCrashThread();
  const WorkerSpec& spec = kWorkers[index];
  DebugLog("%s::Start\n", spec.name);
  uint32_t waitErrors = 0;
  while (stopRequested == 0) {
    DebugLog("%s Wait:%d\n", spec.name, static_cast<int>(spec.period));
    WaitResult result = WaitForEvent(stopEvent.Event(), spec.period);
    if (result == WaitResult::kSignaled) break;
    if (result == WaitResult::kFailed) {
      ++waitErrors;
      DebugLog("Wait Time Error Cnt:%d,%d\n", static_cast<int>(waitErrors), errno);
      SleepMs(spec.period);
    }
    // Nothing a pass raises may end the thread: it is logged and the next wake runs as usual.
    try {
      if (index == 0) StartMpsService();
      if (index == 1) StartMgmtService();
      if (index == 2) StartLocalPrinterSearchService();
    } catch (const std::exception& e) {
      DebugLog("%s pass failed: %s\n", spec.name, e.what());
    } catch (...) {
      DebugLog("%s pass failed\n", spec.name);
    }
  }
  CurrentWaitSource().LeaveParticipant();
  threadEnded[index].Set();
  DebugLog("%s::End\n", spec.name);
}
