/*
 * Runs one HTTP request on a caller's libcurl handle and collects the answer in a CurlExchange.
 * PerformExchange sets the options and blocks in curl_easy_perform, during which libcurl passes
 * header lines to OnHeader and body pieces to OnBody; both write into the same exchange.
 * Afterwards the result code, status and connection details are copied out of the handle.
 */
#include "server/http/curl_exchange.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "server/http/http_transport.h"

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<CurlExchange*>(user);
  const size_t length = size * count;
  // libcurl's header data is not NUL-terminated, so the length has to be given.
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return length;
  // A new status line starts the headers of a new answer (after a 100 Continue, say).
  if (line.size() >= 5 && strncasecmp(line.c_str(), "HTTP/", 5) == 0) exchange->headerLines.clear();
  // Header blocks are small; a peer that sends an endless one is stopped here.
  if (exchange->headerLines.size() >= 256) return 0;
  exchange->headerLines.push_back(std::move(line));
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<CurlExchange*>(user);
  const size_t length = size * count;
  // Tested before appending, so the stored body never passes the bound. The flag tells this stop
  // from other write errors, such as the header limit above.
  if (exchange->responseBody.size() + length > kMaxHttpBodyBytes) {
    exchange->overflow = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  exchange->responseBody.append(data, length);
  return length;
}

}  // namespace

bool ContainsNoCase(const std::string& text, const char* needle) {
  const size_t n = std::strlen(needle);
  if (n == 0) return true;
  if (text.size() < n) return false;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, needle, n) == 0) return true;
  }
  return false;
}

bool PerformExchange(CURL* handle, CurlExchange& exchange) {
  // Drops the options of the previous exchange, so an old proxy or user agent cannot carry over.
  // responseBody and overflow are not cleared here: the exchange has to start out fresh.
  curl_easy_reset(handle);
  const HttpTimeouts timeouts = GetHttpTimeouts();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from folding "/../" and "/./" in the path, so it is sent as given.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connectMs));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.totalMs));
  // An empty string turns proxies off even when the environment variables name one; leaving the
  // option unset lets them apply.
  if (exchange.noProxy) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (exchange.userAgent != nullptr) curl_easy_setopt(handle, CURLOPT_USERAGENT, exchange.userAgent);

  curl_slist* list = nullptr;
  for (const std::string& header : exchange.headers) list = curl_slist_append(list, header.c_str());
  // libcurl would add "Expect: 100-continue" to larger bodies; neither client ever sends it.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);

  if (exchange.post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.bodyLength));
    // libcurl keeps this pointer without copying, so the body must stay valid until the transfer
    // ends. A null here would make it ask a read callback for the data instead.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, exchange.body != nullptr ? exchange.body : "");
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  exchange.code = curl_easy_perform(handle);
  // The buffer is on this stack frame and the handle outlives it, so the pointer is taken back
  // before returning.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  exchange.errorText = errorText;
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  exchange.status = status;
  long osErrno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
  exchange.osErrno = osErrno;
  curl_off_t connectTime = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectTime);
  // A received status also proves a connection, should the measured connect time be 0.
  exchange.connected = connectTime > 0 || status != 0;
  return exchange.code == CURLE_OK;
}
