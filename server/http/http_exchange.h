#pragma once
// Internal to kv_http: one HTTP/1.1 exchange over a TCP socket of its own, with what every exchange of
// the agent shares: http:// only, no redirects followed, the connection closed after the answer, the
// connect and total time-outs, a bounded answer. Plain sockets rather than a general HTTP library: the
// agent speaks nothing but plain HTTP, and the libraries' dependency trees cost more resident memory
// than the whole agent is allowed.
#include <cstddef>
#include <string>
#include <vector>

#include "server/http/http_answer.h"

struct HttpExchange {
  // Request
  std::string url;                   // "http://host[:port]/path?query"
  bool post = false;
  const char* body = nullptr;        // POST body (may be null with bodyLength 0)
  std::size_t bodyLength = 0;
  // Added header lines, in order, without line ends. A "Host:" line replaces the value of the Host
  // line (which always comes first); "Name:" with no value only keeps the default line of that name out.
  std::vector<std::string> headers;
  const char* userAgent = nullptr;   // null: no User-Agent unless a header line gives one
  bool noProxy = false;              // true: never a proxy; false: the proxy environment variables

  // Result
  HttpCode code = HttpCode::kOk;
  std::string errorText;             // what failed, in words, for the log
  long osErrno = 0;                  // errno of a failed system call, 0 when none
  long status = 0;                   // 0 when no status line of a final answer arrived
  bool connected = false;            // a TCP connection was made
  bool overflow = false;             // body over kMaxHttpBodyBytes, transfer stopped
  std::vector<std::string> headerLines;  // of the final answer, status line first, no line ends
  std::string responseBody;
};

// Runs the exchange. Returns code == kOk.
bool PerformExchange(HttpExchange& exchange);

// The parts of an "http://[user[:password]@]host[:port][/path][?query][#fragment]" URL.
struct HttpUrl {
  std::string scheme;      // lower case
  bool hasUserInfo = false;
  std::string user;        // percent-decoded
  std::string password;    // percent-decoded
  std::string host;        // an IPv6 literal without its brackets
  bool ipv6 = false;
  int port = 0;            // 0 when the URL gives none
  std::string target;      // path and query, "/" when the URL has no path; never the fragment
};
// Splits `text`. Without "scheme://" the scheme is `defaultScheme`, or the split fails when that is
// null. Fails on a byte below 0x21 or 0x7f anywhere, on a host that is neither a name of letters,
// digits, ".", "-", "_" nor a bracketed IPv6 literal, and on a port outside 1 to 65535.
bool ParseHttpUrl(const std::string& text, HttpUrl& out, const char* defaultScheme = nullptr);

// Does `host` fall under the no_proxy list `list` (entries separated by commas or blanks; "*" alone
// for every host; a name matches itself and its subdomains; an IP address matches itself or a
// CIDR block)?
bool NoProxyMatches(const std::string& host, const char* list);

// Case-insensitive: does `text` contain `needle`?
bool ContainsNoCase(const std::string& text, const char* needle);
