// The agent end to end: recorded printers on 127.0.0.x:161, the local management server, the settings
// file in a folder of its own, and the agent service with its three threads on a virtual timeline.
#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/office_fixture.h"

namespace {

// Ten printers of the nine vendors whose recordings carry a whole plan (the Lexmark and Dell recordings
// are too small to be collected), HP twice.
const std::vector<std::string> kTenVendors = {
    "hp-color-laserjet-m452nw", "xerox-altalink-c8045", "samsung-m4080fx",       "canon-lbp6670",
    "kyocera-fs-1028mfp",       "epson-wf-c5790",       "ricoh-aficio-mp-c3002", "konica-minolta-bizhub-c3110",
    "hp-color-laserjet-pro-m252dw", "oki-mc873",
};

// Printer MIB objects changed by the tests.
constexpr char kLifeCount[] = "1.3.6.1.2.1.43.10.2.1.4.1.1";   // prtMarkerLifeCount.1.1
constexpr char kSupplyLevel[] = "1.3.6.1.2.1.43.11.1.1.9.1.1";  // prtMarkerSuppliesLevel.1.1
constexpr char kAlertText[] = "1.3.6.1.2.1.43.18.1.1.8.1.1";    // prtAlertDescription.1.1

class OfficeTest : public ::testing::Test {
 protected:
  void OpenOffice(const std::vector<std::string>& recordings) {
    std::string error;
    ASSERT_TRUE(office.Open(recordings, error)) << error;
    office.WriteSettings();
    std::string failures;
    registered = office.RegisterAll(failures);
    ASSERT_EQ(registered, static_cast<int>(recordings.size())) << failures;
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

}  // namespace
