// The status pass: settings, login, model list, then every registered printer collected and uploaded,
// with the queued server commands run between printers.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/include/snmp/SNMPException.h"
#include "common/network_printer/network_printer_info.h"
#include "common/usb/usb_printer_info.h"
#include "config/printers/registered_printers.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "server/report/report.h"
#include "service/mps_service.h"

namespace {

// Clears a pass flag however the pass ends.
class FlagGuard {
 public:
  // The flag is held by reference and must outlive the guard. The destructor writes 0 whatever the
  // value was before, so two overlapping guards on one flag would clear it when the first one
  // ends.
  explicit FlagGuard(std::atomic<uint32_t>& flag) : flag_(flag) { flag_ = 1; }
  ~FlagGuard() { flag_ = 0; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<uint32_t>& flag_;
};

// A decimal text above 0 (what a customer id must be before it is stored).
bool IsPositiveNumber(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  // The whole text must be a number: "12" passes, "12a" fails because end stops at the 'a', and
  // "0" or "-3" fail the last test.
  return end != text && *end == '\0' && value > 0;
}

}  // namespace

// With an empty command queue only the even wakes work (2, 4, 6); a queued command makes an odd
// wake work too. The result is 1 in either case.
int CMpsService::StartMpsService() {
  uint32_t now = GetTickCount32();
  ++statusPassCounter;
  if (statusPassCounter == 1) lastModelListAttempt = now;
  if (QueuedCommandCount() == 0 && statusPassCounter % 2 == 1) return 1;
  RunStatusWork(now);
  return 1;
}

// The status flag goes up before searchRunning is read, so a search still under way can see it and
// give way while this thread waits for searchDone.
void CMpsService::RunStatusWork(uint32_t now) {
  FlagGuard running(statusPassRunning);
  if (searchRunning == 1) {
    DebugLog("Wiat Printer find process........START\n");
    WaitForEvent(searchDone.Event(), kWaitInfinite);
    DebugLog("Wiat Printer find process........END\n");
  }
  DebugLog("StartMpsService Start:%d\n", static_cast<int>(statusPassCounter));
  RefreshSettings();
  LoginStep();

  // The list is fetched again only when more than the interval has passed, not exactly at it.
  // While none is loaded, each working pass tries.
  if (TickDelta(now, lastModelListAttempt) > kModelListIntervalMs || modelListLoaded == 0) {
    Json::Value fresh;
    if (util.DownloadModelList(fresh) == 1) {
      modelList = fresh;
      modelListLoaded = 1;
      // The exclusive hold keeps a thread that takes modelListLock from seeing util.modelList half
      // replaced.
      std::unique_lock<std::shared_mutex> lock(modelListLock);
      util.modelList = fresh;
    }
    // A failed download also restarts the interval. With an older list loaded, the next try is
    // therefore a full interval away.
    lastModelListAttempt = now;
  }

  // Taken after LoginStep, so a serial number that the login has just stored already counts in
  // this pass.
  AgentSettings current = SettingsSnapshot();
  if (current.DeviceSN[0] == '\0' || modelListLoaded != 1) {
    DebugLog("StartMpsService SKIP ENV ERROR\n");
    return;
  }
  RefreshPrinterList();
  // Commands run before the first printer and after each one, so a queued command waits for one
  // printer's collection and upload at most.
  RunQueuedCommands();
  for (std::size_t i = 0; i < statusPrinters.size() && stopRequested == 0; ++i) {
    // GetPrinterInfo writes into its argument; the copy leaves the list entry as it was loaded.
    PrinterInfo working = statusPrinters[i];
    if (GetPrinterInfo(working, *this) != 0) {
      AgentSettings snapshot = SettingsSnapshot();
      util.SendPrintInfo(working, snapshot);
    }
    RunQueuedCommands();
  }
  DebugLog("StartMpsService Start End:%d\n", static_cast<int>(statusPassCounter));
}

// Incomplete credentials return before anything is counted, so loginFailures counts only logins
// that were really attempted. After one success the step does nothing.
void CMpsService::LoginStep() {
  if (loggedIn == 1) return;
  AgentSettings current = SettingsSnapshot();
  if (current.CPID[0] == '\0' || current.ID[0] == '\0' || current.PASS[0] == '\0') return;
  AgentSettings result;
  std::memset(&result, 0, sizeof result);
  if (util.Login(current, result) != 1) {
    ++loginFailures;
    return;
  }
  // A serial that differs only in letter case is not stored again. The file is written before
  // settingsLock is taken, so the lock covers just the copy in memory.
  if (result.DeviceSN[0] != '\0' && strcasecmp(result.DeviceSN, current.DeviceSN) != 0) {
    WriteSetting(util.SettingsPath(), "DeviceSN", result.DeviceSN);
    std::lock_guard<std::mutex> lock(settingsLock);
    CopyField(settings.DeviceSN, result.DeviceSN);
  }
  if (result.CSID[0] != '\0' && strcasecmp(result.CSID, current.CSID) != 0 && IsPositiveNumber(result.CSID)) {
    WriteSetting(util.SettingsPath(), "CSID", result.CSID);
    std::lock_guard<std::mutex> lock(settingsLock);
    CopyField(settings.CSID, result.CSID);
  }
  loggedIn = 1;
  loginFailures = 0;
}

void CMpsService::RefreshPrinterList() {
  std::vector<PrinterInfo> loaded;
  int result = LoadRegisteredPrinters(RegisteredPrinterFileOf(util), loaded);
  // A result of 0 keeps the printers of the previous pass, and the log line then shows their
  // count.
  if (result != 0) statusPrinters = std::move(loaded);
  DebugLog("Update Printer[%d]:%d\n", result, static_cast<int>(statusPrinters.size()));
}

void CMpsService::RunQueuedCommands() {
  while (stopRequested == 0) {
    ServerAnswer command;
    {
      // The command is copied and removed under the lock, which is released before it runs, so
      // other threads can queue more meanwhile. A command that throws is already off the queue and
      // is not repeated.
      std::lock_guard<std::mutex> lock(commandLock);
      if (commandQueue.empty()) return;
      command = commandQueue.front();
      commandQueue.erase(commandQueue.begin());
    }
    AgentSettings current = SettingsSnapshot();
    // A command whose printer does not answer must not end the pass.
    try {
      util.CommandProcess(command, current.DeviceSN);
    } catch (const SNMPException& e) {
      DebugLog("CommandProcess SNMP error:%s\n", e.Text().c_str());
    }
  }
}

// Data is collected into a fresh record and reaches the caller's printer only when the serial
// numbers match. Otherwise only resultStatus changes, to 0, which is also the return value.
int GetPrinterInfo(PrinterInfo& printer, CMpsService& service) {
  PrinterInfo working = MakePrinterInfo();
  printer.resultStatus = 0;
  working.modelId = static_cast<uint32_t>(CKvUtil::FindProtocolId(printer.maker, service.modelList, printer.model));
  working.ciss = printer.ciss;
  working.reserved = printer.reserved;
  working.dpnat = printer.dpnat;

  if (printer.connectionType == kConnectionUsb) {
    working.connectionType = kConnectionUsb;
    CopyField(working.maker, "Hewlett-Packard");
    CopyField(working.ipAddress, "USB");
    std::memcpy(working.devicePath, printer.devicePath, sizeof working.devicePath);
    // The 2,200,000-byte receive buffer exists only for the USB printer that needs it.
    auto channel = std::make_unique<UsbPrinterChannel>();
    if (CollectUsbPrinterInfo(*channel, working)) printer.resultStatus = 1;
  } else {
    working.connectionType = kConnectionNetwork;
    CopyField(working.ipAddress, FieldText(printer.ipAddress));
    CopyField(working.maker, FieldText(printer.maker));
    working.vendorCode = printer.vendorCode;
    for (int attempt = 0; attempt < 3 && service.stopRequested == 0; ++attempt) {
      std::string lastError;
      bool collected = false;
      try {
        collected = CollectPrinterInfo(lastError, working);
      } catch (const SNMPException& e) {
        // The printer counts as not answering for this attempt.
        DebugLog("GetPrinterInfo SNMP error:%s,%s\n", printer.ipAddress, e.Text().c_str());
      }
      if (collected) {
        printer.resultStatus = 1;
        break;
      }
    }
  }

  if (printer.resultStatus == 1) {
    // Another printer may answer at the registered address. With MKRA012345 registered and
    // W492KB03439 answering, the status drops back to 0 and nothing is uploaded. The comparison
    // respects letter case.
    if (std::strncmp(printer.serialNo, working.serialNo, sizeof printer.serialNo) == 0) {
      printer.CopyCollectedData(working);
    } else {
      printer.resultStatus = 0;
      DebugLog("ERROR Printer Serial is different:%s,%s\n", printer.serialNo, working.serialNo);
    }
  }
  DebugLog("GetPrinterInfo Result:[%s][%s],Status=%d\n", printer.model, printer.serialNo,
           static_cast<int>(printer.resultStatus));
  return printer.resultStatus;
}
