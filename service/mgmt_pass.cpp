// The management pass: command poll, hourly registered list, serial lookup while login keeps failing,
// the updater watchdog and the updater hand-off.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "config/identity/host_identity.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "platform/service/service_wait.h"
#include "platform/service/systemctl.h"
#include "platform/text/utf_convert.h"
#include "server/report/report.h"
#include "service/mps_service.h"

namespace {

// The `found` flag tells a file without a readable version apart from one whose version text is
// merely empty; the returned string alone could not.
std::string VersionText(const std::string& path, bool& found) {
  std::optional<std::u16string> version = GetFileVersionText(path);
  found = version.has_value();
  return found ? Utf16ToUtf8(version->data(), version->size()) : std::string();
}

// The staged updater is only taken from a folder and file that nobody but this service's user can have
// put there or changed: both owned by the effective user, neither writable by group or others, the file a
// regular file and neither of them a symbolic link.
bool StagedFileTrusted(const std::string& folder, const std::string& file, std::string& why) {
  struct stat st{};
  uid_t self = ::geteuid();
  // lstat describes a symbolic link itself rather than its target, so a link fails the S_ISDIR or
  // S_ISREG test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    why = "folder unreadable";
    return false;
  }
  // Mode 0755 passes here, while 0775 carries S_IWGRP and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != self || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "folder not owned by the service user or writable by others";
    return false;
  }
  if (::lstat(file.c_str(), &st) != 0) {
    why = "file unreadable";
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != self || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "file not a regular file owned by the service user, or writable by others";
    return false;
  }
  return true;
}

// Copies `from` into a new temporary file beside `to`. Returns its path, or "" with errno set.
std::string CopyToTemporary(const std::string& from, const std::string& to) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return {};
  // Staying in the target's folder keeps the later rename within one directory. mkostemp
  // overwrites the six X characters in place, so `temp` then holds the real name.
  std::string temp = to + ".new-XXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    // close may change errno, so the mkostemp error is kept across it.
    int error = errno;
    ::close(in);
    errno = error;
    return {};
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    // A write may take fewer bytes than asked. If 65536 were read and 4096 written, the next round
    // writes the remaining 61440 from offset 4096.
    for (ssize_t done = 0; done < got;) {
      ssize_t written = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // A write of zero bytes sets no errno, so one is supplied for the caller's log.
        if (written == 0) errno = EIO;
        ok = false;
        break;
      }
      done += written;
    }
    if (!ok) break;
  }
  // mkostemp creates the file readable and writable by its owner only; the updater also needs
  // execute permission.
  if (ok && ::fchmod(out, 0755) != 0) ok = false;
  // The data is flushed before the caller renames the file into place, so a crash should not leave
  // a half-written updater under the final name.
  if (ok && ::fsync(out) != 0) ok = false;
  int error = errno;
  ::close(in);
  // close can report a late write error. It counts only when nothing failed earlier, so the first
  // error is the one returned.
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = error != 0 ? error : EIO;
    return {};
  }
  return temp;
}

}  // namespace

std::string CMpsService::CurrentUpdaterPath() const {
  return util.Settings().agentFolder + "/" + kUpdaterFileName;
}

std::string CMpsService::StagedUpdaterPath() const {
  return util.Settings().agentFolder + "/" + kUpdaterStagingFolder + "/" + kUpdaterFileName;
}

// Runs one management wake. All due times are measured from the single `now` taken here, even when
// the updater hand-off sleeps for several seconds in between.
int CMpsService::StartMgmtService() {
  uint32_t now = GetTickCount32();
  ++mgmtCounter;
  // The first pass sets all four times to the current tick, so nothing timed is due at once; the
  // first updater check needs more than 120000 ms.
  if (!mgmtTimesSet) {
    lastRegListReport = lastCommandPoll = lastSerialLookup = lastUpdateCheck = now;
    mgmtTimesSet = true;
  }
  ServerAnswer command;
  std::memset(&command, 0, sizeof command);
  DebugLog("StartMgmtService Start:%d\n", static_cast<int>(mgmtCounter));

  if (TickDelta(now, lastUpdateCheck) > updateCheckInterval) {
    DebugLog("Update Check Time:%d\n", static_cast<int>(mgmtCounter));
    updateCheckInterval = UpdaterFileCopy() == 1 ? kUpdateCheckShortMs : kUpdateCheckLongMs;
    lastUpdateCheck = now;
  }

  AgentSettings current = SettingsSnapshot();
  // This follows the hand-off because a failed copy leaves the updater stopped; the same pass then
  // starts it again unless process_stop is set.
  if (current.process_stop == 0) StartUpdaterService();

  // Without a serial the pass ends in this block, so neither commands nor the registered list are
  // handled.
  if (current.DeviceSN[0] == '\0') {
    if (loginFailures >= 4 && TickDelta(now, lastSerialLookup) > kSerialLookupIntervalMs) {
      char serial[100] = {};
      if (util.SendFindDeviceSerial(current, serial, sizeof serial) == 1) {
        // The serial goes to the settings file only; `settings` receives it when RefreshSettings
        // next reads that file.
        WriteSetting(util.SettingsPath(), "DeviceSN", serial);
      }
      // Set after a failed lookup too, so the server is asked at most once per interval.
      lastSerialLookup = now;
      return 1;
    }
    DebugLog("StartMgmtService Cancel.\n");
    return 1;
  }

  if (TickDelta(now, lastCommandPoll) > kCommandPollIntervalMs) {
    if (util.SendServerCommand(current, command) == 1) {
      // Both limits are included. A value of 90000 is ignored and the previous resendInterval
      // stays in force.
      if (command.reqIntervalMs >= 120000 && command.reqIntervalMs <= 600000) {
        std::lock_guard<std::mutex> lock(settingsLock);
        settings.resendInterval = static_cast<uint32_t>(command.reqIntervalMs);
      }
      if (command.cmd != 0) QueueCommand(command);
    }
    lastCommandPoll = now;
  }

  if (TickDelta(now, lastRegListReport) > kRegListIntervalMs) {
    // The shared lock keeps the status pass from replacing the model list while the report is
    // being built and sent.
    std::shared_lock<std::shared_mutex> lock(modelListLock);
    util.SendRegList(current.DeviceSN);
    lastRegListReport = now;
  }

  DebugLog("StartMgmtService Start End:%d\n", static_cast<int>(mgmtCounter));
  return 1;
}

// Returns 1 when the next check should come soon (nothing staged, the stop failed, or the copy
// succeeded) and 0 when it can wait (same version, file refused, or copy failed).
int CMpsService::UpdaterFileCopy() {
  const std::string staged = StagedUpdaterPath();
  const std::string current = CurrentUpdaterPath();
  bool stagedFound = false;
  std::string newVersion = VersionText(staged, stagedFound);
  if (!stagedFound) return 1;
  bool currentFound = false;
  std::string currentVersion = VersionText(current, currentFound);
  if (!currentFound) DebugLog("UpdaterFileCopy current version not found:%s\n", current.c_str());
  DebugLog("UpdaterFileCopy current version:%s,new version:%s\n", currentVersion.c_str(), newVersion.c_str());
  // Only equality matters, ignoring case: a staged file with a lower version number also replaces
  // the current one.
  if (strcasecmp(currentVersion.c_str(), newVersion.c_str()) == 0) return 0;

  std::string why;
  if (!StagedFileTrusted(util.Settings().agentFolder + "/" + kUpdaterStagingFolder, staged, why)) {
    DebugLog("UpdaterFileCopy staged file refused:%s (%s)\n", staged.c_str(), why.c_str());
    return 0;
  }

  if (StopUpdaterService() != 1) {
    DebugLog("UpdaterFileCopy service stop ERROR***\n");
    return 1;
  }
  DebugLog("UpdaterFileCopy Start.\n");

  // The new file is written beside the old one and renamed over it, so the old updater stays until the
  // new one is complete. The pauses give the stopped service time to end.
  std::string temp = CopyToTemporary(staged, current);
  int error = errno;
  bool replaced = false;
  if (!temp.empty()) {
    // Each try is preceded by a one-second pause, so the rename is attempted after 1 to 5 seconds.
    // A failed try keeps its errno for the log.
    for (int attempt = 0; attempt < 5 && !replaced; ++attempt) {
      SleepMs(1000);
      replaced = ::rename(temp.c_str(), current.c_str()) == 0;
      if (!replaced) error = errno;
    }
    if (!replaced) ::unlink(temp.c_str());
  }
  SleepMs(1000);

  // The staged file stays in place after a failure, so a later check can try again.
  if (!replaced) {
    DebugLog("UpdaterFileCopy Copy ERROR:%X\n", static_cast<unsigned>(error));
    return 0;
  }
  ::unlink(staged.c_str());
  WriteSetting(util.SettingsPath(), "upt_ver", newVersion.c_str());
  StartUpdaterService();
  DebugLog("UpdaterFileCopy Copy SUCCESS\n");
  return 1;
}

int CMpsService::StartUpdaterService() {
  UnitState state = QueryUnitState(kUpdaterUnit);
  if (state == UnitState::kUnavailable) {
    DebugLog("Permission error\n");
    return 0;
  }
  if (state == UnitState::kNotFound) return 0;
  // Other states, a pending stop included, go on to StartUnit.
  if (state == UnitState::kStartPending || state == UnitState::kRunning) return 1;
  if (!StartUnit(kUpdaterUnit)) return 0;
  DebugLog("Start process:%ls\n", kUpdaterServiceName);
  return 1;
}

int CMpsService::StopUpdaterService() {
  UnitState state = QueryUnitState(kUpdaterUnit);
  if (state == UnitState::kUnavailable) {
    DebugLog("Permission error\n");
    return 0;
  }
  if (state == UnitState::kNotFound) return 0;
  // A pending stop already counts as success, so the process may still be running on return;
  // UpdaterFileCopy pauses for that reason.
  if (state == UnitState::kStopped || state == UnitState::kStopPending) return 1;
  if (!StopUnit(kUpdaterUnit)) return 0;
  DebugLog("Stop process:%ls\n", kUpdaterServiceName);
  return 1;
}
