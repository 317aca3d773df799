// What needs a network of its own: name resolution (a failed lookup must not reach a real resolver),
// the proxy's default port 1080, a peer that never completes the TCP handshake, IPv6 on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "server/http/download_client.h"
#include "server/http/http_exchange.h"
#include "server/http/http_poster.h"
#include "server/http/http_transport.h"
#include "server/http/tests/raw_peer.h"
#include "tests/support/test_support.h"

using ::testing::HasSubstr;

namespace {

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class HttpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearProxyEnvironment(); }
  void TearDown() override {
    ClearProxyEnvironment();
    SetHttpTimeouts(kDefaultHttpTimeouts);
  }
};

TEST_F(HttpNetnsTest, NamesAndLiterals) {
  RawPeer v4({{kAnswer}});
  ASSERT_TRUE(v4.ok());
  HttpExchange byName;
  byName.url = "http://localhost:" + std::to_string(v4.port()) + "/x";
  EXPECT_TRUE(PerformExchange(byName)) << byName.errorText;  // ::1 may come first and refuse
  EXPECT_EQ(byName.responseBody, "ok");
  EXPECT_THAT(v4.Request(), HasSubstr("\r\nHost: localhost:" + std::to_string(v4.port()) + "\r\n"));

  CapturedLog log;
  std::string body;
  EXPECT_EQ(DownloadClient::Get("http://no-such-printer.invalid/x", body), -9002);
  EXPECT_THAT(log.Text(), HasSubstr("InternetOpenUrl failed! Check URL or connection:"));
  HttpPoster poster;
  EXPECT_EQ(poster.PostText("http://no-such-printer.invalid/x", "a", 1), u"");
  EXPECT_EQ(poster.LastError(), 12007u);

  RawPeer v6({{kAnswer}}, "::1");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 on loopback";
  HttpExchange literal;
  literal.url = "http://[::1]:" + std::to_string(v6.port()) + "/y";
  EXPECT_TRUE(PerformExchange(literal)) << literal.errorText;
  EXPECT_THAT(v6.Request(), HasSubstr("GET /y HTTP/1.1\r\nHost: [::1]:" + std::to_string(v6.port()) + "\r\n"));
}

TEST_F(HttpNetnsTest, ProxyWithoutPortIsOnPort1080) {
  RawPeer proxy({{kAnswer}}, "127.0.0.1", 1080);
  ASSERT_TRUE(proxy.ok());
  setenv("http_proxy", "http://127.0.0.1", 1);
  std::string body;
  EXPECT_EQ(DownloadClient::Get("http://printer.invalid/DevMgmt/a.xml", body), 2);
  EXPECT_THAT(proxy.Request(), HasSubstr("GET http://printer.invalid/DevMgmt/a.xml HTTP/1.1\r\n"
                                         "Host: printer.invalid\r\n"));
}

TEST_F(HttpNetnsTest, HandshakeThatNeverCompletesEndsAtTheConnectTimeOut) {
  // A listener whose accept queue is full drops further connection attempts unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  SetHttpTimeouts(HttpTimeouts{300, 5000});
  HttpExchange exchange;
  exchange.url = url;
  EXPECT_FALSE(PerformExchange(exchange));
  EXPECT_EQ(exchange.code, HttpCode::kTimedOut);
  EXPECT_FALSE(exchange.connected);
  EXPECT_THAT(exchange.errorText, HasSubstr("Connection timed out"));
  std::string body;
  EXPECT_EQ(DownloadClient::Get(url.c_str(), body), -9002);
  HttpPoster poster;
  EXPECT_EQ(poster.PostText(url.c_str(), "a", 1), u"");
  EXPECT_EQ(poster.LastError(), 12002u);
  ::close(filler);
  ::close(listener);
}

}  // namespace
