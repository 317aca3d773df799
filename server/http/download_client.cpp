/*
 * Sends a GET or a form POST over plain HTTP and hands out the body of a 200 answer. AddParam
 * builds the form, SendRequest splits and checks the URL, runs the whole exchange and keeps the
 * body, and ReadBody then gives it out once. Failures come back as negative codes, so a result of
 * 0 or more from SendRequest means that ReadBody may follow. Get runs both steps in a client of
 * its own.
 */
#include "server/http/download_client.h"

#include <strings.h>

#include <cctype>
#include <algorithm>
#include <climits>
#include <cstring>

#include "log/debug_log.h"
#include "server/codec/encodings.h"
#include "server/http/http_exchange.h"
#include "server/http/http_transport.h"

namespace {

constexpr char kUserAgent[] = "QDownLoad1.0";

bool HostIsClean(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // The host is pasted into a rebuilt URL, where characters such as '@' or '?' would change how
    // it is parsed. Bracketed IPv6 addresses are refused as well.
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Content-Length of the answer: 0 when absent, -1 when present but not a decimal number.
long long ContentLengthOf(const std::vector<std::string>& lines) {
  static constexpr char kName[] = "content-length:";
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() < sizeof(kName) - 1 || strncasecmp(line.c_str(), kName, sizeof(kName) - 1) != 0) {
      continue;
    }
    size_t at = sizeof(kName) - 1;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = line.size();
    while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    if (at == end) return -1;
    long long value = 0;
    for (size_t k = at; k < end; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(line[k]))) return -1;
      // Checked before multiplying, so value * 10 + 9 still fits in a long long.
      if (value > (LLONG_MAX - 9) / 10) return -1;
      value = value * 10 + (line[k] - '0');
    }
    return value;
  }
  return 0;
}

}  // namespace

int SplitDownloadUrl(const char* url, DownloadUrlParts& parts) {
  parts = DownloadUrlParts{};
  if (url == nullptr) return kDownloadNoUrl;
  const char* p = url;
  if (strncasecmp(p, "http://", 7) == 0) p += 7;
  const char* colon = nullptr;
  const char* slash = nullptr;
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q == '/') {
      slash = q;
      break;
    }
    if (*q == ':') colon = q;
  }
  if (slash == nullptr) return kDownloadNoUrl;
  const char* hostEnd = colon != nullptr ? colon : slash;
  parts.host.assign(p, static_cast<size_t>(hostEnd - p));
  if (colon != nullptr) {
    long port = 0;
    for (const char* q = colon + 1; q < slash; ++q) {
      // Testing the port before each further digit keeps it from overflowing on a long run of
      // digits; the check after the loop catches a last digit that goes over. "host:/" has no
      // digits and ends up with port 80.
      if (!std::isdigit(static_cast<unsigned char>(*q)) || port > 65535) return kDownloadNoUrl;
      port = port * 10 + (*q - '0');
    }
    if (port > 65535) return kDownloadNoUrl;
    parts.port = port == 0 ? 80 : static_cast<int>(port);  // port 0 means the service's default
  }
  parts.path.assign(slash);
  if (parts.host.size() > kDownloadMaxHost || !HostIsClean(parts.host)) return kDownloadNoUrl;
  if (parts.path.size() > kDownloadMaxPath) return kDownloadNoUrl;
  for (unsigned char c : parts.path) {
    if (c <= 0x20 || c == 0x7f) return kDownloadNoUrl;  // the path goes into the request line as is
  }
  return 0;
}

DownloadClient::DownloadClient() {
  // A failure is only logged, since a constructor returns nothing; SendRequest asks again and
  // reports it.
  if (!HttpGlobalInit()) DebugLog("Net Config Error\n");
}

DownloadClient::~DownloadClient() = default;

void DownloadClient::AddParam(const char* name, const char* value, int valueLength) {
  if (!form_.empty()) form_ += '&';
  size_t length = 0;
  if (value != nullptr) length = valueLength < 0 ? std::strlen(value) : static_cast<size_t>(valueLength);
  // Mode 1 cuts a value given with a length at its first NUL: "ab\0cd" with length 5 sends "ab",
  // while mode 0 encodes all 5 bytes.
  if (encodingMode_ == 1 && value != nullptr) {
    // The narrow code page is UTF-8 already; the conversion ends at the first NUL as a C text does.
    const void* nul = std::memchr(value, '\0', length);
    if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - value);
  }
  form_ += name != nullptr ? name : "";
  form_ += '=';
  form_ += UrlEncode(value, length);
}

void DownloadClient::AddIntParam(const char* name, int64_t value) {
  const std::string text = std::to_string(value);
  AddParam(name, text.c_str(), static_cast<int>(text.size()));
}

int DownloadClient::SendRequest(const char* url, int post) {
  // Cleared before any early return, so a failed request leaves no status or body of the one
  // before. The form is kept, and a second POST sends it again.
  contentLength_ = 0;
  status_ = 0;
  body_.clear();
  bodyReady_ = false;
  if (url == nullptr) return kDownloadNoUrl;
  const int split = SplitDownloadUrl(url, parts_);
  if (split != 0) {
    if (std::strchr(url, '/') != nullptr) DebugLog("Request URL rejected: %.200s\n", url);
    return split;
  }
  DebugLog("Request:%s:%d%s\n", parts_.host.c_str(), parts_.port, parts_.path.c_str());

  if (!HttpGlobalInit()) {
    DebugLog("InternetOpenUrl failed! Check URL or connection:%d\n", 0);
    return kDownloadConnectFailed;
  }

  HttpExchange exchange;
  exchange.url = "http://" + parts_.host + ":" + std::to_string(parts_.port) + parts_.path;
  exchange.userAgent = kUserAgent;
  exchange.noProxy = false;
  if (post == 1 && !form_.empty()) {
    exchange.post = true;
    exchange.body = form_.data();
    exchange.bodyLength = form_.size();
    exchange.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  } else if (post == 1) {
    // An empty form goes without body and without a Content-Type.
    exchange.post = true;
    exchange.headers.push_back("Content-Type:");
  }
  PerformExchange(exchange);

  const bool connectFailure = exchange.code == HttpCode::kConnectFailed ||
                              exchange.code == HttpCode::kResolveFailed ||
                              exchange.code == HttpCode::kProxyFailed ||
                              (exchange.code == HttpCode::kTimedOut && !exchange.connected);
  if (connectFailure) {
    DebugLog("InternetOpenUrl failed! Check URL or connection:%d\n",
             exchange.osErrno != 0 ? static_cast<int>(exchange.osErrno) : static_cast<int>(exchange.code));
    return kDownloadConnectFailed;
  }
  if (exchange.status == 0) {
    DebugLog("Request failed: %s\n", exchange.errorText.c_str());
    return kDownloadSendFailed;
  }
  status_ = static_cast<int>(exchange.status);
  if (exchange.status != 200) {
    // Only the log carries the status in the number, for example -9100 - 404 = -9504. The caller
    // gets -9100 and can read 404 from StatusCode().
    DebugLog("InternetOpen Error:Status Code:%d\n", kDownloadStatusNot200 - status_);
    return kDownloadStatusNot200;
  }
  // This check comes before the general one on the exchange code, so that a bad Content-Length is
  // reported as -9004 and not as -9003.
  const long long length =
      exchange.code == HttpCode::kBadContentLength ? -1 : ContentLengthOf(exchange.headerLines);
  if (length < 0) {
    DebugLog("Request failed: %s\n", exchange.errorText.empty() ? "Content-Length is not a number"
                                                                 : exchange.errorText.c_str());
    return kDownloadLengthFailed;
  }
  if (exchange.overflow) {
    DebugLog("Request failed: answer longer than %zu bytes\n", kMaxHttpBodyBytes);
    return kDownloadSendFailed;
  }
  if (exchange.code != HttpCode::kOk) {
    // A body cut short or a stalled answer is not handed on as if it were whole.
    DebugLog("Request failed: %s\n", exchange.errorText.c_str());
    return kDownloadSendFailed;
  }
  contentLength_ = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  body_ = std::move(exchange.responseBody);
  bodyReady_ = true;
  // 0 may also mean that the answer had no Content-Length, so it does not prove an empty body.
  return contentLength_;
}

int DownloadClient::ReadBody(std::string& out) {
  if (!bodyReady_) return kDownloadEmptyBody;
  size_t count = 0;
  for (size_t at = 0; at < body_.size(); at += kReadBlockSize) {
    const size_t n = std::min<size_t>(kReadBlockSize, body_.size() - at);
    const char* block = body_.data() + at;
    const void* nul = std::memchr(block, '\0', n);
    // Only the rest of this block is lost after a NUL; the next block starts afresh. With 1500
    // bytes and one NUL at offset 10, `out` gains 10 + 476 bytes and the result is still 1500.
    out.append(block, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - block) : n);
    count += n;
  }
  // The body has been handed out; a second read finds nothing, as on the wire.
  body_.clear();
  bodyReady_ = false;
  if (count == 0) return kDownloadEmptyBody;
  return count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

int DownloadClient::Get(const char* url, std::string& out) {
  DownloadClient client;
  const int sent = client.SendRequest(url, 0);
  if (sent < 0) return sent;
  return client.ReadBody(out);
}
