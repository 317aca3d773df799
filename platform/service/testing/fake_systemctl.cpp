/*
 * Writes a shell script named systemctl into a folder and puts that folder first on PATH, so code
 * that looks the program up there runs the script. The object and the script share state only
 * through files in the folder: the call log, one file per unit, failure markers and two counters
 * for a pending stop. The destructor restores PATH before it deletes the folder.
 */
#include "platform/service/testing/fake_systemctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The call is logged before the failure marker is tested, so failing calls are recorded too. A
// stop copies stop-pending-reads to pending-reads, and each show of a deactivating unit takes one
// off. With a count of 2, three shows report deactivating, deactivating, inactive.
const char kScript[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
verb=$1
[ -f "$dir/fail-$verb" ] && exit 1
case "$verb" in
  show)
    unit=$3
    if [ -f "$dir/units/$unit" ]; then
      state=$(cat "$dir/units/$unit")
      if [ "$state" = deactivating ]; then
        left=$(cat "$dir/pending-reads" 2>/dev/null || echo 0)
        if [ "$left" -le 0 ]; then state=inactive; echo inactive > "$dir/units/$unit"; fi
        echo $((left - 1)) > "$dir/pending-reads"
      fi
      printf 'LoadState=loaded\nActiveState=%s\n' "$state"
    else
      printf 'LoadState=not-found\nActiveState=inactive\n'
    fi
    ;;
  start)
    [ -f "$dir/units/$3" ] || exit 5
    echo active > "$dir/units/$3"
    ;;
  stop)
    [ -f "$dir/units/$3" ] || exit 5
    cp "$dir/stop-pending-reads" "$dir/pending-reads" 2>/dev/null || echo 0 > "$dir/pending-reads"
    echo deactivating > "$dir/units/$3"
    ;;
  *) ;;
esac
exit 0
)SH";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

}  // namespace

FakeSystemctl::FakeSystemctl() {
  char pattern[] = "/tmp/kv-fake-systemctl-XXXXXX";
  char* made = ::mkdtemp(pattern);
  folder_ = made != nullptr ? made : "/tmp";
  std::filesystem::create_directories(folder_ + "/units");
  std::string script = folder_ + "/systemctl";
  WriteFile(script, kScript);
  ::chmod(script.c_str(), 0755);
  WriteFile(folder_ + "/calls.log", "");
  const char* path = std::getenv("PATH");
  old_path_ = path != nullptr ? path : "/usr/bin:/bin";
  ::setenv("PATH", (folder_ + ":" + old_path_).c_str(), 1);
}

FakeSystemctl::~FakeSystemctl() {
  ::setenv("PATH", old_path_.c_str(), 1);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void FakeSystemctl::SetUnitState(const std::string& unit, const std::string& state) {
  WriteFile(folder_ + "/units/" + unit, state + "\n");
}

std::string FakeSystemctl::UnitState(const std::string& unit) const {
  std::ifstream in(folder_ + "/units/" + unit);
  std::string state;
  // Drops the newline that SetUnitState() and the script both write; a unit without a file gives
  // an empty string.
  std::getline(in, state);
  return state;
}

void FakeSystemctl::SetStopPendingReads(int reads) {
  // Takes effect at the next stop, which copies the count; without this file the count is 0.
  WriteFile(folder_ + "/stop-pending-reads", std::to_string(reads) + "\n");
}

// The script tests only that the file exists, and ClearCalls() leaves it in place.
void FakeSystemctl::FailVerb(const std::string& verb) { WriteFile(folder_ + "/fail-" + verb, ""); }

std::vector<std::string> FakeSystemctl::Calls() const {
  std::ifstream in(folder_ + "/calls.log");
  std::vector<std::string> calls;
  std::string line;
  while (std::getline(in, line)) calls.push_back(line);
  return calls;
}

void FakeSystemctl::ClearCalls() { WriteFile(folder_ + "/calls.log", ""); }
