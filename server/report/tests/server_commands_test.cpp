// Server commands on loopback: the poll, the result URL, the job documents, the registration record
// and each command code from the server's queue to its reported result.
#include <gmock/gmock.h>

#include "platform/profile/profile_file.h"
#include "server/codec/encodings.h"
#include "server/report/tests/report_test_support.h"

using namespace report_test;
using ::testing::HasSubstr;

namespace {

// Covers the server command path from its parts to the whole. The plain tests call BuildPrinterJob
// and the registration record functions directly, with no server. The fixture tests drive CKvUtil
// against the in-process management server: a queued command is polled, run by CommandProcess, and
// judged by the requests that arrive, the log and the settings file. Run clears the requests
// between poll and command, so counts taken after it cover what the command sent. Registration
// records edit the settings file, and the printers left there are then sent as a list.
constexpr char kNs[] = "http://www.hp.com/schemas/imaging/con/ledm/internalprintdyn/2008/03/21";

// Gives the exact text, since spacing differs by model: single puts one space after the XML
// declaration and one between attributes, otherwise there is none after the declaration and two
// between attributes. The documents are compared whole, so neither form may be tidied up.
std::string JobDocument(bool single, const std::string& jobType) {
  const std::string ns = kNs;
  const std::string gap = single ? " " : "  ";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + (single ? " " : "") + "<InternalPrintDyn xmlns=\"" +
         ns + "\"" + gap + "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" + gap + "xsi:schemaLocation=\"" +
         ns + " InternalPrintDyn.xsd\"> <JobType>" + jobType + "</JobType></InternalPrintDyn>\r\n";
}

constexpr char kCalibration[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <cal:CalibrationState "
    "xmlns:cal=\"http://www.hp.com/schemas/imaging/con/cnx/markingagentcalibration/2009/04/08\" "
    "xmlns:dd=\"http://www.hp.com/schemas/imaging/con/dictionaries/1.0/\" "
    "xmlns:fw=\"http://www.hp.com/schemas/imaging/con/firewall/2011/01/05\">Printing</cal:CalibrationState>";

// Of commands 1 to 4, a 476 supports only 2 and 4. The 8200 and 8600 share the calibration
// document and the double-spaced form. Model 1, and -1 cast to 4294967295, have no job.
TEST(PrinterJobTest, DocumentsByModelAndCommand) {
  struct Case {
    uint32_t model;
    int cmd;
    std::string body;  // empty: not supported
    const char* path;
  } cases[] = {
      {476, 2, JobDocument(true, "ribSmearCleaningPage"), "/DevMgmt/InternalPrintDyn.xml"},
      {476, 4, JobDocument(true, "pqDiagnosticsPage"), "/DevMgmt/InternalPrintDyn.xml"},
      {476, 1, "", ""},
      {476, 3, "", ""},
      {8200, 1, kCalibration, "/Calibration/Session"},
      {8600, 1, kCalibration, "/Calibration/Session"},
      {8200, 2, JobDocument(false, "cleaningPage"), "/DevMgmt/InternalPrintDyn.xml"},
      {8600, 3, JobDocument(false, "lineFeedCalibrationPage"), "/DevMgmt/InternalPrintDyn.xml"},
      {8600, 4, JobDocument(false, "pqDiagnosticsPage"), "/DevMgmt/InternalPrintDyn.xml"},
      {8600, 5, "", ""},
      {1, 2, "", ""},
      {static_cast<uint32_t>(-1), 2, "", ""},
  };
  for (const Case& c : cases) {
    PrinterInfo p = Printer("HP", "M", "S", "10.0.0.5", c.model);
    // Neither buffer is initialised, so BuildPrinterJob has to write a terminated text to both, an
    // empty one when it returns 0.
    char body[kPrinterJobBodySize];
    char path[kPrinterJobPathSize];
    EXPECT_EQ(BuildPrinterJob(p, c.cmd, body, path), c.body.empty() ? 0 : 1) << c.model << "/" << c.cmd;
    EXPECT_EQ(std::string(body), c.body) << c.model << "/" << c.cmd;
    EXPECT_STREQ(path, c.path);
  }
}

TEST(RegistrationRecordTest, ReadsEachActionWithinItsBounds) {
  RegistrationAction a;
  // Bytes 12 to 15 hold 10, 0, 0, 200, which become the address; ciss 7 is byte 18 and dpnat 1 is
  // byte 20. The text from byte 21 on is split at @*@ into serial and model.
  RegistrationRecord r = DecodeRegistrationRecord(Base64Encode(RegisterRecord(10, 0, 0, 200, 7, 1, "CNB1@*@HP M452")).c_str());
  // The record itself is 21 + 14 + 1 = 36 bytes; the buffer is sized to the fixed minimum instead,
  // with zeros after the record.
  EXPECT_EQ(r.bytes.size(), kRegistrationRecordMin);
  ASSERT_TRUE(ParseRegistrationRecord(r, a));
  EXPECT_EQ(a.action, '3');
  EXPECT_EQ(a.address, "10.0.0.200");
  EXPECT_EQ(a.serial, "CNB1");
  EXPECT_EQ(a.model, "HP M452");
  EXPECT_EQ(a.ciss, 7);
  EXPECT_EQ(a.dpnat, 1);

  r = DecodeRegistrationRecord(Base64Encode(RecordBytes('4', {}, "CNB1")).c_str());
  ASSERT_TRUE(ParseRegistrationRecord(r, a));
  EXPECT_EQ(a.action, '4');
  EXPECT_EQ(a.serial, "CNB1");

  // A change record keeps three flags at bytes 12 to 14, so 3, 4, 5 land in ciss, reserved and
  // dpnat, and its text starts at 15. A remove record has no flags and its text starts at 12.
  r = DecodeRegistrationRecord(Base64Encode(RecordBytes('5', {3, 4, 5}, "CNB1")).c_str());
  ASSERT_TRUE(ParseRegistrationRecord(r, a));
  EXPECT_EQ(a.serial, "CNB1");
  EXPECT_EQ(a.ciss, 3);
  EXPECT_EQ(a.reserved, 4);
  EXPECT_EQ(a.dpnat, 5);

  // A text that runs to the end of the record ends at the buffer's zero fill.
  r = DecodeRegistrationRecord(Base64Encode(RecordBytes('4', {}, "CNB2", false)).c_str());
  ASSERT_TRUE(ParseRegistrationRecord(r, a));
  EXPECT_EQ(a.serial, "CNB2");

  // Line breaks and padding inside the Base64 text change nothing.
  std::string wrapped = Base64Encode(RecordBytes('4', {}, "CNB3"));
  wrapped.insert(8, "\r\n");
  r = DecodeRegistrationRecord(wrapped.c_str());
  ASSERT_TRUE(ParseRegistrationRecord(r, a));
  EXPECT_EQ(a.serial, "CNB3");
}

TEST(RegistrationRecordTest, BrokenRecordsFailWithALogLine) {
  std::vector<uint8_t> unterminated(600, 'A');
  unterminated[1] = '4';
  std::vector<uint8_t> registerCut = RegisterRecord(1, 2, 3, 4, 0, 0, "");
  // One less than the 22 bytes built above: all fixed bytes are there, but the empty text's
  // terminator is gone.
  registerCut.resize(21);
  // The length checks go by the decoded size, not the zero-filled buffer, or the cut records would
  // pass. The remove record has 10 bytes where its text starts at 12, and the change record 14
  // where it starts at 15. "S0FB" overwrites the first four characters with the bytes K, A, A,
  // which makes the action 0x41.
  struct Case {
    const char* name;
    std::string data;
    const char* logged;
  } cases[] = {
      {"empty", "", "has no action"},
      {"not Base64 at all", "!!!!****", "has no action"},
      {"unknown action", Base64Encode(RecordBytes('4', {}, "S")).replace(0, 4, "S0FB"), "unknown action 0x41"},
      {"register cut before its text", Base64Encode(registerCut), "too short for action 3"},
      {"remove cut short", Base64Encode({'K', '4', 0, 0, 0, 0, 0, 0, 0, 0}), "too short for action 4"},
      {"change cut before its flags", Base64Encode({'K', '5', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}), "too short for action 5"},
      {"register without separator", Base64Encode(RegisterRecord(1, 2, 3, 4, 0, 0, "CNB1 HP M452")), "not serial@*@model"},
      {"register with two separators", Base64Encode(RegisterRecord(1, 2, 3, 4, 0, 0, "A@*@B@*@C")), "not serial@*@model"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    RegistrationAction a;
    EXPECT_FALSE(ParseRegistrationRecord(DecodeRegistrationRecord(c.data.c_str()), a)) << c.name;
    EXPECT_TRUE(log.Has(c.logged)) << c.name << ": " << log.Text();
  }
  // Decoding always leaves zero fill after the record; a caller's buffer filled to its end does not.
  CapturedLog log;
  RegistrationAction a;
  // From byte 12 on there are 588 bytes of A and no zero, so the parser has to stop at the
  // buffer's end and refuse.
  EXPECT_FALSE(ParseRegistrationRecord(RegistrationRecord{unterminated, unterminated.size()}, a));
  EXPECT_TRUE(log.Has("no terminator")) << log.Text();
}

class ServerCommandTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    WriteFile(iniPath_,
              "[AGENT]\nDeviceSN=KV0001\nCPID=77\n[PRINTERS]\n"
              "CNB476=HP|HP Color LaserJet MFP M476dw|CNB476|127.0.0.1|0|0|0|\n"
              "OJ8600=HP|Officejet Pro 8600|OJ8600|127.0.0.1|0|0|0|\n"
              "[TAIL]\nkeep=1\n");
    Json::Reader().parse(MgmtServer::DefaultModelList(), util_->modelList);
  }


  // The result reports that arrived, as "cmd_id=..&result=.." of their queries.
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    for (auto& r : RequestsOf("/api/pub/device/cmd/result")) {
      out.push_back("prt_serial=" + r.Field("prt_serial") + " cmd_id=" + r.Field("cmd_id") + " result=" + r.Field("result"));
    }
    return out;
  }

  // Fixes the tick count, which ends the poll as dumy=777 and the result URL as dummy=777.
  FakeTicks ticks_{777};
  CapturedLog log_;
};

TEST_F(ServerCommandTest, PollSendsAgentFieldsAndReadsTheAnswer) {
  MgmtCommand command;
  command.cmdId = 9;
  command.cmd = 105;
  command.prtSerial = "CNB476";
  command.reqIntervalSec = 200;
  server_.QueueCommand(command);
  ServerAnswer answer = {};
  EXPECT_EQ(util_->SendServerCommand(settings_, answer), 1);
  EXPECT_EQ(answer.code, 1);
  EXPECT_EQ(answer.cmdId, 9);
  EXPECT_EQ(answer.cmd, 105);
  EXPECT_STREQ(answer.prtSerial, "CNB476");
  // The server gives seconds and the answer holds milliseconds: 200 becomes 200000.
  EXPECT_EQ(answer.reqIntervalMs, 200000);
  const auto polls = RequestsOf("/api/pub/device/cmd/get");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].body,
            "dev_serial=KV0001&dev_ip=192.168.1.10&dfwver=P2.0.17&mps_ver=1.0.0.1&upt_ver=1.0.0.2&agent_ver="
            "&bootver=PC&dumy=777");
  EXPECT_TRUE(log_.Has("Send Server command data: <?xml"));
  EXPECT_TRUE(log_.Has("\nSend Server command END: 1\n"));

  ServerAnswer refused = {};
  server_.SetAnswer("/api/pub/device/cmd/get", "<result><code>0</code><cmd>2</cmd></result>");
  // An answer with code 0, a failed status and an empty body all return 0; the log tells them
  // apart by 0, -9100 and -9005.
  EXPECT_EQ(util_->SendServerCommand(settings_, refused), 0);
  EXPECT_TRUE(log_.Has("\nSend Server command END: 0\n"));
  server_.SetFailure("/api/pub/device/cmd/get", MgmtFailure::kStatus500);
  EXPECT_EQ(util_->SendServerCommand(settings_, refused), 0);
  EXPECT_TRUE(log_.Has("\nSend Server command END: -9100\n"));
  server_.SetFailure("/api/pub/device/cmd/get", MgmtFailure::kEmptyBody);
  EXPECT_EQ(util_->SendServerCommand(settings_, refused), 0);
  EXPECT_TRUE(log_.Has("\nSend Server command END: -9005\n"));
}

TEST_F(ServerCommandTest, ResultUrlCarriesEncodedSerials) {
  // Left as they are, the & would split the serial into two query parameters and the # would cut
  // off all that follows, cmd_id and result included.
  EXPECT_EQ(util_->SendCommandResult("KV 0001", "A&B#C", 7, 302), 1);
  const auto results = RequestsOf("/api/pub/device/cmd/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].method, "GET");
  EXPECT_EQ(results[0].target,
            "/api/pub/device/cmd/result?dev_serial=KV%200001&prt_serial=A%26B%23C&cmd_id=7&result=302&status=3&dummy=777");
  server_.SetFailure("/api/pub/device/cmd/result", MgmtFailure::kEmptyBody);
  EXPECT_EQ(util_->SendCommandResult("KV0001", "S", 7, 1), 0);
}

TEST_F(ServerCommandTest, UnregisteredPrinterIsReportedAsFailed) {
  // A serial missing from the settings file still produces a report with result 0, and here Run
  // returns 0 as well.
  EXPECT_EQ(Run(4, "NOPE"), 0);
  EXPECT_TRUE(log_.Has("CommandProcess Start:4,serial=NOPE\n"));
  EXPECT_TRUE(log_.Has("CommandProcess: Printer not found:NOPE\n"));
  EXPECT_EQ(Results(), std::vector<std::string>{"prt_serial=NOPE cmd_id=44 result=0"});
}

TEST_F(ServerCommandTest, CommandsWithoutPrinterWork) {
  EXPECT_EQ(Run(6, "CNB476"), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{"prt_serial=CNB476 cmd_id=46 result=1"});

  // 105 sends the registered list and reports nothing.
  EXPECT_EQ(Run(105, "CNB476"), 1);
  EXPECT_TRUE(Results().empty());
  const auto lists = RequestsOf("/api/pub/device/printer/reglist");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Field("ser"), "CNB476|OJ8600|");

  // An unknown code does nothing at all.
  EXPECT_EQ(Run(7, "CNB476"), 1);
  // The poll itself does not count, as Run clears it before the command runs.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ServerCommandTest, UnsupportedJobIsReportedWithoutTouchingThePrinter) {
  // A 476 has no calibration; its address is this host, so anything sent would show up here.
  EXPECT_EQ(Run(1, "CNB476"), 0);
  EXPECT_EQ(Results(), std::vector<std::string>{"prt_serial=CNB476 cmd_id=41 result=0"});
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(ServerCommandTest, RemoveAppliesTheRecordThenSendsTheList) {
  const std::string before = ReadFile(iniPath_);
  // The action byte decides, not the command code: here '4' under command 100 removes the entry,
  // and cnb476 finds CNB476 regardless of case.
  EXPECT_EQ(Run(100, "", Base64Encode(RecordBytes('4', {}, "cnb476"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{"prt_serial= cmd_id=140 result=1"});
  const auto lists = RequestsOf("/api/pub/device/printer/reglist");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Field("ser"), "OJ8600|");
  // The result goes out before the list.
  const auto all = server_.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/api/pub/device/cmd/result");
  EXPECT_EQ(ReadFile(iniPath_),
            "[AGENT]\nDeviceSN=KV0001\nCPID=77\n[PRINTERS]\nOJ8600=HP|Officejet Pro 8600|OJ8600|127.0.0.1|0|0|0|\n"
            "[TAIL]\nkeep=1\n");
  (void)before;
}

TEST_F(ServerCommandTest, ChangeSetsTheFlagsOfARegisteredPrinter) {
  EXPECT_EQ(Run(102, "", Base64Encode(RecordBytes('5', {4, 9, 1}, "OJ8600"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{"prt_serial= cmd_id=142 result=1"});
  // Of the three flag bytes only ciss, 4, shows in the entry; the 9 and the 1 leave the two
  // numbers before it at 0.
  EXPECT_EQ(ProfileReadString(iniPath_, "PRINTERS", "OJ8600", ""), "HP|Officejet Pro 8600|OJ8600|127.0.0.1|0|0|4|");
  // An unregistered serial gives result 0, yet Run returns 1, so the failure has to be read from
  // the report.
  EXPECT_EQ(Run(102, "", Base64Encode(RecordBytes('5', {4, 9, 1}, "NOPE"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{"prt_serial= cmd_id=142 result=0"});
}

TEST_F(ServerCommandTest, BrokenRecordsFailAndStillSendTheList) {
  const std::string before = ReadFile(iniPath_);
  // The four fail at different points: text that is not Base64, a record of three bytes, a text
  // without @*@, and a well-formed record whose serial is not registered.
  for (const std::string& data : {std::string("%%%%"), Base64Encode({'K', '4', 0}),
                                  Base64Encode(RegisterRecord(127, 0, 0, 1, 0, 0, "CNB476 without separator")),
                                  Base64Encode(RecordBytes('4', {}, "NOT-REGISTERED"))}) {
    EXPECT_EQ(Run(101, "", data), 1) << data;
    EXPECT_EQ(Results(), std::vector<std::string>{"prt_serial= cmd_id=141 result=0"}) << data;
    EXPECT_EQ(RequestsOf("/api/pub/device/printer/reglist").size(), 1u) << data;
  }
  // Checked once after the loop, since none of the failing records may leave a trace in the file.
  EXPECT_EQ(ReadFile(iniPath_), before);
}

}  // namespace
