/*
 * Drives the service base class through its state changes and checks what it reports to the
 * service manager, to the event log and in its own status record. A scripted subclass throws from
 * its start, stop or pause hook on request, while an observer stores each reported status in
 * order. The tests then compare that sequence, the exit code and the check points. The check-point
 * counter belongs to the process and the instance pointer is static, so tests compare growth
 * rather than exact values and clear the pointer before their local service goes away.
 */
#include "service/service_base.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/service/event_log.h"
#include "platform/service/tests/datagram_listener.h"

namespace {

// A service whose operations fail on demand, recording every status it reports.
class ScriptedService : public CServiceBase {
 public:
  // The observer captures this, so the object has to stay where it was built; the tests create it
  // in place and do not copy it.
  ScriptedService() : CServiceBase(L"KvMpsService") {
    statusObserver = [this](const ServiceStatusRecord& s) { reports.push_back(s); };
  }
  enum class Fail { kNone, kSystemError, kOther };
  Fail startFails = Fail::kNone;
  Fail stopFails = Fail::kNone;
  Fail pauseFails = Fail::kNone;
  std::vector<ServiceStatusRecord> reports;
  int stops = 0;

 protected:
  // The two kinds of failure differ in what they carry: ServiceSystemError brings code 5, which
  // shows up in the exit code and the event text, while the runtime_error has no code to report.
  static void Raise(Fail how) {
    if (how == Fail::kSystemError) throw ServiceSystemError(5);
    if (how == Fail::kOther) throw std::runtime_error("broken");
  }
  void OnStart(int, char**) override { Raise(startFails); }
  void OnStop() override {
    // Counted before the throw, so a failing stop counts as a call too.
    ++stops;
    Raise(stopFails);
  }
  void OnPause() override { Raise(pauseFails); }
};

std::vector<uint32_t> States(const ScriptedService& s) {
  std::vector<uint32_t> out;
  for (const auto& r : s.reports) out.push_back(r.currentState);
  return out;
}

TEST(ServiceBaseTest, InitialStatusAcceptsStopAndShutdownOnly) {
  ScriptedService service;
  const ServiceStatusRecord& s = service.Status();
  EXPECT_EQ(s.serviceType, 0x10u);
  EXPECT_EQ(s.currentState, kServiceStartPending);
  // 0x5 is stop (0x1) plus shutdown (0x4); pause (0x2) is not in it.
  EXPECT_EQ(s.controlsAccepted, 0x5u);
  EXPECT_EQ(s.win32ExitCode, 0u);
  EXPECT_EQ(s.checkPoint, 0u);
  EXPECT_EQ(s.waitHint, 0u);
}

// The check-point counter is process-wide: a fresh process shows that the first report carries 1.
TEST(ServiceBaseTest, FirstReportOfAProcessCarriesCheckPointOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    ScriptedService service;
    service.Start(0, nullptr);
    // 0 stands for "nothing was reported" and fails the final comparison with 1.
    uint32_t first = service.reports.empty() ? 0 : service.reports[0].checkPoint;
    ssize_t ignored = write(fds[1], &first, sizeof first);
    (void)ignored;
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // process.
    _exit(0);
  }
  uint32_t first = 0;
  ASSERT_EQ(read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(first, 1u);
}

TEST(ServiceBaseTest, TransitionsCarryFreshCheckPointsAndZeroForFinalStates) {
  ScriptedService service;
  service.Start(0, nullptr);
  service.Pause();
  service.Continue();
  service.Stop();
  ASSERT_EQ(States(service), (std::vector<uint32_t>{kServiceStartPending, kServiceRunning, kServicePausePending,
                                                    kServicePaused, kServiceContinuePending, kServiceRunning,
                                                    kServiceStopPending, kServiceStopped}));
  // Earlier tests in the same process have already moved the counter, so exact values are unknown
  // here. Each non-final report must only be higher than the one before it.
  uint32_t last = 0;
  for (const ServiceStatusRecord& r : service.reports) {
    EXPECT_EQ(r.waitHint, 0u);
    if (r.currentState == kServiceRunning || r.currentState == kServiceStopped) {
      EXPECT_EQ(r.checkPoint, 0u);
    } else {
      EXPECT_GT(r.checkPoint, last) << "state " << r.currentState;  // paused included
      last = r.checkPoint;
    }
  }
}

class ServiceFailureTest : public ::testing::Test {
 protected:
  // Events go to the listener's socket for the length of each test, where EventText can read them
  // back.
  void SetUp() override { SetSyslogSocketPath(syslog_.path()); }
  void TearDown() override { SetSyslogSocketPath(""); }
  std::string EventText() {
    std::string record = syslog_.Receive(1000);
    // The syslog header ends in "]: ", and the three characters are skipped with it. A record
    // without that mark is returned whole, so a failed comparison shows it.
    std::size_t colon = record.find("]: ");
    return colon == std::string::npos ? record : record.substr(colon + 3);
  }
  DatagramListener syslog_;
};

TEST_F(ServiceFailureTest, FailedStartBecomesStoppedWithTheCodeAndAnEvent) {
  {
    ScriptedService service;
    service.startFails = ScriptedService::Fail::kSystemError;
    service.Start(0, nullptr);
    EXPECT_EQ(States(service), (std::vector<uint32_t>{kServiceStartPending, kServiceStopped}));
    EXPECT_EQ(service.Status().win32ExitCode, 5u);
    EXPECT_EQ(EventText(), "Service Start failed w/err 0x00000005");
  }
  {
    ScriptedService service;
    service.startFails = ScriptedService::Fail::kOther;
    service.Start(0, nullptr);
    EXPECT_EQ(service.Status().currentState, kServiceStopped);
    EXPECT_EQ(service.Status().win32ExitCode, 0u);
    EXPECT_EQ(EventText(), "Service failed to start.");
  }
}

// Stop-pending is reported before OnStop runs. When the hook throws, a further report puts the
// service back to running, so the sequence ends where it was before the stop.
TEST_F(ServiceFailureTest, FailedStopRestoresTheStateBeforeIt) {
  const std::pair<ScriptedService::Fail, const char*> cases[] = {
      {ScriptedService::Fail::kSystemError, "Service Stop failed w/err 0x00000005"},
      {ScriptedService::Fail::kOther, "Service failed to stop."},
  };
  for (const auto& [how, text] : cases) {
    ScriptedService service;
    service.Start(0, nullptr);
    service.stopFails = how;
    service.Stop();
    EXPECT_EQ(States(service), (std::vector<uint32_t>{kServiceStartPending, kServiceRunning, kServiceStopPending,
                                                      kServiceRunning}));
    EXPECT_EQ(EventText(), text);
  }
}

// A failed pause falls back to running with check point 0, and a shutdown from there still reaches
// stopped.
TEST_F(ServiceFailureTest, FailedPauseReportsRunningAndShutdownKeepsStatusOnFailure) {
  ScriptedService service;
  service.Start(0, nullptr);
  service.pauseFails = ScriptedService::Fail::kOther;
  service.Pause();
  EXPECT_EQ(service.Status().currentState, kServiceRunning);
  EXPECT_EQ(service.Status().checkPoint, 0u);
  EXPECT_EQ(EventText(), "Service failed to pause.");
  service.Shutdown();
  EXPECT_EQ(service.Status().currentState, kServiceStopped);
  EXPECT_EQ(service.stops, 0) << "shutdown does not run OnStop";
}

TEST(ServiceBaseTest, ControlHandlerDispatchesStopAndIgnoresInterrogate) {
  ScriptedService service;
  // ServiceCtrlHandler is static and finds its service through this pointer. It is cleared at the
  // end because the service is a local object.
  CServiceBase::SetInstance(&service);
  service.Start(0, nullptr);
  CServiceBase::ServiceCtrlHandler(kServiceControlInterrogate);
  CServiceBase::ServiceCtrlHandler(77);
  EXPECT_EQ(service.Status().currentState, kServiceRunning);
  CServiceBase::ServiceCtrlHandler(kServiceControlStop);
  EXPECT_EQ(service.Status().currentState, kServiceStopped);
  EXPECT_EQ(service.stops, 1);
  CServiceBase::SetInstance(nullptr);
}

// Through the dispatcher: a stop signal becomes the stop control, and the manager's socket hears
// start-pending, ready, stopping and stopped, also when the signal comes while the service starts.
TEST(ServiceBaseTest, DispatcherRunsTheServiceUntilTheStopSignal) {
  for (uint32_t trigger : {kServiceRunning, kServiceStartPending}) {
    SCOPED_TRACE(trigger);
    DatagramListener manager;
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    ScriptedService service;
    pthread_t entry = pthread_self();
    // This replaces the observer set in the constructor, so it has to store the reports itself.
    // The signal is aimed at the thread that calls Run, from inside the chosen report.
    service.statusObserver = [&](const ServiceStatusRecord& s) {
      service.reports.push_back(s);
      if (s.currentState == trigger) pthread_kill(entry, SIGTERM);
    };
    EXPECT_EQ(CServiceBase::Run(service), 0);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(service.stops, 1);
    std::vector<std::string> notes;
    // Reading goes on until nothing more arrives, so a surplus note would show up in the count
    // below.
    for (std::string n = manager.Receive(200); !n.empty(); n = manager.Receive(200)) notes.push_back(n);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].rfind("STATUS=start-pending check point ", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1], "READY=1\nSTATUS=running check point 0");
    EXPECT_EQ(notes[2].rfind("STOPPING=1\nSTATUS=stop-pending check point ", 0), 0u) << notes[2];
    EXPECT_EQ(notes[3], "STATUS=stopped check point 0");
    CServiceBase::SetInstance(nullptr);
  }
}

}  // namespace
