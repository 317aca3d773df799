#pragma once
// DownloadClient: a GET, or a POST of a form it builds itself, that checks for status 200 and reads the
// body into a byte string. Uses the usual proxy environment variables (http_proxy, no_proxy).
// One object per exchange, used by one thread. Failures are the negative result codes below.
#include <cstddef>
#include <cstdint>
#include <string>

enum DownloadResult : int {
  kDownloadNoUrl = -9001,        // no URL, or no "/" after the host (nothing is sent)
  kDownloadConnectFailed = -9002,  // connection could not be opened
  kDownloadSendFailed = -9003,   // request not sent, answer not read, or answer over the size bound
  kDownloadLengthFailed = -9004,  // Content-Length present but not a number
  kDownloadEmptyBody = -9005,    // the body was empty
  kDownloadStatusNot200 = -9100,  // status code other than 200
};

// Longest host and path (query included) accepted from a URL; longer ones fail with -9001.
inline constexpr std::size_t kDownloadMaxHost = 255;
inline constexpr std::size_t kDownloadMaxPath = 2047;

struct DownloadUrlParts {
  std::string host;
  int port = 80;
  std::string path;  // from the first "/" on, query included
};
// Splits "[http://]host[:port]/path": returns 0, or -9001 when there is no "/" after the host, or
// when host, port or path are not usable (bad characters, over the bounds, port out of range).
int SplitDownloadUrl(const char* url, DownloadUrlParts& parts);

class DownloadClient {
 public:
  static constexpr uint32_t kReadBlockSize = 1024;

  DownloadClient();
  ~DownloadClient();
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;

  // 0: values are percent-encoded as they are; 1: converted to UTF-8 first (the same here, where the
  // narrow code page is UTF-8). Every server exchange sets 1.
  void SetEncodingMode(int mode) { encodingMode_ = mode; }
  int EncodingMode() const { return encodingMode_; }

  // Appends name=UrlEncode(value) to the form body, "&" between parameters. valueLength -1: up to the
  // first NUL. Names are appended as they are.
  void AddParam(const char* name, const char* value, int valueLength = -1);
  void AddIntParam(const char* name, int64_t value);
  const std::string& FormBody() const { return form_; }

  // post 1: POST with the form body; 0: GET. Returns the Content-Length of the answer (0 when absent)
  // or a negative result code. The whole answer is received here; ReadBody hands it out.
  int SendRequest(const char* url, int post);

  // Appends the body to `out` (each 1024-byte block up to its first NUL). Returns the number of body
  // bytes read, or -9005 when there were none.
  int ReadBody(std::string& out);

  // A GET in a fresh client: SendRequest(url, 0) and, if that is >= 0, ReadBody(out). Returns the
  // last result.
  static int Get(const char* url, std::string& out);

  const DownloadUrlParts& UrlParts() const { return parts_; }
  int StatusCode() const { return status_; }
  int ContentLength() const { return contentLength_; }

 private:
  int encodingMode_ = 0;
  int contentLength_ = 0;
  int status_ = 0;
  DownloadUrlParts parts_;
  std::string form_;
  std::string body_;
  bool bodyReady_ = false;
};
