/*
 * Drives systemctl and the unit file helpers to register the service or take it away.
 * InstallService gives up at the first step whose failure it checks and prints an error code.
 * UninstallService first tries to stop a running unit and waits for it, then goes on to remove the
 * unit whether or not it stopped. After the unit file is written or deleted, systemd is told to
 * reload.
 */
#include "service/install.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "log/debug_log.h"
#include "platform/service/service_wait.h"
#include "platform/service/systemctl.h"
#include "platform/service/unit_file.h"
#include "service/mps_service.h"

namespace {

const std::string kName = ServiceNameText(kMpsServiceName);

unsigned long SystemctlError(const SystemctlResult& run) {
  // There is no exit code when systemctl did not start, so ENOENT is reported in its place.
  if (!run.started) return ENOENT;
  return run.exitCode >= 0 ? static_cast<unsigned long>(run.exitCode) : 0xFFFFFFFFul;
}

}  // namespace

void InstallService() {
  std::string exe = ExecutablePath();
  if (exe.empty()) {
    std::printf("GetModuleFileName failed w/err 0x%08lx\n", static_cast<unsigned long>(errno));
    return;
  }
  std::string folder = UnitFolder();
  if (int error = OpenUnitFolder(folder); error != 0) {
    std::printf("OpenSCManager failed w/err 0x%08lx\n", static_cast<unsigned long>(error));
    return;
  }
  if (int error = CreateUnitFile(folder, kName, exe); error != 0) {
    std::printf("CreateService failed w/err 0x%08lx\n", static_cast<unsigned long>(error));
    return;
  }
  // systemd has to reread its unit files before it is asked to enable the new one.
  RunSystemctl({"daemon-reload"});
  SystemctlResult enable = RunSystemctl({"enable", kName});
  if (!enable.started || enable.exitCode != 0) {
    // A unit that cannot start at boot is not installed: take it away again.
    DeleteUnitFile(folder, kName);
    RunSystemctl({"daemon-reload"});
    std::printf("CreateService failed w/err 0x%08lx\n", SystemctlError(enable));
    return;
  }
  std::printf("%s is installed.\n", kName.c_str());
}

void UninstallService() {
  std::string folder = UnitFolder();
  if (int error = OpenUnitFolder(folder); error != 0) {
    DebugLog("OpenSCManager failed w/err 0x%08lx\n", static_cast<unsigned long>(error));
    return;
  }
  if (!UnitFileExists(folder, kName)) {
    std::printf("OpenService failed w/err 0x%08lx\n", static_cast<unsigned long>(ENOENT));
    return;
  }
  UnitState state = QueryUnitState(kName);
  bool running = state == UnitState::kRunning || state == UnitState::kStartPending;
  // If StopUnit fails, the wait is skipped and removal still goes ahead.
  if (running && StopUnit(kName)) {
    std::printf("Stopping %s.", kName.c_str());
    std::fflush(stdout);
    // Polls once a second for as long as the unit reports that it is stopping; there is no time
    // limit.
    for (;;) {
      SleepMs(1000);
      state = QueryUnitState(kName);
      if (state != UnitState::kStopPending) break;
      std::printf(".");
      std::fflush(stdout);
    }
    if (state == UnitState::kStopped) {
      std::printf("\n%s is stopped.\n", kName.c_str());
    } else {
      std::printf("\n%s failed to stop.\n", kName.c_str());
    }
  }
  // Runs while the unit file still exists, so systemctl can find the unit and remove its boot
  // links.
  RunSystemctl({"disable", kName});
  int error = DeleteUnitFile(folder, kName);
  RunSystemctl({"daemon-reload"});
  if (error == 0) {
    std::printf("%s is removed.\n", kName.c_str());
  } else {
    std::printf("DeleteService failed w/err 0x%08lx\n", static_cast<unsigned long>(error));
  }
}
