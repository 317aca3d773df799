#pragma once
// The service manager of this platform, driven through `systemctl` with fixed arguments. The program is
// looked up on PATH and started directly (posix_spawnp), never through a shell; unit names are ours, not
// outside input.
#include <string>
#include <vector>

struct SystemctlResult {
  bool started = false;  // false: systemctl could not be run at all
  int exitCode = -1;     // exit status when started; -1 when it ended by a signal
  std::string output;    // standard output, at most 64 KiB
};

// Runs `systemctl ARGS...` and waits for it. Standard error is discarded.
SystemctlResult RunSystemctl(const std::vector<std::string>& args);

// A unit's state in the terms of the service control manager's status values.
enum class UnitState {
  kUnavailable,  // systemctl could not be run (no manager, no rights)
  kNotFound,     // no such unit
  kStopped,      // inactive or failed
  kStartPending, // activating
  kStopPending,  // deactivating
  kRunning,      // active or reloading
};

// One `systemctl show --property=LoadState,ActiveState UNIT`.
UnitState QueryUnitState(const std::string& unit);

// `systemctl start --no-block UNIT` / `systemctl stop --no-block UNIT`: true when the manager accepted
// the job. Neither waits for the unit to get there.
bool StartUnit(const std::string& unit);
bool StopUnit(const std::string& unit);
