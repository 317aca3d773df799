/*
 * Runs systemctl as a child process, captures its standard output through a pipe and maps the
 * outcome to a unit state or a success flag. RunSystemctl() does the process work, and the query,
 * start and stop calls build on it. Output is read to its end before the child is reaped, so a
 * child with much to print cannot block for ever on a full pipe.
 */
#include "platform/service/systemctl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

std::string PropertyValue(const std::string& text, const std::string& name) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Compares from the line start and includes the '=', so a longer property name with the same
    // beginning does not match. For "ActiveState=active" the name has 11 characters, so the value
    // starts at offset 12 and is 18 - 11 - 1 = 6 long.
    if (text.compare(start, name.size() + 1, name + "=") == 0) {
      return text.substr(start + name.size() + 1, end - start - name.size() - 1);
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

SystemctlResult RunSystemctl(const std::vector<std::string>& args) {
  SystemctlResult result;
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("systemctl");
  for (const std::string& arg : args) storage.push_back(arg);
  std::vector<char*> argv;
  // Pointers are taken only once storage is complete, since growth could move the strings. storage
  // has to outlive the spawn call.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 does not carry close-on-exec, so the child keeps it as standard
  // output while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }

  char buffer[4096];
  for (;;) {
    // End of file comes only when the last write end is closed, which is why the parent closes its
    // own copy after the spawn.
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Once 64 KiB are stored, room is 0: further bytes are read and dropped, so the child can
    // still finish.
    std::size_t room = kMaxOutput - result.output.size();
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  ::close(pipe_fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.started = true;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // posix_spawnp reports a missing program as exit 127 of the child on some libcs.
  if (result.exitCode == 127) result.started = false;
  return result;
}

UnitState QueryUnitState(const std::string& unit) {
  SystemctlResult run = RunSystemctl({"show", "--property=LoadState,ActiveState", unit});
  if (!run.started) return UnitState::kUnavailable;
  if (run.exitCode != 0) return UnitState::kUnavailable;
  std::string load = PropertyValue(run.output, "LoadState");
  std::string active = PropertyValue(run.output, "ActiveState");
  // ActiveState is tested before LoadState, so an active unit counts as running even when its load
  // state is "not-found".
  if (active == "active" || active == "reloading") return UnitState::kRunning;
  if (active == "activating") return UnitState::kStartPending;
  if (active == "deactivating") return UnitState::kStopPending;
  if (load == "not-found" || load.empty()) return UnitState::kNotFound;
  return UnitState::kStopped;
}

bool StartUnit(const std::string& unit) {
  SystemctlResult run = RunSystemctl({"start", "--no-block", unit});
  return run.started && run.exitCode == 0;
}

bool StopUnit(const std::string& unit) {
  SystemctlResult run = RunSystemctl({"stop", "--no-block", unit});
  return run.started && run.exitCode == 0;
}
