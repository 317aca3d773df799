// Table lookups, number parsing and the search list: pure functions, no SNMP traffic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/search_list.h"

namespace {

// Checks that code and display name agree for one text. The name belongs to the vendor, not to the
// matched prefix: "Xerox AltaLink C8045" gives "FUJI XEROX" and "OKI MC873" gives "OkiLAN".
TEST(VendorTableTest, CodeAndDisplayName) {
  struct Case {
    const char* text;
    uint32_t code;
    const char* name;  // nullptr: none
  } cases[] = {
      {"HP ETHERNET MULTI-ENVIRONMENT", 0, "Hewlett-Packard"},
      {"Hewlett-Packard LaserJet", 0, "Hewlett-Packard"},
      {"Xerox AltaLink C8045", 1, "FUJI XEROX"},
      {"FUJI XEROX DocuPrint", 1, "FUJI XEROX"},
      {"KONICA MINOLTA bizhub C3110", 7, "KONICA MINOLTA"},
      {"Canon LBP6670", 3, "CANON"},
      {"OKI MC873", 8, "OkiLAN"},
      {"OkiLAN 9450g", 8, "OkiLAN"},
      {"Lexmark T640", 10, "Lexmark"},
      {"DELL S5830dn", 11, "DELL"},
      {"SINDOH D410", 9, "SINDOH"},
      {"RICOH Aficio", 6, "RICOH"},
      {"EPSON Built-in", 5, "EPSON"},
      {"KYOCERA Document Solutions", 4, "KYOCERA"},
      {"Samsung M4080FX", 2, "Samsung"},
      // Case-sensitive and anchored at the start.
      {"SAMSUNG M2070", 12, nullptr},
      {"Epson WF", 12, nullptr},
      {"Dell Laser", 12, nullptr},
      {"Printer by HP", 12, nullptr},
      {"", 12, nullptr},
      {"H", 12, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetVendorCode(c.text), c.code);
    const char* name = GetVendorName(c.text);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    }
  }
  // A null text is accepted and treated like one that matches no vendor: code 12 and no name.
  EXPECT_EQ(GetVendorCode(nullptr), 12u);
  EXPECT_EQ(GetVendorName(nullptr), nullptr);
}

// Leading spaces and one sign are accepted, and digits are read up to the first other character,
// so "12abc" is 12. "- 3" is 0 because the digit must follow the sign directly. Values out of
// range stop at the int32 limits instead of wrapping.
TEST(TextNumberTest, LeadingInteger) {
  struct Case {
    const char* text;
    int32_t number;
  } cases[] = {
      {"42", 42},          {"  17 pages", 17}, {"-1", -1},          {"+5", 5},
      {"abc", 0},          {"", 0},            {"12abc", 12},       {"- 3", 0},
      {"99999999999", INT32_MAX},              {"-99999999999", INT32_MIN},
      {"4294967295", INT32_MAX},  // a Counter32 beyond the signed range is held at its end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextNumber(c.text), c.number) << c.text;
  }
  // Negative numbers become 0 while positive ones pass unchanged.
  EXPECT_EQ(PositivePart("-1"), 0);
  EXPECT_EQ(PositivePart("7"), 7);
}

// Parts compare as numbers, so 2 comes before 10 although the character '2' sorts after '1'. When
// one OID is the beginning of the other, the shorter comes first.
TEST(CompareOidTextTest, NumericOrder) {
  EXPECT_LT(CompareOidText("1.3.6.1.2.1.43.2", "1.3.6.1.2.1.43.10"), 0);
  EXPECT_GT(CompareOidText("1.3.6.1.2.1.43.1.1", "1.3.6.1.2.1.43.1"), 0);
  EXPECT_EQ(CompareOidText("1.3.6.1", "1.3.6.1"), 0);
  EXPECT_LT(CompareOidText("1.3.6", "1.3.6.0"), 0);
}

std::vector<PrinterInfo> Printers(std::initializer_list<const char*> addresses) {
  std::vector<PrinterInfo> printers;
  for (const char* address : addresses) {
    // The reference is used only within this pass, since the next emplace_back may move the
    // elements.
    PrinterInfo& info = printers.emplace_back(MakePrinterInfo());
    CopyField(info.ipAddress, address);
  }
  return printers;
}

TEST(BuildSearchListTest, HostNetworkOnly) {
  // The old entry shows that the list is replaced, not appended to.
  std::vector<std::string> list = {"stale"};
  EXPECT_EQ(BuildSearchList("192.168.1.20", {}, list), 1);
  // Last parts 2 to 254 make 253 addresses, a count that leaves room for the host's own .20.
  ASSERT_EQ(list.size(), 253u);
  EXPECT_EQ(list.front(), "192.168.1.2");
  EXPECT_EQ(list.back(), "192.168.1.254");
  for (const std::string& address : list) {
    EXPECT_NE(address, "192.168.1.0");
    EXPECT_NE(address, "192.168.1.1");
    EXPECT_NE(address, "192.168.1.255");
  }
}

// The host and two printers share 192.168.1 and "USB" gives no prefix, so two prefixes remain: 2 *
// 253 = 506 addresses, with the second block starting at index 253.
TEST(BuildSearchListTest, PrefixesInStringOrderEachOnce) {
  std::vector<std::string> list;
  BuildSearchList("192.168.1.20", Printers({"192.168.1.50", "10.0.0.7", "USB", "192.168.1.9"}), list);
  ASSERT_EQ(list.size(), 506u);
  EXPECT_EQ(list[0], "10.0.0.2");
  EXPECT_EQ(list[252], "10.0.0.254");
  EXPECT_EQ(list[253], "192.168.1.2");

  // "192.168.10" sorts before "192.168.2" as text.
  BuildSearchList("", Printers({"192.168.2.5", "192.168.10.5"}), list);
  ASSERT_EQ(list.size(), 506u);
  EXPECT_EQ(list[0], "192.168.10.2");
  EXPECT_EQ(list[253], "192.168.2.2");
}

// The empty host address adds no prefix either, so the first call must leave the list empty.
TEST(BuildSearchListTest, OnlyFourPartTextsCount) {
  std::vector<std::string> list = {"stale"};
  // Three parts, five parts and "USB" add nothing; parts are not checked to be numbers.
  BuildSearchList("", Printers({"USB", "10.0.0", "10.0.0.1.5", ""}), list);
  EXPECT_TRUE(list.empty());
  BuildSearchList("", Printers({"a..b.c"}), list);
  ASSERT_EQ(list.size(), 253u);
  // "a..b.c" splits into "a", an empty part, "b" and "c". Only the last part is replaced, giving
  // "a..b.2" first.
  EXPECT_EQ(list[0], "a..b.2");
}

}  // namespace
