// The two HTTP clients against the local management server on loopback: the bytes of every request as
// the server received them, and the result codes of real faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/text/utf_convert.h"
#include "server/http/download_client.h"
#include "server/http/http_poster.h"
#include "server/http/http_transport.h"
#include "tests/support/test_support.h"
#include "tools/mgmt-server/mgmt_server.h"

using ::testing::HasSubstr;

namespace {

std::string Utf8(const std::u16string& s) { return Utf16ToUtf8(s.data(), s.size()); }

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HttpGlobalInit());
    ClearProxyEnvironment();
    ASSERT_TRUE(server_.Start());
    host_ = "127.0.0.1:" + std::to_string(server_.Port());
  }
  void TearDown() override {
    server_.Stop();
    SetHttpTimeouts(kDefaultHttpTimeouts);
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }
  RecordedRequest Only() {
    const auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  MgmtServer server_;
  std::string host_;
};

TEST(SplitDownloadUrl, Table) {
  struct Row {
    const char* url;
    int result;
    const char* host;
    int port;
    const char* path;
  } rows[] = {
      {"http://host:8080/api/x?a=1", 0, "host", 8080, "/api/x?a=1"},
      {"HTTP://host:8080/api/x?a=1", 0, "host", 8080, "/api/x?a=1"},
      {"host/x", 0, "host", 80, "/x"},
      {"http://10.0.0.5/DevMgmt/ProductUsageDyn.xml", 0, "10.0.0.5", 80, "/DevMgmt/ProductUsageDyn.xml"},
      {"http://host:0/x", 0, "host", 80, "/x"},      // port 0 is the default port
      {"http://host:8080", -9001, "", 80, ""},         // no path
      {"http://host", -9001, "", 80, ""},
      {"", -9001, "", 80, ""},
      {"http://host:80a/x", -9001, "", 80, ""},        // port not a number
      {"http://host:70000/x", -9001, "", 80, ""},      // port out of range
      {"http://ho st/x", -9001, "", 80, ""},           // no spaces in a host
      {"http://user@host/x", -9001, "", 80, ""},       // nothing but a host name before the path
      {"http://host/a b", -9001, "", 80, ""},          // the path goes into the request line as is
      {"http://host/a\r\nX: y", -9001, "", 80, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    DownloadUrlParts parts;
    ASSERT_EQ(SplitDownloadUrl(row.url, parts), row.result);
    if (row.result != 0) continue;
    EXPECT_EQ(parts.host, row.host);
    EXPECT_EQ(parts.port, row.port);
    EXPECT_EQ(parts.path, row.path);
  }
  DownloadUrlParts parts;
  EXPECT_EQ(SplitDownloadUrl(nullptr, parts), -9001);
  EXPECT_EQ(SplitDownloadUrl(("http://" + std::string(256, 'h') + "/x").c_str(), parts), -9001);
  EXPECT_EQ(SplitDownloadUrl(("http://h/" + std::string(2047, 'p')).c_str(), parts), -9001);
  EXPECT_EQ(SplitDownloadUrl(("http://h/" + std::string(2046, 'p')).c_str(), parts), 0);
}

TEST(StatusCodeFromHeaderLines, Table) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(StatusCodeFromHeaderLines(Lines{"HTTP/1.1 201 Created", "Server: x"}), 201);
  EXPECT_EQ(StatusCodeFromHeaderLines(Lines{"hTtP/1.0 302 Found"}), 302);
  EXPECT_EQ(StatusCodeFromHeaderLines(Lines{"Server: x", "Content-Length: 5"}), 0);  // no "http"
  EXPECT_EQ(StatusCodeFromHeaderLines(Lines{"HTTP/1.1 OK"}), 0);                   // no three digits
  EXPECT_EQ(StatusCodeFromHeaderLines(Lines{}), 0);
  EXPECT_EQ(StatusCodeFromHeaderLines(Lines{"X-Note: 12", "HTTP/1.1 404 Not Found"}), 404);
}

TEST_F(HttpClientTest, FormPostBytesOnTheWire) {
  DownloadClient client;
  client.SetEncodingMode(1);
  client.AddParam("a", "1");
  client.AddIntParam("b", 2);
  client.AddParam("c", "a b");
  client.AddIntParam("d", -7);
  client.AddParam("e", "x&y=z+\xc3\xa9");
  EXPECT_EQ(client.FormBody(), "a=1&b=2&c=a%20b&d=-7&e=x%26y%3dz%2b%c3%a9");
  const int length = client.SendRequest(Url("/api/pub/device/cmd/get?q=1").c_str(), 1);
  EXPECT_GT(length, 0);
  const RecordedRequest r = Only();
  EXPECT_EQ(r.head, "POST /api/pub/device/cmd/get?q=1 HTTP/1.1\r\n"
                    "Host: " + host_ + "\r\n"
                    "User-Agent: QDownLoad1.0\r\n"
                    "Accept: */*\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 41\r\n"
                    "\r\n");
  EXPECT_EQ(r.body, client.FormBody());
  EXPECT_EQ(r.Field("e"), "x&y=z+\xc3\xa9");
  std::string body;
  EXPECT_EQ(client.ReadBody(body), length);
  EXPECT_THAT(body, HasSubstr("<code>1</code>"));
}

TEST_F(HttpClientTest, EmptyFormPostHasNoContentTypeAndNoBody) {
  DownloadClient client;
  EXPECT_GT(client.SendRequest(Url("/api/pub/device/printer/reglist").c_str(), 1), 0);
  const RecordedRequest r = Only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpClientTest, GetBytesOnTheWireAndLogLine) {
  CapturedLog log;
  std::string body;
  const int n = DownloadClient::Get(Url("/api/pub/device/initdata?dummy=5").c_str(), body);
  EXPECT_EQ(n, static_cast<int>(body.size()));
  EXPECT_EQ(body, MgmtServer::DefaultModelList());
  const RecordedRequest r = Only();
  EXPECT_EQ(r.head, "GET /api/pub/device/initdata?dummy=5 HTTP/1.1\r\n"
                    "Host: " + host_ + "\r\n"
                    "User-Agent: QDownLoad1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n");
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(log.Text(), HasSubstr("Request:127.0.0.1:" + std::to_string(server_.Port()) +
                                    "/api/pub/device/initdata?dummy=5\n"));
}

TEST_F(HttpClientTest, PostTextBytesOnTheWire) {
  HttpPoster poster;
  const std::string cipher("\x00\x01\xff\x10 binary\x00tail", 15);  // NULs are sent with the length
  const std::u16string answer = poster.PostText(Url("/api/pub/device/status3").c_str(), cipher.data(),
                                                static_cast<int>(cipher.size()));
  EXPECT_EQ(Utf8(answer), "{\"code\":1,\"msg\":\"ok\"}");
  EXPECT_EQ(poster.QueryStatusCode(), 200);
  EXPECT_EQ(poster.LastError(), 0u);
  const RecordedRequest r = Only();
  EXPECT_EQ(r.head, "POST /api/pub/device/status3 HTTP/1.1\r\n"
                    "Host: " + host_ + "\r\n"
                    "Accept: */*\r\n"
                    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0;* Windows NT)\r\n"
                    "Content-type: text/plain\r\n"
                    "Content-Length: 15\r\n"
                    "\r\n");
  EXPECT_EQ(r.body, cipher);

  // Length -1: up to the first NUL.
  HttpPoster second;
  second.PostText(Url("/api/pub/device/printer/alldata").c_str(), "abc\0def", -1);
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(5)));
  EXPECT_EQ(server_.Requests()[1].body, "abc");
}

TEST_F(HttpClientTest, PostXmlNamesPort80InItsHostLine) {
  HttpPoster poster;
  const std::string xml = "<?xml version=\"1.0\"?><x/>";
  poster.PostXml(Url("/DevMgmt/InternalPrintDyn.xml").c_str(), xml.c_str(), -1);
  EXPECT_EQ(poster.QueryStatusCode(), 404);  // the management server has no such page
  const RecordedRequest r = Only();
  // The Host line always comes right after the request line; its value keeps port 80.
  EXPECT_EQ(r.head, "POST /DevMgmt/InternalPrintDyn.xml HTTP/1.1\r\n"
                    "Host: 127.0.0.1:80\r\n"
                    "Accept: */*\r\n"
                    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0;* Windows NT)\r\n"
                    "Content-type: text/xml\r\n"
                    "connection: keep-alive\r\n"
                    "Cache-Control: no-cache\r\n"
                    "Content-Length: " + std::to_string(xml.size()) + "\r\n"
                    "\r\n");
  EXPECT_EQ(r.body, xml);
}

TEST_F(HttpClientTest, ResultCodesOfFaults) {
  SetHttpTimeouts(HttpTimeouts{2000, 1000});
  struct Row {
    MgmtFailure failure;
    int send;   // SendRequest
    int read;   // ReadBody after a successful send (0: not called)
    const char* log;
  } rows[] = {
      {MgmtFailure::kStatus404, -9100, 0, "InternetOpen Error:Status Code:-9504\n"},
      {MgmtFailure::kStatus500, -9100, 0, "InternetOpen Error:Status Code:-9600\n"},
      {MgmtFailure::kEmptyBody, 0, -9005, ""},
      {MgmtFailure::kNoContentLength, 0, 21, ""},
      {MgmtFailure::kBadContentLength, -9004, 0, ""},
      {MgmtFailure::kCloseConnection, -9003, 0, "Request failed"},
      {MgmtFailure::kNeverAnswer, -9003, 0, "Request failed"},  // after the total time-out
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.failure));
    CapturedLog log;
    server_.SetFailure("/api/pub/device/cmd/result", row.failure);
    DownloadClient client;
    EXPECT_EQ(client.SendRequest(Url("/api/pub/device/cmd/result?x=1").c_str(), 0), row.send);
    if (row.read != 0) {
      std::string body;
      EXPECT_EQ(client.ReadBody(body), row.read);
      EXPECT_EQ(static_cast<int>(body.size()), row.read < 0 ? 0 : row.read);
    }
    EXPECT_THAT(log.Text(), HasSubstr(row.log));
  }
}

TEST_F(HttpClientTest, ConnectionRefusedAndUrlWithoutPath) {
  CapturedLog log;
  DownloadClient refused;
  EXPECT_EQ(refused.SendRequest(("http://127.0.0.1:" + std::to_string(RefusingPort()) + "/x").c_str(), 1),
            -9002);
  EXPECT_THAT(log.Text(), HasSubstr("InternetOpenUrl failed! Check URL or connection:"));

  DownloadClient noPath;
  EXPECT_EQ(noPath.SendRequest(server_.BaseUrl().c_str(), 1), -9001);
  std::string out;
  EXPECT_EQ(DownloadClient::Get(nullptr, out), -9001);
  EXPECT_EQ(server_.RequestCount(), 0u);  // nothing was sent

  HttpPoster poster;
  EXPECT_EQ(poster.PostText(("http://127.0.0.1:" + std::to_string(RefusingPort()) + "/x").c_str(), "a", 1),
            u"");
  EXPECT_EQ(poster.LastError(), 12029u);
  EXPECT_EQ(poster.QueryStatusCode(), 0);
  HttpPoster badUrl;
  EXPECT_EQ(badUrl.PostText("no scheme here", "a", 1), u"");
  EXPECT_EQ(badUrl.LastError(), 12005u);
}

TEST_F(HttpClientTest, PosterGivesUpOnASilentServer) {
  SetHttpTimeouts(HttpTimeouts{2000, 500});
  server_.SetFailure("/api/pub/device/status3", MgmtFailure::kNeverAnswer);
  HttpPoster poster;
  EXPECT_EQ(poster.PostText(Url("/api/pub/device/status3").c_str(), "x", 1), u"");
  EXPECT_EQ(poster.LastError(), 12002u);
}

TEST_F(HttpClientTest, BodiesAreCutAtNulPerBlockAndBounded) {
  server_.SetAnswer("/a", std::string("ab\0cd", 5));
  std::string body;
  EXPECT_EQ(DownloadClient::Get(Url("/a").c_str(), body), 5);  // bytes read, not bytes kept
  EXPECT_EQ(body, "ab");

  server_.SetAnswer("/big", std::string(kMaxHttpBodyBytes + 1, 'x'));
  CapturedLog log;
  DownloadClient big;
  EXPECT_EQ(big.SendRequest(Url("/big").c_str(), 0), -9003);
  EXPECT_THAT(log.Text(), HasSubstr("answer longer than"));
  HttpPoster poster;
  EXPECT_EQ(poster.PostText(Url("/big").c_str(), "x", 1), u"");
  EXPECT_NE(poster.LastError(), 0u);
}

TEST_F(HttpClientTest, DownloadClientUsesTheProxyVariablesAndThePosterNever) {
  // The management server stands in for a proxy: it receives the absolute URL.
  setenv("http_proxy", server_.BaseUrl().c_str(), 1);
  std::string body;
  DownloadClient::Get("http://printer.invalid/DevMgmt/ProductConfigDyn.xml", body);
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ(server_.Requests()[0].target, "http://printer.invalid/DevMgmt/ProductConfigDyn.xml");

  MgmtServer other;
  ASSERT_TRUE(other.Start());
  HttpPoster poster;
  poster.PostText((other.BaseUrl() + "/api/pub/device/status3").c_str(), "x", 1);
  EXPECT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(server_.RequestCount(), 1u);  // the proxy saw nothing of the poster
  ClearProxyEnvironment();
}

TEST_F(HttpClientTest, ParallelExchangesEachWithTheirOwnClient) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      DownloadClient client;
      client.AddIntParam("n", i);
      std::string body;
      if (client.SendRequest(Url("/api/pub/device/printer/srchlist").c_str(), 1) >= 0) client.ReadBody(body);
      EXPECT_EQ(body, "{\"code\":1,\"msg\":\"ok\"}");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.RequestCount(), 8u);
}

}  // namespace
