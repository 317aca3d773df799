/*
 * Runs one HTTP exchange from URL to parsed answer, and holds the URL and no_proxy parsing that it
 * needs. PerformExchange drives the steps in a fixed order: split the URL, choose a proxy, build
 * the request head, connect, send, receive. The HttpExchange passes through all of them, and a
 * step that fails records its code and text there, after which no later step touches the network.
 * Sockets are non-blocking, so connecting, sending and receiving wait in poll against deadlines
 * counted from one common start. Received bytes go straight to an HttpAnswerParser, which decides
 * when the answer is whole.
 */
#include "server/http/http_exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "server/codec/encodings.h"
#include "server/http/http_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connect time-out used when the setting is 0.
constexpr uint32_t kFallbackConnectMs = 300000;
// Stands in for the port when the proxy setting names none; a request URL without a port gets 80
// instead.
constexpr int kDefaultProxyPort = 1080;
constexpr size_t kReceiveBlock = 16384;

// A point in time or no limit at all. `at` means something only while `never` is false, so code
// that changes `at` has to check `never` first, as Connect does.
struct Deadline {
  bool never = true;
  Clock::time_point at{};

  static Deadline After(Clock::time_point from, uint32_t ms) {
    Deadline d;
    d.never = false;
    d.at = from + std::chrono::milliseconds(ms);
    return d;
  }
  // An unlimited deadline loses to a limited one; the result is unlimited only when both are.
  static Deadline Earlier(const Deadline& a, const Deadline& b) {
    if (a.never) return b;
    if (b.never) return a;
    return a.at < b.at ? a : b;
  }
  bool Passed() const { return !never && Clock::now() >= at; }
  // Milliseconds for poll, rounded up so that a wait never ends just short of the deadline.
  int PollMs() const {
    // A negative time-out makes poll wait without limit.
    if (never) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now()).count();
    if (left <= 0) return 0;
    // 1500 microseconds left give (1500 + 999) / 1000 = 2 ms; plain division would give 1 ms and
    // wake the caller early.
    const long long ms = (left + 999) / 1000;
    // The cap keeps the value within int. A longer wait is made of several polls, because WaitFor
    // polls again while the deadline has not passed.
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
  }
};

// Sole owner of one descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice, and by then it might belong to another file. Connect also reads
// fd() >= 0 as its sign of success.
class Socket {
 public:
  Socket() = default;
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // The old descriptor is closed before the new one is taken over. Passing -1, as happens when
  // ::socket fails, leaves the object empty.
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 deadline passed, -1 poll failed (errno).
int WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, deadline.PollMs());
    // An error or hang-up on the socket also counts as ready. The caller learns of it from its
    // next call: getsockopt, sendmsg or recv.
    if (n > 0) return 1;
    // Poll may return 0 before the deadline when PollMs capped the wait, so the clock decides.
    if (n == 0) {
      if (deadline.Passed()) return 0;
      continue;
    }
    // A signal only restarts the wait. PollMs is computed anew on each turn, so interruptions do
    // not lengthen the total.
    if (errno != EINTR) return -1;
  }
}

long long ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Records a failure in the exchange; the caller must still return by itself. osErrno stays 0 for
// failures that no system call caused, such as a bad URL.
void Fail(HttpExchange& exchange, HttpCode code, std::string text, long osErrno = 0) {
  exchange.code = code;
  exchange.errorText = std::move(text);
  exchange.osErrno = osErrno;
}

bool IsHostChar(unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs and leaves anything else as it stands. "%41" becomes 4 * 16 + 1 = 65, "A"; a
// cut-off "%4" at the end or a "%zz" is copied unchanged.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The name of a header line ("Name: value"), empty when it has no colon.
std::string HeaderName(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

// A line with an empty value counts as present too. BuildRequest relies on this: "Accept:" keeps
// the default Accept line out and is then skipped itself.
bool HasHeader(const std::vector<std::string>& headers, const char* name) {
  for (const std::string& line : headers) {
    if (strcasecmp(HeaderName(line).c_str(), name) == 0) return true;
  }
  return false;
}

// "Name:" followed by nothing but blanks only suppresses a default line.
bool ValueIsEmpty(const std::string& line) {
  for (size_t i = line.find(':') + 1; i < line.size(); ++i) {
    if (line[i] != ' ' && line[i] != '\t') return false;
  }
  return true;
}

// Leaves the port out when it is the default: port 80 gives "host", port 8080 gives "host:8080".
// An IPv6 literal gets back the brackets that ParseHttpUrl removed, since its own colons would
// otherwise run into the port.
std::string Authority(const HttpUrl& url, int defaultPort) {
  std::string text = url.ipv6 ? "[" + url.host + "]" : url.host;
  if (url.port != defaultPort) text += ":" + std::to_string(url.port);
  return text;
}

// The proxy for `target` from the environment, as the usual Unix HTTP clients read it for http URLs:
// no_proxy (or NO_PROXY) first, then http_proxy (lower case only), then all_proxy or ALL_PROXY.
// Returns false when the setting cannot be used; `use` tells whether there is a proxy.
bool ChooseProxy(const HttpExchange& exchange, const HttpUrl& target, HttpUrl& proxy, bool& use) {
  use = false;
  if (exchange.noProxy) return true;
  const char* bypass = std::getenv("no_proxy");
  // The second spelling is read only when the first is unset. A no_proxy that is set but empty
  // still hides NO_PROXY.
  if (bypass == nullptr) bypass = std::getenv("NO_PROXY");
  if (bypass != nullptr && NoProxyMatches(target.host, bypass)) return true;
  const char* setting = std::getenv("http_proxy");
  if (setting == nullptr) setting = std::getenv("all_proxy");
  if (setting == nullptr) setting = std::getenv("ALL_PROXY");
  // An empty http_proxy means no proxy and also keeps all_proxy from being looked at, because the
  // lookups above test for unset, not for empty.
  if (setting == nullptr || *setting == '\0') return true;
  // The default scheme lets a bare "proxyhost:3128" through; an explicit scheme other than http
  // makes the setting unusable.
  if (!ParseHttpUrl(setting, proxy, "http") || proxy.scheme != "http") return false;
  if (proxy.port == 0) proxy.port = kDefaultProxyPort;
  use = true;
  return true;
}

// Writes the request line and header block into `head`, blank line included; the body is sent
// separately by SendAll. Fails, with the exchange's failure set, before anything has been written
// to the network.
bool BuildRequest(HttpExchange& exchange, const HttpUrl& url, const HttpUrl* proxy, std::string& head) {
  for (const std::string& line : exchange.headers) {
    // The length 3 is needed to get the NUL into the set, as a plain literal would end there. A
    // line break inside a header would start another header line, and a NUL would cut the C-string
    // comparisons short. Past this check every line has a colon with a name before it, which the
    // code below counts on.
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos || HeaderName(line).empty()) {
      Fail(exchange, HttpCode::kBadRequest, "header line that cannot be sent: \"" + line.substr(0, 40) + "\"");
      return false;
    }
  }
  const std::string authority = Authority(url, 80);
  head = exchange.post ? "POST " : "GET ";
  // A proxy needs the absolute URL to know where to go; the server itself gets only path and
  // query.
  head += proxy != nullptr ? "http://" + authority + url.target : url.target;
  head += " HTTP/1.1\r\n";
  // Host always comes right after the request line; an added Host line only gives its value.
  std::string host = "Host: " + authority;
  for (const std::string& line : exchange.headers) {
    // Drops the five characters of "Host:" in whatever case they came, so "HOST: printer:80" is
    // sent as "Host: printer:80". With several such lines the last one wins.
    if (strcasecmp(HeaderName(line).c_str(), "Host") == 0) host = "Host:" + line.substr(5);
  }
  head += host + "\r\n";
  // These credentials come from the proxy setting. The header is written only when the request
  // goes through that proxy, so a server reached directly does not get them.
  if (proxy != nullptr && proxy->hasUserInfo) {
    const std::string credentials = proxy->user + ":" + proxy->password;
    head += "Proxy-Authorization: Basic " + Base64Encode(credentials.data(), credentials.size()) + "\r\n";
  }
  if (exchange.userAgent != nullptr && !HasHeader(exchange.headers, "User-Agent")) {
    head += std::string("User-Agent: ") + exchange.userAgent + "\r\n";
  }
  if (!HasHeader(exchange.headers, "Accept")) head += "Accept: */*\r\n";
  for (const std::string& line : exchange.headers) {
    // Host has been written already, and a line without a value has done its work by suppressing a
    // default.
    if (strcasecmp(HeaderName(line).c_str(), "Host") == 0 || ValueIsEmpty(line)) continue;
    head += line + "\r\n";
  }
  if (exchange.post) {
    // A Content-Length supplied by the caller is sent as given and not compared with bodyLength,
    // so the caller must keep the two equal.
    if (!HasHeader(exchange.headers, "Content-Length")) {
      head += "Content-Length: " + std::to_string(exchange.bodyLength) + "\r\n";
    }
    if (!HasHeader(exchange.headers, "Content-Type")) {
      head += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
  }
  head += "\r\n";
  return true;
}

// Resolves `host` and connects to the first of its addresses that accepts, each address but the last
// given half of the time that is left. Returns false with the exchange's failure set.
bool Connect(HttpExchange& exchange, const std::string& host, int port, bool isProxy,
             const Deadline& connectBy, Clock::time_point start, Socket& socket) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is a decimal port number, so no service name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // errno carries the cause only for EAI_SYSTEM; other resolver codes are explained by
    // gai_strerror alone.
    const long err = rc == EAI_SYSTEM ? errno : 0;
    Fail(exchange, isProxy ? HttpCode::kProxyFailed : HttpCode::kResolveFailed,
         std::string(isProxy ? "Could not resolve proxy: " : "Could not resolve host: ") + host + " (" +
             gai_strerror(rc) + ")",
         err);
    return false;
  }
  int lastErrno = 0;
  bool timedOut = false;
  for (addrinfo* ai = list; ai != nullptr && !timedOut; ai = ai->ai_next) {
    socket.Reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (socket.fd() < 0) {
      lastErrno = errno;
      continue;
    }
    if (::connect(socket.fd(), ai->ai_addr, ai->ai_addrlen) == 0) break;
    // EINPROGRESS is the normal result of connecting a non-blocking socket. Any other error ends
    // this attempt, and the next address is tried.
    if (errno != EINPROGRESS) {
      lastErrno = errno;
      socket.Close();
      continue;
    }
    Deadline attemptBy = connectBy;
    // Halving keeps one silent address from using up the whole time. With 8 s left and three
    // addresses that never reply, the first gets 4 s, the second 2 s and the last the remaining 2
    // s.
    if (ai->ai_next != nullptr && !connectBy.never) attemptBy.at = Clock::now() + (connectBy.at - Clock::now()) / 2;
    const int ready = WaitFor(socket.fd(), POLLOUT, attemptBy);
    int err = 0;
    socklen_t length = sizeof err;
    // Writability alone does not mean connected, as a refused connection also ends the wait.
    // SO_ERROR holds the real outcome, 0 for success.
    if (ready == 1 && ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0) break;
    lastErrno = ready == 1 ? err : (ready == 0 ? ETIMEDOUT : errno);
    // Only the overall deadline stops the loop. An attempt that merely used up its own share moves
    // on to the next address.
    timedOut = ready == 0 && connectBy.Passed();
    socket.Close();
  }
  ::freeaddrinfo(list);
  // Each failed attempt closed its socket, so an open one here is the connected one.
  if (socket.fd() >= 0) return true;
  if (timedOut || connectBy.Passed()) {
    Fail(exchange, HttpCode::kTimedOut, "Connection timed out after " + std::to_string(ElapsedMs(start)) +
                                            " milliseconds", ETIMEDOUT);
  } else {
    Fail(exchange, HttpCode::kConnectFailed, "Failed to connect to " + host + " port " + std::to_string(port) +
                                                 ": " + std::strerror(lastErrno), lastErrno);
  }
  return false;
}

// Sends head and body together through one two-part vector, so that a short body can share a
// packet with the head. The body is not copied and must stay valid until this returns. Returns
// false with the exchange's failure set.
bool SendAll(HttpExchange& exchange, int fd, const std::string& head, const Deadline& totalBy,
             Clock::time_point start) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(exchange.body), exchange.body != nullptr ? exchange.bodyLength : 0}};
  size_t first = 0;
  while (first < 2) {
    // An empty part, such as the body of a GET, is stepped over; sendmsg is not called with
    // nothing to send.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 2 - first;
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int ready = WaitFor(fd, POLLOUT, totalBy);
        if (ready == 1) continue;
        if (ready == 0) {
          Fail(exchange, HttpCode::kTimedOut, "Operation timed out after " + std::to_string(ElapsedMs(start)) +
                                                  " milliseconds while sending the request", ETIMEDOUT);
          return false;
        }
      }
      Fail(exchange, HttpCode::kSendFailed, std::string("Failed sending the request: ") + std::strerror(errno),
           errno);
      return false;
    }
    size_t sent = static_cast<size_t>(n);
    // Moves past what the kernel accepted, which may be less than was offered. With a head of 200
    // and a body of 1000 bytes, a return of 500 finishes the head and leaves 300 for the body,
    // which goes on at offset 300 with 700 bytes to send.
    while (first < 2 && sent >= parts[first].iov_len) {
      sent -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
      parts[first].iov_len -= sent;
    }
  }
  return true;
}

// Feeds the parser until it reports the answer complete or failed, so the peer need not close the
// connection for this to return. On a time-out or socket error it returns early, and what was
// parsed so far stays in the parser.
void Receive(HttpExchange& exchange, int fd, const Deadline& totalBy, Clock::time_point start,
             HttpAnswerParser& parser) {
  char block[kReceiveBlock];
  size_t received = 0;
  while (!parser.Finished()) {
    const int ready = WaitFor(fd, POLLIN, totalBy);
    if (ready == 0) {
      Fail(exchange, HttpCode::kTimedOut, "Operation timed out after " + std::to_string(ElapsedMs(start)) +
                                              " milliseconds with " + std::to_string(received) +
                                              " bytes received", ETIMEDOUT);
      return;
    }
    // A failed poll is treated like a failed recv: n becomes -1 and errno still holds poll's error
    // for the branch below.
    const ssize_t n = ready == 1 ? ::recv(fd, block, sizeof block, 0) : -1;
    if (n > 0) {
      received += static_cast<size_t>(n);
      parser.Feed(block, static_cast<size_t>(n));
    } else if (n == 0) {
      // Only the parser knows whether a close is a proper end: it is for a body that runs to the
      // close, and a failure in the middle of a counted one.
      parser.EndOfStream();
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(exchange, HttpCode::kReceiveFailed,
           std::string("Failure when receiving data from the peer: ") + std::strerror(errno), errno);
      return;
    }
  }
  if (parser.Failed()) Fail(exchange, parser.code(), parser.error());
}

}  // namespace

bool ContainsNoCase(const std::string& text, const char* needle) {
  const size_t n = std::strlen(needle);
  if (n == 0) return true;
  // Guards the loop and lets it run only over positions where the whole needle still fits.
  if (text.size() < n) return false;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, needle, n) == 0) return true;
  }
  return false;
}

bool ParseHttpUrl(const std::string& text, HttpUrl& out, const char* defaultScheme) {
  // Clears the result first, so nothing of an earlier URL remains. After a failure `out` may be
  // partly filled and must not be used.
  out = HttpUrl{};
  for (unsigned char c : text) {
    // Keeps blanks and line breaks out of the request line, into which BuildRequest copies the
    // target unchanged.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  size_t at = 0;
  const size_t sep = text.find("://");
  if (sep != std::string::npos && sep > 0 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") >= sep) {
    for (size_t i = 0; i < sep; ++i) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    at = sep + 3;
  } else if (defaultScheme != nullptr) {
    out.scheme = defaultScheme;
  } else {
    return false;
  }
  const size_t authorityEnd = std::min(text.find_first_of("/?#", at), text.size());
  std::string authority = text.substr(at, authorityEnd - at);
  // The last "@" separates the credentials, so a password may contain one: "u:p@q@host" gives user
  // "u", password "p@q" and host "host".
  const size_t atSign = authority.rfind('@');
  if (atSign != std::string::npos) {
    const std::string userInfo = authority.substr(0, atSign);
    const size_t colon = userInfo.find(':');
    out.hasUserInfo = true;
    out.user = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string::npos) out.password = PercentDecode(userInfo.substr(colon + 1));
    authority.erase(0, atSign + 1);
  }
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    out.ipv6 = true;
    in6_addr address{};
    // Only a complete numeric IPv6 address passes; a name in brackets is refused.
    if (::inet_pton(AF_INET6, out.host.c_str(), &address) != 1) return false;
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    if (out.host.empty() || out.host.size() > 255) return false;
    for (unsigned char c : out.host) {
      if (!IsHostChar(c)) return false;
    }
  }
  // A colon with nothing after it is accepted and leaves the port at 0, the same as no port.
  if (!port.empty()) {
    // Five digits at most keep the value well inside int for atoi; 99999 gets this far and fails
    // the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    out.port = std::atoi(port.c_str());
    if (out.port < 1 || out.port > 65535) return false;
  }
  const size_t fragment = std::min(text.find('#', authorityEnd), text.size());
  out.target = text.substr(authorityEnd, fragment - authorityEnd);
  if (out.target.empty() || out.target[0] == '?') out.target = "/" + out.target;
  return true;
}

bool NoProxyMatches(const std::string& host, const char* list) {
  std::string entries = list != nullptr ? list : "";
  // The star works only as the entire list; among other entries it is compared like an ordinary
  // name.
  if (entries == "*") return true;
  std::string name = host;
  while (!name.empty() && name.back() == '.') name.pop_back();
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = ::inet_pton(AF_INET, name.c_str(), &v4) == 1;
  const bool isV6 = !isV4 && ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  size_t at = 0;
  while (at < entries.size()) {
    const size_t end = std::min(entries.find_first_of(", \t", at), entries.size());
    std::string entry = entries.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (isV4 || isV6) {
      // An address matches itself, or a block written address/bits.
      const size_t slash = entry.find('/');
      const std::string base = entry.substr(0, slash);
      unsigned char want[16] = {};
      const unsigned char* have = isV4 ? reinterpret_cast<const unsigned char*>(&v4) : v6.s6_addr;
      const int bytes = isV4 ? 4 : 16;
      // An entry that is a name or belongs to the other address family cannot match an address, so
      // it is passed over.
      if (::inet_pton(isV4 ? AF_INET : AF_INET6, base.c_str(), want) != 1) continue;
      int bits = bytes * 8;
      if (slash != std::string::npos) {
        const std::string count = entry.substr(slash + 1);
        if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos) continue;
        bits = std::atoi(count.c_str());
        if (bits > bytes * 8) continue;
      }
      bool match = true;
      for (int i = 0; i < bits && match; ++i) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
        match = (have[i / 8] & mask) == (want[i / 8] & mask);
      }
      if (match) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    // Also keeps the subtraction below from wrapping around.
    if (entry.empty() || entry.size() > name.size()) continue;
    const size_t tail = name.size() - entry.size();
    if (strcasecmp(name.c_str() + tail, entry.c_str()) != 0) continue;
    // The suffix must begin at a label boundary. "example.com" covers "a.example.com", but for
    // "badexample.com" tail is 3 and the character before it is "d", so it does not match.
    if (tail == 0 || name[tail - 1] == '.') return true;
  }
  return false;
}

bool PerformExchange(HttpExchange& exchange) {
  // Both time-outs count from here, so the time spent resolving the name is part of them.
  const Clock::time_point start = Clock::now();
  // Clears the results of an earlier run, so the same HttpExchange can be used again.
  exchange.code = HttpCode::kOk;
  exchange.errorText.clear();
  exchange.osErrno = 0;
  exchange.status = 0;
  exchange.connected = false;
  exchange.overflow = false;
  exchange.headerLines.clear();
  exchange.responseBody.clear();

  const HttpTimeouts timeouts = GetHttpTimeouts();
  // A total of 0 means no limit. The connect deadline is always limited, and never later than the
  // total one.
  const Deadline totalBy = timeouts.totalMs == 0 ? Deadline{} : Deadline::After(start, timeouts.totalMs);
  const Deadline connectBy = Deadline::Earlier(
      totalBy, Deadline::After(start, timeouts.connectMs != 0 ? timeouts.connectMs : kFallbackConnectMs));

  HttpUrl url;
  if (!ParseHttpUrl(exchange.url, url)) {
    Fail(exchange, HttpCode::kBadRequest, "URL cannot be used: \"" + exchange.url.substr(0, 200) + "\"");
    return false;
  }
  if (url.scheme != "http") {
    Fail(exchange, HttpCode::kBadRequest, "Protocol \"" + url.scheme.substr(0, 20) + "\" not supported");
    return false;
  }
  if (url.hasUserInfo) {
    Fail(exchange, HttpCode::kBadRequest, "credentials in a request URL are not sent");
    return false;
  }
  if (url.port == 0) url.port = 80;

  HttpUrl proxy;
  bool useProxy = false;
  if (!ChooseProxy(exchange, url, proxy, useProxy)) {
    // The setting may hold a password: it is not repeated here.
    Fail(exchange, HttpCode::kProxyFailed, "proxy setting is not an http:// proxy URL");
    return false;
  }
  std::string head;
  if (!BuildRequest(exchange, url, useProxy ? &proxy : nullptr, head)) return false;

  Socket socket;
  if (!Connect(exchange, useProxy ? proxy.host : url.host, useProxy ? proxy.port : url.port, useProxy, connectBy,
               start, socket)) {
    return false;
  }
  exchange.connected = true;
  // Without Nagle's algorithm the last short piece of a request leaves at once and does not wait
  // for earlier data to be acknowledged.
  const int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  HttpAnswerParser parser;
  if (SendAll(exchange, socket.fd(), head, totalBy, start)) Receive(exchange, socket.fd(), totalBy, start, parser);
  // Copied after failures as well, so a caller may find a status and header lines next to a
  // time-out. Success must be read from the code, not from the status.
  exchange.status = parser.status();
  exchange.overflow = parser.overflow();
  exchange.headerLines = std::move(parser.headerLines());
  exchange.responseBody = std::move(parser.body());
  return exchange.code == HttpCode::kOk;
}
