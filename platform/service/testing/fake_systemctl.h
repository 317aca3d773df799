#pragma once
// A recording stand-in for `systemctl`, put first on PATH for the lifetime of the object. It appends
// every invocation (arguments joined by spaces) to a call log and keeps unit states in files:
//   show --property=LoadState,ActiveState UNIT  -> from the unit's state file, "not-found" without one
//   start --no-block UNIT                        -> state "active" (fails when the unit is unknown or
//                                                   start is set to fail)
//   stop --no-block UNIT                         -> state "deactivating" for `stopPendingReads` shows,
//                                                   then "inactive"
//   enable / disable / daemon-reload             -> exit 0 unless set to fail
#include <string>
#include <vector>

class FakeSystemctl {
 public:
  FakeSystemctl();
  ~FakeSystemctl();
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

  // Creates (or changes) a unit with the given ActiveState ("active", "inactive", ...).
  void SetUnitState(const std::string& unit, const std::string& state);
  std::string UnitState(const std::string& unit) const;
  void SetStopPendingReads(int reads);
  // Makes one verb ("start", "stop", "enable", ...) exit with status 1.
  void FailVerb(const std::string& verb);

  std::vector<std::string> Calls() const;
  void ClearCalls();
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string old_path_;
};
