#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service/event_log.h"
#include "platform/service/stop_signal.h"
#include "platform/service/systemctl.h"
#include "platform/service/systemd_notify.h"
#include "platform/service/testing/fake_systemctl.h"
#include "platform/service/tests/datagram_listener.h"
#include "platform/service/unit_file.h"

namespace {

TEST(ServiceNotifyTest, SendsOneDatagramToTheNamedSocket) {
  DatagramListener manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  // The listener is bound before the call, so the datagram waits in its queue and can be read
  // afterwards on the same thread.
  EXPECT_TRUE(ServiceNotify("READY=1\nSTATUS=Running"));
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Running");
  ::unsetenv("NOTIFY_SOCKET");
  // With the variable gone there is no socket to name, and the call must say so by returning
  // false.
  EXPECT_FALSE(ServiceNotify("READY=1"));
}

TEST(EventLogTest, WritesAnErrorRecordWithTheIdent) {
  DatagramListener syslog;
  SetSyslogSocketPath(syslog.path());
  EXPECT_TRUE(WriteSyslogError("KvMpsService", "Service Start failed w/err 0x00000005"));
  std::string record = syslog.Receive();
  // A search from position 0 that must also land at 0 is a prefix test. Priority 11 is facility 1
  // (user) times 8 plus severity 3 (error). The text between the brackets is not compared.
  EXPECT_EQ(record.rfind("<11>KvMpsService[", 0), 0u) << record;
  EXPECT_NE(record.find("]: Service Start failed w/err 0x00000005"), std::string::npos) << record;
  SetSyslogSocketPath("/nonexistent/kv/log");
  EXPECT_FALSE(WriteSyslogError("KvMpsService", "lost"));
  SetSyslogSocketPath("");
}

TEST(SystemctlTest, QueriesStartsAndStopsUnitsWithFixedArguments) {
  FakeSystemctl fake;
  // The fake has been told of no unit yet, so the query reports not found and the start must fail.
  EXPECT_EQ(QueryUnitState("KvUpdateService"), UnitState::kNotFound);
  EXPECT_FALSE(StartUnit("KvUpdateService"));

  fake.SetUnitState("KvUpdateService", "inactive");
  EXPECT_EQ(QueryUnitState("KvUpdateService"), UnitState::kStopped);
  EXPECT_TRUE(StartUnit("KvUpdateService"));
  EXPECT_EQ(QueryUnitState("KvUpdateService"), UnitState::kRunning);
  // One pending read means that the first query after the stop still sees the unit stopping and
  // the second sees it stopped.
  fake.SetStopPendingReads(1);
  EXPECT_TRUE(StopUnit("KvUpdateService"));
  EXPECT_EQ(QueryUnitState("KvUpdateService"), UnitState::kStopPending);
  EXPECT_EQ(QueryUnitState("KvUpdateService"), UnitState::kStopped);

  // Several manager states fold into one: a reloading unit still counts as running, and a failed
  // one counts as stopped.
  const std::pair<const char*, UnitState> states[] = {
      {"activating", UnitState::kStartPending}, {"reloading", UnitState::kRunning},
      {"failed", UnitState::kStopped},          {"active", UnitState::kRunning}};
  for (const auto& [text, state] : states) {
    fake.SetUnitState("U", text);
    EXPECT_EQ(QueryUnitState("U"), state) << text;
  }

  std::vector<std::string> calls = fake.Calls();
  // An assertion rather than an expectation, since the lines below index into the list.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "show --property=LoadState,ActiveState KvUpdateService");
  // This is the start of the unit that was not found: it was passed on to the program although it
  // failed.
  EXPECT_EQ(calls[1], "start --no-block KvUpdateService");
}

TEST(SystemctlTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  FakeSystemctl fake;
  // A shell would split this at the semicolon and run the parts in $( ) and backquotes. The
  // recorded line must hold them unchanged.
  SystemctlResult run = RunSystemctl({"enable", "a;b $(x) `y`"});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0], "enable a;b $(x) `y`");
}

TEST(SystemctlTest, MissingProgramIsUnavailable) {
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", "/nonexistent-kv-bin", 1);
  EXPECT_FALSE(RunSystemctl({"show"}).started);
  // A program that cannot be started must be told apart from a unit the manager does not know,
  // which is kNotFound.
  EXPECT_EQ(QueryUnitState("KvUpdateService"), UnitState::kUnavailable);
  ::setenv("PATH", saved.c_str(), 1);
}

class UnitFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-units-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the local array instead of a literal.
    // Each test gets a new folder.
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

TEST_F(UnitFileTest, WritesANotifyUnitOnceAndRemovesIt) {
  EXPECT_EQ(OpenUnitFolder(folder_), 0);
  EXPECT_EQ(OpenUnitFolder(folder_ + "/missing"), ENOENT);
  // The space in the path matters: without the quotes checked below, the manager would take the
  // part after it as an argument.
  ASSERT_EQ(CreateUnitFile(folder_, "KvMpsService", "/opt/kv agent/KvMpsSrv"), 0);
  EXPECT_TRUE(UnitFileExists(folder_, "KvMpsService"));
  std::ifstream in(folder_ + "/KvMpsService.service");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.str().find("ExecStart=\"/opt/kv agent/KvMpsSrv\"\n"), std::string::npos);
  EXPECT_NE(text.str().find("WantedBy=multi-user.target\n"), std::string::npos);
  // A different path for the same name must not replace the unit already there.
  EXPECT_EQ(CreateUnitFile(folder_, "KvMpsService", "/x"), EEXIST);
  EXPECT_EQ(DeleteUnitFile(folder_, "KvMpsService"), 0);
  EXPECT_FALSE(UnitFileExists(folder_, "KvMpsService"));
  EXPECT_EQ(DeleteUnitFile(folder_, "KvMpsService"), ENOENT);
}

TEST_F(UnitFileTest, PathsThatWouldChangeTheUnitAreRefusedOrEscaped) {
  // A newline in the path would end the ExecStart line and start a directive of its own.
  EXPECT_EQ(CreateUnitFile(folder_, "A", "/x\nExecStartPre=/bin/evil"), EINVAL);
  EXPECT_EQ(CreateUnitFile(folder_, "B", "/x\"y"), EINVAL);
  // The refusal has to come before the file is created, so nothing may be left behind.
  EXPECT_FALSE(UnitFileExists(folder_, "A"));
  ASSERT_EQ(CreateUnitFile(folder_, "C", "/opt/100%/$HOME/KvMpsSrv"), 0);
  std::ifstream in(folder_ + "/C.service");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ExecStart=\"/opt/100%%/$$HOME/KvMpsSrv\"\n"), std::string::npos);
}

TEST(ServiceDispatcherTest, StopSignalReachesTheHandlerOnTheDispatcherThread) {
  pthread_t dispatcher_thread = pthread_self();
  std::atomic<int> stops{0};
  std::atomic<bool> handler_on_dispatcher{false};
  // The first callback signals the thread that called the dispatcher, and the signal must come
  // back as one stop control on that same thread.
  int rc = RunServiceDispatcher(
      [&] { pthread_kill(dispatcher_thread, SIGTERM); },
      [&](uint32_t control) {
        EXPECT_EQ(control, kControlStop);
        handler_on_dispatcher = pthread_equal(pthread_self(), dispatcher_thread) != 0;
        ++stops;
        ServiceDispatcherStopped();
      });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(handler_on_dispatcher);
}

TEST(ServiceDispatcherTest, ReturnsWhenTheServiceStopsByItself) {
  std::atomic<int> controls{0};
  // The service reports its end without any signal, so the dispatcher must return 0 and leave the
  // control handler uncalled.
  int rc = RunServiceDispatcher([] { ServiceDispatcherStopped(); }, [&](uint32_t) { ++controls; });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(controls, 0);
}

}  // namespace
