// Identification and collection of every recorded device, served on 127.0.0.2:161 in the test's own
// network namespace. The expected values are read off the recordings by following the OID tables.
#include <gtest/gtest.h>

#include <dirent.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/tests/test_support.h"
#include "tests/support/test_support.h"

namespace {

struct ExpectedSupply {
  const char* color;
  int32_t type;
  const char* description;
  int32_t maxCapacity;
  int32_t level;
};

struct ExpectedPrinter {
  const char* recording = "";
  int found = 0;  // FindPrinter's result; 0 leaves everything else unused
  uint32_t vendorCode = kVendorUnknown;
  const char* maker = "";
  const char* model = "";
  const char* serial = "";
  bool collected = false;
  const char* firmware = "";
  int32_t total = -1, mono = -1, color = -1;
  int32_t markerTech = 0, deviceStatus = -1, printerStatus = -1, errorState = -1;
  std::vector<ExpectedSupply> supplies = {};
};

// Read off the recordings by following the OID tables: a value that is not in a recording is refused
// with "No such name", which the list GET turns into an empty text (number 0) after three attempts.
const ExpectedPrinter kRecordings[] = {
    // Identified printers.
    {"canon-lbp6670", 1, 3, "CANON", "LBP6670", "MKRA012345",
     true, "R7.21", 0, -1, -1, /*marker*/ 0, /*device*/ 2, /*printer*/ 0, /*error*/ 0,
     {
         {"", 0, "Canon Cartridge 719/719H", 100, 70},
     }},
    // Epson: no model or serial under its own OIDs; the recording ends inside the supply level column, so
    // the colorant walk and the optional alert walk fail and the counts stay without fallback.
    {"epson-wf-c5790", 1, 5, "EPSON", "", "",
     true, "", 0, 0, 0, 0, 3, 0, 0,
     {
         {"", 5, "Black Ink Supply Unit T9441/T9451/T9461", 100, 1},
         {"", 5, "Cyan Ink Supply Unit T9442/T9452", 100, 1},
         {"", 5, "Magenta Ink Supply Unit T9443/T9453", 100, 1},
         {"", 5, "Yellow Ink Supply Unit T9444/T9454", 100, 1},
     }},
    {"hp-color-laserjet-flow-mfp-m880", 1, 0, "Hewlett-Packard", "HP Color LaserJet flow MFP M880", "",
     true, "", 0, 0, 0, 0, 2, 0, 0,
     {
         {"", 21, "Black Cartridge \n38 32 37 41 20 48 50 20 43 46 33 30 30 41 00 ", 100, 92},
         {"", 21, "Cyan Cartridge 8\n32 37 41 20 48 50 20 43 46 33 30 31 41 00 ", 100, 16},
         {"", 21, "Magenta Cartridg\n65 20 38 32 37 41 20 48 50 20 43 46 33 30 33 41 \n00 ", 100, 100},
         {"", 21, "Yellow Cartridge\n20 38 32 37 41 20 48 50 20 43 46 33 30 32 41 00 ", 100, 70},
         {"", 9, "Black Drum 828A \n48 50 20 43 46 33 35 38 41 00 ", 100, 53},
         {"", 9, "Cyan Drum 828A H\n50 20 43 46 33 35 39 41 00 ", 100, 58},
         {"", 9, "Magenta Drum 828\n41 20 48 50 20 43 46 33 36 35 41 00 ", 100, 58},
         {"", 9, "Yellow Drum 828A\n20 48 50 20 43 46 33 36 34 41 00 ", 100, 58},
         {"", 20, "Transfer Kit HP \n44 37 48 31 34 41 00 ", 100, 89},
         {"", 15, "Fuser Kit HP 110\n56 2D 43 31 4E 35 34 41 2C 20 32 32 30 56 2D 43 \n31 4E 35 38 41 00 ", 100, 84},
         {"", 1, "Document Feeder \n4B 69 74 20 48 50 20 43 31 50 37 30 41 00 ", 100, 99},
         {"", 1, "Clean Rollers HP\n20 4E 6F 6E 65 00 ", 100, 97},
         {"", 32, "Stapler 1 HP C80\n39 31 41 00 ", -2, -3},
         {"", 32, "Stapler 2 HP CC3\n38 33 41 00 ", -2, -3},
         {"", 32, "Stapler 3 HP CC3\n38 33 41 00", -2, -3},
     }},
    {"hp-color-laserjet-m452nw", 1, 0, "Hewlett-Packard", "HP Color LaserJet M452nw", "",
     true, "", 0, 0, 0, 0, 2, 0, 0,
     {
         {"", 0, "Black Cartridge HP CF410A", 100, 54},
         {"", 0, "Cyan Cartridge HP CF411A", 100, 44},
         {"", 0, "Magenta Cartridge HP CF413A This description is longer than 32", 100, 76},
         {"", 0, "Yellow Cartridge HP CF412A", 100, 71},
     }},
    {"hp-color-laserjet-pro-m252dw", 1, 0, "Hewlett-Packard", "HP Color LaserJet Pro M252dw", "",
     true, "", 0, 0, 0, 0, 2, 0, 0,
     {
         {"", 3, "Black Cartridge HP CF400X", 100, 63},
         {"", 3, "Cyan Cartridge HP CF401X", 100, 63},
         {"", 3, "Magenta Cartridge HP CF403X", 100, 88},
         {"", 3, "Yellow Cartridge HP CF402X", 100, 36},
     }},
    {"konica-minolta-bizhub-c3110", 1, 7, "KONICA MINOLTA", "Generic 28C-1", "",
     true, "", 0, 0, 0, 0, 3, 0, 0,
     {
         {"cyan", 0, "Toner (Cyan)", 100, 29},
         {"magenta", 0, "Toner (Magenta)", 100, 31},
         {"yellow", 0, "Toner (Yellow)", 100, 58},
         {"black", 0, "Toner (Black)", 100, 83},
         {"", 0, "Drum Cartridge (Cyan)", 100, 59},
         {"", 0, "Developer Cartridge (Cyan)", 100, 79},
         {"", 0, "Drum Cartridge (Magenta)", 100, 97},
         {"", 0, "Developer Cartridge (Magenta)", 100, 78},
         {"", 0, "Drum Cartridge (Yellow)", 100, 59},
         {"", 0, "Developer Cartridge (Yellow)", 100, 78},
         {"", 0, "Drum Cartridge (Black)", 100, 20},
         {"", 0, "Developer Cartridge (Black)", 100, 71},
         {"", 0, "Waste Toner Box", -2, -3},
         {"", 0, "Fusing Unit", 100, 68},
         {"", 0, "Image Transfer Belt Unit", 100, 41},
         {"", 0, "Transfer Roller Unit", 100, 45},
         {"", 0, "Ozone Filter", 100, 45},
     }},
    // Kyocera: no Printer MIB at all; the console text is empty and so leaves the first alert slot empty.
    {"kyocera-fs-1028mfp", 1, 4, "KYOCERA", "", "",
     true, "2H9_2F00.002.002", 0, 0, 0, 0, 0, 0, 0, {}},
    // Lexmark: only the system group; the Printer MIB probe before the alert walk finds the end of the
    // MIB view, which fails the collection after the counts.
    {"lexmark-t640", 1, 10, "Lexmark", "", "",
     false, "", 0, 0, 0, 0, 0, 0, 0, {}},
    // OKI: identified by the second vendor name ("OKI" after "OkiLAN" does not match); its plan is only
    // the model and serial reads, which have no OIDs for OKI, so nothing is read.
    {"oki-mc873", 1, 8, "OkiLAN", "", "",
     true, "", -1, -1, -1, 0, -1, -1, -1, {}},
    {"ricoh-aficio-mp-c3002", 1, 6, "RICOH", "RICOH Aficio MP C3002", "W492KB03439",
     true, "2.20", 271871, 271871, 0, 4, 3, 0, 0,
     {
         {"", 3, "Black Toner", 100, 40},
         {"", 4, "Waste Toner", 100, 100},
         {"", 3, "Cyan Toner", 100, 20},
         {"", 3, "Magenta Toner", 100, 50},
         {"", 3, "Yellow Toner", 100, 50},
     }},
    // Samsung: the error state is the octet string 80 00, rendered as hexadecimal text "8000".
    {"samsung-m4080fx", 1, 2, "Samsung", "", "",
     true, "", 22934, 22934, 0, 4, 3, 0, 8000,
     {
         {"", 3, "Black Toner Cartridge S/N:CRUM-", 20000, 17600},
         {"", 15, "Fuser S/N:", 90000, 67066},
         {"", 1, "Transfer Roller", 150000, 127066},
         {"", 1, "ADF Roller", 100000, 95643},
         {"", 1, "MP Roller", 100000, 99959},
         {"", 1, "Tray 1 Roller", 200000, 181069},
         {"", 1, "Tray 1 Retard Roller Life", 200000, 181069},
     }},
    {"xerox-altalink-c8045", 1, 1, "FUJI XEROX", "", "",
     true, "", 0, 0, 0, 0, 0, 0, 0,
     {
         {"", 0, "Black Toner, PN 006R01509;SN48178080E0000481", 5300, 1060},
         {"", 0, "Cyan Toner, PN 006R01512;SN461E7A80E0000489", 3000, 1980},
         {"", 0, "Magenta Toner, PN 006R01511;SN45304780E0000489", 3000, 2160},
         {"", 0, "Yellow Toner, PN 006R01510;SN4E0B8980E000048A", 3050, 1830},
         {"", 0, "Drum Cartridge (R1), PN 013R00662;SN5238EF80E000048E", 100, 50},
         {"", 0, "Drum Cartridge (R2), PN 013R00662;SN52100780E000048E", 100, 92},
         {"", 0, "Drum Cartridge (R3), PN 013R00662;SN52374F80E000048E", 100, 93},
         {"", 0, "Drum Cartridge (R4), PN 013R00662;SN5234E480E000048E", 100, 93},
         {"", 0, "Fuser, PN unknown;SNunknown", 100, 90},
         {"", 0, "Waste Toner Container, PN 008R13061;SNunknown", 100, 5},
         {"", 0, "Transfer Belt Cleaner, PN 001R00613;SNunknown", 100, 65},
         {"", 0, "Second Bias Transfer Roll, PN 008R13064;SNunknown", 100, 86},
     }},
    // Not identified: no vendor name of the table at the start of sysDescr ("Dell", "Konica Minolta" and
    // "FUJIFILM" differ in case or spelling) and no prtInputVendorName.1.1.
    {"brother-mfc-l2710dw", 0},
    {"cisco-catalyst-c3560-switch", 0},
    {"dell-s5830dn", 0},
    {"fujifilm-apeos-c7580", 0},
    {"konica-minolta-bizhub-25e", 0},
    {"linux-host-kernel-4.9", 0},
    {"linux-slackware-kernel-2.6.21", 0},
    {"sharp-mx-3570n", 0},
    {"utax-p-4532dn", 0},
    {"windows-server-2019", 0},
    {"zebra-ztc-tlp-2824-plus", 0},
};

void PrintTo(const ExpectedPrinter& printer, std::ostream* out) { *out << printer.recording; }

constexpr char kAddress[] = "127.0.0.2";

class RecordedPrinterTest : public ::testing::TestWithParam<ExpectedPrinter> {
 protected:
  void SetUp() override { SNMPManager::Instance().Startup(); }
};

TEST_P(RecordedPrinterTest, FindAndCollect) {
  const ExpectedPrinter& expected = GetParam();
  auto responder = ServeFile(expected.recording, kAddress);
  ASSERT_TRUE(responder);
  CapturedLog log;
  CapturedViewerTrace viewer;
  ASSERT_TRUE(viewer.bound());

  PrinterInfo found = MakePrinterInfo();
  std::string lastError;
  ASSERT_EQ(FindPrinter(found, lastError, kAddress, kSearchTimeout), expected.found);
  EXPECT_STREQ(found.ipAddress, kAddress);
  EXPECT_EQ(found.connectionType, kConnectionNetwork);
  EXPECT_EQ(log.CountStartingWith("FindPrinter End:Ip=127.0.0.2,Code=" + std::to_string(expected.found) +
                                  ", Time=[0],\n"),
            1u);

  if (expected.found == 0) {
    // Rejected the specified way: unknown vendor, nothing read, one trace line with the last text read.
    EXPECT_EQ(found.vendorCode, kVendorUnknown);
    EXPECT_STREQ(found.maker, "");
    EXPECT_STREQ(found.model, "");
    EXPECT_STREQ(found.serialNo, "");
    const std::vector<std::string> traces = viewer.Messages();
    ASSERT_EQ(traces.size(), 2u);  // the failed second GET's "request fail", then the verdict
    EXPECT_EQ(traces[0], "request fail No such name");
    EXPECT_EQ(traces[1].rfind("not find vender[", 0), 0u) << traces[1];

    // A record that stays unknown is not collected, and no request is sent for it.
    const uint64_t before = responder->Received();
    EXPECT_FALSE(CollectPrinterInfo(lastError, found));
    EXPECT_EQ(responder->Received(), before);
    return;
  }
  EXPECT_EQ(found.vendorCode, expected.vendorCode);
  EXPECT_STREQ(found.maker, expected.maker);
  EXPECT_STREQ(found.model, expected.model);
  EXPECT_STREQ(found.serialNo, expected.serial);

  // As the status pass seeds it: address, maker and vendor code of the registered entry.
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.ipAddress, kAddress);
  CopyField(record.maker, found.maker);
  record.vendorCode = found.vendorCode;
  EXPECT_EQ(CollectPrinterInfo(lastError, record), expected.collected) << lastError;
  ExpectTerminated(record);
  EXPECT_EQ(record.vendorCode, expected.vendorCode);
  EXPECT_STREQ(record.maker, expected.maker);
  EXPECT_STREQ(record.model, expected.collected ? expected.model : "");
  EXPECT_STREQ(record.serialNo, expected.collected ? expected.serial : "");
  EXPECT_STREQ(record.firmwareVersion, expected.firmware);
  EXPECT_EQ(record.totalCount, expected.total);
  EXPECT_EQ(record.monoCount, expected.mono);
  EXPECT_EQ(record.colorCount, expected.color);
  EXPECT_EQ(record.markerTech, expected.markerTech);
  EXPECT_EQ(record.deviceStatus, expected.deviceStatus);
  EXPECT_EQ(record.printerStatus, expected.printerStatus);
  EXPECT_EQ(record.errorState, expected.errorState);
  EXPECT_EQ(record.AlertCount(), 0u);  // no recording has the alert table
  EXPECT_EQ(record.CounterCount(), 0u);
  ASSERT_EQ(record.SupplyCount(), expected.supplies.size());
  for (std::size_t i = 0; i < expected.supplies.size(); ++i) {
    SCOPED_TRACE("supply " + std::to_string(i));
    const SupplyEntry& s = record.supplies[i];
    EXPECT_STREQ(s.color, expected.supplies[i].color);
    EXPECT_EQ(s.type, expected.supplies[i].type);
    EXPECT_STREQ(s.description, expected.supplies[i].description);
    EXPECT_EQ(s.maxCapacity, expected.supplies[i].maxCapacity);
    EXPECT_EQ(s.level, expected.supplies[i].level);
  }
}

std::string TestName(const ::testing::TestParamInfo<ExpectedPrinter>& info) {
  std::string name = info.param.recording;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedPrinterTest, ::testing::ValuesIn(kRecordings), TestName);

// A recording added to the shared folder without a row here would silently go untested.
TEST(RecordingTableTest, EveryRecordingHasARow) {
  std::set<std::string> rows;
  for (const ExpectedPrinter& row : kRecordings) rows.insert(row.recording);
  DIR* dir = ::opendir((std::string(KV_TESTDATA_DIR) + "/snmprec").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string suffix = ".snmprec";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    EXPECT_EQ(rows.count(name.substr(0, name.size() - suffix.size())), 1u) << name;
  }
  ::closedir(dir);
}

}  // namespace
