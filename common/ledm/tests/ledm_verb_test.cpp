// The technician tool's "ledm FILE" verb over the real documents.
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/kvmpsctl/verbs.h"

namespace {

using ::testing::HasSubstr;

// What one run of the tool leaves behind: its exit code and everything it wrote to stdout.
struct ToolRun {
  int code;
  std::string out;
};

// Runs the tool inside the test process. The first argument is the program name, as in argv.
// GoogleTest allows one stdout capture at a time, so each run must collect its output before the
// next begins.
ToolRun RunKvmpsctl(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  const int code = RunTool(args);
  // Pushes out text still buffered by stdio while the capture is active, so that it counts as
  // output of this run.
  std::fflush(stdout);
  return {code, ::testing::internal::GetCapturedStdout()};
}

std::string Sample(const char* name) { return std::string(KV_TESTDATA_DIR) + "/ledm/" + name; }

// Unset counters appear as null, while a missing engine counter appears as 0. The third case
// prints an empty supply list although the document has two colours: neither has a capacity, and
// the list ends at such an entry.
TEST(LedmVerb, PrintsTheRecordAsJson) {
  struct VerbCase {
    const char* file;
    std::string json;
  } cases[] = {
      {"lj100-m175nw-ProductConfigDyn.xml",
       "{\"model\":\"HP LaserJet 100 colorMFP M175nw\",\"sn\":\"CND8F5PF0F\",\"fwv\":\"1.0.11283.2\",\"nat\":\"en\","
       "\"total\":null,\"color\":null,\"mono\":null,\"supply\":[],\"alert\":[],\"engine\":0}\n"},
      {"ojpro8035e-ProductStatusDyn.xml",
       "{\"model\":\"\",\"sn\":\"\",\"fwv\":\"\",\"nat\":\"\",\"total\":null,\"color\":null,\"mono\":null,"
       "\"supply\":[],\"alert\":[\"inPowerSave\"],\"engine\":0}\n"},
      {"envy6000-ProductUsageDyn.xml",
       "{\"model\":\"\",\"sn\":\"\",\"fwv\":\"\",\"nat\":\"\",\"total\":931,\"color\":331,\"mono\":600,"
       "\"supply\":[],\"alert\":[],\"engine\":955}\n"},
  };
  for (const VerbCase& c : cases) {
    SCOPED_TRACE(c.file);
    ToolRun run = RunKvmpsctl({"kvmpsctl", "ledm", Sample(c.file)});
    EXPECT_EQ(run.code, kExitOk);
    EXPECT_EQ(run.out, c.json);
  }
  // This printer reports capacities, so its supplies do reach the output.
  ToolRun usage = RunKvmpsctl({"kvmpsctl", "ledm", Sample("ojpro8035e-ProductUsageDyn.xml")});
  EXPECT_THAT(usage.out, HasSubstr("\"supply\":[{\"color\":\"Magenta\",\"desc\":\"\",\"level\":20,\"max\":112,\"type\":5},"));
}

// Wrong argument counts give kExitUsage; an unreadable or unsuitable file gives kExitNoAnswer.
TEST(LedmVerb, ExitCodes) {
  struct CodeCase {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"kvmpsctl", "ledm"}, kExitUsage},
      {{"kvmpsctl", "ledm", "a", "b"}, kExitUsage},
      {{"kvmpsctl", "ledm", Sample("envy6130e-404-DiscoveryTree.html")}, kExitNoAnswer},  // no document name
      {{"kvmpsctl", "ledm", Sample("no-such-file.xml")}, kExitNoAnswer},
      {{"kvmpsctl", "ledm", Sample("SOURCES.md")}, kExitNoAnswer},  // names the documents, but is not XML
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    ToolRun run = RunKvmpsctl(c.args);
    EXPECT_EQ(run.code, c.code);
    // Failed runs must keep stdout empty, so that a program reading the JSON does not take an
    // error text for a record.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
