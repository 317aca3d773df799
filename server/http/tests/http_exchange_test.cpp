// The socket HTTP client under the two clients: the answer reader on good and broken answers (whole and
// byte by byte), raw TCP peers on loopback that answer wrongly or slowly, and the proxy settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/utf_convert.h"
#include "server/http/download_client.h"
#include "server/http/http_answer.h"
#include "server/http/http_exchange.h"
#include "server/http/http_poster.h"
#include "server/http/http_transport.h"
#include "server/http/tests/raw_peer.h"
#include "tests/support/test_support.h"
#include "tools/mgmt-server/mgmt_server.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kOkHead = "HTTP/1.1 200 OK\r\n";

struct ParseRow {
  const char* name;
  std::string bytes;
  HttpCode code;
  const char* body;   // of a complete answer
  const char* error;  // part of the error text of a failed one
};

std::vector<ParseRow> ParseRows() {
  return {
      {"length", kOkHead + "Content-Length: 5\r\n\r\nhelloEXTRA", HttpCode::kOk, "hello", ""},
      {"chunked", kOkHead + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6 \r\n world\r\n0\r\nT: 1\r\n\r\n",
       HttpCode::kOk, "hello world", ""},
      {"chunked over a length",
       kOkHead + "Content-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", HttpCode::kOk,
       "0123456789", ""},
      {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", HttpCode::kOk, "ok", ""},
      {"to the close", kOkHead + "Server: x\r\n\r\nall of it", HttpCode::kOk, "all of it", ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", HttpCode::kOk, "", ""},
      {"interim first", "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\n" + kOkHead + "Content-Length: 1\r\n\r\nz",
       HttpCode::kOk, "z", ""},
      {"folded header", kOkHead + "X-Long: a\r\n  b\r\nContent-Length: 0\r\n\r\n", HttpCode::kOk, "", ""},
      {"status code not digits", "HTTP/1.1 2OO OK\r\n\r\n", HttpCode::kBadAnswer, "", "malformed status line"},
      {"not http", "ICY 200 OK\r\n\r\n", HttpCode::kBadAnswer, "", "malformed status line"},
      {"version 2", "HTTP/2 200\r\n\r\n", HttpCode::kBadAnswer, "", "malformed status line"},
      {"status out of range", "HTTP/1.1 999 What\r\n\r\n", HttpCode::kBadAnswer, "", "malformed status line"},
      {"header without colon", kOkHead + "NoColonHere\r\n\r\n", HttpCode::kBadAnswer, "", "malformed header line"},
      {"blank in a header name", kOkHead + "Bad Name: 1\r\n\r\n", HttpCode::kBadAnswer, "", "malformed header line"},
      {"continuation first", kOkHead + " x\r\n\r\n", HttpCode::kBadAnswer, "", "continuation"},
      {"NUL in a header", kOkHead + std::string("X: a\0b\r\n\r\n", 10), HttpCode::kBadAnswer, "", "control"},
      {"length not a number", kOkHead + "Content-Length: 12abc\r\n\r\n", HttpCode::kBadContentLength, "",
       "Content-Length"},
      {"lengths disagree", kOkHead + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", HttpCode::kBadContentLength,
       "", "Content-Length"},
      {"chunk size not hex", kOkHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", HttpCode::kBadAnswer, "",
       "chunk size"},
      {"chunk without line end", kOkHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", HttpCode::kBadAnswer,
       "", "line end"},
      {"chunk too big", kOkHead + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
       HttpCode::kBodyTooLarge, "", "longer than"},
      {"length too big", kOkHead + "Content-Length: 8388609\r\n\r\n", HttpCode::kBodyTooLarge, "", "longer than"},
      {"line too long", kOkHead + "X: " + std::string(kMaxHttpLineBytes, 'a') + "\r\n\r\n", HttpCode::kBadAnswer, "",
       "line longer than"},
      {"protocol switch", "HTTP/1.1 101 Switching\r\n\r\n", HttpCode::kBadAnswer, "", "protocol switch"},
      {"body cut short", kOkHead + "Content-Length: 10\r\n\r\nabc", HttpCode::kReceiveFailed, "", "outstanding"},
      {"chunks cut short", kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", HttpCode::kReceiveFailed, "",
       "before the answer was complete"},
      {"nothing", "", HttpCode::kReceiveFailed, "", "Empty reply"},
  };
}

TEST(HttpAnswerParser, TableWholeAndByteByByte) {
  for (const ParseRow& row : ParseRows()) {
    SCOPED_TRACE(row.name);
    for (const bool byteByByte : {false, true}) {
      HttpAnswerParser parser;
      if (byteByByte) {
        for (char c : row.bytes) parser.Feed(&c, 1);
      } else {
        parser.Feed(row.bytes.data(), row.bytes.size());
      }
      parser.EndOfStream();
      ASSERT_TRUE(parser.Finished());
      EXPECT_EQ(parser.code(), row.code) << parser.error();
      if (row.code == HttpCode::kOk) {
        EXPECT_EQ(parser.body(), row.body);
        EXPECT_EQ(parser.headerLines().front().substr(0, 12), row.bytes.substr(row.bytes.rfind("HTTP/1."), 12));
      } else {
        EXPECT_THAT(parser.error(), HasSubstr(row.error));
      }
    }
  }
}

TEST(HttpAnswerParser, KeepsTheFinalAnswersLinesAndBoundsTheirNumber) {
  HttpAnswerParser parser;
  const std::string bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nA: 1\r\nB:2\r\n\r\n";
  parser.Feed(bytes.data(), bytes.size());
  parser.EndOfStream();
  ASSERT_TRUE(parser.Complete());
  EXPECT_EQ(parser.status(), 404);
  EXPECT_EQ(parser.headerLines(), (std::vector<std::string>{"HTTP/1.1 404 Not Found", "A: 1", "B:2"}));

  for (const size_t lines : {kMaxHttpHeaderLines - 2, kMaxHttpHeaderLines - 1}) {
    SCOPED_TRACE(lines);
    std::string many = kOkHead;
    for (size_t i = 0; i < lines; ++i) many += "X: " + std::to_string(i) + "\r\n";
    many += "Content-Length: 0\r\n\r\n";  // one more line
    HttpAnswerParser p;
    p.Feed(many.data(), many.size());
    EXPECT_EQ(p.Complete(), lines + 2 <= kMaxHttpHeaderLines);
    if (!p.Complete()) {
      EXPECT_THAT(p.error(), HasSubstr("header lines"));
    }
  }
}

TEST(ParseHttpUrl, Table) {
  struct Row {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* target;
  } rows[] = {
      {"http://h:8080/a/b?c=1#frag", true, "h", 8080, "/a/b?c=1"},
      {"HTTP://H.example", true, "H.example", 0, "/"},
      {"http://h?q", true, "h", 0, "/?q"},
      {"http://[::1]:81/x", true, "::1", 81, "/x"},
      {"http://user:p%40ss@h:3128", true, "h", 3128, "/"},
      {"http://h:/x", true, "h", 0, "/x"},
      {"h/x", false, "", 0, ""},           // no scheme
      {"http://h:0/x", false, "", 0, ""},
      {"http://h:65536/x", false, "", 0, ""},
      {"http://h:8o/x", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://[::1/x", false, "", 0, ""},
      {"http://[nothex]/x", false, "", 0, ""},
      {"http://h/a b", false, "", 0, ""},
      {"http://h/a\r\nX: y", false, "", 0, ""},
      {"http://h%41/x", false, "", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    HttpUrl url;
    ASSERT_EQ(ParseHttpUrl(row.url, url), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(url.host, row.host);
    EXPECT_EQ(url.port, row.port);
    EXPECT_EQ(url.target, row.target);
  }
  HttpUrl url;
  ASSERT_TRUE(ParseHttpUrl("http://user:p%40ss@h:3128", url));
  EXPECT_EQ(url.user, "user");
  EXPECT_EQ(url.password, "p@ss");
  ASSERT_TRUE(ParseHttpUrl("proxy:3128", url, "http"));
  EXPECT_EQ(url.scheme, "http");
  EXPECT_EQ(url.host, "proxy");
}

TEST(NoProxyMatches, Table) {
  struct Row {
    const char* host;
    const char* list;
    bool match;
  } rows[] = {
      {"anything", "*", true},
      {"printer.office.lan", "office.lan", true},
      {"printer.office.lan", ".office.lan", true},
      {"PRINTER.Office.LAN", "office.lan", true},
      {"office.lan", "office.lan", true},
      {"backoffice.lan", "office.lan", false},  // a suffix only on a dot
      {"host", "a, b ,host", true},
      {"host", "a b\thost", true},
      {"host", "", false},
      {"host", "*.other", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.0.0/16", true},
      {"10.2.2.3", "10.1.0.0/16", false},
      {"10.1.2.3", "1.2.3", false},             // addresses are not matched by their tail
      {"::1", "::1", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::5", "fd00::/8", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " in " + row.list);
    EXPECT_EQ(NoProxyMatches(row.host, row.list), row.match);
  }
}

TEST(PerformExchange, RefusesWhatCannotBeSent) {
  const char* urls[] = {"https://127.0.0.1/x", "ftp://127.0.0.1/x", "http://u:p@127.0.0.1/x", "not a url"};
  for (const char* u : urls) {
    SCOPED_TRACE(u);
    HttpExchange exchange;
    exchange.url = u;
    EXPECT_FALSE(PerformExchange(exchange));
    EXPECT_EQ(exchange.code, HttpCode::kBadRequest);
    EXPECT_FALSE(exchange.connected);
  }
  HttpExchange header;
  header.url = "http://127.0.0.1:1/x";
  header.headers.push_back("X-A: 1\r\nX-Injected: 2");
  EXPECT_FALSE(PerformExchange(header));
  EXPECT_EQ(header.code, HttpCode::kBadRequest);
}

class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    SetHttpTimeouts(HttpTimeouts{2000, 400});
  }
  void TearDown() override {
    SetHttpTimeouts(kDefaultHttpTimeouts);
    ClearProxyEnvironment();
  }
};

TEST_F(RawPeerTest, BothClientsOnBrokenAndSlowAnswers) {
  struct Row {
    const char* name;
    RawPeer::Script script;
    int download;       // DownloadClient::Get
    const char* body;   // of a good answer
    const char* log;    // part of the DownloadClient's log
    uint32_t posterError;
  } rows[] = {
      {"chunks in small pieces",
       {{kOkHead + "Transfer-Encoding: chunked\r\n\r\n", "4\r\nWi", "ki\r\n", "5\r\npedia\r", "\n0\r\n\r\n"}},
       9, "Wikipedia", "", 0},
      {"interim answer first", {{"HTTP/1.1 100 Continue\r\n\r\n", kOkHead + "Content-Length: 3\r\n\r\nabc"}}, 3, "abc",
       "", 0},
      {"malformed status line", {{"HTTP/1.1 abc\r\n\r\n"}}, -9003, "", "Request failed: malformed status line", 12152},
      {"malformed header", {{kOkHead + "NoColon\r\n\r\nx"}}, -9003, "", "Request failed: malformed header line", 12152},
      {"malformed chunk size", {{kOkHead + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n"}}, -9003, "",
       "Request failed: malformed chunk size", 12152},
      {"chunk over the bound", {{kOkHead + "Transfer-Encoding: chunked\r\n\r\n900000\r\n"}}, -9003, "",
       "Request failed: answer longer than", 12152},
      {"length not a number", {{kOkHead + "Content-Length: 12abc\r\n\r\n"}}, -9004, "",
       "Request failed: Content-Length is not a number", 12152},
      {"closed mid-body", {{kOkHead + "Content-Length: 10\r\n\r\nabc"}}, -9003, "", "Request failed: connection closed",
       12152},
      {"closed at once", {{}}, -9003, "", "Request failed: Empty reply from server", 12152},
      // A byte every 100 ms keeps the connection busy; the total time-out still ends the exchange.
      {"dribbling body", {{kOkHead + "Content-Length: 50\r\n\r\n", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, 100},
       -9003, "", "Request failed: Operation timed out", 12002},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawPeer forDownload(row.script);
    ASSERT_TRUE(forDownload.ok());
    CapturedLog log;
    std::string body;
    EXPECT_EQ(DownloadClient::Get(forDownload.Url("/DevMgmt/x.xml").c_str(), body), row.download);
    EXPECT_EQ(body, row.body);
    EXPECT_THAT(log.Text(), HasSubstr(row.log));
    EXPECT_THAT(forDownload.Request(), HasSubstr("GET /DevMgmt/x.xml HTTP/1.1\r\n"));

    RawPeer forPoster(row.script);
    ASSERT_TRUE(forPoster.ok());
    HttpPoster poster;
    const std::u16string answer = poster.PostXml(forPoster.Url("/x").c_str(), "<a/>", -1);
    EXPECT_EQ(Utf16ToUtf8(answer.data(), answer.size()), row.body);
    EXPECT_EQ(poster.LastError(), row.posterError);
  }
}

TEST_F(RawPeerTest, PosterKeepsTheStatusOfAnAnswerWhoseBodyIsBroken) {
  RawPeer peer({{"HTTP/1.1 201 Created\r\nContent-Length: 9\r\n\r\nabc"}});
  HttpPoster poster;
  EXPECT_EQ(poster.PostXml(peer.Url("/x").c_str(), "<a/>", -1), u"");
  EXPECT_EQ(poster.QueryStatusCode(), 201);
  EXPECT_EQ(poster.LastError(), 12152u);
}

TEST_F(RawPeerTest, ProxyFromTheEnvironmentWithCredentials) {
  RawPeer proxy({{kOkHead + "Content-Length: 2\r\n\r\nok"}});
  ASSERT_TRUE(proxy.ok());
  const std::string setting = "http://agent:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", setting.c_str(), 1);
  std::string body;
  EXPECT_EQ(DownloadClient::Get("http://printer.invalid:8080/DevMgmt/a.xml?x=1", body), 2);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(proxy.Request(), "GET http://printer.invalid:8080/DevMgmt/a.xml?x=1 HTTP/1.1\r\n"
                             "Host: printer.invalid:8080\r\n"
                             "Proxy-Authorization: Basic YWdlbnQ6cEBzcw==\r\n"  // agent:p@ss
                             "User-Agent: QDownLoad1.0\r\n"
                             "Accept: */*\r\n"
                             "\r\n");
}

TEST_F(RawPeerTest, WhichVariablesChooseTheProxy) {
  MgmtServer direct;
  ASSERT_TRUE(direct.Start());
  struct Row {
    const char* name;
    const char* variable;  // set to the fake proxy
    const char* noProxy;   // no_proxy, or null
    bool viaProxy;
  } rows[] = {
      {"http_proxy", "http_proxy", nullptr, true},
      {"all_proxy", "all_proxy", nullptr, true},
      {"ALL_PROXY", "ALL_PROXY", nullptr, true},
      {"upper-case HTTP_PROXY is not read", "HTTP_PROXY", nullptr, false},
      {"no_proxy names the host", "http_proxy", "localhost,127.0.0.1", false},
      {"no_proxy is *", "http_proxy", "*", false},
      {"no_proxy names others", "http_proxy", "printer.lan", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearProxyEnvironment();
    RawPeer proxy({{kOkHead + "Content-Length: 5\r\n\r\nproxy"}});
    ASSERT_TRUE(proxy.ok());
    setenv(row.variable, ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    if (row.noProxy != nullptr) setenv("no_proxy", row.noProxy, 1);
    std::string body;
    DownloadClient::Get((direct.BaseUrl() + "/api/pub/device/initdata").c_str(), body);
    EXPECT_EQ(body == "proxy", row.viaProxy);
    if (row.viaProxy) {
      EXPECT_THAT(proxy.Request(), HasSubstr("GET " + direct.BaseUrl() + "/api/pub/device/initdata"));
    }
  }
  ClearProxyEnvironment();
  EXPECT_EQ(direct.RequestCount(), 3u);
}

TEST_F(RawPeerTest, UnusableProxySettingFailsTheConnectWithoutShowingThePassword) {
  setenv("http_proxy", "socks5://agent:secret@127.0.0.1:1080", 1);
  CapturedLog log;
  std::string body;
  EXPECT_EQ(DownloadClient::Get("http://printer.invalid/x", body), -9002);
  EXPECT_THAT(log.Text(), HasSubstr("InternetOpenUrl failed! Check URL or connection:"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("secret")));
}

}  // namespace
