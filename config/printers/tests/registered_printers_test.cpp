/*
 * Runs the registered-printer functions against an INI file in a temporary folder. Tests write the
 * [PRINTERS] section as raw text or fill it through AddRegisteredPrinter, then check return codes,
 * reloaded records, the file text or the captured log. An entry is one line,
 * key=maker|model|serial|address|vendorCode|connectionType|ciss|devicePath. Many cases turn on the
 * difference between the key, which names the line, and the serial field, by which printers are
 * looked up.
 */
#include "config/printers/registered_printers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "platform/profile/profile_file.h"
#include "tests/support/test_support.h"

namespace {

PrinterInfo Printer(const char* maker, const char* model, const char* serial, const char* address) {
  PrinterInfo p = MakePrinterInfo();
  CopyField(p.maker, maker);
  CopyField(p.model, model);
  CopyField(p.serialNo, serial);
  CopyField(p.ipAddress, address);
  p.vendorCode = 0;
  return p;
}

// Gives each test its own folder and a path in it. The file itself is not created, so a test that
// writes none starts from a missing one.
class RegisteredPrintersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    file_.path = folder_.File("kv_agent.ini");
  }
  // The key source is set through a free function and not held by the fixture, so a fixed source
  // has to be taken out here or it could reach the next test in the same process.
  void TearDown() override { SetRandomKeySource(nullptr); }
  std::vector<PrinterInfo> Load() {
    std::vector<PrinterInfo> list;
    EXPECT_EQ(LoadRegisteredPrinters(file_, list), 1);
    return list;
  }

  TempFolder folder_;
  RegisteredPrinterFile file_;
};

// Seven bars make eight fields, and the last may be empty, as for SNA. SNB has nine, of which the
// ninth is dropped; SHORT has six bars and so seven fields, and is skipped, as is EMPTY. Four of
// the six lines remain.
TEST_F(RegisteredPrintersTest, LoadTakesEntriesWithEightFieldsInFileOrder) {
  WriteFile(file_.path,
            "[AGENT]\nDeviceSN=AG1\n"
            "[PRINTERS]\n"
            "SNA=HP|LaserJet 400|SNA|10.0.0.5|0|0|3|\n"
            "SNB=Xerox|AltaLink|SNB|10.0.0.6|1|0|0|extra|ignored\n"
            "SHORT=HP|M1|SHORT|10.0.0.7|0|0|\n"
            "EMPTY=\n"
            "USB1=HP|OfficeJet|USB1|USB|0|1|2|/dev/usb/lp0\n"
            "NUMS=Canon|X|NUMS|10.0.0.9|-3x| 7|abc|\n");
  CapturedLog log;
  std::vector<PrinterInfo> list = Load();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_STREQ(list[0].iniKey, "SNA");
  EXPECT_STREQ(list[0].maker, "HP");
  EXPECT_STREQ(list[0].model, "LaserJet 400");
  EXPECT_STREQ(list[0].serialNo, "SNA");
  EXPECT_STREQ(list[0].ipAddress, "10.0.0.5");
  EXPECT_EQ(list[0].vendorCode, 0u);
  EXPECT_EQ(list[0].ciss, 3);
  EXPECT_EQ(list[0].devicePath[0], u'\0');
  EXPECT_EQ(list[0].totalCount, -1);  // a fresh record otherwise
  EXPECT_EQ(list[0].modelId, static_cast<uint32_t>(-1));  // no model list
  EXPECT_EQ(list[1].vendorCode, 1u);
  EXPECT_EQ(std::u16string(FieldText(list[1].devicePath)), u"extra");
  EXPECT_EQ(list[2].connectionType, 1u);
  EXPECT_EQ(std::u16string(FieldText(list[2].devicePath)), u"/dev/usb/lp0");
  // Numbers are read as far as they go: "-3x" gives -3, " 7" gives 7 and "abc" gives 0. The cast
  // back to signed is needed because vendorCode is unsigned.
  EXPECT_EQ(static_cast<int32_t>(list[3].vendorCode), -3);
  EXPECT_EQ(list[3].connectionType, 7u);
  EXPECT_EQ(list[3].ciss, 0);
  // A line with too few fields is logged with its whole value, while an empty value is passed over
  // in silence.
  EXPECT_NE(log.Text().find("ERROR: GetPrinterModelList:HP|M1|SHORT|10.0.0.7|0|0|\n"), std::string::npos);
  EXPECT_EQ(log.Text().find("EMPTY"), std::string::npos);
}

// Having no printers is not an error: Load still expects a return of 1, for a missing file as well
// as for one without the section.
TEST_F(RegisteredPrintersTest, MissingFileOrSectionGivesEmptyList) {
  EXPECT_TRUE(Load().empty());
  WriteFile(file_.path, "[AGENT]\nDeviceSN=AG1\n");
  EXPECT_TRUE(Load().empty());
}

TEST_F(RegisteredPrintersTest, LoadLooksUpProtocolIds) {
  Json::Value list;
  list["data"]["printerSeries"][0]["mfName"] = "HP";
  // A lambda without captures can still read a static local. It is assigned separately because a
  // static is initialised only once, while list is a new object on each run of the test.
  static Json::Value* seen = nullptr;
  seen = &list;
  file_.modelList = &list;
  file_.findProtocolId = [](const char* maker, const Json::Value& models, const char* model) {
    EXPECT_EQ(&models, seen);
    return std::string(maker) == "HP" && std::string(model) == "M476" ? 476 : -1;
  };
  WriteFile(file_.path, "[PRINTERS]\nA1=HP|M476|A1|10.0.0.5|0|0|0|\nB1=HP|Other|B1|10.0.0.6|0|0|0|\n");
  std::vector<PrinterInfo> printers = Load();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].modelId, 476u);
  // The finder's -1 becomes the largest uint32_t, the same value as when no model list is set.
  EXPECT_EQ(printers[1].modelId, static_cast<uint32_t>(-1));
}

// CNB1234 and cnb1234 count as one printer, so the second add returns 0 and leaves the stored
// address alone.
TEST_F(RegisteredPrintersTest, AddUsesSerialAsKeyAndRefusesDuplicatesIgnoringCase) {
  PrinterInfo p = Printer("HP", "LaserJet", "CNB1234", "10.0.0.5");
  p.ciss = 4;
  EXPECT_EQ(AddRegisteredPrinter(file_, p), 1);
  EXPECT_STREQ(p.iniKey, "CNB1234");
  EXPECT_EQ(ProfileReadString(file_.path, "PRINTERS", "CNB1234", ""), "HP|LaserJet|CNB1234|10.0.0.5|0|0|4|");
  PrinterInfo again = Printer("HP", "LaserJet", "cnb1234", "10.0.0.8");
  EXPECT_EQ(AddRegisteredPrinter(file_, again), 0);
  EXPECT_EQ(Load().size(), 1u);
  PrinterInfo found;
  EXPECT_EQ(FindRegisteredPrinter(file_, "cNb1234", found), 1);
  EXPECT_STREQ(found.ipAddress, "10.0.0.5");
  EXPECT_EQ(FindRegisteredPrinter(file_, "CNB123", found), 0);
}

TEST_F(RegisteredPrintersTest, ShortOrEmptySerialGetsRandomSixDigitKey) {
  PrinterInfo one = Printer("HP", "M1", "X", "10.0.0.5");
  EXPECT_EQ(AddRegisteredPrinter(file_, one), 1);
  const std::string key = one.iniKey;
  ASSERT_EQ(key.size(), 6u);
  for (char c : key) EXPECT_TRUE(c >= '0' && c <= '9');
  // Found by its serial, so a second add is refused.
  PrinterInfo oneAgain = Printer("HP", "M1", "X", "10.0.0.5");
  EXPECT_EQ(AddRegisteredPrinter(file_, oneAgain), 0);

  // An empty serial is never found, so each add makes a new entry under a new key.
  PrinterInfo e1 = Printer("HP", "M2", "", "10.0.0.6");
  PrinterInfo e2 = Printer("HP", "M2", "", "10.0.0.6");
  EXPECT_EQ(AddRegisteredPrinter(file_, e1), 1);
  EXPECT_EQ(AddRegisteredPrinter(file_, e2), 1);
  // A key already in the section is drawn again, so the two can't be equal even by chance.
  EXPECT_NE(std::string(e1.iniKey), std::string(e2.iniKey));
  EXPECT_EQ(Load().size(), 3u);
}

TEST_F(RegisteredPrintersTest, RandomKeyAlreadyInSectionIsDrawnAgain) {
  WriteFile(file_.path, "[PRINTERS]\n123456=HP|Old|OLD1|10.0.0.1|0|0|0|\n");
  // The key is the draw modulo 1000000, padded to six digits: 5123456 gives 123456, which is taken
  // just like the first draw, and 42 gives 000042.
  static const uint32_t draws[] = {123456, 5123456, 42};  // the second also ends in 123456
  static int next = 0;
  // Static so that the captureless lambda can count with it, and reset because its value outlives
  // a run of the test.
  next = 0;
  SetRandomKeySource([] { return draws[next++ % 3]; });
  CapturedLog log;
  PrinterInfo p = Printer("HP", "New", "", "10.0.0.2");
  EXPECT_EQ(AddRegisteredPrinter(file_, p), 1);
  EXPECT_STREQ(p.iniKey, "000042");
  EXPECT_EQ(next, 3);
  std::vector<PrinterInfo> list = Load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].serialNo, "OLD1");
  EXPECT_NE(log.Text().find("123456 already in use"), std::string::npos);
}

// A bar becomes a slash, and CR and LF become one space each, hence the two spaces in the reloaded
// model. The key gets the same treatment as the serial field.
TEST_F(RegisteredPrintersTest, BarsAndLineBreaksInFieldsNeverSplitAnEntry) {
  PrinterInfo p = Printer("HP", "Laser|Jet\r\nPro", "S|N1", "10.0.0.5");
  EXPECT_EQ(AddRegisteredPrinter(file_, p), 1);
  EXPECT_STREQ(p.iniKey, "S/N1");
  std::vector<PrinterInfo> list = Load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].model, "Laser/Jet  Pro");
  EXPECT_STREQ(list[0].serialNo, "S/N1");
  EXPECT_STREQ(list[0].ipAddress, "10.0.0.5");
  // The printer is still found by the serial it reports.
  PrinterInfo found;
  // The file holds S/N1, so the lookup has to treat the reported S|N1 as equal to it.
  EXPECT_EQ(FindRegisteredPrinter(file_, "S|N1", found), 1);
  EXPECT_EQ(DeleteRegisteredPrinter(file_, "S|N1"), 1);
  EXPECT_TRUE(Load().empty());
}

// As INI keys these would not survive: = ends a key, [ opens a section, ; starts a comment, and
// outer blanks are trimmed. Inside the value the serial stands between bars, so it is kept
// unchanged and still finds the entry.
TEST_F(RegisteredPrintersTest, SerialThatCannotBeAKeyGetsRandomKey) {
  for (const char* serial : {"A=B", "[X]", " AB", ";AB", "AB\t"}) {
    PrinterInfo p = Printer("HP", "M", serial, "10.0.0.5");
    EXPECT_EQ(AddRegisteredPrinter(file_, p), 1) << serial;
    EXPECT_EQ(std::string(p.iniKey).size(), 6u) << serial;
    PrinterInfo found;
    EXPECT_EQ(FindRegisteredPrinter(file_, serial, found), 1) << serial;
    EXPECT_STREQ(found.iniKey, p.iniKey);
  }
  EXPECT_EQ(Load().size(), 5u);
}

// The key goes on naming the entry whatever serial it later reports: SER1 stays the key while the
// serial field becomes SER2.
TEST_F(RegisteredPrintersTest, UpdateKeepsKeyWhenSerialChanges) {
  PrinterInfo p = Printer("HP", "M1", "SER1", "10.0.0.5");
  ASSERT_EQ(AddRegisteredPrinter(file_, p), 1);
  std::vector<PrinterInfo> list = Load();
  ASSERT_EQ(list.size(), 1u);
  CopyField(list[0].serialNo, "SER2");
  list[0].ciss = 9;
  EXPECT_EQ(UpdateRegisteredPrinter(file_, list[0]), 1);
  EXPECT_EQ(ProfileKeyNames(file_.path, "PRINTERS"), std::vector<std::string>{"SER1"});
  EXPECT_EQ(ProfileReadString(file_.path, "PRINTERS", "SER1", ""), "HP|M1|SER2|10.0.0.5|0|0|9|");

  // Without a key the entry is found by serial; without an entry there is nothing to update.
  PrinterInfo byserial = Printer("HP", "M9", "ser2", "10.0.0.9");
  EXPECT_EQ(UpdateRegisteredPrinter(file_, byserial), 1);
  EXPECT_STREQ(byserial.iniKey, "SER1");
  PrinterInfo unknown = Printer("HP", "M9", "NOPE", "10.0.0.9");
  EXPECT_EQ(UpdateRegisteredPrinter(file_, unknown), 0);
}

TEST_F(RegisteredPrintersTest, SerialThatIsAnotherEntrysKeyGetsRandomKey) {
  // The entry under key SER1 now reports SER2; a new printer SER1 must not replace it.
  WriteFile(file_.path, "[PRINTERS]\nSER1=HP|M1|SER2|10.0.0.5|0|0|0|\n");
  // The serial lookup finds no SER1, so this is no duplicate; only the key is taken, which forces
  // a random one.
  PrinterInfo p = Printer("HP", "M9", "SER1", "10.0.0.9");
  EXPECT_EQ(AddRegisteredPrinter(file_, p), 1);
  EXPECT_EQ(std::string(p.iniKey).size(), 6u);
  std::vector<PrinterInfo> list = Load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].serialNo, "SER2");
  EXPECT_STREQ(list[1].serialNo, "SER1");
}

TEST_F(RegisteredPrintersTest, DeleteRemovesOnlyThatEntry) {
  WriteFile(file_.path,
            "[AGENT]\nDeviceSN=AG1\n[PRINTERS]\nA1=HP|M|A1|10.0.0.1|0|0|0|\nB1=HP|M|B1|10.0.0.2|0|0|0|\n"
            "[OTHER]\nx=1\n");
  EXPECT_EQ(DeleteRegisteredPrinter(file_, ""), 0);
  EXPECT_EQ(DeleteRegisteredPrinter(file_, "C1"), 0);
  EXPECT_EQ(DeleteRegisteredPrinter(file_, "a1"), 1);
  EXPECT_EQ(ReadFile(file_.path),
            "[AGENT]\nDeviceSN=AG1\n[PRINTERS]\nB1=HP|M|B1|10.0.0.2|0|0|0|\n[OTHER]\nx=1\n");
}

TEST_F(RegisteredPrintersTest, RefreshTakesOverMovedAddressesOnly) {
  const std::string before =
      "; agent settings\n[AGENT]\nDeviceSN=AG1\n[PRINTERS]\nA1=HP|M|A1|10.0.0.1|0|0|5|\n"
      "B1=HP|M|B1|printer-b.local|0|0|0|\n";
  WriteFile(file_.path, before);
  // zz is not registered and must not be added; b1 is registered at the same address in other
  // letters.
  std::vector<PrinterInfo> found = {Printer("HP", "M", "zz", "10.0.0.77"),
                                    Printer("HP", "M", "b1", "PRINTER-B.LOCAL")};
  EXPECT_EQ(RefreshRegisteredAddresses(file_, found), 1);
  EXPECT_EQ(ReadFile(file_.path), before);  // same address in other letter case: no write

  found.push_back(Printer("HP", "M", "A1", "10.0.0.9"));
  EXPECT_EQ(RefreshRegisteredAddresses(file_, found), 1);
  EXPECT_EQ(ReadFile(file_.path),
            "; agent settings\n[AGENT]\nDeviceSN=AG1\n[PRINTERS]\nA1=HP|M|A1|10.0.0.9|0|0|5|\n"
            "B1=HP|M|B1|printer-b.local|0|0|0|\n");
}

// Each printer line is over 100 bytes, so the section exceeds 30000 bytes, and no entry may be
// lost or cut at that size.
TEST_F(RegisteredPrintersTest, ThreeHundredPrintersLoadUpdateAndSave) {
  std::string text = "[AGENT]\nDeviceSN=AG1\nCPID=77\n\n[PRINTERS]\n";
  for (int i = 0; i < 300; ++i) {
    char line[160];
    // i / 250 and i % 250 + 1 keep the last part of the address within 1..250: printer 299 gets
    // 10.0.1.50.
    std::snprintf(line, sizeof line,
                  "SERIAL-NUMBER-%05d=Hewlett-Packard|HP Color LaserJet Flow MFP M880|SERIAL-NUMBER-%05d|10.0.%d.%d|0|0|0|\n",
                  i, i, i / 250, i % 250 + 1);
    text += line;
  }
  text += "\n[TAIL]\nkeep=yes\n";
  WriteFile(file_.path, text);

  std::vector<PrinterInfo> list = Load();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_STREQ(list[0].serialNo, "SERIAL-NUMBER-00000");
  EXPECT_STREQ(list[299].serialNo, "SERIAL-NUMBER-00299");
  EXPECT_STREQ(list[299].ipAddress, "10.0.1.50");

  list[150].ciss = 2;
  EXPECT_EQ(UpdateRegisteredPrinter(file_, list[150]), 1);
  EXPECT_EQ(DeleteRegisteredPrinter(file_, "SERIAL-NUMBER-00000"), 1);
  PrinterInfo added = Printer("HP", "New", "SERIAL-NUMBER-00300", "10.0.2.1");
  EXPECT_EQ(AddRegisteredPrinter(file_, added), 1);
  PrinterInfo duplicate = Printer("HP", "New", "serial-number-00299", "10.0.2.2");
  EXPECT_EQ(AddRegisteredPrinter(file_, duplicate), 0);

  list = Load();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_STREQ(list[0].serialNo, "SERIAL-NUMBER-00001");
  // Deleting the first entry moved printer 150 from index 150 to 149, and the added one took the
  // last place: 300 - 1 + 1 = 300.
  EXPECT_EQ(list[149].ciss, 2);
  EXPECT_STREQ(list[149].serialNo, "SERIAL-NUMBER-00150");
  EXPECT_STREQ(list[299].serialNo, "SERIAL-NUMBER-00300");
  EXPECT_EQ(ProfileReadString(file_.path, "AGENT", "CPID", ""), "77");
  EXPECT_EQ(ProfileReadString(file_.path, "TAIL", "keep", ""), "yes");
  EXPECT_EQ(ProfileSectionNames(file_.path), (std::vector<std::string>{"AGENT", "PRINTERS", "TAIL"}));
}

}  // namespace
