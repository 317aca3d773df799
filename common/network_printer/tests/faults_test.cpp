// Collection against small recordings and misbehaving agents, served on 127.0.0.2:161 in the test's own
// network namespace: time-outs, agents that stop answering or walk in circles, vendor counting rules,
// and texts that do not fit their fields.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/tests/test_support.h"
#include "tests/support/test_support.h"

namespace {

// Drives the SNMP calls and the printer collection end to end: a case serves a recording as an
// agent on this address, may switch on a fault, calls the code as a program would, then checks the
// record, the last-error text, the log or the number of requests received. The fixture starts the
// SNMP engine and sets the collection's time-out. A case that serves several recordings in turn
// keeps each responder in its own scope, so that the address is free again before the next one is
// served.
constexpr char kAddress[] = "127.0.0.2";

// Two upper-case digits per byte, high half first: the byte C3 gives "C3". The unsigned loop
// variable matters, since a negative char would index outside the digit table. The recordings
// below use the result in their "4x" lines, which carry octets as hex.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Each case runs between SetUp and TearDown, so the engine is started before the first request.
// The time-out is a setting outside the fixture object, hence the reset at the end.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SNMPManager::Instance().Startup();
    // Applies to CollectPrinterInfo, which takes no time-out of its own; the single calls in the
    // cases pass theirs as an argument.
    SetCollectionTimeout(300);
  }
  // Runs after a failed assertion too, so a value set inside a case, such as the 100 of the
  // mid-plan case, does not reach the next one.
  void TearDown() override { SetCollectionTimeout(0); }

  // A record seeded as the status pass seeds it.
  static PrinterInfo Seeded(uint32_t vendorCode, uint32_t modelId = 0) {
    PrinterInfo record = MakePrinterInfo();
    CopyField(record.ipAddress, kAddress);
    record.vendorCode = vendorCode;
    // Only the Canon case passes a model id, because there it selects which counters are read; the
    // other cases leave it 0.
    record.modelId = modelId;
    return record;
  }
};

// Nothing answers at this second loopback address. The log shows 1 for a time-out of 1000 ms, so a
// repeated attempt would show up as a larger time.
TEST_F(FaultTest, NothingBehindTheAddressCostsOneTimeOut) {
  CapturedLog log;
  PrinterInfo record = MakePrinterInfo();
  std::string lastError;
  EXPECT_EQ(FindPrinter(record, lastError, "127.0.0.9", 1000), 0);
  EXPECT_EQ(lastError, "timeout");
  // A failed search leaves the vendor unknown, so the record cannot be mistaken for an identified
  // printer.
  EXPECT_EQ(record.vendorCode, kVendorUnknown);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "request fail timeout\n");
  EXPECT_EQ(lines[1], "FindPrinter End:Ip=127.0.0.9,Code=0, Time=[1],\n");
}

// The middle OID is left out of the recording, so a dropped entry would move "third" into the
// wrong place. The second half repeats the call with an agent that stays silent.
TEST_F(FaultTest, ListGetKeepsValuesAlignedWithOids) {
  auto responder = ServeText("1.3.6.1.2.1.1.1.0|4|first\n1.3.6.1.2.1.1.5.0|4|third\n", kAddress);
  ASSERT_TRUE(responder);
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.5.0"};
  {
    CapturedLog log;
    // The list starts with one entry to show that values are appended and that the returned size
    // counts it: 1 + 3 = 4.
    std::vector<std::string> values = {"kept"};
    std::string lastError;
    EXPECT_EQ(GetSnmpDatas(oids, kAddress, lastError, 3, values, 1000), 4u);
    EXPECT_EQ(values, (std::vector<std::string>{"kept", "first", "", "third"}));
    // One request for the first OID, three for the refused one and one for the last: 1 + 3 + 1 =
    // 5.
    EXPECT_EQ(responder->Received(), 5u);  // the refused OID was asked three times
    // A refusal is logged once for the OID, not once per attempt as a time-out is.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"GetSnmpDatas err [127.0.0.2:No such name]\n"});
  }
  {
    // Time-outs: three attempts per OID, each logged with its number, then the OID's failure.
    responder->SetFault(ResponderFault::kDrop);
    CapturedLog log;
    std::vector<std::string> values;
    std::string lastError;
    // The count of 2 leaves the third OID unasked. Two OIDs with three attempts of 50 ms each keep
    // the wait near 300 ms.
    EXPECT_EQ(GetSnmpDatas(oids, kAddress, lastError, 2, values, 50), 2u);
    EXPECT_EQ(values, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(lastError, "timeout");
    // Four lines per OID, three numbered attempts and the closing failure, so eight for the two
    // OIDs.
    const std::vector<std::string> expected = {
        "GetSnmpDatas err [127.0.0.2:timeout[0]\n", "GetSnmpDatas err [127.0.0.2:timeout[1]\n",
        "GetSnmpDatas err [127.0.0.2:timeout[2]\n", "GetSnmpDatas err [127.0.0.2:timeout]\n",
        "GetSnmpDatas err [127.0.0.2:timeout[0]\n", "GetSnmpDatas err [127.0.0.2:timeout[1]\n",
        "GetSnmpDatas err [127.0.0.2:timeout[2]\n", "GetSnmpDatas err [127.0.0.2:timeout]\n"};
    EXPECT_EQ(log.Lines(), expected);
  }
}

TEST_F(FaultTest, ErrorStatusFailsWithItsText) {
  auto responder = ServeFile("hp-color-laserjet-m452nw", kAddress);
  ASSERT_TRUE(responder);
  // Error status 5 is genErr in SNMP, which is reported to the caller as "Generic error".
  responder->SetFault(ResponderFault::kErrorStatus, 5);
  std::string value = "unchanged";
  std::string lastError;
  EXPECT_FALSE(GetSnmpData(lastError, kAddress, "1.3.6.1.2.1.1.1.0", value, 1000));
  EXPECT_EQ(lastError, "Generic error");
  // A failed GET must not touch the caller's value, so the text from before the call is still
  // there.
  EXPECT_EQ(value, "unchanged");
  PrinterInfo record = MakePrinterInfo();
  // The agent does answer here, but an error answer identifies a printer no better than silence
  // does, so the result is again 0.
  EXPECT_EQ(FindPrinter(record, lastError, kAddress, 1000), 0);
}

TEST_F(FaultTest, PrinterThatStopsAnsweringMidPlanEndsTheCollection) {
  auto responder = ServeFile("hp-color-laserjet-m452nw", kAddress);
  ASSERT_TRUE(responder);
  // Answers identification and part of the general step, then nothing more; every later request costs a
  // full time-out, so it is kept short here. Answers come 2 ms late, so that the cut below is in place
  // before the next request arrives: without that, the whole collection can be over first.
  SetCollectionTimeout(100);
  responder->SetFault(ResponderFault::kDelay, 2);
  // The cut runs on its own thread because CollectPrinterInfo blocks this one until it ends. The
  // 10 s limit lets the thread finish even if eight requests never arrive.
  std::thread cut([&] {
    responder->WaitForReceived(8, std::chrono::seconds(10));
    responder->SetFault(ResponderFault::kDrop);
  });
  PrinterInfo record = Seeded(kVendorHp);
  std::string lastError;
  const bool collected = CollectPrinterInfo(lastError, record);
  // Joined before the checks and before the responder goes out of scope, since the thread uses the
  // responder by reference and destroying a joinable std::thread ends the process.
  cut.join();
  EXPECT_FALSE(collected);
  EXPECT_EQ(lastError, "timeout");
  // Seeded sets only the vendor code, so the maker text comes from the collection and stays in the
  // record although the call failed.
  EXPECT_STREQ(record.maker, "Hewlett-Packard");
  ExpectTerminated(record);
}

// A walk asks for the successor of the last OID it got, so an agent that repeats or goes back
// would keep it running for ever. The walk stops once an answer is not greater than the OID asked
// for, and that counts as a normal end, not as a failure.
TEST_F(FaultTest, WalksEndWhenTheAgentDoesNotMoveForward) {
  auto responder = ServeFile("hp-color-laserjet-m452nw", kAddress);
  ASSERT_TRUE(responder);
  std::string lastError;
  std::vector<std::string> values;

  responder->SetFault(ResponderFault::kNextLoops);  // answers the OID it was asked for
  EXPECT_TRUE(GetNextSnmpData(lastError, kAddress, "1.3.6.1.2.1.43.11.1.1.9", false, values, 1000));
  EXPECT_TRUE(values.empty());
  std::vector<SnmpWalkItem> items;
  EXPECT_TRUE(GetNextSnmpRecords(lastError, kAddress, "1.3.6.1.2.1.43.11.1.1.9", 30, items, 1000));
  EXPECT_TRUE(items.empty());
  std::string text;
  EXPECT_EQ(DumpSnmpWalk(kAddress, text), 0u);
  PrinterInfo record = Seeded(kVendorHp);
  // Walks that end early do not fail the collection; the record simply holds no supplies.
  EXPECT_TRUE(CollectPrinterInfo(lastError, record));
  EXPECT_EQ(record.SupplyCount(), 0u);

  responder->SetFault(ResponderFault::kNextBackwards);  // answers the recording's first OID
  values.clear();
  // The walk asks for the successor of 1.3.6.1.2.1 and gets the first recorded OID, which lies
  // after it. Asking onwards from there brings the same OID again, which is not greater, so one
  // value remains.
  EXPECT_TRUE(GetNextSnmpData(lastError, kAddress, "1.3.6.1.2.1", false, values, 1000));
  ASSERT_EQ(values.size(), 1u);  // the first answer moves forward, the second does not
  EXPECT_EQ(values[0].rfind("HP ETHERNET MULTI-ENVIRONMENT", 0), 0u);
  // The dump ends each value with a line break, hence one character more than the value itself.
  EXPECT_EQ(DumpSnmpWalk(kAddress, text), values[0].size() + 1);
}

// The subtree test compares text, not whole OID parts, so a subtree ending in ".1" also takes in
// ".10" and ".11". Callers have to give a prefix that is long enough to exclude such neighbours.
TEST_F(FaultTest, WalkPrefixIsTextual) {
  auto responder = ServeText(
      "1.3.6.1.2.1.43.10.2.1.4.1.1|65|1000\n1.3.6.1.2.1.43.11.1.1.9.1.1|2|12\n1.3.6.1.2.1.43.11.1.1.9.1.2|2|30\n"
      "1.3.6.1.2.1.43.11.1.1.9.1.3|4|n/a\n1.3.6.1.2.1.44.1.0|2|7\n",
      kAddress);
  ASSERT_TRUE(responder);
  std::string lastError;
  std::vector<std::string> values;
  // 43.10 and 43.11 begin with the text "1.3.6.1.2.1.43.1".
  EXPECT_TRUE(GetNextSnmpData(lastError, kAddress, "1.3.6.1.2.1.43.1", false, values, 1000));
  // The entry under 44 does not start with the prefix, so it ends the walk and is not appended.
  EXPECT_EQ(values, (std::vector<std::string>{"1000", "12", "30", "n/a"}));
  values.clear();
  EXPECT_TRUE(GetNextSnmpData(lastError, kAddress, "1.3.6.1.2.1.43.1", true, values, 1000));
  EXPECT_EQ(values, std::vector<std::string>{"1000"});
  // Starts at a value that cannot be the result, to show that the sum replaces it and does not add
  // to it.
  int32_t sum = -5;
  EXPECT_TRUE(SumSnmpColumn(sum, lastError, kAddress, "1.3.6.1.2.1.43.11.1.1.9", 1000));
  // 12 + 30, while "n/a" has no leading number and adds 0.
  EXPECT_EQ(sum, 42);
  // A walk that reaches the end of the MIB view fails; values read before stay.
  values.clear();
  EXPECT_FALSE(GetNextSnmpData(lastError, kAddress, "1.3.6.1.2.1.44", false, values, 1000));
  EXPECT_EQ(values, std::vector<std::string>{"7"});
  EXPECT_EQ(lastError, "No such name");
  // The walk reads the 7 before it fails, yet the partial sum is dropped and the target becomes 0.
  EXPECT_FALSE(SumSnmpColumn(sum, lastError, kAddress, "1.3.6.1.2.1.44", 1000));
  EXPECT_EQ(sum, 0);
}

// One recording holds texts too long for their fields, marked and unmarked octets, and more
// supplies than the record has entries. The single calls are checked first, then the bounded walk,
// then a whole collection over the same data.
TEST_F(FaultTest, OversizedTextsMarkedUtf8AndRawBytes) {
  const std::string longText(3000, 'L');
  std::string rec;
  rec += "1.3.6.1.2.1.1.1.0|4|HP test printer\n";
  // 600 one-byte letters put the cut at 511 well before the two-byte character at the end, so the
  // expected text is plain letters.
  rec += "1.3.6.1.2.1.1.4.0|4x|FDE8" + Hex(std::string(600, 'a') + "\xC3\xA9") + "\n";
  // C3 opens a two-byte sequence, and here another C3 follows where a continuation byte belongs,
  // so the text is malformed from its first byte.
  rec += "1.3.6.1.2.1.1.5.0|4x|FDE8" + Hex(std::string(300, '\xC3') + "") + "\n";
  // Has no FDE8 mark and contains unprintable octets, so it is delivered as its hex digits.
  rec += "1.3.6.1.2.1.1.6.0|4x|001FA0\n";
  // The literal is split before the "e" because a hex escape takes every hex digit that follows;
  // joined, it would read as \x9Fe and not fit a char.
  rec += "1.3.6.1.2.1.25.3.2.1.3.1|4x|FDE8" + Hex("Imprimante Gr\xC3\xB6\xC3\x9F" "e") + "\n";
  rec += "1.3.6.1.2.1.25.3.2.1.5.1|2|2\n";
  rec += "1.3.6.1.2.1.25.3.5.1.1.1|2|3\n";
  rec += "1.3.6.1.2.1.25.3.5.1.2.1|4x|001FA0\n";
  rec += "1.3.6.1.2.1.43.10.2.1.4.1.1|65|1000\n";
  for (int i = 1; i <= 25; ++i) rec += "1.3.6.1.2.1.43.11.1.1.6.1." + std::to_string(i) + "|4|" + longText + "\n";
  for (int i = 1; i <= 25; ++i) rec += "1.3.6.1.2.1.43.11.1.1.8.1." + std::to_string(i) + "|2|100\n";
  // The level equals the row number, so a supply entry can be matched to the row it came from.
  for (int i = 1; i <= 25; ++i) rec += "1.3.6.1.2.1.43.11.1.1.9.1." + std::to_string(i) + "|2|" + std::to_string(i) + "\n";
  for (int i = 1; i <= 25; ++i) rec += "1.3.6.1.2.1.43.12.1.1.4.1." + std::to_string(i) + "|4|" + longText + "\n";
  rec += "1.3.6.1.2.1.43.18.1.1.8.1.1|4|" + longText + "\n";
  // Carries the mark, but C3 28 is not valid UTF-8. It is read by a walk, not by a single GET, so
  // it shows which of the two renderings the alerts get.
  rec += "1.3.6.1.2.1.43.18.1.1.8.1.2|4x|FDE8C328\n";
  rec += "1.3.6.1.4.1.11.2.3.9.4.2.1.1.3.3.0|4|" + longText + "\n";
  rec += "1.3.6.1.4.1.11.2.3.9.4.2.1.1.3.6.0|4|" + longText + "\n";
  rec += "1.3.6.1.4.1.11.2.3.9.4.2.1.4.1.2.6.0|65|0\n";
  rec += "1.3.6.1.4.1.11.2.3.9.4.2.1.4.1.2.7.0|65|0\n";
  auto responder = ServeText(rec, kAddress);
  ASSERT_TRUE(responder);

  std::string lastError;
  std::string value;
  // After the mark at most 511 bytes are taken; a sequence cut there arrives as U+FFFD.
  ASSERT_TRUE(GetSnmpData(lastError, kAddress, "1.3.6.1.2.1.1.4.0", value, 1000));
  EXPECT_EQ(value, std::string(511, 'a'));
  ASSERT_TRUE(GetSnmpData(lastError, kAddress, "1.3.6.1.2.1.1.5.0", value, 1000));
  EXPECT_EQ(value.substr(0, 3), "\xEF\xBF\xBD");
  ASSERT_TRUE(GetSnmpData(lastError, kAddress, "1.3.6.1.2.1.1.6.0", value, 1000));
  EXPECT_EQ(value, "001FA0");

  std::vector<SnmpWalkItem> items;
  // The limit of 2 ends the walk although 25 rows match.
  ASSERT_TRUE(GetNextSnmpRecords(lastError, kAddress, "1.3.6.1.2.1.43.11.1.1.6", 2, items, 1000));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_STREQ(items[1].oid, "1.3.6.1.2.1.43.11.1.1.6.1.2");
  // 3000 letters are cut to 1023, which leaves room for the terminator in the 1024-byte field.
  EXPECT_EQ(std::string(items[1].value), std::string(sizeof(items[1].value) - 1, 'L'));

  PrinterInfo record = Seeded(kVendorHp);
  ASSERT_TRUE(CollectPrinterInfo(lastError, record));
  ExpectTerminated(record);
  EXPECT_STREQ(record.model, "Imprimante Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(std::string(record.serialNo), std::string(63, 'L'));
  EXPECT_EQ(std::string(record.firmwareVersion), std::string(63, 'L'));
  EXPECT_EQ(record.totalCount, 1000);
  EXPECT_EQ(record.monoCount, 1000);  // mono and colour both 0: mono takes the total
  EXPECT_EQ(record.colorCount, 0);
  EXPECT_EQ(record.deviceStatus, 2);
  EXPECT_EQ(record.printerStatus, 3);
  EXPECT_EQ(record.errorState, 1);  // raw octets 00 1F A0 render as "001FA0", whose number is 1
  ASSERT_EQ(record.SupplyCount(), kMaxSupplies);  // 25 supplies fill entries 0 to 19 only
  EXPECT_EQ(std::string(record.supplies[0].description), std::string(129, 'L'));
  EXPECT_EQ(std::string(record.supplies[19].color), std::string(29, 'L'));
  // Entry 19 is the 20th row, whose level is 20; rows 21 to 25 find no place.
  EXPECT_EQ(record.supplies[19].level, 20);
  ASSERT_EQ(record.AlertCount(), 2u);
  EXPECT_EQ(std::string(record.alerts[0]), std::string(kAlertTextSize - 1, 'L'));
  EXPECT_STREQ(record.alerts[1], "FDE8C328");  // walks take the plain rendering, without the mark rule
}

// Konica Minolta sums its counter parts; a part of -1 adds nothing.
TEST_F(FaultTest, KonicaMinoltaSumsSkipNegativeParts) {
  // Common start of the counter OIDs; the recording appends the part that tells one counter from
  // another.
  const std::string km = "1.3.6.1.4.1.18334.1.1.1.5.7.2.";
  auto responder = ServeText(
      "1.3.6.1.2.1.1.1.0|4|KONICA MINOLTA test\n"
      "1.3.6.1.2.1.25.3.2.1.3.1|4|KONICA MINOLTA bizhub C250i\n"
      "1.3.6.1.2.1.43.5.1.1.17.1|4|KMSERIAL2\n"
      "1.3.6.1.2.1.43.10.2.1.4.1.1|65|1000\n"
      "1.3.6.1.2.1.43.18.1.1.8.1.1|4|Paper jam\n" +
          km + "2.1.5.1.1|2|300\n" + km + "2.1.5.1.2|2|-1\n" + km + "2.1.5.2.1|2|10\n" + km + "2.1.5.2.2|2|40\n" +
          km + "2.1.5.3.1|2|-1\n" + km + "2.1.5.3.2|2|-1\n" + km + "2.1.5.4.1|2|30\n" + km + "2.1.5.4.2|2|50\n" +
          km + "3.1.7.1|2|200\n" +
          "1.3.6.1.4.1.18334.1.1.2.1.5.2.1.1.2.2|4|FW-KM\n",
      kAddress);
  ASSERT_TRUE(responder);
  PrinterInfo record = Seeded(kVendorKonicaMinolta);
  std::string lastError;
  ASSERT_TRUE(CollectPrinterInfo(lastError, record));
  EXPECT_EQ(record.totalCount, 1000);
  // 300 + 200. If the -1 parts were added like the others, the totals would come out lower.
  EXPECT_EQ(record.monoCount, 500);
  // 10 + 40 + 30 + 50, from the four parts that are not negative.
  EXPECT_EQ(record.colorCount, 130);
  EXPECT_STREQ(record.firmwareVersion, "FW-KM");
  EXPECT_STREQ(record.model, "KONICA MINOLTA bizhub C250i");
  EXPECT_STREQ(record.serialNo, "KMSERIAL2");  // the first serial OID is refused, the second answers
  EXPECT_STREQ(record.alerts[0], "Paper jam");
}

// Kyocera: console text as an alert, mono and colour as column sums; a failed column counts 0.
TEST_F(FaultTest, KyoceraColumnThatFailsCountsZero) {
  // The recording ends with the colour column's bare OID: the mono walk ends there, while the colour
  // walk, which starts after it, meets the end of the MIB view.
  const std::string colourEnd = "1.3.6.1.4.1.1347.42.2.1.1.1.8|65|999\n";
  // The first case has a mono sum of 0, so with colour also 0 mono takes the total of 5000. The
  // second sums 12 + 30 = 42, and there the total must not replace it.
  const struct {
    const char* monoColumn;
    int32_t mono;
  } cases[] = {
      {"1.3.6.1.4.1.1347.42.2.1.1.1.7.1.1|65|0\n1.3.6.1.4.1.1347.42.2.1.1.1.7.1.2|65|0\n", 5000},  // fallback
      {"1.3.6.1.4.1.1347.42.2.1.1.1.7.1.1|65|12\n1.3.6.1.4.1.1347.42.2.1.1.1.7.1.2|65|30\n", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mono);
    auto responder = ServeText(std::string("1.3.6.1.2.1.1.1.0|4|KYOCERA test\n"
                                           "1.3.6.1.2.1.25.3.2.1.3.1|4|ECOSYS P2040dn\n"
                                           "1.3.6.1.2.1.43.5.1.1.17.1|4|KYSERIAL\n"
                                           "1.3.6.1.2.1.43.10.2.1.4.1.1|65|5000\n"
                                           "1.3.6.1.2.1.43.16.5.1.2.1.1|4|Sleeping\n") +
                                   c.monoColumn + colourEnd,
                               kAddress);
    ASSERT_TRUE(responder);
    PrinterInfo record = Seeded(kVendorKyocera);
    std::string lastError;
    ASSERT_TRUE(CollectPrinterInfo(lastError, record));
    EXPECT_EQ(record.totalCount, 5000);
    // The 999 is recorded at the column's own OID, which GETNEXT skips because it only returns
    // what follows. The walk then fails and the column counts 0, but the collection still
    // succeeds.
    EXPECT_EQ(record.colorCount, 0);
    EXPECT_EQ(record.monoCount, c.mono);
    EXPECT_STREQ(record.alerts[0], "Sleeping");
    EXPECT_STREQ(record.model, "ECOSYS P2040dn");
    EXPECT_STREQ(record.serialNo, "KYSERIAL");
  }
}

// One recording serves three model ids: 2800 walks two counter tables, 2860 takes its counts from
// a separate group, and 2700 does neither. The different totals, 777 and 9000, show which source
// was used.
TEST_F(FaultTest, CanonModelExtras) {
  std::string rec =
      "1.3.6.1.2.1.1.1.0|4|Canon iR test\n"
      "1.3.6.1.2.1.43.5.1.1.17.1|4|\n"  // empty general serial: Canon's own serial OID wins
      "1.3.6.1.2.1.43.10.2.1.4.1.1|65|777\n"
      "1.3.6.1.2.1.43.11.1.1.8.1.1|2|100\n"
      "1.3.6.1.4.1.1602.1.1.1.1.0|4|iR-ADV C5535\n"
      "1.3.6.1.4.1.1602.1.1.1.4.0|4|FW-CANON\n"
      "1.3.6.1.4.1.1602.1.2.1.4.0|4|CNSERIAL\n";
  // Both tables hold 40 rows, more than are kept of either, so the limits of 15 and 30 take
  // effect. The values differ, ten times the number here and the number itself in the second
  // table, to tell the tables apart.
  for (int n = 101; n <= 140; ++n) rec += "1.3.6.1.4.1.1602.1.11.1.3.1.4." + std::to_string(n) + "|65|" + std::to_string(n * 10) + "\n";
  for (int n = 201; n <= 240; ++n) rec += "1.3.6.1.4.1.1602.1.11.1.4.1.4." + std::to_string(n) + "|65|" + std::to_string(n) + "\n";
  rec += "1.3.6.1.4.1.1602.1.11.2.1.1.3.1|65|9000\n1.3.6.1.4.1.1602.1.11.2.1.1.3.2|65|4000\n"
         "1.3.6.1.4.1.1602.1.11.2.1.1.3.3|65|1000\n1.3.6.1.4.1.1602.1.11.2.1.1.3.4|2|-1\n"
         "1.3.6.1.4.1.1602.1.11.2.1.1.3.5|65|3000\n";
  auto responder = ServeText(rec, kAddress);
  ASSERT_TRUE(responder);
  std::string lastError;

  PrinterInfo walked = Seeded(kVendorCanon, 2800);
  ASSERT_TRUE(CollectPrinterInfo(lastError, walked));
  EXPECT_EQ(walked.totalCount, 777);
  EXPECT_STREQ(walked.firmwareVersion, "FW-CANON");
  EXPECT_STREQ(walked.model, "iR-ADV C5535");
  EXPECT_STREQ(walked.serialNo, "CNSERIAL");
  ASSERT_EQ(walked.CounterCount(), 45u);  // 15 of the first walk, 30 of the second
  // Only the last part of the OID is kept: the row ending in ".101" gives "101" and the value 101
  // * 10 = 1010.
  EXPECT_STREQ(walked.counters[0].oid, "101");
  EXPECT_EQ(walked.counters[0].value, 1010);
  EXPECT_EQ(walked.counters[0].kind, 1);
  // Rows are stored in walk order: entry 14 is 101 + 14 = 115, entry 15 starts the second table at
  // 201, and entry 44 is 201 + 29 = 230.
  EXPECT_STREQ(walked.counters[14].oid, "115");
  EXPECT_STREQ(walked.counters[15].oid, "201");
  EXPECT_EQ(walked.counters[15].kind, 2);
  EXPECT_STREQ(walked.counters[44].oid, "230");
  EXPECT_EQ(walked.counters[44].value, 230);

  PrinterInfo summed = Seeded(kVendorCanon, 2860);
  ASSERT_TRUE(CollectPrinterInfo(lastError, summed));
  // The 9000 replaces the general count of 777 for this model. The recorded -1 lowers neither the
  // mono nor the colour figure.
  EXPECT_EQ(summed.totalCount, 9000);
  EXPECT_EQ(summed.monoCount, 5000);
  EXPECT_EQ(summed.colorCount, 3000);
  EXPECT_EQ(summed.CounterCount(), 0u);

  PrinterInfo plain = Seeded(kVendorCanon, 2700);
  ASSERT_TRUE(CollectPrinterInfo(lastError, plain));
  EXPECT_EQ(plain.totalCount, 777);
  // No mono or colour count is read for this model, and -1 keeps that apart from a count of 0.
  EXPECT_EQ(plain.monoCount, -1);
  EXPECT_EQ(plain.colorCount, -1);
}

TEST_F(FaultTest, EpsonKeepsZeroMonoAndSurvivesAFailedAlertWalk) {
  // The recording ends inside the Printer MIB, so the alert walk meets the end of the MIB view.
  auto responder = ServeText(
      "1.3.6.1.2.1.1.1.0|4|EPSON test\n"
      "1.3.6.1.2.1.43.10.2.1.4.1.1|65|1000\n"
      "1.3.6.1.4.1.1248.1.2.2.1.1.1.2.1|4|WF-C5790\n"
      "1.3.6.1.4.1.1248.1.2.2.1.1.1.5.1|4|EPSERIAL\n"
      "1.3.6.1.4.1.1248.1.2.2.27.1.1.3.1.1|65|0\n"
      "1.3.6.1.4.1.1248.1.2.2.27.1.1.4.1.1|65|0\n",
      kAddress);
  ASSERT_TRUE(responder);
  PrinterInfo record = Seeded(kVendorEpson);
  std::string lastError;
  ASSERT_TRUE(CollectPrinterInfo(lastError, record));
  EXPECT_EQ(record.totalCount, 1000);
  // Mono stays 0 although the total is 1000 and colour is 0 too. In the HP and Kyocera cases the
  // same figures make mono take the total.
  EXPECT_EQ(record.monoCount, 0);
  EXPECT_EQ(record.colorCount, 0);
  EXPECT_STREQ(record.model, "WF-C5790");
  EXPECT_STREQ(record.serialNo, "EPSERIAL");
}

// An unknown vendor makes the collection fail, while the three codes in the loop succeed without
// reading anything. A caller therefore cannot conclude from true that counts were filled in.
TEST_F(FaultTest, DispatchWithoutPlan) {
  auto responder = ServeFile("oki-mc873", kAddress);
  ASSERT_TRUE(responder);
  std::string lastError;
  PrinterInfo unknown = Seeded(kVendorUnknown);
  EXPECT_FALSE(CollectPrinterInfo(lastError, unknown));
  // A braced list in a range-based for needs one element type, hence the conversions beside the
  // plain 13u.
  for (uint32_t code : {uint32_t{kVendorOki}, uint32_t{kVendorDell}, 13u}) {
    PrinterInfo record = Seeded(code);
    EXPECT_TRUE(CollectPrinterInfo(lastError, record)) << code;
    // Still -1, so success left the count unread.
    EXPECT_EQ(record.totalCount, -1);
    // The two calls differ when there is nothing to read: the serial number alone reports false,
    // model and serial together report true.
    EXPECT_FALSE(ReadSerialNumber(record, lastError, 1000));
    EXPECT_TRUE(ReadModelAndSerial(record, lastError, 1000));
  }
  // Checked last so that it covers every call above; the responder runs only to prove that none of
  // them sends a request.
  EXPECT_EQ(responder->Received(), 0u);
}

// The vendor is first sought in sysDescr and, if no name is recognised there, in a second OID. The
// three parts cover a match in the second text, a match in neither, and a match in the first.
TEST_F(FaultTest, SecondVendorNameAndItsTrace) {
  CapturedViewerTrace viewer;
  // Without this check a trace receiver that failed to bind would hold no messages, and the test
  // for an empty trace below would pass for the wrong reason.
  ASSERT_TRUE(viewer.bound());
  {
    auto responder = ServeText(
        "1.3.6.1.2.1.1.1.0|4|Generic print server\n1.3.6.1.2.1.43.8.2.1.14.1.1|4|OKI DATA CORP\n", kAddress);
    ASSERT_TRUE(responder);
    PrinterInfo record = MakePrinterInfo();
    CopyField(record.ipAddress, kAddress);
    std::string lastError;
    EXPECT_TRUE(GetPrinterMaker(record, lastError, 1000));
    EXPECT_EQ(record.vendorCode, kVendorOki);
    // The maker is a fixed name chosen by the vendor code, not the text "OKI DATA CORP" that the
    // agent sent.
    EXPECT_STREQ(record.maker, "OkiLAN");
  }
  EXPECT_TRUE(viewer.Messages().empty());
  {
    auto responder = ServeText(
        "1.3.6.1.2.1.1.1.0|4|Generic print server\n1.3.6.1.2.1.43.8.2.1.14.1.1|4|Acme\n", kAddress);
    ASSERT_TRUE(responder);
    PrinterInfo record = MakePrinterInfo();
    CopyField(record.ipAddress, kAddress);
    // Filled beforehand to show that a failed lookup leaves the maker as it was.
    CopyField(record.maker, "kept");
    std::string lastError;
    EXPECT_FALSE(GetPrinterMaker(record, lastError, 1000));
    EXPECT_EQ(record.vendorCode, kVendorUnknown);
    EXPECT_STREQ(record.maker, "kept");
  }
  // Only the second text is reported, and only when it matches no vendor; the successful lookup
  // before it left no message.
  EXPECT_EQ(viewer.Messages(), std::vector<std::string>{"not find vender[Acme]"});
  {
    // A sysDescr that names the vendor needs no second request.
    auto responder = ServeText("1.3.6.1.2.1.1.1.0|4|HP ETHERNET\n1.3.6.1.2.1.43.8.2.1.14.1.1|4|OKI\n", kAddress);
    ASSERT_TRUE(responder);
    PrinterInfo record = MakePrinterInfo();
    CopyField(record.ipAddress, kAddress);
    std::string lastError;
    EXPECT_TRUE(GetPrinterMaker(record, lastError, 1000));
    // The second OID would name OKI, so this also shows that the first match decides.
    EXPECT_EQ(record.vendorCode, kVendorHp);
    EXPECT_STREQ(record.maker, "Hewlett-Packard");
    EXPECT_EQ(responder->Received(), 1u);
  }
}

TEST_F(FaultTest, UnresolvableAddressRaises) {
  PrinterInfo record = MakePrinterInfo();
  std::string lastError;
  // The ".invalid" domain is reserved and never resolves, so this needs no particular network. A
  // caller of FindPrinter has to handle the exception as well as the result of 0.
  EXPECT_THROW(FindPrinter(record, lastError, "printer.invalid", 500), SNMPException);
}

}  // namespace
