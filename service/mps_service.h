#pragma once
// CMpsService: the agent as a service. It owns every long-lived piece of state (settings, printer lists,
// the server-communication object, the command queue) and runs three worker threads, each waking on its
// own period to run one pass: status (60000 ms), management (20000 ms) and local search (20000 ms).
//
// Shared state and its guards:
//   commandQueue      commandLock; appended by the management pass, drained by the status pass
//   settings          settingsLock; replaced by the status pass, resendInterval set by the management
//                     pass; the other threads work on snapshots
//   util.modelList    modelListLock; replaced by the status pass, read through the registered-printer
//                     calls of the search and management passes
//   flags             atomics, each written by one thread
// The status and search passes exclude each other through statusPassRunning, searchRunning and
// searchDone.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "common/printer/printer_info.h"
#include "config/settings/agent_settings.h"
#include "server/kvutil/kv_util.h"
#include "server/tokenizer/server_answer.h"
#include "service/event_ex.h"
#include "service/service_base.h"

inline constexpr wchar_t kMpsServiceName[] = L"KvMpsService";
inline constexpr wchar_t kUpdaterServiceName[] = L"KvUpdateService";
inline constexpr char kUpdaterUnit[] = "KvUpdateService";
inline constexpr char kUpdaterFileName[] = "KvUpdateSrv.exe";
inline constexpr char kUpdaterStagingFolder[] = "tmp_dwn";

inline constexpr uint32_t kStatusPeriodMs = 60000;
inline constexpr uint32_t kMgmtPeriodMs = 20000;
inline constexpr uint32_t kSearchPeriodMs = 20000;
inline constexpr uint32_t kThreadSpacingMs = 100;
inline constexpr uint32_t kModelListIntervalMs = 3600000;
inline constexpr uint32_t kSearchRestMs = 1800000;
inline constexpr uint32_t kSearchProbeTimeoutMs = 3000;
inline constexpr uint32_t kCommandPollIntervalMs = 120000;
inline constexpr uint32_t kRegListIntervalMs = 3600000;
inline constexpr uint32_t kSerialLookupIntervalMs = 3600000;
inline constexpr uint32_t kUpdateCheckShortMs = 120000;
inline constexpr uint32_t kUpdateCheckLongMs = 7200000;

class CMpsService : public CServiceBase {
 public:
  // The build's payload key, settings beside the executable.
  CMpsService();
  // A given payload key (16 bytes) and settings source: tests and the technician tool.
  CMpsService(const uint8_t* payloadKey, SettingsSource source);
  ~CMpsService() override;

  // ---- the three passes (one wake each) ----
  int StartMpsService();
  int StartMgmtService();
  int StartLocalPrinterSearchService();

  // The work of a status pass without the every-second-wake rule (the technician tool's `pass`).
  void RunStatusWork(uint32_t now);
  // Steps of the status pass.
  void LoginStep();
  void RefreshPrinterList();
  void RunQueuedCommands();
  // Reloads the settings file into `settings` and the base URL into util.
  void RefreshSettings();

  // The updater hand-off of the management pass.
  int UpdaterFileCopy();
  int StartUpdaterService();
  int StopUpdaterService();
  std::string CurrentUpdaterPath() const;
  std::string StagedUpdaterPath() const;

  // A copy of the settings taken under their lock.
  AgentSettings SettingsSnapshot() const;
  // Appends a command under commandLock (what the management pass does with a polled command).
  void QueueCommand(const ServerAnswer& command);
  std::size_t QueuedCommandCount() const;

  // ---- members ----
  std::atomic<uint32_t> loggedIn{0};
  std::atomic<uint32_t> loginFailures{0};
  std::atomic<uint32_t> statusPassRunning{0};
  std::atomic<uint32_t> searchRunning{0};
  std::atomic<uint32_t> stopRequested{0};
  std::array<CEventEx, 3> threadEnded;  // status, management, search
  CEventEx stopEvent;
  AgentSettings settings;
  std::vector<PrinterInfo> statusPrinters;
  std::vector<PrinterInfo> foundPrinters;
  std::vector<std::string> searchAddresses;
  CKvUtil util;
  Json::Value modelList;
  uint32_t modelListLoaded = 0;
  std::vector<ServerAnswer> commandQueue;
  mutable std::mutex commandLock;
  CEventEx searchDone;
  mutable std::mutex settingsLock;
  mutable std::shared_mutex modelListLock;

  // Builds the search address list from the registered printers (BuildSearchList). Tests narrow the
  // sweep with a builder that filters the real list.
  std::function<int(const std::vector<PrinterInfo>&, std::vector<std::string>&)> searchListBuilder;

  // Process-wide pass state, kept with the one service object.
  uint32_t statusPassCounter = 0;
  uint32_t lastModelListAttempt = 0;
  uint32_t searchCounter = 0;
  uint32_t searchRestStart = 0;
  uint32_t sweepComplete = 0;
  uint32_t mgmtCounter = 0;
  bool mgmtTimesSet = false;
  uint32_t lastRegListReport = 0;
  uint32_t lastCommandPoll = 0;
  uint32_t lastSerialLookup = 0;
  uint32_t lastUpdateCheck = 0;
  uint32_t updateCheckInterval = kUpdateCheckShortMs;

 protected:
  void OnStart(int argc, char** argv) override;
  void OnStop() override;

 private:
  void Construct();
  void PrepareStart();
  void WorkerThread(int index);
  std::array<std::thread, 3> threads;
  bool winsockStarted = false;
};

// Collects one registered printer into its record; returns its resultStatus.
int GetPrinterInfo(PrinterInfo& printer, CMpsService& service);
