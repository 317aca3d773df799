// The service with its three worker threads on the virtual clock: hours of wakes in a moment, every
// pass at the tick a real clock would show, and stops at any point.
#include <dirent.h>
#include <chrono>
#include <fstream>

#include <thread>

#include "platform/service/tests/datagram_listener.h"
#include "service/tests/agent_fixture.h"

namespace {

class ThreadTest : public AgentTest {
 protected:
  // Starts the service as the dispatcher would; the 100 ms spacing runs on the timeline.
  void StartService() {
    timeline_.SetHorizon(timeline_.NowMs() + 3 * kThreadSpacingMs);
    service_->Start(0, nullptr);
  }
  // Relative ticks of the log lines that contain `text`.
  std::vector<uint32_t> TicksContaining(const std::string& text) const {
    std::vector<uint32_t> out;
    for (const LogLine& l : log_.Lines()) {
      if (l.text.find(text) != std::string::npos) out.push_back(l.tick - static_cast<uint32_t>(kStart));
    }
    return out;
  }
  std::vector<uint32_t> TicksStarting(const std::string& prefix) const { return Relative(log_.TicksOf(prefix)); }
};

TEST_F(ThreadTest, ThreeHoursOfPassesKeepTheirTimeline) {
  WriteSettings({{"DeviceSN", ""}, {"process_stop", "1"}});
  MakeService();
  StartService();
  timeline_.AdvanceTo(kStart + 10800000 + 1000);
  service_->Stop();

  // Threads start 100 ms apart and wait their periods.
  EXPECT_EQ(TicksStarting("MpsThread Wait:60000\n").front(), 0u);
  EXPECT_EQ(TicksStarting("StartMgmtThread Wait:20000\n").front(), 100u);
  EXPECT_EQ(TicksStarting("StartLocalPrinterSearchThread Wait:20000\n").front(), 200u);
  // The first working status pass is the second wake; then every other wake.
  std::vector<uint32_t> passes = TicksStarting("StartMpsService Start:");
  ASSERT_GE(passes.size(), 3u);
  EXPECT_EQ(passes[0], 120000u);
  EXPECT_EQ(passes[1], 240000u);
  EXPECT_EQ(passes.size(), 90u);
  EXPECT_TRUE(log_.Has("StartMpsService Start:2\n"));
  // One login for the process; the model list at the first pass and then after each hour.
  EXPECT_EQ(Requests("/api/login/pcagent"), 1u);
  EXPECT_NE(IniText().find("DeviceSN=KVTEST0001"), std::string::npos);
  EXPECT_EQ(TicksContaining("/api/pub/device/initdata"), (std::vector<uint32_t>{120000, 3840000, 7560000}));
  // Management: cancelled until the login brought a serial, then a command poll and an update check
  // every 140000 ms (the first wake above 120000 ms after the last).
  EXPECT_EQ(TicksStarting("StartMgmtService Cancel."),
            (std::vector<uint32_t>{20100, 40100, 60100, 80100, 100100}));
  std::vector<uint32_t> checks = TicksStarting("Update Check Time:");
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0], 160100u);
  EXPECT_EQ(checks[1], 300100u);
  EXPECT_EQ(Requests("/api/pub/device/cmd/get"), checks.size());
  // Search: silent until there is a serial, a sweep (empty here), its report, then 30 minutes of rest.
  EXPECT_EQ(TicksStarting("StartLocalPrinterSearchService Start:").front(), 120200u);
  EXPECT_EQ(TicksStarting("LocalPrinterSearch skip, dely time : 20000<1800000\n"),
            (std::vector<uint32_t>{160200, 1960200, 3760200, 5560200, 7360200, 9160200}));
  EXPECT_EQ(Requests("/api/pub/device/printer/srchlist"), 6u);
  // Registered list: after every search report, and hourly from the management pass.
  EXPECT_EQ(Requests("/api/pub/device/printer/reglist"), 6u + 2u);
}

TEST_F(ThreadTest, QueuedCommandMakesAnOddWakeWork) {
  WriteSettings({{"process_stop", "1"}});
  MgmtCommand command;
  command.cmdId = 9;
  command.cmd = 4;
  command.prtSerial = "NOPE";
  server_.QueueCommand(command);
  MakeService();
  StartService();
  timeline_.AdvanceTo(kStart + 200000);
  service_->Stop();
  EXPECT_EQ(Requests("/api/pub/device/cmd/get"), 1u);  // at 160100
  EXPECT_EQ(TicksStarting("StartMpsService Start:"), (std::vector<uint32_t>{120000, 180000}));
  EXPECT_TRUE(log_.Has("StartMpsService Start:3\n"));
  EXPECT_EQ(TicksStarting("CommandProcess: Printer not found:NOPE\n"), (std::vector<uint32_t>{180000}));
  std::vector<RecordedRequest> results = RequestsOf("/api/pub/device/cmd/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Field("cmd_id"), "9");
  EXPECT_EQ(results[0].Field("result"), "0");
}

// A stop while all three wait ends them at once: no virtual time passes, every ended event is set
// before OnStop returns, and the service manager hears every transition.
TEST_F(ThreadTest, StopDuringTheWaitsEndsAllThreadsAtOnce) {
  DatagramListener manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  WriteSettings({{"process_stop", "1"}});
  MakeService();
  StartService();
  timeline_.AdvanceTo(kStart + 30000);
  service_->Stop();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(timeline_.NowMs(), kStart + 30000);
  for (CEventEx& ended : service_->threadEnded) EXPECT_TRUE(ended.IsSet());
  EXPECT_EQ(service_->Status().currentState, kServiceStopped);
  std::vector<std::string> order;
  for (const LogLine& l : log_.Lines()) {
    if (l.text.find("::End") != std::string::npos || l.text.rfind("Service OnStop", 0) == 0) order.push_back(l.text);
  }
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.front(), "Service OnStop Wait:KvMpsService\n");
  EXPECT_EQ(order.back(), "Service OnStop End:KvMpsService\n");
  std::vector<std::string> notes;
  for (std::string n = manager.Receive(200); !n.empty(); n = manager.Receive(200)) notes.push_back(n);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[1], "READY=1\nSTATUS=running check point 0");
  EXPECT_EQ(notes[2].rfind("STOPPING=1\n", 0), 0u);
  EXPECT_EQ(notes[3], "STATUS=stopped check point 0");
}

// A stop during a status pass over three printers ends the pass after the printer being collected;
// OnStop returns only after that.
TEST_F(ThreadTest, StopDuringAStatusPassEndsItAtTheNextPrinter) {
  ServePrinter("canon-lbp6670.snmprec", "127.0.0.5");
  ServePrinter("ricoh-aficio-mp-c3002.snmprec", "127.0.0.6");
  WriteSettings({{"process_stop", "1"}},
                {{"MKRA012345", "CANON|LBP6670|MKRA012345|127.0.0.5|3|0|0|"},
                 {"W492KB03439", "RICOH|RICOH Aficio MP C3002|W492KB03439|127.0.0.6|6|0|0|"},
                 {"SECOND", "CANON|LBP6670|MKRA012345|127.0.0.5|3|0|0|"}});
  MakeService();
  std::thread stopper;
  log_.SetHook([&](const std::string& line) {
    if (line.rfind("GetPrinterInfo Result:", 0) != 0 || stopper.joinable()) return;
    stopper = std::thread([&] { service_->Stop(); });
    while (service_->stopRequested == 0) std::this_thread::yield();
  });
  StartService();
  timeline_.AdvanceTo(kStart + 130000);
  stopper.join();
  log_.SetHook(nullptr);
  EXPECT_EQ(log_.Starting("GetPrinterInfo Result:").size(), 1u);
  std::vector<std::string> ends;
  for (const LogLine& l : log_.Lines()) {
    if (l.text == "MpsThread::End\n" || l.text == "Service OnStop End:KvMpsService\n") ends.push_back(l.text);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"MpsThread::End\n", "Service OnStop End:KvMpsService\n"}));
  EXPECT_EQ(service_->Status().currentState, kServiceStopped);
}

// The start preparation records the siblings' versions as found: a stored updater version without the
// updater file becomes empty.
TEST_F(ThreadTest, StartRecordsSiblingVersionsAsFound) {
  WriteSettings({{"process_stop", "1"}, {"upt_ver", "9.9.9"}, {"agent_ver", "1.0"}});
  MakeService();
  StartService();
  service_->Stop();
  AgentSettings s = service_->SettingsSnapshot();
  EXPECT_STREQ(s.upt_ver, "");
  EXPECT_STREQ(s.agent_ver, "");
  EXPECT_EQ(IniText().find("upt_ver=9.9.9"), std::string::npos) << IniText();
  EXPECT_EQ(IniText().find("agent_ver=1.0"), std::string::npos) << IniText();
}

std::size_t Entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Threads of this process other than the local management server's connection threads.
std::size_t OwnThreads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "mgmt-conn") ++n;
    }
    ::closedir(d);
  }
  return n;
}

std::string ThreadNames() {
  std::string names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names += name + " ";
    }
    ::closedir(d);
  }
  return names;
}

// The thread count once it has held still for 100 ms (bounded at 5 s): a resolver thread of the HTTP
// client may still be on its way out when the agent is gone.
std::size_t SettledOwnThreads() {
  std::size_t last = OwnThreads();
  for (int same = 0, round = 0; same < 5 && round < 250; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t now = OwnThreads();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Started and stopped a hundred times, the service leaves no thread, descriptor or (under
// LeakSanitizer) memory behind.
TEST_F(ThreadTest, HundredStartsAndStopsLeaveNothingBehind) {
  WriteSettings({{"process_stop", "1"}});
  std::size_t fds = 0, threads = 0;
  for (int i = 0; i < 101; ++i) {
    MakeService();
    StartService();
    timeline_.AdvanceBy(25000);  // one management and one search wake each
    service_->Stop();
    service_.reset();
    if (i == 0) {  // after the first round: the process-wide SNMP engine is up
      fds = Entries("/proc/self/fd");
      threads = SettledOwnThreads();
    }
  }
  // The local server's connection threads end when they see the agent's connection close, which may
  // be a moment after the agent is gone: they are left out of the thread count, and the counts get a
  // bounded while to settle.
  for (int wait = 0; wait < 500 && Entries("/proc/self/fd") != fds; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_EQ(SettledOwnThreads(), threads) << ThreadNames();
  EXPECT_EQ(log_.Starting("StartMgmtService Start End:").size(), 101u);
}

}  // namespace
