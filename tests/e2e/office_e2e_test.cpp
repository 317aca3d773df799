// The agent end to end: recorded printers on 127.0.0.x:161, the local management server, the settings
// file in a folder of its own, and the agent service with its three threads on a virtual timeline.
#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/office_fixture.h"

namespace {

// Printer MIB objects changed by the tests.
constexpr char kLifeCount[] = "1.3.6.1.2.1.43.10.2.1.4.1.1";   // prtMarkerLifeCount.1.1
constexpr char kSupplyLevel[] = "1.3.6.1.2.1.43.11.1.1.9.1.1";  // prtMarkerSuppliesLevel.1.1
constexpr char kAlertText[] = "1.3.6.1.2.1.43.18.1.1.8.1.1";    // prtAlertDescription.1.1

class OfficeTest : public ::testing::Test {
 protected:
  void OpenOffice(const std::vector<std::string>& recordings) {
    std::string error;
    registered = office.OpenRegistered(recordings, error);
    ASSERT_EQ(registered, static_cast<int>(recordings.size())) << error;
  }

  Office office;
  int registered = 0;
};

TEST_F(OfficeTest, EveryPrinterIsUploadedOncePerWorkingPassThenSkippedWhileUnchanged) {
  OpenOffice(kTenVendors);
  office.StartAgent();

  office.AdvanceTo(WorkingPass(0) + 60000);  // the first wake of the status thread is skipped
  EXPECT_EQ(office.UploadedDocuments().size(), 0u);
  EXPECT_EQ(office.log.Count("StartMpsService Start:"), 0u);

  office.AdvanceTo(WorkingPass(1));
  EXPECT_EQ(office.log.Count("StartMpsService Start End:2"), 1u) << office.log.Text();
  EXPECT_EQ(office.log.Count("Update Printer[1]:10"), 1u);
  for (const OfficePrinter& printer : office.printers) {
    EXPECT_EQ(office.UploadsOf(printer.serial), 1u) << printer.name;
  }
  EXPECT_EQ(office.UploadedDocuments().size(), office.printers.size());
  EXPECT_EQ(office.RequestsTo("/api/login/pcagent").size(), 1u);

  // Nothing changed and the resend interval has not passed: the next working pass sends nothing.
  office.AdvanceTo(WorkingPass(2));
  EXPECT_EQ(office.log.Count("StartMpsService Start End:4"), 1u);
  EXPECT_EQ(office.log.Count("Status=1"), 2 * office.printers.size());
  EXPECT_EQ(office.UploadedDocuments().size(), office.printers.size());
  EXPECT_EQ(office.RequestsTo("/api/login/pcagent").size(), 1u);  // once per process
}

TEST_F(OfficeTest, ChangedCounterSupplyOrAlertIsUploadedAtTheNextPass) {
  OpenOffice({"hp-color-laserjet-m452nw", "canon-lbp6670", "ricoh-aficio-mp-c3002", "xerox-altalink-c8045"});
  office.StartAgent();
  office.AdvanceTo(WorkingPass(1));
  ASSERT_EQ(office.UploadedDocuments().size(), 4u) << office.log.Text();

  ASSERT_TRUE(office.Serve(0, WithValue(office.printers[0].text, kLifeCount, "65|987654")));
  ASSERT_TRUE(office.Serve(1, WithValue(office.printers[1].text, kSupplyLevel, "2|3")));
  ASSERT_TRUE(office.Serve(2, WithValue(office.printers[2].text, kAlertText, "4|Paper jam in tray 2")));
  office.AdvanceTo(WorkingPass(2));

  EXPECT_EQ(office.UploadsOf(office.printers[0].serial), 2u);
  EXPECT_EQ(office.UploadsOf(office.printers[1].serial), 2u);
  EXPECT_EQ(office.UploadsOf(office.printers[2].serial), 2u);
  EXPECT_EQ(office.UploadsOf(office.printers[3].serial), 1u);  // unchanged
  const std::vector<std::string> documents = office.UploadedDocuments();
  bool alertSeen = false;
  for (const std::string& document : documents) alertSeen |= document.find("Paper jam in tray 2") != std::string::npos;
  EXPECT_TRUE(alertSeen);
}

TEST_F(OfficeTest, PrinterMovedToAnotherAddressIsFoundByTheSearchAndItsEntryRewritten) {
  OpenOffice({"canon-lbp6670", "ricoh-aficio-mp-c3002", "hp-color-laserjet-m452nw"});
  office.StartAgent();
  office.AdvanceTo(WorkingPass(1));
  ASSERT_EQ(office.UploadsOf(office.printers[1].serial), 1u) << office.log.Text();

  // The Ricoh moves to .40; its old address now answers as another device (a switch).
  const std::string oldAddress = office.printers[1].address;
  ASSERT_TRUE(office.Serve(1, office.printers[1].text, "127.0.0.40"));
  OfficePrinter stranger;
  stranger.responder = std::make_unique<SnmprecResponder>(
      ParseSnmprecText(ReadFileText(RecordingPath("cisco-catalyst-c3560-switch"))));
  ASSERT_TRUE(stranger.responder->Start(oldAddress, 161));
  office.searchAddresses.push_back("127.0.0.40");

  // The sweep under way is reported first; the one after it finds the printer at .40 and is reported
  // once the search's 30-minute rest is over.
  office.AdvanceTo(WorkingPass(1) + 1800000 + 120000);
  const std::string printers = office.PrintersSection();
  EXPECT_NE(printers.find("|127.0.0.40|"), std::string::npos) << printers;
  EXPECT_EQ(printers.find("|" + oldAddress + "|"), std::string::npos) << printers;
  EXPECT_GE(office.RequestsTo("/api/pub/device/printer/srchlist").size(), 2u);

  // From the next working pass on the printer is collected at its new address again.
  const std::size_t before = office.UploadsOf(office.printers[1].serial);
  office.AdvanceTo(office.Now() + 600000);
  EXPECT_GT(office.UploadsOf(office.printers[1].serial), before);
  stranger.responder->Stop();
}

// One command of each kind, queued on the server and polled by the management pass.
TEST_F(OfficeTest, CommandsOfEachCodeRunAndReportTheirResult) {
  OpenOffice({"canon-lbp6670", "ricoh-aficio-mp-c3002"});
  // A third printer is served but not registered yet: command 100 registers it by address.
  std::string error;
  auto extra = std::make_unique<SnmprecResponder>(ParseSnmprecText(ReadFileText(RecordingPath("samsung-m4080fx"))));
  std::string extraText = WithValue(ReadFileText(RecordingPath("samsung-m4080fx")), "1.3.6.1.2.1.43.5.1.1.17.1",
                                    "4|SAMSUNG-E2E");
  extra = std::make_unique<SnmprecResponder>(ParseSnmprecText(extraText));
  ASSERT_TRUE(extra->Start("127.0.0.30", 161));

  std::vector<uint8_t> reg(530, 0);
  reg[1] = '3';
  reg[12] = 127, reg[13] = 0, reg[14] = 0, reg[15] = 30;
  const std::string text = "SAMSUNG-E2E@*@Samsung M4080FX";
  std::copy(text.begin(), text.end(), reg.begin() + 21);
  reg.resize(21 + text.size() + 1);

  std::vector<uint8_t> remove(13 + office.printers[1].serial.size() + 1, 0);
  remove[1] = '4';
  std::copy(office.printers[1].serial.begin(), office.printers[1].serial.end(), remove.begin() + 12);

  const std::string canon = office.printers[0].serial;
  struct Case {
    int cmdId, cmd;
    std::string serial, data;
    const char* result;  // expected "result=" of the report, null when none is reported
  } cases[] = {
      {11, 6, canon, "", "1"},                        // nothing to do, reported as done
      {12, 901, canon, "", "1"},                      // SNMP walk uploaded
      {13, 2, canon, "", "0"},                        // cleaning page: not a model that has one
      {14, 105, canon, "", nullptr},                  // registered list only
      {15, 6, "NOT-REGISTERED", "", "0"},             // unknown printer
      {16, 100, "", Base64Encode(reg), "1"},          // register the Samsung at .30
      {17, 101, "", Base64Encode(remove), "1"},       // remove the Ricoh
      {18, 999, canon, "", nullptr},                  // unknown code: nothing
  };
  for (const Case& c : cases) office.server.QueueCommand({c.cmdId, c.cmd, c.serial, c.data, 120});

  office.StartAgent();
  office.AdvanceTo(WorkingPass(1) + 8 * 140000);

  const std::vector<RecordedRequest> results = office.RequestsTo("/api/pub/device/cmd/result");
  for (const Case& c : cases) {
    std::vector<std::string> reported;
    for (const RecordedRequest& r : results) {
      if (r.Field("cmd_id") == std::to_string(c.cmdId)) reported.push_back(r.Field("result"));
    }
    if (c.result == nullptr) {
      EXPECT_TRUE(reported.empty()) << "command " << c.cmd;
    } else {
      EXPECT_EQ(reported, std::vector<std::string>{c.result}) << "command " << c.cmd;
    }
  }
  EXPECT_EQ(office.RequestsTo("/api/pub/device/printer/alldata").size(), 1u);  // the walk
  const std::string printers = office.PrintersSection();
  EXPECT_NE(printers.find("SAMSUNG-E2E"), std::string::npos) << printers;
  EXPECT_EQ(printers.find(office.printers[1].serial), std::string::npos) << printers;
  // The registered printer is collected by the next working passes.
  EXPECT_GE(office.UploadsOf("SAMSUNG-E2E"), 1u) << office.log.Text();
  extra->Stop();
}

// A stop request in the middle of a status pass ends it after the printer being collected.
TEST_F(OfficeTest, StopDuringAPassEndsWithinOnePrinter) {
  OpenOffice({"canon-lbp6670", "ricoh-aficio-mp-c3002", "hp-color-laserjet-m452nw", "xerox-altalink-c8045",
              "samsung-m4080fx"});
  // Every answer a little late, so that one collection takes a noticeable time.
  std::vector<uint64_t> before;
  for (OfficePrinter& printer : office.printers) {
    printer.responder->SetFault(ResponderFault::kDelay, 5);
    before.push_back(printer.responder->Received());
  }
  office.StartAgent();
  office.timeline.SetHorizon(WorkingPass(1));
  ASSERT_TRUE(office.printers[1].responder->WaitForReceived(before[1] + 1, std::chrono::seconds(60)));
  office.StopAgent();

  const std::size_t visited = office.log.Count("GetPrinterInfo Result:");
  EXPECT_GE(visited, 1u);
  EXPECT_LE(visited, 2u);  // the first printer, and the one that was being collected
  EXPECT_EQ(office.printers[3].responder->Received(), before[3]);
  EXPECT_EQ(office.printers[4].responder->Received(), before[4]);
  EXPECT_EQ(office.log.Count("MpsThread::End"), 1u);
  EXPECT_EQ(office.log.Count("Service OnStop End:KvMpsService"), 1u);
}

}  // namespace
