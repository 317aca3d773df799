// The local search pass: one address per step, giving way to every status pass, a report when a sweep
// is complete, then a rest of 30 minutes.
#include <string>
#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/network_printer/network_printer_info.h"
#include "config/printers/registered_printers.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "server/report/report.h"
#include "service/mps_service.h"

int CMpsService::StartLocalPrinterSearchService() {
  uint32_t now = GetTickCount32();
  ++searchCounter;
  if (statusPassRunning == 1) return 1;
  AgentSettings current = SettingsSnapshot();
  if (current.DeviceSN[0] == '\0') return 1;
  if (searchRestStart != 0) {
    uint32_t elapsed = TickDelta(now, searchRestStart);
    if (elapsed < kSearchRestMs) {
      DebugLog("LocalPrinterSearch skip, dely time : %d<%d\n", static_cast<int>(elapsed),
               static_cast<int>(kSearchRestMs));
      return 1;
    }
    searchRestStart = 0;
  }

  searchDone.Reset();
  searchRunning = 1;
  // A status pass that began after the test above has either seen searchRunning (and waits for
  // searchDone) or is seen here; both flags are sequentially consistent.
  if (statusPassRunning == 1) {
    searchRunning = 0;
    searchDone.Set();
    return 1;
  }
  DebugLog("StartLocalPrinterSearchService Start:%d\n", static_cast<int>(searchCounter));

  // Ends the pass the same way whatever happens inside it: the status pass may be waiting.
  struct PassEnd {
    CMpsService& service;
    bool open = true;
    void Close() {
      if (!open) return;
      open = false;
      service.searchRunning = 0;
      service.searchDone.Set();
    }
    ~PassEnd() { Close(); }
  } pass_end{*this};

  std::vector<PrinterInfo> registered;
  {
    std::shared_lock<std::shared_mutex> lock(modelListLock);
    LoadRegisteredPrinters(RegisteredPrinterFileOf(util), registered);
  }

  bool reportFailed = false;
  if (searchAddresses.empty()) {
    if (sweepComplete == 1) {
      std::shared_lock<std::shared_mutex> lock(modelListLock);
      if (!foundPrinters.empty()) RefreshRegisteredAddresses(RegisteredPrinterFileOf(util), foundPrinters);
      if (util.SendSearchList(current.DeviceSN, foundPrinters) != 1) {
        reportFailed = true;
      } else {
        searchListBuilder(registered, searchAddresses);
        foundPrinters.clear();
        searchRestStart = GetTickCount32();
        util.SendRegList(current.DeviceSN);
        sweepComplete = 0;
      }
    } else {
      sweepComplete = 0;
      searchListBuilder(registered, searchAddresses);
    }
  }

  if (!reportFailed) {
    while (!searchAddresses.empty() && stopRequested == 0) {
      PrinterInfo record = MakePrinterInfo();
      std::string lastError;
      const std::string address = searchAddresses.front();
      try {
        if (FindPrinter(record, lastError, address, kSearchProbeTimeoutMs) == 1) foundPrinters.push_back(record);
      } catch (const SNMPException& e) {
        // The address counts as not answering.
        DebugLog("LocalPrinterSearch SNMP error:%s,%s\n", address.c_str(), e.Text().c_str());
      }
      searchAddresses.erase(searchAddresses.begin());
      if (statusPassRunning == 1) {
        DebugLog("***** MpsService Started.. : STOP PrinterSearchService :%d *********\n",
                 static_cast<int>(searchCounter));
        break;
      }
    }
    if (searchAddresses.empty()) sweepComplete = 1;
  }

  pass_end.Close();
  DebugLog("StartLocalPrinterSearchService Start End:%d\n", static_cast<int>(searchCounter));
  return 1;
}
