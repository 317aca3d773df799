#pragma once
// HttpPoster: one POST with a fixed header set and an opaque body (ciphertext or XML), the whole answer
// returned as UTF-16 text. Direct access: no proxy is ever used, whatever the environment says.
// One object per exchange, used by one thread; it may be followed by QueryStatusCode for that exchange.
#include <cstdint>
#include <string>
#include <vector>

class HttpPoster {
 public:
  HttpPoster();
  ~HttpPoster();
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // POST `length` bytes of `body` (-1: up to the first NUL) with the text header set
  // (Content-type: text/plain). Returns the answer body, empty on failure (see LastError).
  std::u16string PostText(const char* url, const void* body, int length);
  std::u16string PostText(const std::u16string& url, const void* body, int length);

  // The same with the XML header set (Content-type: text/xml, keep-alive, no-cache, Content-Length and
  // a HOST line that always names port 80).
  std::u16string PostXml(const char* url, const void* body, int length);
  std::u16string PostXml(const std::u16string& url, const void* body, int length);

  // Status code of the last answer of this poster (first three digits in a row of its status line),
  // 0 when there is none.
  int QueryStatusCode();

  // Error code of the last failed send (WinINet numbering: 12002 time-out, 12005 bad URL, 12007 name
  // not resolved, 12029 cannot connect, 12152 bad answer); 0 until one fails.
  uint32_t LastError() const { return lastError_; }

  // Raw header lines of the last answer, status line first, without line ends (as QueryStatusCode
  // sees them).
  const std::vector<std::string>& ResponseHeaderLines() const { return headerLines_; }

 private:
  enum class Variant { kText, kXml };
  std::u16string Post(Variant variant, const std::string& url, const void* body, int length);

  std::vector<std::string> headerLines_;
  uint32_t lastError_ = 0;
};

// Scans the raw header lines as QueryStatusCode does: the first line containing "http" (any case),
// longer than 2 characters, and in it the first three decimal digits in a row. 0 when not found.
int StatusCodeFromHeaderLines(const std::vector<std::string>& lines);
