#include "server/http/http_poster.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "log/debug_log.h"
#include "platform/text/utf_convert.h"
#include "server/http/http_exchange.h"
#include "server/http/http_transport.h"

namespace {

constexpr char kUserAgentLine[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0;* Windows NT)";
// The answer is read in chunks of at most this many bytes; each chunk is taken up to its first NUL.
constexpr size_t kChunkBytes = 8191;

// WinINet error numbers, which technicians know from the field.
constexpr uint32_t kErrTimeout = 12002;
constexpr uint32_t kErrBadUrl = 12005;
constexpr uint32_t kErrNameNotResolved = 12007;
constexpr uint32_t kErrCannotConnect = 12029;
constexpr uint32_t kErrBadAnswer = 12152;

struct CrackedUrl {
  std::string host;
  long port = 80;
  std::string path;  // path and query
};

// Scheme, host, port (or the scheme's default) and path with query, like the platform's URL cracker.
// User name and password are dropped; the host must be a plain name or IPv4 address.
bool CrackUrl(const std::string& url, CrackedUrl& out) {
  HttpUrl parts;
  if (!ParseHttpUrl(url, parts) || parts.scheme != "http" || parts.ipv6) return false;
  out.host = parts.host;
  out.port = parts.port != 0 ? parts.port : 80;
  out.path = parts.target;
  return true;
}

uint32_t ErrorFor(const HttpExchange& exchange) {
  switch (exchange.code) {
    case HttpCode::kTimedOut: return kErrTimeout;
    case HttpCode::kResolveFailed: return kErrNameNotResolved;
    case HttpCode::kConnectFailed: return kErrCannotConnect;
    case HttpCode::kBadRequest: return kErrBadUrl;
    default: return kErrBadAnswer;
  }
}

}  // namespace

HttpPoster::HttpPoster() { HttpGlobalInit(); }
HttpPoster::~HttpPoster() = default;

std::u16string HttpPoster::PostText(const char* url, const void* body, int length) {
  return Post(Variant::kText, url != nullptr ? url : "", body, length);
}
std::u16string HttpPoster::PostText(const std::u16string& url, const void* body, int length) {
  return Post(Variant::kText, Utf16ToUtf8(url.data(), url.size()), body, length);
}
std::u16string HttpPoster::PostXml(const char* url, const void* body, int length) {
  return Post(Variant::kXml, url != nullptr ? url : "", body, length);
}
std::u16string HttpPoster::PostXml(const std::u16string& url, const void* body, int length) {
  return Post(Variant::kXml, Utf16ToUtf8(url.data(), url.size()), body, length);
}

std::u16string HttpPoster::Post(Variant variant, const std::string& url, const void* body, int length) {
  const char* bytes = static_cast<const char*>(body);
  size_t size = 0;
  if (bytes != nullptr) size = length < 0 ? std::strlen(bytes) : static_cast<size_t>(length);
  headerLines_.clear();

  CrackedUrl parts;
  if (!CrackUrl(url, parts)) {
    lastError_ = kErrBadUrl;
    return {};
  }

  HttpExchange exchange;
  exchange.url = "http://" + parts.host + ":" + std::to_string(parts.port) + parts.path;
  exchange.post = true;
  exchange.body = bytes;
  exchange.bodyLength = size;
  exchange.noProxy = true;
  exchange.headers.push_back("Accept: */*");
  exchange.headers.push_back(kUserAgentLine);
  if (variant == Variant::kText) {
    exchange.headers.push_back("Content-type: text/plain");
  } else {
    exchange.headers.push_back("Content-type: text/xml");
    exchange.headers.push_back("connection: keep-alive");
    exchange.headers.push_back("Cache-Control: no-cache");
    exchange.headers.push_back("Content-Length: " + std::to_string(size));
    // Printers' web servers have been answered with port 80 here whatever the URL says.
    exchange.headers.push_back("HOST: " + parts.host + ":80");
  }

  PerformExchange(exchange);
  headerLines_ = exchange.headerLines;
  if (exchange.code != HttpCode::kOk) {
    // A peer that answers with something other than HTTP is worth a line; a peer that is down is not.
    if (exchange.code == HttpCode::kBadAnswer || exchange.code == HttpCode::kBadContentLength ||
        exchange.code == HttpCode::kBodyTooLarge) {
      DebugLog("Request failed: %s\n", exchange.errorText.c_str());
    }
    lastError_ = ErrorFor(exchange);
    return {};
  }

  // Each chunk counts up to its first NUL, as the chunked reads of the platform client did.
  std::string text;
  const std::string& raw = exchange.responseBody;
  for (size_t at = 0; at < raw.size(); at += kChunkBytes) {
    const size_t n = std::min(kChunkBytes, raw.size() - at);
    const void* nul = std::memchr(raw.data() + at, '\0', n);
    text.append(raw.data() + at, nul != nullptr ? static_cast<const char*>(nul) - (raw.data() + at) : n);
  }
  return Utf8ToUtf16(text.data(), text.size());
}

int HttpPoster::QueryStatusCode() { return StatusCodeFromHeaderLines(headerLines_); }

int StatusCodeFromHeaderLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (!ContainsNoCase(line, "http")) continue;
    if (line.size() <= 2) return 0;
    for (size_t i = 0; i + 3 <= line.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(line[i])) &&
          std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(line[i + 2]))) {
        return (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
      }
    }
    return 0;
  }
  return 0;
}
