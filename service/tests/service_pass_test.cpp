// The passes called one wake at a time on the virtual clock: the test thread takes part in the
// timeline, so SleepMs moves time exactly as a worker's wait would.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/service/service_wait.h"
#include "platform/version/tests/pe_fixture.h"
#include "service/tests/agent_fixture.h"

namespace {

namespace fs = std::filesystem;

// The test thread joins the virtual timeline as a participant, which is why its own SleepMs moves
// the clock. It joins after the base class has installed the timeline.
class PassTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    timeline_.SetHorizon(UINT64_MAX);
    participant_ = std::make_unique<ScopedParticipant>();
  }
  void TearDown() override {
    // The participant must leave before the base class uninstalls the timeline.
    participant_.reset();
    AgentTest::TearDown();
  }

  // One management wake: the period's wait, then the pass.
  void MgmtWakes(int count) {
    // The wait comes first, so n wakes move the clock by n periods. At 20000 ms a period, seven
    // wakes are 140000 ms.
    for (int i = 0; i < count; ++i) {
      SleepMs(kMgmtPeriodMs);
      service_->StartMgmtService();
    }
  }
  void StatusWakes(int count) {
    // Of two wakes in a row with an empty command queue only one does any work, so the tests
    // mostly count status wakes in pairs.
    for (int i = 0; i < count; ++i) {
      SleepMs(kStatusPeriodMs);
      service_->StartMpsService();
    }
  }

  static void WriteBytes(const std::string& path, const pe_fixture::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Builds an executable whose version resource holds the given text. Padding adds zero bytes at
  // the end, which enlarges the file without touching the version.
  static pe_fixture::Bytes Updater(const std::string& version, std::size_t padTo = 0) {
    pe_fixture::Bytes b = pe_fixture::PeFile(
        pe_fixture::VersionInfo({{"041204b0", {{"FileVersion", version}}}}, {{0x0412, 0x04b0}}));
    if (b.size() < padTo) b.resize(padTo, 0);
    return b;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Current updater with `current`, staged one with `staged` (folder 0755, file 0644).
  void StageUpdater(const std::string& current, const std::string& staged, std::size_t padTo = 0) {
    // An empty `current` leaves the folder without an installed updater. The modes are set
    // explicitly because the process umask would otherwise decide whether the staged file is
    // accepted.
    if (!current.empty()) WriteBytes(folder_ + "/KvUpdateSrv.exe", Updater(current));
    fs::create_directories(folder_ + "/tmp_dwn");
    ::chmod((folder_ + "/tmp_dwn").c_str(), 0755);
    WriteBytes(StagedPath(), Updater(staged, padTo));
    ::chmod(StagedPath().c_str(), 0644);
  }
  std::string StagedPath() const { return folder_ + "/tmp_dwn/KvUpdateSrv.exe"; }
  std::string CurrentPath() const { return folder_ + "/KvUpdateSrv.exe"; }
  // The whole command line must match, not just a part of it.
  bool Called(const std::string& call) const {
    std::vector<std::string> calls = systemctl_.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::unique_ptr<ScopedParticipant> participant_;
};

// ---- management pass --------------------------------------------------------------------------------

TEST_F(PassTest, SerialLookupNeedsFourFailedLoginsAndRunsAtMostHourly) {
  // The values lie on either side of the threshold: three failures must never cause a lookup, four
  // must.
  for (uint32_t failures : {3u, 4u}) {
    SCOPED_TRACE(failures);
    server_.ClearRequests();
    // WriteSettings drops keys with an empty value, so the file has no DeviceSN line.
    // process_stop=1 keeps the updater watchdog out of this test.
    WriteSettings({{"DeviceSN", ""}, {"process_stop", "1"}});
    MakeService().RefreshSettings();
    service_->loginFailures = failures;
    // 181 wakes: the first starts the clock and the other 180 add exactly 3600000 ms. The lookup
    // needs more than that, so it comes with the next wake.
    MgmtWakes(1 + 3600000 / 20000);  // the first wake and one hour after it: not above the hour yet
    EXPECT_EQ(Requests("/api/pub/device/serial/find"), 0u);
    MgmtWakes(1);
    EXPECT_EQ(Requests("/api/pub/device/serial/find"), failures >= 4 ? 1u : 0u);
    MgmtWakes(3600000 / 20000);
    EXPECT_EQ(Requests("/api/pub/device/serial/find"), failures >= 4 ? 1u : 0u);
    // The second lookup comes although the first has already stored a serial: nothing logs in
    // here, so the failure count stays at four.
    MgmtWakes(1);
    EXPECT_EQ(Requests("/api/pub/device/serial/find"), failures >= 4 ? 2u : 0u);
    EXPECT_EQ(IniText().find("DeviceSN=KVTEST0001") != std::string::npos, failures >= 4);
    EXPECT_TRUE(log_.Has("StartMgmtService Cancel.\n"));
    EXPECT_EQ(Requests("/api/pub/device/cmd/get"), 0u) << "no poll without a serial";
  }
}

TEST_F(PassTest, CommandPollEveryTwoMinutesQueuesCommandsAndTakesValidIntervals) {
  WriteSettings({{"process_stop", "1"}});
  MakeService().RefreshSettings();
  // The settings file names no interval, so this is the value that a refused request must leave
  // alone.
  ASSERT_EQ(service_->SettingsSnapshot().resendInterval, 300000u);
  // req_interval in seconds, and the resendInterval it leaves.
  const std::pair<int, uint32_t> polls[] = {{90, 300000}, {600, 600000}, {601, 600000}, {120, 120000}};
  // The four values probe the accepted range. 90 is too short and leaves 300000, 600 is taken, 601
  // is too long and leaves 600000, and 120 is taken as 120000.
  for (const auto& [seconds, expected] : polls) {
    MgmtCommand command;
    command.cmdId = seconds;
    command.cmd = 4;
    command.prtSerial = "P" + std::to_string(seconds);
    command.reqIntervalSec = seconds;
    server_.QueueCommand(command);
  }
  MgmtWakes(7);  // first wake starts the clock; 120000 ms later is not above the interval
  EXPECT_EQ(Requests("/api/pub/device/cmd/get"), 0u);
  for (std::size_t i = 0; i < std::size(polls); ++i) {
    // Once the clock runs, a poll needs more than 120000 ms. Wakes come every 20000 ms, so the
    // seventh after the last poll, at 140000 ms, is the first to qualify.
    MgmtWakes(i == 0 ? 1 : 7);
    EXPECT_EQ(Requests("/api/pub/device/cmd/get"), i + 1);
    EXPECT_EQ(service_->SettingsSnapshot().resendInterval, polls[i].second) << polls[i].first;
  }
  // No status pass runs in this test, so nothing empties the queue and all four commands are still
  // there in the order the server gave them.
  ASSERT_EQ(service_->QueuedCommandCount(), 4u);
  EXPECT_EQ(std::string(service_->commandQueue[0].prtSerial), "P90");
  EXPECT_EQ(service_->commandQueue[3].cmd, 4);
}

TEST_F(PassTest, RegisteredListGoesOutHourly) {
  WriteSettings({{"process_stop", "1"}});
  MakeService().RefreshSettings();
  // After these 181 wakes exactly one hour has passed since the clock started, which is not yet
  // enough; one more wake sends the list.
  MgmtWakes(1 + 3600000 / 20000);
  EXPECT_EQ(Requests("/api/pub/device/printer/reglist"), 0u);
  MgmtWakes(1);
  EXPECT_EQ(Requests("/api/pub/device/printer/reglist"), 1u);
}

TEST_F(PassTest, UpdaterWatchdogFollowsProcessStop) {
  for (const char* processStop : {"0", "1"}) {
    SCOPED_TRACE(processStop);
    // The updater is put back to inactive for each round, because the round with process_stop 0
    // leaves it active.
    systemctl_.SetUnitState("KvUpdateService", "inactive");
    systemctl_.ClearCalls();
    log_.Clear();
    WriteSettings({{"process_stop", processStop}});
    MakeService().RefreshSettings();
    MgmtWakes(1);
    bool started = std::string(processStop) == "0";
    EXPECT_EQ(systemctl_.UnitState("KvUpdateService"), started ? "active" : "inactive");
    EXPECT_EQ(log_.Has("Start process:KvUpdateService\n"), started);
    MgmtWakes(1);
    EXPECT_EQ(log_.Starting("Start process:").size(), started ? 1u : 0u) << "a running updater is left alone";
  }
  const char* path = std::getenv("PATH");
  // The real PATH is kept because the next line points it at a folder that does not exist.
  // systemctl cannot be found then, and the service logs the failure instead of a start.
  std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent-kv-bin", 1);
  WriteSettings({});
  MakeService().RefreshSettings();
  MgmtWakes(1);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(log_.Has("Permission error\n"));
}

TEST_F(PassTest, UpdateChecksEveryTwoMinutesUntilAStagedFileHasTheCurrentVersion) {
  WriteSettings({{"process_stop", "1"}});
  MakeService().RefreshSettings();
  uint32_t first = GetTickCount32() + kMgmtPeriodMs;
  MgmtWakes(1 + 21);  // the first wake, then 420000 ms: checks at +140000, +280000, +420000
  // Relative to the timeline's start the first wake is at 20000, so the checks fall at 160000,
  // 300000 and 440000.
  EXPECT_EQ(Relative(log_.TicksOf("Update Check Time:")),
            (std::vector<uint32_t>{first + 140000 - static_cast<uint32_t>(kStart),
                                   first + 280000 - static_cast<uint32_t>(kStart),
                                   first + 420000 - static_cast<uint32_t>(kStart)}));
  // The versions differ in letter case only and count as equal, so the next check finds nothing to
  // install and the wait grows from two minutes to two hours.
  StageUpdater("2.0.1a", "2.0.1A");
  log_.Clear();
  MgmtWakes(7);  // the next check finds the same version and returns 0
  ASSERT_EQ(log_.TicksOf("Update Check Time:").size(), 1u);
  uint32_t same = log_.TicksOf("Update Check Time:")[0];
  // 360 wakes are exactly 7200000 ms, which is not above the limit. The check comes with wake 361,
  // at 7220000 ms.
  MgmtWakes(7200000 / 20000);
  EXPECT_EQ(log_.TicksOf("Update Check Time:").size(), 1u);
  MgmtWakes(1);
  ASSERT_EQ(log_.TicksOf("Update Check Time:").size(), 2u);
  EXPECT_EQ(log_.TicksOf("Update Check Time:")[1] - same, 7200000u + 20000u);
}

// ---- updater hand-off -------------------------------------------------------------------------------

TEST_F(PassTest, StagedUpdaterWithTheSameVersionInOtherCaseStaysWhereItIs) {
  WriteSettings({});
  MakeService().RefreshSettings();
  StageUpdater("3.1.0-beta", "3.1.0-BETA");
  std::string before = ReadAll(CurrentPath());
  // The versions are compared before the service is touched, so a result of 0 means no stop, no
  // copy and a staged file left in place.
  EXPECT_EQ(service_->UpdaterFileCopy(), 0);
  EXPECT_TRUE(fs::exists(StagedPath()));
  EXPECT_EQ(ReadAll(CurrentPath()), before);
  EXPECT_TRUE(log_.Has("UpdaterFileCopy current version:3.1.0-beta,new version:3.1.0-BETA\n"));
  EXPECT_FALSE(Called("stop --no-block KvUpdateService"));
}

TEST_F(PassTest, StagedUpdaterWithAnotherVersionIsInstalled) {
  for (bool withCurrent : {true, false}) {
    SCOPED_TRACE(withCurrent);
    systemctl_.SetUnitState("KvUpdateService", "active");
    systemctl_.ClearCalls();
    log_.Clear();
    // The first round leaves an installed updater behind, and the second needs the folder without
    // one. Removing a file that is not there is no error.
    fs::remove(CurrentPath());
    WriteSettings({});
    MakeService().RefreshSettings();
    StageUpdater(withCurrent ? "3.2.0" : "", "3.1.9");  // a lower version is installed too
    std::string staged = ReadAll(StagedPath());
    EXPECT_EQ(service_->UpdaterFileCopy(), 1);
    EXPECT_EQ(ReadAll(CurrentPath()), staged);
    EXPECT_FALSE(fs::exists(StagedPath()));
    EXPECT_NE(IniText().find("upt_ver=3.1.9"), std::string::npos);
    std::vector<std::string> calls = systemctl_.Calls();
    auto stop = std::find(calls.begin(), calls.end(), "stop --no-block KvUpdateService");
    auto start = std::find(calls.begin(), calls.end(), "start --no-block KvUpdateService");
    // The running updater must be stopped before its file is replaced and started afterwards. Both
    // end checks come first, so the order is compared only when both calls were found.
    EXPECT_TRUE(stop != calls.end() && start != calls.end() && stop < start);
    EXPECT_TRUE(log_.Has("Stop process:KvUpdateService\n"));
    EXPECT_TRUE(log_.Has("UpdaterFileCopy Copy SUCCESS\n"));
    EXPECT_EQ(log_.Has("UpdaterFileCopy current version not found:" + CurrentPath() + "\n"), !withCurrent);
    struct stat st{};
    ASSERT_EQ(::stat(CurrentPath().c_str(), &st), 0);
    // The staged file was 0644, so the execute bits have to be set during the installation and
    // cannot come from copying its mode.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST_F(PassTest, StagedUpdaterThatOthersCouldHaveWrittenIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& file)> spoil;
  };
  // Each case changes one property of a staged file that would otherwise be installed. The two
  // chown cases need the right to give files away, which on Linux means running the test as root.
  const Case cases[] = {
      {"file writable by others", [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0666); }},
      {"file writable by group", [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0664); }},
      {"folder writable by others", [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0777); }},
      {"file of another user", [](const std::string&, const std::string& f) { EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
      {"folder of another user", [](const std::string& d, const std::string&) { EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0); }},
      {"file is a link", [](const std::string& d, const std::string& f) {
         // The file behind the link keeps its owner and mode, so the link itself is the only
         // reason left to refuse it.
         fs::rename(f, d + "/elsewhere");
         fs::create_symlink(d + "/elsewhere", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    systemctl_.ClearCalls();
    // The folder is deleted and made anew, so the owner, mode or link of one case does not carry
    // over into the next.
    fs::remove_all(folder_ + "/tmp_dwn");
    WriteSettings({});
    MakeService().RefreshSettings();
    // The versions differ, so a result of 0 cannot come from the same-version rule.
    StageUpdater("1.0", "1.1");
    c.spoil(folder_ + "/tmp_dwn", StagedPath());
    std::string before = ReadAll(CurrentPath());
    EXPECT_EQ(service_->UpdaterFileCopy(), 0);
    EXPECT_EQ(ReadAll(CurrentPath()), before);
    EXPECT_EQ(log_.Starting("UpdaterFileCopy staged file refused:" + StagedPath()).size(), 1u);
    EXPECT_FALSE(Called("stop --no-block KvUpdateService"));
  }
}

TEST_F(PassTest, FailingCopyLeavesTheOldUpdaterInPlace) {
  WriteSettings({});
  MakeService().RefreshSettings();
  // The padding makes the staged file 256 KiB, four times the limit set below, so the copy is
  // bound to break off after it has begun.
  StageUpdater("1.0", "1.1", 256 * 1024);
  std::string before = ReadAll(CurrentPath());
  // A file-size limit makes the copy fail part-way, as a full disk would.
  struct rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored after
  // the copy.
  small.rlim_cur = 64 * 1024;
  // SIGXFSZ would end the test process by default. With it ignored the write fails with EFBIG
  // instead, 27 or 0x1B, which is the code expected in the log.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  int result = service_->UpdaterFileCopy();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadAll(CurrentPath()), before);
  EXPECT_TRUE(fs::exists(StagedPath()));
  EXPECT_TRUE(log_.Has("UpdaterFileCopy Copy ERROR:1B\n"));  // EFBIG
  EXPECT_EQ(IniText().find("upt_ver=1.1"), std::string::npos);
  // A copy that breaks off must also clean up after itself: no file with ".new-" in its name may
  // be left in the agent folder.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
  }
}

TEST_F(PassTest, UpdaterThatWillNotStopIsNotReplaced) {
  WriteSettings({});
  MakeService().RefreshSettings();
  StageUpdater("1.0", "1.1");
  systemctl_.FailVerb("stop");
  std::string before = ReadAll(CurrentPath());
  // The result is 1 here just as after a successful installation, so the unchanged file and the
  // log line are what tell the two apart.
  EXPECT_EQ(service_->UpdaterFileCopy(), 1);
  EXPECT_EQ(ReadAll(CurrentPath()), before);
  EXPECT_TRUE(log_.Has("UpdaterFileCopy service stop ERROR***\n"));
}

// ---- status pass ------------------------------------------------------------------------------------

TEST_F(PassTest, FirstWakeOfTheProcessDoesNothingAndTheSecondWorks) {
  WriteSettings({});
  MakeService();
  // The counter stands at 1, which is odd, and no command is queued, so StartMpsService returns
  // before it logs or sends anything.
  StatusWakes(1);
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(server_.RequestCount(), 0u);
  StatusWakes(1);
  EXPECT_TRUE(log_.Has("StartMpsService Start:2\n"));
  EXPECT_TRUE(log_.Has("StartMpsService Start End:2\n"));
  EXPECT_EQ(Requests("/api/login/pcagent"), 1u);
  EXPECT_EQ(Requests("/api/pub/device/initdata"), 1u);
}

TEST_F(PassTest, LoginIsAttemptedOnlyWithCredentialsAndSucceedsOnce) {
  // Without a company id nothing is attempted or counted.
  WriteSettings({{"CPID", ""}, {"DeviceSN", ""}});
  MakeService();
  // Six wakes hold three working passes. Each of them leaves LoginStep at the empty company id,
  // before the failure counter.
  StatusWakes(6);
  EXPECT_EQ(Requests("/api/login/pcagent"), 0u);
  EXPECT_EQ(service_->loginFailures, 0u);
  EXPECT_TRUE(log_.Has("StartMpsService SKIP ENV ERROR\n"));

  // Refused twice, then accepted: counted, then reset; the serial and customer id are stored.
  server_.ClearRequests();
  server_.SetFailure("/api/login/pcagent", MgmtFailure::kStatus500, 2);
  WriteSettings({{"DeviceSN", ""}, {"CSID", ""}});
  MakeService();
  // The new service starts with its own counters: wakes 2 and 4 work and meet the two refusals set
  // up above.
  StatusWakes(4);
  EXPECT_EQ(service_->loginFailures, 2u);
  EXPECT_EQ(service_->loggedIn, 0u);
  // Three more working passes: the first logs in and the other two return at once because loggedIn
  // is set, which makes three requests in all.
  StatusWakes(6);
  EXPECT_EQ(Requests("/api/login/pcagent"), 3u);
  EXPECT_EQ(service_->loggedIn, 1u);
  EXPECT_EQ(service_->loginFailures, 0u);
  EXPECT_EQ(std::string(service_->SettingsSnapshot().DeviceSN), "KVTEST0001");
  EXPECT_NE(IniText().find("DeviceSN=KVTEST0001"), std::string::npos);
  EXPECT_NE(IniText().find("CSID=1"), std::string::npos);
}

TEST_F(PassTest, ModelListIsRefreshedAfterAnHourAndRetriedWhileNoneIsLoaded) {
  server_.SetFailure("/api/pub/device/initdata", MgmtFailure::kGarbageBody, 1);
  WriteSettings({});
  MakeService();
  // The only working pass so far gets the unreadable answer, so no list is loaded and the pass
  // ends before the printers.
  StatusWakes(2);
  EXPECT_TRUE(log_.Has("StartMpsService SKIP ENV ERROR\n"));
  StatusWakes(2);  // none loaded: the next working pass tries again
  EXPECT_EQ(Requests("/api/pub/device/initdata"), 2u);
  EXPECT_EQ(service_->modelListLoaded, 1u);
  // The last attempt was at wake 4. Wake 64 is 3600000 ms later, which is not above the hour, so
  // the refresh waits for the next working pass, wake 66.
  StatusWakes(60);  // working passes up to exactly one hour after the last attempt
  EXPECT_EQ(Requests("/api/pub/device/initdata"), 2u);
  StatusWakes(2);
  EXPECT_EQ(Requests("/api/pub/device/initdata"), 3u);
}

}  // namespace

// ---- printers and the search ------------------------------------------------------------------------

namespace {
const RegisteredEntry kCanonAt6{"MKRA012345", "CANON|LBP6670|MKRA012345|127.0.0.6|3|0|0|"};
const RegisteredEntry kRicohAt6{"W492KB03439", "RICOH|RICOH Aficio MP C3002|W492KB03439|127.0.0.6|6|0|0|"};

bool Uploaded(const std::vector<RecordedRequest>& uploads, const std::string& serial) {
  for (const RecordedRequest& r : uploads) {
    // The quotes around the serial keep it from matching as a part of a longer one.
    if (r.json.find("\"" + serial + "\"") != std::string::npos) return true;
  }
  return false;
}
}  // namespace

TEST_F(PassTest, PrinterAnsweringWithAnotherSerialIsNotUploaded) {
  ServePrinter("ricoh-aficio-mp-c3002.snmprec", "127.0.0.6");
  WriteSettings({{"process_stop", "1"}}, {kCanonAt6, kRicohAt6});
  MakeService();
  StatusWakes(2);
  // The first number is the result of loading the list, the second the count of registered
  // printers.
  EXPECT_TRUE(log_.Has("Update Printer[1]:2\n"));
  EXPECT_TRUE(log_.Has("ERROR Printer Serial is different:MKRA012345,W492KB03439\n"));
  EXPECT_TRUE(log_.Has("GetPrinterInfo Result:[LBP6670][MKRA012345],Status=0\n"));
  EXPECT_TRUE(log_.Has("GetPrinterInfo Result:[RICOH Aficio MP C3002][W492KB03439],Status=1\n"));
  std::vector<RecordedRequest> uploads = RequestsOf("/api/pub/device/status3");
  EXPECT_TRUE(Uploaded(uploads, "W492KB03439"));
  EXPECT_FALSE(Uploaded(uploads, "MKRA012345"));
}

TEST_F(PassTest, PrinterMovedBetweenPassesIsFoundAndItsEntryRewritten) {
  ServePrinter("canon-lbp6670.snmprec", "127.0.0.5");
  WriteSettings({{"process_stop", "1"}}, {{"MKRA012345", "CANON|LBP6670|MKRA012345|127.0.0.5|3|0|0|"}});
  // The settings are read before the first search, which here does not follow a fresh status pass
  // of its own.
  MakeService().RefreshSettings();
  StatusWakes(2);
  EXPECT_EQ(log_.Starting("GetPrinterInfo Result:[LBP6670][MKRA012345],Status=1").size(), 1u);
  EXPECT_TRUE(Uploaded(RequestsOf("/api/pub/device/status3"), "MKRA012345"));

  // The printer now answers at another address; the sweep finds it there.
  printers_.clear();
  ServePrinter("canon-lbp6670.snmprec", "127.0.0.7");
  // The sweep is cut down to the new address, so a single wake can complete it.
  searchAddresses_ = {"127.0.0.7"};
  // The first report of the found printers is refused, which separates two effects: the local
  // entry is rewritten at once, while the rest period starts only after an accepted report.
  server_.SetFailure("/api/pub/device/printer/srchlist", MgmtFailure::kStatus500, 1);
  auto searchWake = [&] {
    SleepMs(kSearchPeriodMs);
    service_->StartLocalPrinterSearchService();
  };
  searchWake();  // the whole (one-address) sweep
  EXPECT_EQ(service_->foundPrinters.size(), 1u);
  searchWake();  // report refused: the entry is rewritten, the found list kept, no rest
  EXPECT_EQ(service_->foundPrinters.size(), 1u);
  EXPECT_EQ(service_->searchRestStart, 0u);
  EXPECT_NE(IniText().find("MKRA012345=CANON|LBP6670|MKRA012345|127.0.0.7|"), std::string::npos) << IniText();
  EXPECT_EQ(Requests("/api/pub/device/printer/reglist"), 0u);
  searchWake();  // retried 20000 ms later
  EXPECT_EQ(Requests("/api/pub/device/printer/srchlist"), 2u);
  EXPECT_EQ(Requests("/api/pub/device/printer/reglist"), 1u);
  EXPECT_NE(service_->searchRestStart, 0u);
  log_.Clear();
  // One wake after the rest began, 20000 of its 1800000 ms have passed, so the search is skipped.
  searchWake();
  EXPECT_TRUE(log_.Has("LocalPrinterSearch skip, dely time : 20000<1800000\n"));

  // The next working status pass reaches the printer at its new address.
  uint64_t before = printers_[0]->Received();
  // These two wakes hold one working pass. It loads the registered printers from the file again
  // and so picks up the rewritten address.
  StatusWakes(2);
  EXPECT_GT(printers_[0]->Received(), before);
  EXPECT_EQ(log_.Starting("GetPrinterInfo Result:[LBP6670][MKRA012345],Status=1").size(), 1u);
}

// A status pass that begins while an address is probed waits for that probe; the search stops after it
// and the next wake goes on with the following address.
TEST_F(PassTest, SearchGivesWayToTheStatusPassAfterTheCurrentAddress) {
  ServePrinter("canon-lbp6670.snmprec", "127.0.0.5");
  ServePrinter("ricoh-aficio-mp-c3002.snmprec", "127.0.0.6");
  searchAddresses_ = {"127.0.0.5", "127.0.0.6"};
  WriteSettings({{"process_stop", "1"}});
  MakeService().RefreshSettings();

  std::mutex m;
  std::condition_variable cv;
  bool statusWaiting = false;
  std::thread status;
  // The hook runs on the thread that logs. At the first address's end line it holds the search
  // thread until the status thread has logged that it is waiting, so the status flag is certainly
  // up before the search looks at the next address.
  log_.SetHook([&](const std::string& line) {
    if (line.rfind("Wiat Printer find process........START", 0) == 0) {
      std::lock_guard<std::mutex> lock(m);
      statusWaiting = true;
      cv.notify_all();
    }
    // The joinable test lets the hook start the status thread only once while that thread has not
    // been joined.
    if (line.rfind("FindPrinter End:Ip=127.0.0.5,", 0) == 0 && !status.joinable()) {
      status = std::thread([&] { service_->RunStatusWork(GetTickCount32()); });
      std::unique_lock<std::mutex> lock(m);
      // The predicate covers a notification that arrives before this wait begins. LogCapture calls
      // the hook outside its own lock, so the status thread can log while this one is held here.
      cv.wait(lock, [&] { return statusWaiting; });
    }
  });
  SleepMs(kSearchPeriodMs);
  service_->StartLocalPrinterSearchService();
  status.join();
  // The hook refers to local variables, and after the join its joinable test would allow another
  // thread, so it is removed before the second wake.
  log_.SetHook(nullptr);

  // The search signals its done event before it logs its end line, so that line may come before or
  // after the status thread's next lines; it is checked on its own.
  std::vector<std::string> order;
  for (const LogLine& l : log_.Lines()) {
    for (const char* mark : {"FindPrinter End:", "Wiat Printer find process........", "***** MpsService Started..",
                             "StartMpsService Start:"}) {
      // Each line is cut after its first comma, colon or dot. Both the START and the END line of
      // the wait therefore become "Wiat Printer find process.", and their position tells them
      // apart.
      if (l.text.rfind(mark, 0) == 0) order.push_back(l.text.substr(0, l.text.find_first_of(",:.") + 1));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"FindPrinter End:", "Wiat Printer find process.", "***** MpsService Started.",
                                             "Wiat Printer find process.", "StartMpsService Start:"}));
  EXPECT_EQ(log_.Starting("StartLocalPrinterSearchService Start End").size(), 1u);
  // Only the address not yet probed is left, and the printer found so far is kept; the next wake
  // builds on both.
  ASSERT_EQ(service_->searchAddresses, (std::vector<std::string>{"127.0.0.6"}));
  EXPECT_EQ(service_->foundPrinters.size(), 1u);

  log_.Clear();
  SleepMs(kSearchPeriodMs);
  service_->StartLocalPrinterSearchService();
  EXPECT_EQ(log_.Starting("FindPrinter End:Ip=127.0.0.6,").size(), 1u);
  // Exactly one probe in this wake shows that the first address is not visited again.
  EXPECT_EQ(log_.Starting("FindPrinter End:").size(), 1u);
  EXPECT_EQ(service_->foundPrinters.size(), 2u);
  EXPECT_EQ(service_->sweepComplete, 1u);
}

namespace {

// An HP printer on USB, standing on a pseudo-terminal: each request gets the next LEDM document as a
// chunked HTTP answer.
class PtyPrinter {
 public:
  // The printer does not look at what is asked: documents go out in the order given, so that order
  // must match the order of the collector's requests.
  explicit PtyPrinter(std::vector<std::string> documents) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    char name[128] = {};
    ::ptsname_r(master_, name, sizeof name);
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);  // keeps the terminal up between opens
    // Raw mode turns off echo and line-ending translation, which would otherwise change the "\r\n"
    // sequences that the HTTP framing relies on.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    thread_ = std::thread([this, documents = std::move(documents)] {
      for (const std::string& doc : documents) {
        std::string request;
        char c;
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
          // The 50 ms limit lets the loop notice stop_. A plain blocking read could keep the
          // destructor waiting in join when no further request comes.
          pollfd p{master_, POLLIN, 0};
          // One byte at a time, so nothing that follows the blank line is swallowed together with
          // the current request.
          if (::poll(&p, 1, 50) > 0 && ::read(master_, &c, 1) == 1) request += c;
        }
        if (stop_) return;
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The body goes out in chunks of at most 1000 bytes, each led by its size in hexadecimal.
        // A document of 2500 bytes gives 3e8, 3e8 and 1f4, then the closing chunk of size 0.
        for (std::size_t at = 0; at < doc.size(); at += 1000) {
          std::string piece = doc.substr(at, 1000);
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          answer += size + piece + "\r\n";
        }
        answer += "0\r\n\r\n";
        for (std::size_t at = 0; at < answer.size();) {
          // A write may take only part of the answer, so the loop continues from the first byte
          // not yet sent.
          ssize_t n = ::write(master_, answer.data() + at, answer.size() - at);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~PtyPrinter() {
    // The thread is stopped and joined before the descriptors are closed, since it polls, reads
    // and writes master_ until then.
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string LedmDocument(const std::string& name) {
  std::ifstream in(std::string(KV_TESTDATA_DIR) + "/ledm/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// A registered USB printer is collected through its device as an HP printer at address "USB".
TEST_F(PassTest, RegisteredUsbPrinterIsCollectedAsHpAtAddressUsb) {
  PtyPrinter printer({LedmDocument("ojpro8035e-ProductConfigDyn.xml"), LedmDocument("ojpro8035e-ProductStatusDyn.xml"),
                      LedmDocument("ojpro8035e-ProductUsageDyn.xml")});
  WriteSettings({{"process_stop", "1"}});
  MakeService();
  PrinterInfo registered = MakePrinterInfo();
  CopyField(registered.maker, "HP");
  CopyField(registered.model, "HP OfficeJet Pro 8030 series");
  // Must equal the serial number in the recorded documents, or GetPrinterInfo would drop the
  // collected data and return 0.
  CopyField(registered.serialNo, "REDACTED");
  CopyField(registered.ipAddress, "");
  registered.connectionType = kConnectionUsb;
  // The device path field holds 16-bit characters. Widening one character at a time is enough for
  // the plain ASCII name of a pseudo-terminal.
  std::u16string device(printer.path().begin(), printer.path().end());
  CopyField(registered.devicePath, device);
  EXPECT_EQ(GetPrinterInfo(registered, *service_), 1);
  // The registered maker was "HP" and the address was empty; both values now come from what
  // GetPrinterInfo sets for USB printers.
  EXPECT_EQ(FieldText(registered.maker), "Hewlett-Packard");
  EXPECT_EQ(FieldText(registered.ipAddress), "USB");
  EXPECT_GT(registered.SupplyCount(), 0u);
  EXPECT_TRUE(log_.Has("GetPrinterInfo Result:[HP OfficeJet Pro 8030 series][REDACTED],Status=1\n"));
}

// A printer whose address the SNMP layer cannot even use counts as not answering: three attempts,
// no upload, and the pass goes on to its end.
TEST_F(PassTest, PrinterTheSnmpLayerRefusesCountsAsNotAnswering) {
  // Names under .invalid are reserved and never resolve, so the failure does not depend on the
  // network the test runs in.
  WriteSettings({{"process_stop", "1"}}, {{"BADHOST", "CANON|LBP6670|BADHOST|no-such-printer.invalid|3|0|0|"}});
  MakeService();
  StatusWakes(2);
  EXPECT_TRUE(log_.Has("GetPrinterInfo Result:[LBP6670][BADHOST],Status=0\n"));
  EXPECT_TRUE(log_.Has("StartMpsService Start End:2\n"));
  // One line for each attempt: the exception is caught inside the retry loop, so it uses up an
  // attempt without ending the loop or the pass.
  EXPECT_EQ(log_.Starting("GetPrinterInfo SNMP error:no-such-printer.invalid,").size(), 3u);
  EXPECT_EQ(Requests("/api/pub/device/status3"), 0u);
}
