// The local management server itself: decryption of uploads, queued commands, the per-request summary,
// and that Stop releases a held connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "platform/text/utf_convert.h"
#include "server/codec/payload_cipher.h"
#include "server/codec/payload_key.h"
#include "server/http/download_client.h"
#include "server/http/http_poster.h"
#include "server/http/http_transport.h"
#include "server/tokenizer/server_answer.h"
#include "tools/mgmt-server/mgmt_server.h"

using ::testing::HasSubstr;

namespace {

// Enciphers an upload body with the key that the server's default options also hold, so the server
// can decipher it. The buffer is 16 zero bytes longer than the text, and the result is cut to the
// length EncipherBody returns, not to the length of the text.
std::string Encrypt(const std::string& json) {
  std::vector<uint8_t> buffer(json.size() + 16, 0);
  std::memcpy(buffer.data(), json.data(), json.size());
  PayloadCipher cipher(kTestPayloadKey);
  const uint32_t n = cipher.EncipherBody(buffer.data(), static_cast<uint32_t>(json.size()));
  return std::string(reinterpret_cast<const char*>(buffer.data()), n);
}

class MgmtServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HttpGlobalInit());
    // A proxy named in the environment could take the requests meant for the loopback server.
    unsetenv("http_proxy");
    MgmtServer::Options options;
    options.summary = &summary_;
    server_ = std::make_unique<MgmtServer>(options);
    // With the default port 0 each test gets a free port, so BaseUrl() is only asked for after
    // this call.
    ASSERT_TRUE(server_->Start());
  }
  // Declared before server_ and so destroyed after it: the server writes its summary lines through
  // a pointer to this stream.
  std::ostringstream summary_;
  std::unique_ptr<MgmtServer> server_;
};

TEST_F(MgmtServerTest, DecryptsStatusUploadsAndSummarisesThem) {
  const std::string json =
      R"({"dev":{"sn":"KV1"},"prn":{"sn":"CN123","model":"Jet 400","total":1500,"mono":1000,"color":500},)"
      R"("supply":[{"color":"black","desc":"Black Toner","max":100,"level":42,"type":3}],)"
      R"("counter":[],"alert":["Low toner"]})";
  const std::string body = Encrypt(json);
  HttpPoster poster;
  const std::u16string answer =
      poster.PostText((server_->BaseUrl() + "/api/pub/device/status3").c_str(), body.data(),
                      static_cast<int>(body.size()));
  EXPECT_FALSE(answer.empty());
  const auto requests = server_->Requests();
  // ASSERT rather than EXPECT, since the next line indexes the record.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json, json);
  // The expected line takes total, color and mono from "prn" in its own order, and each supply as
  // color:level/max, here 42 of 100.
  EXPECT_EQ(summary_.str(),
            "POST /api/pub/device/status3 model=Jet 400 serial=CN123 total=1500 color=500 mono=1000 "
            "supplies=[black:42/100] alerts=[Low toner]\n");
}

TEST_F(MgmtServerTest, HandsOutQueuedCommandsOnceThenNone) {
  // The angle brackets in the serial check that markup characters reach the client unchanged
  // through the answer's format.
  server_->QueueCommand(MgmtCommand{11, 2, "CN<1>", "AAEC", 300});
  // Each poll uses a new client, so no parameter carries over. If the request fails, the body
  // stays empty and the code checks below fail.
  auto poll = [&] {
    DownloadClient client;
    client.SetEncodingMode(1);
    client.AddParam("dev_serial", "KV1");
    std::string body;
    if (client.SendRequest((server_->BaseUrl() + "/api/pub/device/cmd/get").c_str(), 1) >= 0) {
      client.ReadBody(body);
    }
    ServerAnswer answer;
    // Cleared first, so that leftover stack bytes cannot pass for a parsed field.
    std::memset(&answer, 0, sizeof(answer));
    ReadServerAnswer(body.c_str(), answer);
    return answer;
  };
  const ServerAnswer first = poll();
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.cmdId, 11);
  EXPECT_EQ(first.cmd, 2);
  EXPECT_STREQ(first.prtSerial, "CN<1>");
  EXPECT_STREQ(first.data, "AAEC");
  // The command was queued with 300 seconds; the parsed answer holds milliseconds, 300 * 1000.
  EXPECT_EQ(first.reqIntervalMs, 300000);
  // The first poll emptied the queue. An empty queue still answers with code 1, and cmd 0 marks
  // that there is nothing to do.
  const ServerAnswer second = poll();
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.cmd, 0);
  EXPECT_EQ(server_->QueuedCommands(), 0u);
  EXPECT_THAT(summary_.str(), HasSubstr("POST /api/pub/device/cmd/get dev_serial=KV1\n"));
}

TEST_F(MgmtServerTest, SerialLookupUnknownPathsAndPasswordsInTheSummary) {
  std::string body;
  DownloadClient lookup;
  ASSERT_GE(lookup.SendRequest((server_->BaseUrl() + "/api/pub/device/serial/find").c_str(), 1), 0);
  lookup.ReadBody(body);
  ServerAnswer answer;
  std::memset(&answer, 0, sizeof(answer));
  ReadServerAnswer(body.c_str(), answer);
  EXPECT_EQ(answer.code, 1);
  // The default deviceSerial of the options, which SetUp leaves unchanged.
  EXPECT_STREQ(answer.devSerial, "KVTEST0001");

  std::string none;
  EXPECT_EQ(DownloadClient::Get((server_->BaseUrl() + "/no/such/page").c_str(), none), -9100);

  DownloadClient login;
  login.AddParam("id", "me");
  login.AddParam("pwd", "secret");
  // The result is ignored because only the summary line of this request matters here.
  login.SendRequest((server_->BaseUrl() + "/api/login/pcagent").c_str(), 1);
  EXPECT_THAT(summary_.str(), HasSubstr("id=me pwd=***"));
  // Searches the whole summary, so the password may not turn up in any other part of it either.
  EXPECT_THAT(summary_.str(), ::testing::Not(HasSubstr("secret")));
}

TEST_F(MgmtServerTest, StopReleasesAHeldConnection) {
  server_->SetFailure("/api/pub/device/cmd/get", MgmtFailure::kNeverAnswer);
  std::thread client([&] {
    DownloadClient c;
    EXPECT_LT(c.SendRequest((server_->BaseUrl() + "/api/pub/device/cmd/get").c_str(), 0), 0);
  });
  // Without this wait Stop() could run before the request arrives, and no connection would be held
  // at that moment.
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(5)));
  server_->Stop();  // returns once the held connection is closed
  client.join();
}

TEST(MgmtServer, RefusesAddressesOffLoopbackAndParsesForms) {
  MgmtServer::Options options;
  options.host = "0.0.0.0";
  MgmtServer server(options);
  EXPECT_FALSE(server.Start());
  // Covers a plain pair, an escaped space, an empty value, a name without "=", and "%zz", which is
  // not hexadecimal and stays as it is while the "+" after it becomes a space.
  const auto form = ParseForm("a=1&b=x%20y&c=&d&e=%zz+");
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[1].second, "x y");
  EXPECT_EQ(form[2].second, "");
  EXPECT_EQ(form[3].first, "d");
  EXPECT_EQ(form[4].second, "%zz ");
}

}  // namespace
