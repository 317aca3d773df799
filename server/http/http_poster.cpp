#include "server/http/http_poster.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "platform/text/utf_convert.h"
#include "server/http/curl_exchange.h"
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

bool HostIsClean(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Scheme, host, port (or the scheme's default) and path with query, like the platform's URL cracker.
bool CrackUrl(const std::string& url, CrackedUrl& out) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool http = strcasecmp(scheme, "http") == 0;
  curl_free(scheme);
  if (!http) return false;
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  out.host = host;
  curl_free(host);
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
  out.port = std::strtol(port, nullptr, 10);
  curl_free(port);
  char* path = nullptr;
  if (curl_url_get(u, CURLUPART_PATH, &path, 0) != CURLUE_OK) return false;
  out.path = path;
  curl_free(path);
  char* query = nullptr;
  if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) {
    out.path += "?";
    out.path += query;
    curl_free(query);
  }
  if (!HostIsClean(out.host) || out.port <= 0 || out.port > 65535) return false;
  for (unsigned char c : out.path) {
    if (c <= 0x20 || c == 0x7f) return false;  // never a line break or space in the request line
  }
  return true;
}

uint32_t ErrorFor(const CurlExchange& exchange) {
  switch (exchange.code) {
    case CURLE_OPERATION_TIMEDOUT: return kErrTimeout;
    case CURLE_COULDNT_RESOLVE_HOST: return kErrNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrCannotConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrBadUrl;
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

  CurlExchange exchange;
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

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    lastError_ = kErrBadAnswer;
    return {};
  }
  PerformExchange(handle.get(), exchange);
  headerLines_ = exchange.headerLines;
  if (exchange.code != CURLE_OK) {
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
