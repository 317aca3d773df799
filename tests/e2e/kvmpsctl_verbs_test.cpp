// The technician tool's login, pass and search verbs, run as the program against recorded printers on
// 127.0.0.x:161 and the local management server: what they print and their exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/office_fixture.h"

// Runs the kvmpsctl program as a child process and checks its exit code, its printed text and the
// requests and uploads that reach the local server. Each test gets a fresh office with two
// registered printers and a settings file, and passes that file's path to the tool on every run.
// Output is captured in files inside the office's folder, so runs must follow one another rather
// than overlap. Across the tests 0 means success, 1 a run that failed or found nothing, and 2
// rejected arguments.
extern char** environ;

namespace {

struct ToolRun {
  // Stays -1 when the program could not be started or was ended by a signal, so it matches none of
  // the expected codes 0, 1 and 2.
  int code = -1;
  std::string out, err;
};

// Runs kvmpsctl with the arguments; standard output and error are read from files.
ToolRun Tool(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all = {KV_KVMPSCTL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings held in `all`, so `all` must not change from here until the
  // spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = folder + "/tool.out", err = folder + "/tool.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With files instead of pipes, waitpid below cannot hang on a child blocked by a full pipe.
  // O_TRUNC keeps a second run from showing text of the first.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ToolRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, KV_KVMPSCTL, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFileText(out);
  run.err = ReadFileText(err);
  return run;
}

class KvmpsctlVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(office.Open({"canon-lbp6670", "ricoh-aficio-mp-c3002", "cisco-catalyst-c3560-switch"}, error))
        << error;
    office.WriteSettings();
    std::string failures;
    office.printers.pop_back();  // the switch answers SNMP but is no printer: not registered
    ASSERT_EQ(office.RegisterAll(failures), 2) << failures;
  }
  ToolRun Verb(const std::vector<std::string>& args) {
    // The option goes before the verb, so {"login"} becomes --config <iniPath> login.
    std::vector<std::string> all = {"--config", office.iniPath};
    all.insert(all.end(), args.begin(), args.end());
    return Tool(office.folder, all);
  }

  Office office;
};

TEST_F(KvmpsctlVerbsTest, LoginShowsWhatTheServerAnsweredAndLeavesTheFileAlone) {
  const std::string before = office.ReadSettingsFile();
  ToolRun run = Verb({"login"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("DeviceSN: KVTEST0001"), std::string::npos) << run.out;
  EXPECT_EQ(office.ReadSettingsFile(), before);
  // Counted before the next login, which would add a request of its own.
  ASSERT_EQ(office.RequestsTo("/api/login/pcagent").size(), 1u);
  EXPECT_EQ(office.RequestsTo("/api/login/pcagent")[0].Field("id"), "tester");

  office.server.SetFailure("/api/login/pcagent", MgmtFailure::kGarbageBody, 1);
  run = Verb({"login"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("not a login result"), std::string::npos) << run.err;

  EXPECT_EQ(Verb({"login", "extra"}).code, 2);
  {
    // The new file keeps the server's address and port but has no login keys, so the run must fail
    // on those.
    std::ofstream out(office.iniPath, std::ios::trunc);
    out << "[AGENT]\ndebug=1\nserver_path=127.0.0.1\nserver_port=" << office.server.Port() << "\n";
  }
  run = Verb({"login"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("CPID, ID and PASS must all be set"), std::string::npos) << run.err;
}

TEST_F(KvmpsctlVerbsTest, PassCollectsAndUploadsEveryRegisteredPrinterNow) {
  ToolRun run = Verb({"pass"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("collected: 2 of 2"), std::string::npos) << run.out;
  EXPECT_EQ(office.UploadsOf(office.printers[0].serial), 1u);
  EXPECT_EQ(office.UploadsOf(office.printers[1].serial), 1u);
  EXPECT_NE(run.err.find("GetPrinterInfo Result:[LBP6670][" + office.printers[0].serial + "],Status=1"),
            std::string::npos);

  // With the server away nothing is uploaded and the tool says so.
  office.server.Stop();
  run = Verb({"pass"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("login: failed"), std::string::npos) << run.out;
}

TEST_F(KvmpsctlVerbsTest, SearchListsThePrintersOfOneNetwork) {
  struct Case {
    // The first two rows name the same network, once by its three-part prefix and once by a host
    // with /24. The rows with code 2 hold an octet above 255, a prefix of two parts, zero
    // parallelism and no network at all.
    std::vector<std::string> args;
    int code;
    std::vector<std::string> inTable;  // texts the table on standard output must hold
  } cases[] = {
      {{"search", "--timeout", "2000", "--parallel", "64", "127.0.0"}, 0,
       {"127.0.0.2", "CANON", office.printers[0].serial, "127.0.0.3", "RICOH"}},
      {{"search", "--timeout", "2000", "--parallel", "64", "127.0.0.77/24"}, 0, {"127.0.0.2", "127.0.0.3"}},
      {{"search", "--timeout", "100", "--parallel", "64", "127.0.9"}, 1, {}},  // nobody there
      {{"search", "300.1.1"}, 2, {}},
      {{"search", "127.0"}, 2, {}},
      {{"search", "--parallel", "0", "127.0.0"}, 2, {}},
      {{"search"}, 2, {}},
  };
  for (const Case& c : cases) {
    const ToolRun run = Verb(c.args);
    // args.back() needs a non-empty list; the row without a network still holds the verb itself.
    EXPECT_EQ(run.code, c.code) << c.args.back() << "\n" << run.err;
    for (const std::string& text : c.inTable) EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
    if (c.code == 0) {
      EXPECT_EQ(run.out.find("127.0.0.4 "), std::string::npos) << "the switch is no printer";
      EXPECT_NE(run.err.find("100% 253/253"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
