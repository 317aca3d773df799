// KvMpsSrv: "-i" installs the service, "-u" stops and removes it, no argument runs it.
#include <cstdio>
#include <cstring>
#include <exception>

#include "log/debug_log.h"
#include "platform/crash/crash_dump.h"
#include "platform/service/stop_signal.h"
#include "service/install.h"
#include "service/mps_service.h"

int main(int argc, char** argv) {
  InstallUnhandledFailureFilter();
  if (argc == 2) {
    if (std::strcmp(argv[1], "-i") == 0) {
      InstallService();
    } else if (std::strcmp(argv[1], "-u") == 0) {
      UninstallService();
    }
    return 1;
  }

  // Construction starts the network and SNMP layers; without them the service cannot run at all, and
  // the service manager learns it from the exit code.
  BlockStopSignals();
  CMpsService* service = nullptr;
  try {
    service = new CMpsService();
  } catch (const std::exception& e) {
    DebugLog("ERROR: Service construction failed: %s\n", e.what());
    return 1;
  } catch (...) {
    DebugLog("ERROR: Service construction failed\n");
    return 1;
  }
  CServiceBase::SetInstance(service);
  int error = CServiceBase::Run(*service);
  if (error != 0) DebugLog("ERROR: Service failed to run w/err 0x%08lx\n", static_cast<unsigned long>(error));
  DebugLog("MpsService Process Stop..\n");
  delete service;
  return 0;
}
