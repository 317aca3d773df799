// The technician tool's verbs identify, collect and walk, against recordings served on 127.0.0.2:161 in
// the test's own network namespace: exit codes, what goes to standard output, and usage errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/network_printer/tests/test_support.h"
#include "tools/kvmpsctl/verbs.h"

namespace {

struct ToolRun {
  int exitCode;
  std::string out;
};

ToolRun RunKvmpsctl(std::vector<std::string> args) {
  args.insert(args.begin(), "kvmpsctl");
  ::testing::internal::CaptureStdout();
  const int code = RunTool(args);
  std::fflush(stdout);
  return {code, ::testing::internal::GetCapturedStdout()};
}

TEST(KvmpsctlTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"no-such-verb"},
      {"identify"},
      {"identify", "127.0.0.2", "extra"},
      {"identify", "--timeout", "soon", "127.0.0.2"},
      {"identify", "--timeout"},
      {"collect", "--model-id", "-3", "127.0.0.2"},
      {"walk"},
      {"--config"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun run = RunKvmpsctl(args);
    EXPECT_EQ(run.exitCode, kExitUsage);
    EXPECT_EQ(run.out, "");  // usage goes to standard error
  }
}

TEST(KvmpsctlTest, HelpPerVerb) {
  const ToolRun tool = RunKvmpsctl({"--help"});
  EXPECT_EQ(tool.exitCode, kExitOk);
  for (const char* verb : {"identify", "collect", "walk"}) {
    EXPECT_NE(tool.out.find(std::string("  ") + verb), std::string::npos) << verb;
    const ToolRun run = RunKvmpsctl({verb, "--help"});
    EXPECT_EQ(run.exitCode, kExitOk);
    EXPECT_EQ(run.out.rfind(std::string("usage: kvmpsctl ") + verb, 0), 0u) << run.out;
  }
}

TEST(KvmpsctlTest, IdentifyAndCollectRecordedPrinters) {
  auto responder = ServeFile("ricoh-aficio-mp-c3002", "127.0.0.2");
  ASSERT_TRUE(responder);
  ToolRun run = RunKvmpsctl({"--config", "/nonexistent/kv_agent.ini", "identify", "127.0.0.2"});
  EXPECT_EQ(run.exitCode, kExitOk);
  EXPECT_EQ(run.out,
            "address: 127.0.0.2\nvendorCode: 6\nmaker: RICOH\nmodel: RICOH Aficio MP C3002\nserialNo: W492KB03439\n");

  run = RunKvmpsctl({"collect", "127.0.0.2"});
  EXPECT_EQ(run.exitCode, kExitOk);
  EXPECT_NE(run.out.find("totalCount: 271871\nmonoCount: 271871\ncolorCount: 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("supply[1]: color=\"\" type=4 max=100 level=100 description=\"Waste Toner\"\n"),
            std::string::npos)
      << run.out;

  // The Lexmark recording has no Printer MIB: the collection fails, the record is still shown.
  responder.reset();  // one agent at a time on 127.0.0.2:161
  responder = ServeFile("lexmark-t640", "127.0.0.2");
  ASSERT_TRUE(responder);
  run = RunKvmpsctl({"collect", "127.0.0.2"});
  EXPECT_EQ(run.exitCode, kExitNoAnswer);
  EXPECT_NE(run.out.find("maker: Lexmark\n"), std::string::npos) << run.out;

  // Not a printer.
  responder.reset();
  responder = ServeFile("linux-host-kernel-4.9", "127.0.0.2");
  ASSERT_TRUE(responder);
  run = RunKvmpsctl({"identify", "127.0.0.2"});
  EXPECT_EQ(run.exitCode, kExitNoAnswer);
  EXPECT_EQ(run.out, "");
}

TEST(KvmpsctlTest, NoAnswerAndBadNamesExitOne) {
  EXPECT_EQ(RunKvmpsctl({"identify", "--timeout", "200", "127.0.0.9"}).exitCode, kExitNoAnswer);
  EXPECT_EQ(RunKvmpsctl({"collect", "--timeout", "200", "127.0.0.9"}).exitCode, kExitNoAnswer);
  EXPECT_EQ(RunKvmpsctl({"identify", "printer.invalid"}).exitCode, kExitNoAnswer);  // the SNMP layer raises
}

TEST(KvmpsctlTest, WalkPrintsOnlyTheText) {
  // A tab is not printable, so that value arrives in hexadecimal; line breaks become blanks.
  auto responder = ServeText(
      "1.3.6.1.2.1.1.1.0|4|A\tB\n"
      "1.3.6.1.2.1.1.5.0|4x|6C696E65310D0A6C696E6532\n"
      "1.3.6.1.2.1.43.10.2.1.4.1.1|65|1000\n",
      "127.0.0.2");
  ASSERT_TRUE(responder);
  const ToolRun run = RunKvmpsctl({"walk", "127.0.0.2"});
  EXPECT_EQ(run.exitCode, kExitOk);
  EXPECT_EQ(run.out, "410942\nline1  line2\n1000\n");
}

}  // namespace
