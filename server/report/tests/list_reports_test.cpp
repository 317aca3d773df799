// The list reports and the serial lookup as the management server receives them.
#include <gmock/gmock.h>

#include "server/report/tests/report_test_support.h"

using namespace report_test;
using ::testing::HasSubstr;

namespace {

// Checks the exact bytes that the list reports, the serial lookup and the walk upload send, and
// what they make of the answers. The tests call a CKvUtil method, then read the request back from
// the in-process management server and the log line from the captured log. Answers set on the
// server stay in force until replaced, so the case tables depend on their order. Return values
// follow no common rule: a failed search list gives 0, while a failed registered list or walk
// upload still gives 1.
class ListReportsTest : public ServerFixture {
 protected:
  FakeTicks ticks_{12345};
  CapturedLog log_;
};

// The columns line up by position: the second text in prtip, mf, mdl and ser belongs to the second
// printer. Each value is closed by a bar, sent as %7c, so a bar left inside "A|B" would shift the
// models after it.
TEST_F(ListReportsTest, SearchListSendsBarredFieldsAndCountInOrder) {
  std::vector<PrinterInfo> found = {Printer("HP", "M 1", "S1", "10.0.0.5"),
                                    Printer("Xerox", "A|B", "S2", "10.0.0.6")};
  EXPECT_EQ(util_->SendSearchList("KV0001", found), 1);
  const auto requests = RequestsOf("/api/pub/device/printer/srchlist");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // A bar inside a field goes out as "/": the lists keep one entry per printer.
  EXPECT_EQ(requests[0].body,
            "dvs=KV0001&prtip=10.0.0.5%7c10.0.0.6%7c&mf=HP%7cXerox%7c&mdl=M%201%7cA/B%7c&ser=S1%7cS2%7c"
            "&count=2&dumy=12345");
  EXPECT_TRUE(log_.Has("Send SearchList: Count:2, Code:1\nResponse:{\"code\":1,\"msg\":\"ok\"}\n"));
}

TEST_F(ListReportsTest, EmptySearchListSendsEmptyTexts) {
  EXPECT_EQ(util_->SendSearchList("KV0001", {}), 1);
  const auto requests = RequestsOf("/api/pub/device/printer/srchlist");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "dvs=KV0001&prtip=&mf=&mdl=&ser=&count=0&dumy=12345");
}

// One byte is a failure although the log gives Code:1, so the logged code and the return value
// have to be read separately.
TEST_F(ListReportsTest, SearchListAnswerShorterThanTwoBytesFails) {
  struct Case {
    const char* name;
    MgmtFailure failure;
    const char* answer;
    const char* logged;
  } cases[] = {
      {"one byte", MgmtFailure::kNone, "1", "Count:1, Code:1\nResponse:1\n"},
      {"empty body", MgmtFailure::kEmptyBody, nullptr, "Count:1, Code:0\nResponse:\n"},
      {"status 500", MgmtFailure::kStatus500, nullptr, "Count:1, Code:-9100\nResponse:\n"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    server_.SetFailure("/api/pub/device/printer/srchlist", c.failure);
    // The two later cases keep the answer "1" from the first, but their failure setting wins: the
    // logged response is empty.
    if (c.answer) server_.SetAnswer("/api/pub/device/printer/srchlist", c.answer);
    EXPECT_EQ(util_->SendSearchList("KV0001", {Printer("HP", "M", "S", "10.0.0.5")}), 0) << c.name;
    EXPECT_TRUE(log_.Has(std::string("Send SearchList: ") + c.logged)) << c.name << ": " << log_.Text();
  }
}

TEST_F(ListReportsTest, LongSearchListIsSentWholeWithALogLine) {
  std::vector<PrinterInfo> found;
  for (int i = 0; i < 254; ++i) {
    found.push_back(Printer("Hewlett-Packard", "HP Color LaserJet Flow MFP M880", ("SERIAL" + std::to_string(i)).c_str(),
                            ("10.1.1." + std::to_string(i + 1)).c_str()));
  }
  EXPECT_EQ(util_->SendSearchList("KV0001", found), 1);
  const auto requests = RequestsOf("/api/pub/device/printer/srchlist");
  ASSERT_EQ(requests.size(), 1u);
  const std::string models = requests[0].Field("mdl");
  EXPECT_GT(models.size(), kSearchListTextLimit);
  EXPECT_EQ(std::count(models.begin(), models.end(), '|'), 254);
  EXPECT_THAT(requests[0].Field("ser"), ::testing::EndsWith("SERIAL253|"));
  EXPECT_EQ(requests[0].Field("count"), "254");
  // Each model is 31 characters plus a bar, so 254 printers give 254 * 32 = 8128. The maker text
  // is 254 * 16 = 4064 and stays under the limit, as do the addresses, so neither is logged.
  EXPECT_TRUE(log_.Has("Send SearchList: mdl text of 8128 characters exceeds 5119, sent whole\n"));
  EXPECT_FALSE(log_.Has("mf text of"));
  EXPECT_FALSE(log_.Has("prtip text of"));
}

TEST_F(ListReportsTest, RegListSendsTheSettingsFilePrinters) {
  // BAD stops after two fields and is left out of all columns, so the remaining texts still line
  // up.
  WriteFile(iniPath_,
            "[AGENT]\nDeviceSN=KV0001\n[PRINTERS]\nS1=HP|M 1|S1|10.0.0.5|0|0|0|\nBAD=HP|M\n"
            "S2=Xerox|AltaLink|S2|10.0.0.6|1|0|0|\n");
  EXPECT_EQ(util_->SendRegList("KV0001"), 1);
  const auto requests = RequestsOf("/api/pub/device/printer/reglist");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "dvs=KV0001&prtip=10.0.0.5%7c10.0.0.6%7c&mdl=M%201%7cAltaLink%7c&ser=S1%7cS2%7c");
  EXPECT_TRUE(log_.Has("Send RegList:{\"code\":1,\"msg\":\"ok\"} : 10.0.0.5|10.0.0.6|\n"));

  server_.SetFailure("/api/pub/device/printer/reglist", MgmtFailure::kStatus500);
  // A failed upload still returns 1; the empty answer in the log line is what shows it.
  EXPECT_EQ(util_->SendRegList("KV0001"), 1);
  EXPECT_TRUE(log_.Has("Send SearchList Error: : 10.0.0.5|10.0.0.6|\n"));
}

TEST_F(ListReportsTest, FindDeviceSerialTakesOnlyACodeOneAnswerWithASerial) {
  struct Case {
    const char* name;
    const char* answer;  // nullptr: the server's own answer, with serial KVTEST0001
    MgmtFailure failure;
    int result;
    const char* serial;
  } cases[] = {
      {"served", nullptr, MgmtFailure::kNone, 1, "KVTEST0001"},
      {"code 1, empty serial", "<result><code>1</code><dev_serial></dev_serial></result>", MgmtFailure::kNone, 0,
       "untouched"},
      {"code 0 with serial", "<result><code>0</code><dev_serial>X9</dev_serial></result>", MgmtFailure::kNone, 0,
       "untouched"},
      {"not XML", "garbage", MgmtFailure::kNone, 0, "untouched"},
      {"status 404", nullptr, MgmtFailure::kStatus404, 0, "untouched"},
  };
  for (const Case& c : cases) {
    server_.SetFailure("/api/pub/device/serial/find", c.failure);
    if (c.answer) server_.SetAnswer("/api/pub/device/serial/find", c.answer);
    // Filled anew for each case, so the comparison shows that a failed lookup leaves the caller's
    // buffer alone.
    char serial[50] = "untouched";
    log_.Clear();
    EXPECT_EQ(util_->SendFindDeviceSerial(settings_, serial, sizeof serial), c.result) << c.name;
    EXPECT_STREQ(serial, c.serial) << c.name;
    // An answer that arrives logs the lookup's own result, 0 or 1; a failed status logs -9100
    // while the method returns 0.
    EXPECT_TRUE(log_.Has("SendFindDeviceSerial END: " + std::to_string(c.failure == MgmtFailure::kStatus404 ? -9100 : c.result) + "\n"))
        << c.name << ": " << log_.Text();
  }
  const auto requests = RequestsOf("/api/pub/device/serial/find");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body,
            "dev_ip=192.168.1.10&mac=00:11:22:33:44:55&cp_id=77&cs_id=12&dfwver=P2.0.17&bootver=PC&dumy=12345");
}

// A walk with n line feeds gives n + 1 entries, and empty ones are kept. Only the line feed is
// taken out; a carriage return or tab stays in the text.
TEST_F(ListReportsTest, WalkDataSplitsAtEveryLineFeed) {
  struct Case {
    std::string walk;
    std::string data;
  } cases[] = {
      {"", R"([""])"},
      {"one line", R"(["one line"])"},
      {"a\n", R"(["a",""])"},
      {"a\n\nb", R"(["a","","b"])"},
      {"\n", R"(["",""])"},
      {"1.3.6.1.2.1.1.1.0 = HP\t\"x\"\r\n", R"(["1.3.6.1.2.1.1.1.0 = HP\t\"x\"\r",""])"},
  };
  const PrinterInfo printer = Printer("HP", "M452", "CNB1", "10.0.0.5");
  for (const Case& c : cases) {
    server_.ClearRequests();
    log_.Clear();
    EXPECT_EQ(util_->SendWalkData(printer, c.walk, "KV0001"), 1);
    const auto requests = RequestsOf("/api/pub/device/printer/alldata");
    ASSERT_EQ(requests.size(), 1u);
    const std::string doc = R"({"dvs":"KV0001","mdl":"M452","ser":"CNB1","prtip":"10.0.0.5","data":)" + c.data + "}";
    EXPECT_EQ(requests[0].json, doc);
    // The body is the document padded up to a multiple of 16, with nothing added when it already
    // fits. For the empty walk the document has 73 characters, so the body has (73 + 15) / 16 * 16
    // = 80 bytes.
    EXPECT_EQ(requests[0].body.size(), (doc.size() + 15) / 16 * 16);
    EXPECT_EQ(requests[0].Header("Content-type"), "text/plain");
    EXPECT_TRUE(log_.Has("SendWalkData M452:{\"code\":1,\"msg\":\"ok\"}\n"));
  }
  server_.SetFailure("/api/pub/device/printer/alldata", MgmtFailure::kCloseConnection);
  EXPECT_EQ(util_->SendWalkData(printer, "x", "KV0001"), 1);
  EXPECT_TRUE(log_.Has("SendWalkData M452:\n"));
}

}  // namespace
