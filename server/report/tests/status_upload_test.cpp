// The status document and its upload: the bytes of the document, the unchanged-status skip and what
// reaches the management server.
#include <gmock/gmock.h>

#include "server/codec/encodings.h"
#include "server/codec/json_body_writer.h"
#include "server/report/tests/report_test_support.h"

using namespace report_test;

namespace {

// Pins the JSON text built from a printer record and the rules for posting it. The first tests
// call the builder directly and compare its text; the later ones pass a record to SendPrintInfo
// and look at the requests the test server recorded, the log and the hash table. A record is held
// back while its document still matches the hash stored under its serial and the resend interval
// has not run out. Tests about elapsed time fix the clock with FakeTicks before the first send, so
// the stored time and the later reading share one clock.
PrinterInfo FullRecord() {
  PrinterInfo p = Printer("Hewlett-Packard", "HP Color LaserJet MFP M476dw", "CNB1234567", "10.0.0.5", 476);
  CopyField(p.firmwareVersion, "20190101");
  CopyField(p.deviceLanguage, "PCL6");
  p.ciss = 2;
  p.deviceStatus = 2;
  p.errorState = 0;
  p.printerStatus = 3;
  p.totalCount = 12345;
  p.colorCount = 5000;
  p.monoCount = 7345;
  CopyField(p.supplies[0].color, "black");
  CopyField(p.supplies[0].description, "Black Cartridge");
  // A non-zero maxCapacity is what makes a supply count: the list ends at the first entry where it
  // is 0, here supplies[2].
  p.supplies[0].maxCapacity = 100;
  p.supplies[0].level = 40;
  p.supplies[0].type = 3;
  CopyField(p.supplies[1].color, "cyan");
  CopyField(p.supplies[1].description, "Cyan Cartridge");
  p.supplies[1].maxCapacity = 100;
  // Negative levels must reach the document unchanged, so the expected text holds "level":-3.
  p.supplies[1].level = -3;
  p.supplies[1].type = 3;
  // The oid must be non-empty or the list ends here. In the document, value is written as
  // "counter" and kind as "type".
  CopyField(p.counters[0].oid, "7");
  p.counters[0].value = 55;
  p.counters[0].kind = 1;
  CopyField(p.alerts[0], "Low toner");
  return p;
}

// Device part of the expected text, matching what TestSettings() supplies. It has neither the
// opening brace nor a trailing comma; the tests add both.
constexpr char kDev[] =
    R"("dev":{"sn":"KV0001","ip":"192.168.1.10","ver":"P2.0.17","fwd":"20190219","cpid":"77","csid":"12",)"
    R"("mac":"00:11:22:33:44:55"})";

TEST(StatusDocumentTest, FullRecordGivesEveryMemberInOrder) {
  EXPECT_EQ(StatusDocumentText(FullRecord(), TestSettings()),
            std::string("{") + kDev +
                R"(,"prn":{"sn":"CNB1234567","ip":"10.0.0.5","pcon":"Y","ciss":2,"ptlId":476,"dpnat":0,)"
                R"("model":"HP Color LaserJet MFP M476dw","maker":"Hewlett-Packard","fwv":"20190101","fwdt":"",)"
                R"("dStat":2,"eStat":0,"pStat":3,"total":12345,"color":5000,"mono":7345,"nat":"PCL6"},)"
                R"("supply":[{"color":"black","desc":"Black Cartridge","max":100,"level":40,"type":3},)"
                R"({"color":"cyan","desc":"Cyan Cartridge","max":100,"level":-3,"type":3}],)"
                R"("counter":[{"oid":"7","counter":55,"type":1}],"alert":["Low toner"]})");
}

TEST(StatusDocumentTest, FreshRecordLeavesOutUnknownsAndHasEmptyLists) {
  PrinterInfo p = Printer("Xerox", "AltaLink C8045", "X1", "10.0.0.6");
  // The field is unsigned, yet the document must show this value as -1, not 4294967295.
  p.modelId = static_cast<uint32_t>(-1);  // not in the model list
  EXPECT_EQ(StatusDocumentText(p, TestSettings()),
            std::string("{") + kDev +
                R"(,"prn":{"sn":"X1","ip":"10.0.0.6","pcon":"Y","ciss":0,"ptlId":-1,"dpnat":0,)"
                R"("model":"AltaLink C8045","maker":"Xerox","fwv":"","fwdt":""},"supply":[],"counter":[],"alert":[]})");
  // Zero is a value, not an unknown.
  p.totalCount = 0;
  // The closing brace right after the total shows that setting one count does not bring in the
  // colour and mono counts, which stay left out.
  EXPECT_THAT(StatusDocumentText(p, TestSettings()), ::testing::HasSubstr(R"("fwdt":"","total":0})"));
}

// Counts matches by searching again one character past the last hit, so overlapping matches count
// too: "aa" occurs twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each list has its own end mark: maxCapacity 0 for supplies, an empty oid for counters, an empty
// text for alerts. Entries behind the mark are filled on purpose, so a builder that merely skipped
// empty entries would give higher counts.
TEST(StatusDocumentTest, ListsStopAtFirstEmptyEntry) {
  PrinterInfo p = Printer("HP", "M", "S", "10.0.0.5");
  for (auto& supply : p.supplies) supply.maxCapacity = 1;
  p.supplies[4].maxCapacity = 0;  // ends the list although 5.. hold data
  for (std::size_t i = 0; i < kMaxCounters; ++i) CopyField(p.counters[i].oid, std::to_string(i));
  CopyField(p.counters[10].oid, "");
  for (std::size_t i = 0; i < kMaxAlerts; ++i) CopyField(p.alerts[i], "a");
  CopyField(p.alerts[3], "");
  const std::string doc = StatusDocumentText(p, TestSettings());
  // Entries 0 to 3 come before the mark, hence 4. The key can be counted although no description
  // was set, because it is written for every supply sent.
  EXPECT_EQ(Occurrences(doc, R"("desc")"), 4u);
  EXPECT_EQ(Occurrences(doc, R"("oid")"), 10u);
  EXPECT_THAT(doc, ::testing::EndsWith(R"("alert":["a","a","a"]})"));
}

// With every slot used there is no end mark, so the builder has to stop at the array size itself.
TEST(StatusDocumentTest, FullListsAreSentWhole) {
  PrinterInfo p = Printer("HP", "M", "S", "10.0.0.5");
  for (auto& supply : p.supplies) supply.maxCapacity = 1;
  for (std::size_t i = 0; i < kMaxCounters; ++i) CopyField(p.counters[i].oid, std::to_string(i));
  for (std::size_t i = 0; i < kMaxAlerts; ++i) CopyField(p.alerts[i], "a");
  const std::string doc = StatusDocumentText(p, TestSettings());
  EXPECT_EQ(Occurrences(doc, R"("desc")"), kMaxSupplies);
  EXPECT_EQ(Occurrences(doc, R"("oid")"), kMaxCounters);
  // The quotes belong to the pattern: "a" matches an alert text but not the key "alert".
  EXPECT_EQ(Occurrences(doc, R"("a")"), kMaxAlerts);
}

// The raw string holds the escapes as they appear in the document: the newline becomes a backslash
// and an n, and the single backslash becomes two.
TEST(StatusDocumentTest, QuotesAndControlCharactersAreEscaped) {
  PrinterInfo p = Printer("HP", "Laser \"Jet\"\\1\n", "S", "10.0.0.5");
  EXPECT_THAT(StatusDocumentText(p, TestSettings()), ::testing::HasSubstr(R"("model":"Laser \"Jet\"\\1\n")"));
}

TEST(StatusDocumentTest, OversizedDocumentIsCutInsideItsBuffer) {
  PrinterInfo p = Printer("HP", "M", "S", "10.0.0.5");
  for (auto& alert : p.alerts) {
    std::memset(alert, 'x', kAlertTextSize - 1);
    alert[kAlertTextSize - 1] = '\0';
  }
  // The 16 spare bytes lie beyond the size given to the builder, so a character written past the
  // limit shows up as a non-zero byte instead of damaging other memory.
  std::vector<char> buffer(kStatusDocumentSize + 16, '\0');
  uint32_t error = 0;
  const uint32_t length = BuildStatusDocument(p, TestSettings(), buffer.data(), kStatusDocumentSize, &error);
  EXPECT_EQ(error, JsonBodyWriter::kBufferFull);
  // A cut document fills the buffer up to its last byte, which is kept for the terminator; the
  // length leaves that byte out.
  EXPECT_EQ(length, kStatusDocumentSize - 1);
  EXPECT_EQ(buffer[kStatusDocumentSize - 1], '\0');
  EXPECT_EQ(buffer[kStatusDocumentSize], '\0');
}

class StatusUploadTest : public ServerFixture {
 protected:
  // Returns 1 when an upload was attempted and -1 when the unchanged document was skipped.
  int Send(const PrinterInfo& p) { return util_->SendPrintInfo(p, settings_); }
  std::size_t Uploads() const { return RequestsOf("/api/pub/device/status3").size(); }
};

TEST_F(StatusUploadTest, PostsEncryptedDocumentAsText) {
  CapturedLog log;
  const PrinterInfo p = FullRecord();
  EXPECT_EQ(Send(p), 1);
  const auto uploads = RequestsOf("/api/pub/device/status3");
  ASSERT_EQ(uploads.size(), 1u);
  const RecordedRequest& r = uploads[0];
  // Must use the fixture's settings_, the same record Send() passes on, or the texts could differ.
  const std::string doc = StatusDocumentText(p, settings_);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Content-type"), "text/plain");
  EXPECT_EQ(r.Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 5.0;* Windows NT)");
  // The body is the document rounded up to whole 16-byte blocks: 17 bytes become 32, while 16 stay
  // 16 with no extra block.
  EXPECT_EQ(r.body.size(), (doc.size() + 15) / 16 * 16);
  EXPECT_EQ(r.json, doc);
  // An MD5 hash is 32 hex digits, plus the terminator.
  char hash[33];
  Md5Hex(doc.data(), doc.size(), hash);
  EXPECT_TRUE(log.Has(std::string("SetPrinterStatusHash[") + hash + "], Total Array Size:1\n"));
  EXPECT_TRUE(log.Has("SendPrintInfo: HP Color LaserJet MFP M476dw(CNB1234567)\n"));
  EXPECT_TRUE(log.Has("Result: {\"code\":1,\"msg\":\"ok\"}\n"));
}

TEST_F(StatusUploadTest, UnchangedDocumentIsSkippedWithinTheIntervalOnly) {
  FakeTicks ticks(1000000);
  CapturedLog log;
  PrinterInfo p = FullRecord();
  EXPECT_EQ(Send(p), 1);
  ticks.Advance(60000);
  EXPECT_EQ(Send(p), -1);
  EXPECT_TRUE(log.Has("Same Hash skip printer info send:CNB1234567, Time:60000<300000 \n"));
  EXPECT_EQ(Uploads(), 1u);

  // A changed counter goes out at once; the skip then counts from that upload.
  ticks.Advance(1000);
  p.totalCount += 1;
  EXPECT_EQ(Send(p), 1);
  // One millisecond short of the interval is still a skip. That skip must not renew the stored
  // time, or the send one millisecond later would be held back as well.
  ticks.Advance(299999);
  EXPECT_EQ(Send(p), -1);
  ticks.Advance(1);
  EXPECT_EQ(Send(p), 1);
  EXPECT_EQ(Uploads(), 3u);
  // Three uploads under one serial leave one entry: a new hash replaces the old one.
  EXPECT_EQ(util_->statusHashTable.size(), 1u);

  // The interval comes from the settings record.
  settings_.resendInterval = 120000;
  // Exactly 120000 ms after the last upload, which the earlier 300000 would still have skipped.
  ticks.Advance(120000);
  EXPECT_EQ(Send(p), 1);
}

TEST_F(StatusUploadTest, ElapsedTimeIsTakenAcrossTheTickWrap) {
  FakeTicks ticks(0xFFFFF000u);
  PrinterInfo p = FullRecord();
  EXPECT_EQ(Send(p), 1);
  // 0x1000 ticks up to the wrap and 0x1000 after it make 8192; unsigned subtraction gives this
  // without a special case.
  ticks.Set(0x00001000u);  // 8192 ms later
  CapturedLog log;
  EXPECT_EQ(Send(p), -1);
  EXPECT_TRUE(log.Has("Time:8192<300000"));
  // The sum wraps to 295904, exactly 300000 ms after the first send.
  ticks.Set(0xFFFFF000u + 300000u);
  EXPECT_EQ(Send(p), 1);
  EXPECT_EQ(Uploads(), 2u);
}

TEST_F(StatusUploadTest, SerialsKeepTheirOwnEntries) {
  FakeTicks ticks(5000);
  PrinterInfo a = FullRecord();
  PrinterInfo b = FullRecord();
  CopyField(b.serialNo, "OTHER");
  EXPECT_EQ(Send(a), 1);
  EXPECT_EQ(Send(b), 1);
  EXPECT_EQ(Send(a), -1);
  EXPECT_EQ(Send(b), -1);
  // Case matters: another serial.
  CopyField(b.serialNo, "cnb1234567");
  EXPECT_EQ(Send(b), 1);
  EXPECT_EQ(util_->statusHashTable.size(), 3u);
  // Two printers reporting one serial share its entry.
  PrinterInfo twin = FullRecord();
  CopyField(twin.ipAddress, "10.0.0.99");
  // The twin's address changes the document, so its hash replaces the one stored for this serial.
  // The unchanged record a then no longer matches and goes out again.
  EXPECT_EQ(Send(twin), 1);
  EXPECT_EQ(Send(a), 1);
  EXPECT_EQ(util_->statusHashTable.size(), 3u);
}

// The lookup has to match a 60-character serial against the 44 characters kept, otherwise the
// second send would not be skipped and entries would pile up.
TEST_F(StatusUploadTest, LongSerialIsCutToItsEntryAndStillMatches) {
  FakeTicks ticks(5000);
  PrinterInfo p = FullRecord();
  CopyField(p.serialNo, std::string(60, 'S'));
  EXPECT_EQ(Send(p), 1);
  ASSERT_EQ(util_->statusHashTable.size(), 1u);
  EXPECT_EQ(std::string(util_->statusHashTable[0].serial), std::string(44, 'S'));
  EXPECT_EQ(Send(p), -1);
}

TEST_F(StatusUploadTest, OnlyTheFirstSixteenHashDigitsAreCompared) {
  FakeTicks ticks(5000);
  const PrinterInfo p = FullRecord();
  const std::string doc = StatusDocumentText(p, settings_);
  char hash[33];
  Md5Hex(doc.data(), doc.size(), hash);
  StatusHashEntry entry = {};
  CopyField(entry.serial, "CNB1234567");
  std::memcpy(entry.hash, hash, 16);
  std::memset(entry.hash + 16, '0', 16);  // differs after the sixteenth digit
  // One second before the fake clock's 5000, well inside the interval, so only the hash decides
  // the result.
  entry.sentAt = 4000;
  util_->SetPrinterStatusHash(entry);
  EXPECT_EQ(Send(p), -1);
  // Changes the last digit that is compared, choosing a letter that is sure to differ from the
  // present one.
  entry.hash[15] = entry.hash[15] == 'a' ? 'b' : 'a';
  util_->SetPrinterStatusHash(entry);
  EXPECT_EQ(Send(p), 1);
}

// A result of 1 does not mean the server answered: the reply is logged as empty, and the same
// document is still held back a second later because its hash was stored.
TEST_F(StatusUploadTest, FailedPostStillRecordsTheHash) {
  FakeTicks ticks(5000);
  server_.SetFailure("/api/pub/device/status3", MgmtFailure::kCloseConnection);
  CapturedLog log;
  const PrinterInfo p = FullRecord();
  EXPECT_EQ(Send(p), 1);
  EXPECT_TRUE(log.Has("Result: \n"));
  ticks.Advance(1000);
  EXPECT_EQ(Send(p), -1);
  EXPECT_EQ(Uploads(), 1u);
}

TEST_F(StatusUploadTest, OversizedDocumentIsSentAsBuilt) {
  PrinterInfo p = FullRecord();
  for (auto& alert : p.alerts) {
    std::memset(alert, 'x', kAlertTextSize - 1);
    alert[kAlertTextSize - 1] = '\0';
  }
  EXPECT_EQ(Send(p), 1);
  const auto uploads = RequestsOf("/api/pub/device/status3");
  ASSERT_EQ(uploads.size(), 1u);
  // The cut text is one byte shorter than the buffer, and rounding up to whole blocks brings the
  // body back to the full buffer size.
  EXPECT_EQ(uploads[0].body.size(), kStatusDocumentSize);
  EXPECT_EQ(uploads[0].json.size(), kStatusDocumentSize - 1);
}

}  // namespace
