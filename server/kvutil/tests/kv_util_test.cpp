// Login and model list against the local management server; the protocol-id lookup on small lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "server/codec/payload_key.h"
#include "server/http/http_transport.h"
#include "server/kvutil/kv_util.h"
#include "tests/support/test_support.h"
#include "tools/mgmt-server/mgmt_server.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A failed parse is recorded as a test failure with the parser's message, but the test goes on
// with whatever root then holds.
Json::Value ParseOrDie(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

class KvUtilTest : public ::testing::Test {
 protected:
  // The null cipher pointer is fine here, since the constructor puts the address of its own cipher
  // in its place.
  KvUtilTest() : util_(kTestPayloadKey, SettingsSource{"/nonexistent/kv_agent.ini", "/nonexistent", nullptr}) {}
  void SetUp() override {
    ASSERT_TRUE(HttpGlobalInit());
    ClearProxyEnvironment();
    ASSERT_TRUE(server_.Start());
    // Has to follow Start, and runs for each test, because every test gets a fresh server and a
    // fresh CKvUtil.
    util_.SetBaseUrl(server_.BaseUrl().c_str());
    // Fields not set below stay empty texts. result_ is cleared as well, since Login expects a
    // zero-filled result.
    std::memset(&settings_, 0, sizeof(settings_));
    CopyField(settings_.CPID, "CP01");
    CopyField(settings_.CSID, "77");
    // The space here and the "&" and "=" of the password would break an unencoded form; they have
    // to arrive as %20, %26 and %3d.
    CopyField(settings_.ID, "agent one");
    CopyField(settings_.PASS, "p&ss=w0rd");
    CopyField(settings_.MAC, "00:11:22:33:44:55");
    CopyField(settings_.install_location, "2F \xec\x82\xac\xeb\xac\xb4\xec\x8b\xa4");  // UTF-8 text
    CopyField(settings_.versionLabel, "P2.0.17");
    std::memset(&result_, 0, sizeof(result_));
  }
  void TearDown() override {
    server_.Stop();
  }

  MgmtServer server_;
  CKvUtil util_;
  AgentSettings settings_;
  AgentSettings result_;
};

TEST_F(KvUtilTest, LoginAcceptedSendsTheFormInOrderAndCopiesTheAnswer) {
  // Fixes the tick count, which Login sends as dummy, so that the whole body can be compared.
  FakeTicks ticks(123456);
  // csId is 88 while the agent sends 77, which shows that CSID in the result comes from the answer
  // and not from the settings.
  server_.SetAnswer("/api/login/pcagent",
                    R"({"code":1,"rows":"1","data":{"serial":"KV-123","company":{"cpName":"Acme Ltd"},)"
                    R"("customer":{"cpId":"CP01","csId":"88"}}})");
  EXPECT_EQ(util_.Login(settings_, result_), 1);
  EXPECT_STREQ(result_.DeviceSN, "KV-123");
  EXPECT_STREQ(result_.CPNAME, "Acme Ltd");
  EXPECT_STREQ(result_.CPID, "CP01");
  EXPECT_STREQ(result_.CSID, "88");

  const auto requests = server_.Requests();
  // ASSERT, because the next line indexes the list and would read past its end if no request had
  // arrived.
  ASSERT_EQ(requests.size(), 1u);
  // Refers to the local copy of the request list, so r still describes the first login after the
  // second one below.
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/login/pcagent");
  // An answer without Content-Length is read to its end and accepted as well.
  server_.SetFailure("/api/login/pcagent", MgmtFailure::kNoContentLength, 1);
  // Cleared, so that the serial left by the first login cannot satisfy the check after the second.
  std::memset(&result_, 0, sizeof(result_));
  EXPECT_EQ(util_.Login(settings_, result_), 1);
  EXPECT_STREQ(result_.DeviceSN, "KV-123");

  // The order is that of the AddParam calls in Login. Hex digits are lower case and the colons of
  // the MAC stay as they are. os_ver is computed because it depends on the running kernel.
  EXPECT_EQ(r.body, "cp_id=CP01&cs_id=77&id=agent%20one&pwd=p%26ss%3dw0rd&mac=00:11:22:33:44:55"
                    "&install_pos=2F%20%ec%82%ac%eb%ac%b4%ec%8b%a4&pg_ver=P2.0.17&os_ver=" +
                        CKvUtil::OsVersionText() + "&dummy=123456");
}

TEST_F(KvUtilTest, LoginFailures) {
  struct Row {
    const char* answer;      // null: use `failure`
    MgmtFailure failure;
    int expected;
    // Several rows share -5001 or -5000, so the log text tells which check refused the answer. For
    // failed requests it holds the HTTP client's own code, such as -9005 for an empty body.
    const char* log;
  } rows[] = {
      {R"({"code":3,"rows":0})", MgmtFailure::kNone, 3, "Login Error:3\n"},
      {R"({"code":1,"rows":"0","data":{}})", MgmtFailure::kNone, -5001, "Login Error - ROWS ERROR\n"},
      {R"({"code":1,"rows":0})", MgmtFailure::kNone, -5001, "Login Error - ROWS ERROR\n"},
      {"<html>not json</html>", MgmtFailure::kNone, -5001, "Login Error-parse\n"},
      {R"({"code":1,"rows":1,)", MgmtFailure::kNone, -5001, "Login Error-parse\n"},  // cut short
      {R"([1,2,3])", MgmtFailure::kNone, -5001, "Login Error-parse\n"},            // not an object
      {R"({"rows":1})", MgmtFailure::kNone, 0, "Login Error:0\n"},                   // no code
      {R"({"code":"2"})", MgmtFailure::kNone, 2, "Login Error:2\n"},
      {nullptr, MgmtFailure::kStatus500, -5000, "Login Error:-9100\n"},
      {nullptr, MgmtFailure::kEmptyBody, -5000, "Login Error:-9005\n"},
      {nullptr, MgmtFailure::kGarbageBody, -5001, "Login Error-parse\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer != nullptr ? row.answer : "failure");
    if (row.answer != nullptr) {
      server_.SetAnswer("/api/login/pcagent", row.answer);
      // Clears any failure set by an earlier row, so the rows can be reordered freely.
      server_.SetFailure("/api/login/pcagent", MgmtFailure::kNone);
    } else {
      server_.SetFailure("/api/login/pcagent", row.failure);
    }
    // A new capture for each row keeps an earlier row's message from matching.
    CapturedLog log;
    std::memset(&result_, 0, sizeof(result_));
    EXPECT_EQ(util_.Login(settings_, result_), row.expected);
    EXPECT_THAT(log.Text(), HasSubstr(row.log));
    EXPECT_STREQ(result_.DeviceSN, "");
  }
}

TEST_F(KvUtilTest, LoginAndModelListWithTheServerDown) {
  util_.SetBaseUrl(("http://127.0.0.1:" + std::to_string(RefusingPort())).c_str());
  CapturedLog log;
  EXPECT_EQ(util_.Login(settings_, result_), -5000);
  EXPECT_THAT(log.Text(), HasSubstr("Login Error:-9002\n"));
  // Starts with a known value: a failed request returns before anything is stored, so "old" must
  // survive.
  Json::Value root = "old";
  EXPECT_EQ(util_.DownloadModelList(root), 0);
  EXPECT_THAT(log.Text(), HasSubstr("DownloadPtlID:-9002\n"));
  EXPECT_EQ(root.asString(), "old");
}

TEST_F(KvUtilTest, ASilentServerIsGivenUpAfterTheTimeOut) {
  // Shortened so that the two waits on a silent server end quickly.
  SetHttpTimeouts(HttpTimeouts{2000, 300});
  server_.SetFailure("/api/login/pcagent", MgmtFailure::kNeverAnswer);
  server_.SetFailure("/api/pub/device/initdata", MgmtFailure::kNeverAnswer);
  CapturedLog log;
  EXPECT_EQ(util_.Login(settings_, result_), -5000);
  EXPECT_THAT(log.Text(), HasSubstr("Login Error:-9003\n"));
  Json::Value root;
  EXPECT_EQ(util_.DownloadModelList(root), 0);
  EXPECT_THAT(log.Text(), HasSubstr("DownloadPtlID:-9003\n"));
  // The time-outs are set through a free function and not on util_, so they are put back for later
  // tests. The checks above are EXPECTs, which lets a failing run still reach this line.
  SetHttpTimeouts(kDefaultHttpTimeouts);
}

TEST_F(KvUtilTest, LoginAnswerMissingValuesGiveEmptyTexts) {
  // The numeric serial is read as decimal text. company and customer are absent, so their lookups
  // run through null values and give empty fields, yet the login still counts as accepted.
  server_.SetAnswer("/api/login/pcagent", R"({"code":1,"rows":2,"data":{"serial":12345}})");
  EXPECT_EQ(util_.Login(settings_, result_), 1);
  EXPECT_STREQ(result_.DeviceSN, "12345");
  EXPECT_STREQ(result_.CPNAME, "");
  EXPECT_STREQ(result_.CSID, "");
}

TEST_F(KvUtilTest, ModelListDownload) {
  FakeTicks ticks(123456);
  Json::Value root;
  // No answer is scripted before this call, so the list, and the id 8600 expected below, come from
  // the test server's own data.
  EXPECT_EQ(util_.DownloadModelList(root), 1);
  EXPECT_EQ(server_.Requests().at(0).target, "/api/pub/device/initdata?dummy=123456");
  EXPECT_EQ(server_.Requests().at(0).method, "GET");
  EXPECT_EQ(CKvUtil::FindProtocolId("HP", root, "HP Officejet Pro 8600"), 8600);

  struct Row {
    const char* answer;
    int expected;
    bool stored;  // the parsed answer is in root
  } rows[] = {
      {R"({"rows":"0","data":{}})", 0, true},
      {R"({"rows":0})", 0, true},
      {R"({"rows":2,"data":{"printerSeries":[]}})", 1, true},
      {"not json at all", 0, false},
      {R"({"rows":)", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    server_.SetAnswer("/api/pub/device/initdata", row.answer);
    // A string, not an object, so isObject afterwards tells whether the parsed answer replaced it.
    // Answers with rows 0 are stored although the call returns 0.
    Json::Value target = "before";
    EXPECT_EQ(util_.DownloadModelList(target), row.expected);
    EXPECT_EQ(target.isObject(), row.stored);
  }
}

TEST(FindProtocolId, Table) {
  // The order of entries matters. For "acme" and "ACME JET 400" the first entry sets the fallback
  // 10, then "jet" of the second is found in the model and 20 wins. The numeric mfName and the
  // bare string at the end check that odd entries are passed over without an exception.
  const Json::Value list = ParseOrDie(R"({"rows":4,"data":{"printerSeries":[
      {"mfName":"Acme","supMfAllYn":"Y","ptlId":10,"supMdl":[]},
      {"mfName":"Acme","supMfAllYn":"N","ptlId":20,"supMdl":["Jet"]},
      {"mfName":"Blank Corp","supMfAllYn":"N","ptlId":30,"supMdl":[""]},
      {"mfName":"Objecty","supMfAllYn":"N","ptlId":40,"supMdl":{"a":"Laser 9"}},
      {"mfName":"Lateall","supMfAllYn":"Y","ptlId":50},
      {"mfName":"Lateall","supMfAllYn":"Y","ptlId":51},
      {"mfName":7,"ptlId":60,"supMdl":["X"]},
      "not an entry"
  ]}})");
  struct Row {
    const char* maker;
    const char* model;
    int expected;
  } rows[] = {
      {"acme", "ACME JET 400", 20},
      {"acme", "ACME INK 5", 10},        // maker-wide fallback
      {"Other", "JET", -1},
      {"", "JET", 20},                   // an empty maker matches every mfName
      {"blank", "anything at all", 30},  // an empty model name matches every model of the maker
      {"objecty", "laser 9 pro", 40},    // supMdl as an object
      {"lateall", "whatever", 51},       // the last maker-wide entry wins
      {"ACME", "", 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.maker) + " / " + row.model);
    EXPECT_EQ(CKvUtil::FindProtocolId(row.maker, list, row.model), row.expected);
  }

  // printerSeries as an object, and lists without members.
  EXPECT_EQ(FindProtocolId("hp", ParseOrDie(R"({"data":{"printerSeries":{"k":{"mfName":"HP","ptlId":7,"supMdl":["M4"]}}}})"), "HP M476"), 7);
  // These stop at different guards: some have no usable data, others have data but an empty or
  // wrongly typed printerSeries, and the last two are not objects at all.
  for (const char* empty : {R"({})", R"({"data":{}})", R"({"data":[]})", R"({"data":{"printerSeries":[]}})",
                            R"({"data":{"printerSeries":5}})", R"({"data":"x"})", R"([])", R"(3)"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(FindProtocolId("acme", ParseOrDie(empty), "jet"), -1);
  }
  // A null list is also what CKvUtil::modelList holds until a download has succeeded.
  EXPECT_EQ(FindProtocolId("acme", Json::Value(), "jet"), -1);
  // Both Acme entries match the empty maker but leave only the fallback 10, as "jet" is not part
  // of an empty model; the empty name in the third entry then matches and beats it.
  EXPECT_EQ(FindProtocolId(nullptr, list, nullptr), 30);  // null texts read as empty: Blank Corp matches
}

TEST(OsVersionText, FormatAndThisSystem) {
  EXPECT_EQ(FormatOsVersion(6, 1, 2), "6.1.2");
  const std::string text = OsVersionText();
  int major = -1, minor = -1, platform = -1;
  // ASSERT, since the checks below use the scanned numbers. The kernel version varies, so only the
  // shape, a positive major and the fixed platform id are tested.
  ASSERT_EQ(std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &platform), 3) << text;
  EXPECT_GT(major, 0);
  EXPECT_EQ(platform, 2);
}

}  // namespace
