// Commands that reach printers: LEDM jobs posted to a web interface on port 80, registration by
// address against recorded printers served on port 161, and the SNMP walk. Runs in a network namespace
// of its own (loopback only), so 127.0.0.x:80 and :161 are private to it.
#include <gmock/gmock.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/tests/test_support.h"
#include "platform/profile/profile_file.h"
#include "server/codec/encodings.h"
#include "server/report/tests/report_test_support.h"
#include "tools/snmp-responder/snmprec_responder.h"

using namespace report_test;
using ::testing::HasSubstr;

namespace {

// Runs printer commands end to end: Run queues a command on the management server, polls it back
// and hands it to CommandProcess, which talks to a printer on loopback and reports the outcome.
// PrinterWeb plays a printer's web interface and captures the POSTs, while ServeFile plays
// recorded printers over SNMP. Run clears the server's requests after the poll, so the result and
// upload checks see what the command itself sent. The settings file written in SetUp ties serials
// to addresses, and the registration test edits that file.
constexpr char kPrinterWeb[] = "127.0.0.2";
constexpr char kRicoh[] = "127.0.0.3";

// A printer's web interface: answers every POST with the status it is told, and records it.
class PrinterWeb {
 public:
  PrinterWeb() {
    // The handler runs on the server's own threads, so the lists it fills are guarded by the mutex
    // and the status is atomic. Only POST is handled; a GET would get httplib's 404.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(req.path);
        bodies_.push_back(req.body);
        contentTypes_.push_back(req.get_header_value("Content-type"));
        hosts_.push_back(req.get_header_value("HOST"));
      }
      res.status = status_.load();
      if (res.status == 302) res.set_header("Location", "/elsewhere");
      res.set_content("<ok/>", "text/xml");
    });
    // The socket listens from here on; connections wait in its backlog until the loop accepts them.
    EXPECT_TRUE(server_.bind_to_port(kPrinterWeb, 80));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PrinterWeb() {
    // Stop has to come first: the thread sits in listen_after_bind until the server stops, and
    // join would wait for it forever.
    server_.stop();
    thread_.join();
  }
  void SetStatus(int status) { status_ = status; }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentTypes_;
  }
  std::vector<std::string> Hosts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> status_{200};
  std::mutex mutex_;
  // Filled together under one lock, so the same index in all four lists belongs to one request.
  std::vector<std::string> paths_, bodies_, contentTypes_, hosts_;
};

class CommandsNetnsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    SNMPManager::Instance().Startup();
    WriteFile(iniPath_,
              "[AGENT]\nDeviceSN=KV0001\nCPID=77\n\n[PRINTERS]\n"
              "CNB476=HP|HP Color LaserJet MFP M476dw|CNB476|127.0.0.2|0|0|0|\n"
              "OJ8600=HP|Officejet Pro 8600|OJ8600|127.0.0.2|0|0|0|\n"
              "GONE=HP|HP LaserJet|GONE|no-such-printer.invalid|0|0|0|\n"
              "\n[TAIL]\nkeep=1\n");
    Json::Reader().parse(MgmtServer::DefaultModelList(), util_->modelList);
  }

  // Each entry is serial, command id and result. Run gives command n the id 40 + n, so command 2
  // for CNB476 with result 1 reads "CNB476 42 1". Registration commands name no printer and leave
  // a leading space, as in " 140 1".
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    for (auto& r : RequestsOf("/api/pub/device/cmd/result")) {
      out.push_back(r.Field("prt_serial") + " " + r.Field("cmd_id") + " " + r.Field("result"));
    }
    return out;
  }

  CapturedLog log_;
};

// The printer's HTTP status decides the reported result: 200 and 202 give 1, 404 and 503 give 0,
// and 302 is passed on as the number itself. Run returns 1 in all five cases.
TEST_F(CommandsNetnsTest, JobReachesThePrinterAndItsStatusBecomesTheResult) {
  PrinterWeb web;
  struct Case {
    int status;
    int result;
    const char* logged;
  } cases[] = {
      {200, 1, "printCMD 2 SUCCESS: return code[200]****\n"},
      {202, 1, "printCMD 2 SUCCESS: return code[202]****\n"},
      {404, 0, "printCMD 2 http ERROR: 404n"},
      {503, 0, "printCMD 2 http ERROR: 503n"},
      {302, 302, nullptr},
  };
  for (const Case& c : cases) {
    web.SetStatus(c.status);
    // Without this, a line logged for an earlier status could satisfy the check for a later one.
    log_.Clear();
    EXPECT_EQ(Run(2, "CNB476"), 1);
    EXPECT_EQ(Results(), std::vector<std::string>{"CNB476 42 " + std::to_string(c.result)}) << c.status;
    if (c.logged) {
      EXPECT_TRUE(log_.Has(c.logged)) << log_.Text();
    }
  }
  // PrinterWeb keeps its lists across the loop, unlike the management server's requests, so five
  // jobs leave five paths. Had the redirect been followed, either a sixth POST would show here or
  // a GET would have ended in 404 and result 0.
  ASSERT_EQ(web.Paths().size(), 5u);
  EXPECT_EQ(web.Paths()[0], "/DevMgmt/InternalPrintDyn.xml");
  EXPECT_EQ(web.ContentTypes()[0], "text/xml");
  EXPECT_EQ(web.Hosts()[0], "127.0.0.2:80");
  EXPECT_EQ(web.Bodies()[0],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <InternalPrintDyn "
            "xmlns=\"http://www.hp.com/schemas/imaging/con/ledm/internalprintdyn/2008/03/21\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:schemaLocation=\"http://www.hp.com/schemas/imaging/con/ledm/internalprintdyn/2008/03/21 "
            "InternalPrintDyn.xsd\"> <JobType>ribSmearCleaningPage</JobType></InternalPrintDyn>\r\n");
}

TEST_F(CommandsNetnsTest, CalibrationGoesToItsSession) {
  PrinterWeb web;
  EXPECT_EQ(Run(1, "OJ8600"), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{"OJ8600 41 1"});
  ASSERT_EQ(web.Paths(), std::vector<std::string>{"/Calibration/Session"});
  EXPECT_THAT(web.Bodies()[0], ::testing::EndsWith(">Printing</cal:CalibrationState>"));
}

TEST_F(CommandsNetnsTest, PrinterThatDoesNotAnswerGivesResultZero) {
  // No web server: the connection is refused and no status line arrives.
  EXPECT_EQ(Run(4, "OJ8600"), 1);
  // The return value and the reported result are separate: Run gives 1 here while the server is
  // told 0.
  EXPECT_EQ(Results(), std::vector<std::string>{"OJ8600 44 0"});
}

TEST_F(CommandsNetnsTest, RegisterByAddressChecksTheSerialThere) {
  auto printer = ServeFile("ricoh-aficio-mp-c3002", kRicoh);
  const std::string before = ReadFile(iniPath_);

  // The serial the server names is not the one at that address: nothing is added.
  EXPECT_EQ(Run(100, "", Base64Encode(RegisterRecord(127, 0, 0, 3, 2, 1, "OTHER1@*@RICOH Aficio MP C3002"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{" 140 0"});
  EXPECT_TRUE(log_.Has("ApplyRegistration: serial at 127.0.0.3 is [W492KB03439], not [OTHER1]"));
  EXPECT_EQ(ReadFile(iniPath_), before);

  // The serial matches without regard to case, and the entry has the printer's own spelling:
  // w492kb03439 in the record becomes W492KB03439. The record's ciss of 2 ends up as the last
  // number of the entry.
  EXPECT_EQ(Run(100, "", Base64Encode(RegisterRecord(127, 0, 0, 3, 2, 1, "w492kb03439@*@RICOH Aficio MP C3002"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{" 140 1"});
  ASSERT_EQ(RequestsOf("/api/pub/device/printer/reglist").size(), 1u);
  EXPECT_EQ(RequestsOf("/api/pub/device/printer/reglist")[0].Field("ser"), "CNB476|OJ8600|GONE|W492KB03439|");
  EXPECT_EQ(ReadFile(iniPath_),
            "[AGENT]\nDeviceSN=KV0001\nCPID=77\n\n[PRINTERS]\n"
            "CNB476=HP|HP Color LaserJet MFP M476dw|CNB476|127.0.0.2|0|0|0|\n"
            "OJ8600=HP|Officejet Pro 8600|OJ8600|127.0.0.2|0|0|0|\n"
            "GONE=HP|HP LaserJet|GONE|no-such-printer.invalid|0|0|0|\n"
            "W492KB03439=RICOH|RICOH Aficio MP C3002|W492KB03439|127.0.0.3|6|0|2|\n"
            "\n[TAIL]\nkeep=1\n");

  // Registering it again is refused; changing its flags rewrites its entry; removing deletes it.
  EXPECT_EQ(Run(100, "", Base64Encode(RegisterRecord(127, 0, 0, 3, 2, 1, "W492KB03439@*@x"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{" 140 0"});
  // The record's action byte '5' changes flags. Bytes 12 to 14 are 5, 0, 0; the first becomes the
  // last number of the entry, which goes from 2 to 5, while the numbers before it stay.
  EXPECT_EQ(Run(103, "", Base64Encode(RecordBytes('5', {5, 0, 0}, "W492KB03439"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{" 143 1"});
  EXPECT_EQ(ProfileReadString(iniPath_, "PRINTERS", "W492KB03439", ""),
            "RICOH|RICOH Aficio MP C3002|W492KB03439|127.0.0.3|6|0|5|");
  EXPECT_EQ(Run(104, "", Base64Encode(RecordBytes('4', {}, "W492KB03439"))), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{" 144 1"});
  // Everything else in the file is as it was.
  EXPECT_EQ(ReadFile(iniPath_), before);
}

TEST_F(CommandsNetnsTest, SnmpWalkIsUploadedAndReported) {
  // The recording is of another model than the CNB476 entry and shares only its address. The
  // serial expected below is the registered one.
  auto printer = ServeFile("hp-color-laserjet-m452nw", kPrinterWeb);
  EXPECT_EQ(Run(901, "CNB476"), 1);
  EXPECT_EQ(Results(), std::vector<std::string>{"CNB476 941 1"});
  const auto walks = RequestsOf("/api/pub/device/printer/alldata");
  ASSERT_EQ(walks.size(), 1u);
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(walks[0].json, doc)) << walks[0].json.substr(0, 200);
  EXPECT_EQ(doc["dvs"].asString(), "KV0001");
  EXPECT_EQ(doc["ser"].asString(), "CNB476");
  EXPECT_EQ(doc["prtip"].asString(), "127.0.0.2");
  ASSERT_TRUE(doc["data"].isArray());
  EXPECT_GT(doc["data"].size(), 100u);
  EXPECT_THAT(doc["data"][0].asString(), HasSubstr("HP ETHERNET MULTI-ENVIRONMENT"));
}

// The .invalid domain is reserved and never resolves, so the walk has no address to ask. Here Run
// returns 0 along with the failed result, unlike a refused job connection, and nothing is
// uploaded.
TEST_F(CommandsNetnsTest, SnmpWalkOfAnUnreachablePrinterFails) {
  EXPECT_EQ(Run(901, "GONE"), 0);
  EXPECT_EQ(Results(), std::vector<std::string>{"GONE 941 0"});
  EXPECT_TRUE(RequestsOf("/api/pub/device/printer/alldata").empty());
}

TEST_F(CommandsNetnsTest, RecordedPrinterStatusArrivesAsCollected) {
  auto printer = ServeFile("ricoh-aficio-mp-c3002", kRicoh);
  FakeTicks ticks(1000);
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.ipAddress, kRicoh);
  record.ciss = 2;  // as seeded from its registered entry
  std::string lastError;
  ASSERT_TRUE(GetPrinterMaker(record, lastError, kCollectTimeout)) << lastError;
  ASSERT_TRUE(CollectPrinterInfo(lastError, record)) << lastError;
  EXPECT_EQ(util_->SendPrintInfo(record, settings_), 1);
  const auto uploads = RequestsOf("/api/pub/device/status3");
  ASSERT_EQ(uploads.size(), 1u);
  const std::string& doc = uploads[0].json;
  // What the recording holds, written out by hand: identity, firmware, status, page count, supplies.
  EXPECT_THAT(doc, ::testing::StartsWith(
                       R"({"dev":{"sn":"KV0001","ip":"192.168.1.10","ver":"P2.0.17","fwd":"20190219","cpid":"77",)"
                       R"("csid":"12","mac":"00:11:22:33:44:55"},"prn":{"sn":"W492KB03439","ip":"127.0.0.3",)"
                       R"("pcon":"Y","ciss":2,"ptlId":0,"dpnat":0,"model":"RICOH Aficio MP C3002","maker":"RICOH",)"
                       R"("fwv":"2.20","fwdt":"","dStat":3,)"));
  // Only fragments are compared from here on, so what lies between the status and the total, and
  // the counter entries, is left open.
  EXPECT_THAT(doc, HasSubstr(R"("total":271871,)"));
  EXPECT_THAT(doc, HasSubstr(
                       R"(},"supply":[{"color":"","desc":"Black Toner","max":100,"level":40,"type":3},)"
                       R"({"color":"","desc":"Waste Toner","max":100,"level":100,"type":4},)"
                       R"({"color":"","desc":"Cyan Toner","max":100,"level":20,"type":3},)"
                       R"({"color":"","desc":"Magenta Toner","max":100,"level":50,"type":3},)"
                       R"({"color":"","desc":"Yellow Toner","max":100,"level":50,"type":3}],"counter":[)"));
  EXPECT_THAT(doc, ::testing::EndsWith("]}"));
  // The same printer a minute later, unchanged: skipped.
  ticks.Advance(60000);
  // A skipped record gives -1, which sets it apart from the 1 of a sent one. The clock has moved
  // from 1000 to 61000 ticks.
  EXPECT_EQ(util_->SendPrintInfo(record, settings_), -1);
}

}  // namespace
