// KvMpsSrv's command line, run as a separate process from a folder of its own, against a recording
// systemctl and a unit folder of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service/testing/fake_systemctl.h"
#include "platform/service/tests/datagram_listener.h"

// Passed to posix_spawn, so what a test puts in its own environment, such as the unit folder or
// the notify socket, reaches the agent.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// An exitCode of -1 means the process could not be started.
struct RunResult {
  int exitCode = -1;
  std::string out;
};

// The executable is copied into a folder of its own because the agent writes beside itself: the
// settings file and the dump are looked for there.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-install-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    fs::create_directories(folder_ + "/units");
    fs::create_directories(folder_ + "/agent");
    exe_ = folder_ + "/agent/KvMpsSrv";
    fs::copy_file(KVMPSSRV_PATH, exe_);
    ::setenv("KV_SYSTEMD_UNIT_DIR", (folder_ + "/units").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KV_SYSTEMD_UNIT_DIR");
    fs::remove_all(folder_);
  }

  // Runs the agent with the given arguments; `whileRunning` gets the pid before the wait.
  RunResult Run(std::vector<std::string> args, const std::function<void(pid_t)>& whileRunning = nullptr) {
    args.insert(args.begin(), exe_);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not change from here until the
    // process is started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    RunResult result;
    if (posix_spawn(&pid, exe_.c_str(), &actions, nullptr, argv.data(), environ) != 0) return result;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the output.
    close(out[1]);
    // The callback runs before any output is read, while the process is still alive.
    if (whileRunning) whileRunning(pid);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is set apart from the exit codes 0 to 255: SIGSEGV, number 11, gives 1011.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
  }

  std::string UnitPath() const { return folder_ + "/units/KvMpsService.service"; }

  std::string folder_;
  std::string exe_;
  FakeSystemctl systemctl_;
};

TEST_F(InstallTest, InstallWritesAndEnablesTheUnit) {
  RunResult r = Run({"-i"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "KvMpsService is installed.\n");
  std::ifstream in(UnitPath());
  std::stringstream unit;
  unit << in.rdbuf();
  // The quotes keep a path with spaces together as one word for systemd.
  EXPECT_NE(unit.str().find("ExecStart=\"" + exe_ + "\"\n"), std::string::npos) << unit.str();
  EXPECT_EQ(systemctl_.Calls(), (std::vector<std::string>{"daemon-reload", "enable KvMpsService"}));

  // The unit file from the first run is still there, and the second install stops at it with 17,
  // written as 0x11.
  r = Run({"-i"});
  EXPECT_EQ(r.out, "CreateService failed w/err 0x00000011\n");  // EEXIST
}

// The unit has to be on disk before it can be enabled, so a failing enable must take the file away
// again.
TEST_F(InstallTest, InstallThatCannotEnableLeavesNoUnit) {
  systemctl_.FailVerb("enable");
  RunResult r = Run({"-i"});
  EXPECT_EQ(r.out, "CreateService failed w/err 0x00000001\n");
  EXPECT_FALSE(fs::exists(UnitPath()));
}

TEST_F(InstallTest, InstallIntoAMissingUnitFolderReportsTheManager) {
  ::setenv("KV_SYSTEMD_UNIT_DIR", (folder_ + "/nowhere").c_str(), 1);
  // Code 2 is ENOENT: the folder "nowhere" was never created.
  EXPECT_EQ(Run({"-i"}).out, "OpenSCManager failed w/err 0x00000002\n");
}

TEST_F(InstallTest, UninstallOfARunningServiceStopsWaitsAndRemoves) {
  ASSERT_EQ(Run({"-i"}).exitCode, 1);
  systemctl_.SetUnitState("KvMpsService", "active");
  systemctl_.SetStopPendingReads(1);
  systemctl_.ClearCalls();
  RunResult r = Run({"-u"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Stopping KvMpsService..\nKvMpsService is stopped.\nKvMpsService is removed.\n");
  EXPECT_FALSE(fs::exists(UnitPath()));
  std::vector<std::string> calls = systemctl_.Calls();
  // The number of calls between stop and disable is left open; only the second call and the last
  // but one are fixed.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "stop --no-block KvMpsService");
  EXPECT_EQ(calls[calls.size() - 2], "disable KvMpsService");
}

TEST_F(InstallTest, UninstallOfAStoppedServiceGoesStraightToRemoval) {
  ASSERT_EQ(Run({"-i"}).exitCode, 1);
  systemctl_.SetUnitState("KvMpsService", "inactive");
  EXPECT_EQ(Run({"-u"}).out, "KvMpsService is removed.\n");
  // The first run removed the unit, so the second finds none and reports ENOENT.
  EXPECT_EQ(Run({"-u"}).out, "OpenService failed w/err 0x00000002\n");
}

// The switches are matched exactly: a capital letter, the long form or an empty argument prints
// nothing, writes no unit and makes no systemctl call.
TEST_F(InstallTest, OtherSingleArgumentsDoNothing) {
  for (const char* arg : {"-I", "-U", "--install", ""}) {
    RunResult r = Run({arg});
    EXPECT_EQ(r.exitCode, 1) << arg;
    EXPECT_EQ(r.out, "") << arg;
  }
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_TRUE(systemctl_.Calls().empty());
}

// No argument, or two, runs the service: it reports to the manager, stops on SIGTERM and exits 0.
TEST_F(InstallTest, WithoutASwitchTheServiceRunsUntilSigterm) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"-i", "-u"}}) {
    DatagramListener manager;
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    std::vector<std::string> notes;
    RunResult r = Run(args, [&](pid_t pid) {
      // Both start notes are awaited before SIGTERM, so the signal meets a service that is already
      // running.
      notes.push_back(manager.Receive(5000));
      notes.push_back(manager.Receive(5000));
      kill(pid, SIGTERM);
      notes.push_back(manager.Receive(5000));
      notes.push_back(manager.Receive(5000));
    });
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].rfind("STATUS=start-pending", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1], "READY=1\nSTATUS=running check point 0");
    EXPECT_EQ(notes[2].rfind("STOPPING=1\n", 0), 0u) << notes[2];
    EXPECT_EQ(notes[3], "STATUS=stopped check point 0");
    // The start preparation recorded the agent's own version beside it.
    std::ifstream ini(folder_ + "/agent/kv_agent.ini");
    std::stringstream text;
    text << ini.rdbuf();
    // Matches a version such as mps_ver=1.0: digits, a dot and at least one more digit.
    EXPECT_TRUE(std::regex_search(text.str(), std::regex("mps_ver=[0-9]+\\.[0-9]"))) << text.str();
    EXPECT_TRUE(systemctl_.Calls().empty());
  }
}

// A fatal failure of the running service leaves a dump beside the executable and exit code 0.
TEST_F(InstallTest, FatalSignalInTheRunningServiceLeavesADump) {
  DatagramListener manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  RunResult r = Run({}, [&](pid_t pid) {
    manager.Receive(5000);
    manager.Receive(5000);  // running
    kill(pid, SIGSEGV);
  });
  ::unsetenv("NOTIFY_SOCKET");
  // Had the signal's default action ended the process, Run would return 1011. A 0 shows that the
  // agent caught the signal and ended by itself.
  EXPECT_EQ(r.exitCode, 0);
  std::size_t dumps = 0;
  for (const auto& entry : fs::directory_iterator(folder_ + "/agent")) {
    if (entry.path().extension() == ".dmp") ++dumps;
  }
  EXPECT_EQ(dumps, 1u);
}

}  // namespace
