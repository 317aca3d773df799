/*
 * Checks the printer record's own operations in memory, with no device or network: resetting,
 * storing alerts, merging a collected record and counting list entries, plus the CopyField and
 * FieldText helpers the record's text fields depend on. Most cases start from MakePrinterInfo and
 * then set just the fields they need, so a count or text seen later comes from the call under
 * test.
 */
#include "common/printer/printer_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PrinterInfoTest, ResetMarksCountersAndStatusesUnknown) {
  PrinterInfo info;
  // Fills the record with nonzero bytes first, so a field that Reset failed to set would show up
  // instead of passing by luck.
  std::memset(static_cast<void*>(&info), 0x5a, sizeof(info));
  info.Reset();
  EXPECT_EQ(info.totalCount, -1);
  EXPECT_EQ(info.colorCount, -1);
  EXPECT_EQ(info.monoCount, -1);
  EXPECT_EQ(info.errorState, -1);
  EXPECT_EQ(info.deviceStatus, -1);
  EXPECT_EQ(info.printerStatus, -1);
  EXPECT_EQ(info.vendorCode, kVendorUnknown);
  EXPECT_EQ(info.resultStatus, kResultNotCollected);
  EXPECT_EQ(info.engineCount, 0);
  EXPECT_EQ(info.modelId, 0u);
  EXPECT_EQ(info.connectionType, kConnectionNetwork);
  EXPECT_EQ(info.maker[0], '\0');
  EXPECT_EQ(info.devicePath[0], u'\0');
  EXPECT_EQ(info.AlertCount(), 0u);
  EXPECT_EQ(info.SupplyCount(), 0u);
  EXPECT_EQ(info.CounterCount(), 0u);
  // The last entries are read to show that the zero fill reaches the end of the arrays.
  EXPECT_EQ(info.supplies[kMaxSupplies - 1].level, 0);
  EXPECT_EQ(info.counters[kMaxCounters - 1].value, 0);
}

TEST(PrinterInfoTest, StoreAlertsFillsOnlyEmptySlotsInOrder) {
  PrinterInfo info = MakePrinterInfo();
  CopyField(info.alerts[1], "kept");
  // Slot 0 takes "a", slot 1 is used and skipped, slot 2 stays empty for the empty text, slot 3 takes "c".
  EXPECT_TRUE(info.StoreAlerts({"a", "", "c"}));
  EXPECT_STREQ(info.alerts[0], "a");
  EXPECT_STREQ(info.alerts[1], "kept");
  EXPECT_STREQ(info.alerts[2], "");
  EXPECT_STREQ(info.alerts[3], "c");
  EXPECT_EQ(info.AlertCount(), 2u);  // readers stop at the empty slot 2

  // A second call fills slot 2 first.
  EXPECT_TRUE(info.StoreAlerts({"d"}));
  EXPECT_STREQ(info.alerts[2], "d");
  // Slots 0 to 3 now hold "a", "kept", "d" and "c", so the gap that hid slot 3 from readers is
  // closed.
  EXPECT_EQ(info.AlertCount(), 4u);
}

// 25 texts meet 20 slots, so "alert 19" is the last one stored and five are dropped, which makes
// the result false. The 5000-character text keeps 2047 characters, leaving one byte of its 2048
// for the terminator.
TEST(PrinterInfoTest, StoreAlertsDropsWhatDoesNotFitAndCutsLongTexts) {
  PrinterInfo info = MakePrinterInfo();
  std::vector<std::string> texts;
  for (int i = 0; i < 25; ++i) texts.push_back("alert " + std::to_string(i));
  texts[0] = std::string(5000, 'x');
  EXPECT_FALSE(info.StoreAlerts(texts));
  EXPECT_EQ(info.AlertCount(), kMaxAlerts);
  EXPECT_EQ(std::string(info.alerts[0]), std::string(kAlertTextSize - 1, 'x'));
  EXPECT_STREQ(info.alerts[19], "alert 19");
  EXPECT_FALSE(info.StoreAlerts({"more"}));
  // With no texts there is nothing left over, so the result is true even though every slot is
  // used. The explicit vector selects the other overload than the braced lists.
  EXPECT_TRUE(info.StoreAlerts(std::vector<std::string>{}));
}

TEST(PrinterInfoTest, CopyCollectedKeepsRegisteredBookkeeping) {
  PrinterInfo registered = MakePrinterInfo();
  CopyField(registered.iniKey, "SN-OLD");
  CopyField(registered.serialNo, "SN-OLD");
  registered.ciss = 7;
  registered.reserved = 3;
  registered.dpnat = 4;
  registered.engineCount = 11;
  registered.resultStatus = kResultCollected;
  // Slot 5 is filled while the slots before it are empty, so AlertCount is 0 for both records. A
  // copy that stopped at the count would leave this text behind.
  CopyField(registered.alerts[5], "stale");

  PrinterInfo collected = MakePrinterInfo();
  CopyField(collected.maker, "Hewlett-Packard");
  CopyField(collected.model, "LaserJet");
  CopyField(collected.serialNo, "SN-NEW");
  CopyField(collected.ipAddress, "10.0.0.5");
  CopyField(collected.deviceLanguage, "en");
  CopyField(collected.firmwareVersion, "FW1");
  CopyField(collected.devicePath, u"/dev/usb/lp0");
  collected.vendorCode = kVendorHp;
  collected.modelId = 42;
  collected.totalCount = 100;
  collected.colorCount = 40;
  collected.monoCount = 60;
  // Differs from the registered 11 on purpose, as ciss, resultStatus and iniKey do, so that a
  // field copied by mistake would change a value checked at the end.
  collected.engineCount = 99;
  collected.connectionType = kConnectionUsb;
  collected.markerTech = 3;
  collected.errorState = 0;
  collected.deviceStatus = 2;
  collected.printerStatus = 3;
  collected.ciss = 1;
  collected.resultStatus = kResultFailed;
  CopyField(collected.iniKey, "other");
  CopyField(collected.supplies[0].color, "black");
  collected.supplies[0].maxCapacity = 100;
  CopyField(collected.counters[0].oid, "5");
  collected.counters[0].value = 9;

  registered.CopyCollectedData(collected);
  EXPECT_STREQ(registered.maker, "Hewlett-Packard");
  EXPECT_STREQ(registered.model, "LaserJet");
  EXPECT_STREQ(registered.serialNo, "SN-NEW");
  EXPECT_STREQ(registered.ipAddress, "10.0.0.5");
  EXPECT_STREQ(registered.deviceLanguage, "en");
  EXPECT_STREQ(registered.firmwareVersion, "FW1");
  // The path is 16-bit text, which FieldText turns into a view that compares by content.
  EXPECT_EQ(FieldText(registered.devicePath), u"/dev/usb/lp0");
  EXPECT_EQ(registered.vendorCode, kVendorHp);
  EXPECT_EQ(registered.modelId, 42u);
  EXPECT_EQ(registered.totalCount, 100);
  EXPECT_EQ(registered.colorCount, 40);
  EXPECT_EQ(registered.monoCount, 60);
  EXPECT_EQ(registered.connectionType, kConnectionUsb);
  EXPECT_EQ(registered.markerTech, 3);
  EXPECT_EQ(registered.errorState, 0);
  EXPECT_EQ(registered.deviceStatus, 2);
  EXPECT_EQ(registered.printerStatus, 3);
  EXPECT_STREQ(registered.supplies[0].color, "black");
  EXPECT_EQ(registered.counters[0].value, 9);
  EXPECT_STREQ(registered.alerts[5], "");  // lists are copied whole, unused slots included

  EXPECT_STREQ(registered.iniKey, "SN-OLD");
  EXPECT_EQ(registered.ciss, 7);
  EXPECT_EQ(registered.reserved, 3u);
  EXPECT_EQ(registered.dpnat, 4u);
  EXPECT_EQ(registered.engineCount, 11);
  EXPECT_EQ(registered.resultStatus, kResultCollected);
}

// Entries 5 to 7 still have capacity 100 but lie behind the zero at index 4, so readers see only
// entries 0 to 3.
TEST(PrinterInfoTest, SupplyListEndsAtFirstZeroCapacity) {
  PrinterInfo info = MakePrinterInfo();
  for (int i = 0; i < 8; ++i) info.supplies[i].maxCapacity = 100;
  info.supplies[4].maxCapacity = 0;
  EXPECT_EQ(info.SupplyCount(), 4u);
}

// A field of 8 holds at most 7 characters, because the last place is kept for the terminator.
TEST(PrinterInfoTest, CopyFieldCutsAndTerminates) {
  struct Case {
    std::string_view text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"1234567", "1234567"},    // exactly width minus one
      {"12345678", "1234567"},   // one too long
      {std::string_view("ab\0cd", 5), "ab"},  // an inner zero ends the text
  };
  for (const auto& c : cases) {
    char field[8];
    // Without this fill, a missing terminator could go unnoticed if the memory happened to hold a
    // zero.
    std::memset(field, 'z', sizeof(field));
    CopyField(field, c.text);
    EXPECT_STREQ(field, c.expected);
  }
  char field[4];
  // A null pointer counts as empty text. The field is uninitialised here, so the terminator has to
  // come from CopyField.
  CopyField(field, static_cast<const char*>(nullptr));
  EXPECT_STREQ(field, "");
  char16_t wide[3];
  // The limit counts char16_t units, not bytes: three units hold two characters and the
  // terminator.
  CopyField(wide, u"abcdef");
  EXPECT_EQ(FieldText(wide), u"ab");
}

}  // namespace
