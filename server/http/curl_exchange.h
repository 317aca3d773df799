#pragma once
// Internal to kv_http: one HTTP exchange on a libcurl easy handle, with the options every exchange of
// the agent shares (no signals, time-outs, HTTP/1.1 only, no redirects, bounded body).
#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

struct CurlExchange {
  // Request
  std::string url;                   // "http://host:port/path?query", rebuilt from checked parts
  bool post = false;
  const char* body = nullptr;        // POST body (may be null with bodyLength 0)
  std::size_t bodyLength = 0;
  std::vector<std::string> headers;  // added header lines, in order, without line ends
  const char* userAgent = nullptr;   // null: no User-Agent unless a header line gives one
  bool noProxy = false;              // true: never a proxy; false: the proxy environment variables

  // Result
  CURLcode code = CURLE_OK;
  std::string errorText;             // libcurl's own description of a failure
  long osErrno = 0;
  long status = 0;                   // 0 when no status line arrived
  bool connected = false;            // a TCP connection was made
  bool overflow = false;             // body over kMaxHttpBodyBytes, transfer stopped
  std::vector<std::string> headerLines;  // of the final answer, status line first, no line ends
  std::string responseBody;
};

// Runs the exchange on `handle` (reset first). Returns code == CURLE_OK.
bool PerformExchange(CURL* handle, CurlExchange& exchange);

// Case-insensitive: does `text` contain `needle`?
bool ContainsNoCase(const std::string& text, const char* needle);
