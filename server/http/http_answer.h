#pragma once
// Internal to kv_http: the outcome codes of one exchange, and the reader of an HTTP/1.x answer. The
// reader takes the bytes of the connection as they come and keeps every part within a bound: a peer
// can make the exchange fail, never make it grow without end or read outside a buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class HttpCode {
  kOk,
  kBadRequest,         // not an http:// URL that can be sent, or a header line that cannot be sent
  kResolveFailed,      // the server's name was not found
  kProxyFailed,        // the proxy setting is unusable, or the proxy's name was not found
  kConnectFailed,      // no address of the server (or proxy) accepted the connection
  kTimedOut,           // the connect or the total time-out ran out
  kSendFailed,         // the connection broke while the request was sent
  kReceiveFailed,      // the connection broke, or was closed before the answer was whole
  kBadAnswer,          // malformed status line, header line or chunk, or a header block over its bounds
  kBadContentLength,   // a Content-Length that is not a number, or two that disagree
  kBodyTooLarge,       // body over kMaxHttpBodyBytes
  kSystemError,        // no socket could be made
};

// Header lines of one answer (status line included), and the length of any line of it, a chunk-size
// line or a trailer line.
inline constexpr std::size_t kMaxHttpHeaderLines = 256;
inline constexpr std::size_t kMaxHttpLineBytes = 8192;

class HttpAnswerParser {
 public:
  // Takes the next bytes received. Bytes after the end of a complete answer, and every byte after a
  // failure, are ignored.
  void Feed(const char* data, std::size_t size);
  // The peer closed the connection: completes an answer whose body runs to the close, fails any other
  // unfinished one.
  void EndOfStream();

  bool Complete() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kFailed; }
  bool Finished() const { return Complete() || Failed(); }

  HttpCode code() const { return code_; }
  const std::string& error() const { return error_; }  // set on failure
  int status() const { return status_; }                // of the final answer; 0 until its status line
  bool overflow() const { return overflow_; }
  // Of the final answer (or the answer being read), status line first, without line ends.
  const std::vector<std::string>& headerLines() const { return headerLines_; }
  std::vector<std::string>& headerLines() { return headerLines_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

 private:
  enum class State {
    kStatusLine, kHeaders, kLengthBody, kChunkSize, kChunkData, kChunkEnd, kTrailers, kBodyToClose,
    kDone, kFailed,
  };

  bool LineState() const;
  void TakeLine(std::string& line);
  void TakeStatusLine(const std::string& line);
  void TakeHeaderLine(const std::string& line);
  void EndOfHeaders();
  void TakeChunkSize(const std::string& line);
  void AppendBody(const char* data, std::size_t size);
  void Fail(HttpCode code, std::string error);
  void FailTooLong();

  State state_ = State::kStatusLine;
  HttpCode code_ = HttpCode::kOk;
  std::string error_;
  int status_ = 0;
  int lineStatus_ = 0;            // status of the answer being read, interim ones included
  bool received_ = false;         // any byte at all came
  bool overflow_ = false;
  std::string line_;              // the line being gathered
  std::size_t trailerLines_ = 0;
  uint64_t remaining_ = 0;        // of a Content-Length body or of the current chunk
  std::vector<std::string> headerLines_;
  std::string body_;
};
