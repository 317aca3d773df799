#pragma once
// A local management server for tests and demonstrations: plain HTTP/1.1 on a loopback address, every
// endpoint of the agent answered in the formats the agent reads. It records each request byte for byte
// (request line, header lines in their order, body) and decodes forms and encrypted bodies, so tests
// can check exactly what went over the wire. It can be told to fail per endpoint.
//
// The request reader is our own, not a general HTTP library: the record must keep header order and
// the raw bytes, and the faults (no Content-Length, a dropped connection, no answer at all) must be
// produced at will. One request per connection; every answer closes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/codec/payload_key.h"

struct RecordedRequest {
  std::string method;
  std::string target;   // as in the request line
  std::string path;     // target before "?"
  std::string query;    // after "?", empty when none
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, value trimmed
  std::string head;     // request line and header lines exactly as received, final blank line included
  std::string body;     // raw body
  std::vector<std::pair<std::string, std::string>> form;  // decoded: form body, else the query
  std::string json;     // decrypted body of status3 / alldata, zero padding removed

  // First header of that name (case-insensitive), empty when none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // First form field of that name, empty when none.
  std::string Field(const std::string& name) const;
};

enum class MgmtFailure {
  kNone,
  kStatus500,
  kStatus404,
  kEmptyBody,        // 200 with Content-Length: 0
  kGarbageBody,      // 200 with bytes that are neither JSON nor XML
  kNeverAnswer,      // read the request, answer nothing until Stop() or the hold bound
  kCloseConnection,  // read the request, close without a byte of answer
  kNoContentLength,  // 200, the normal body, no Content-Length: the end of the body is the close
  kBadContentLength,  // 200 with a Content-Length that is not a number
};

// One queued command handed out by "/api/pub/device/cmd/get".
struct MgmtCommand {
  int cmdId = 0;
  int cmd = 0;
  std::string prtSerial;
  std::string data;
  int reqIntervalSec = 120;
};

class MgmtServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // loopback only
    uint16_t port = 0;               // 0: any free port
    const uint8_t* payloadKey = kTestPayloadKey;
    uint32_t holdMs = 60000;         // longest time a kNeverAnswer connection is held
    std::ostream* summary = nullptr;  // one line per request when set
    std::string deviceSerial = "KVTEST0001";  // given by login and the serial lookup
  };

  MgmtServer();
  explicit MgmtServer(Options options);
  ~MgmtServer();
  MgmtServer(const MgmtServer&) = delete;
  MgmtServer& operator=(const MgmtServer&) = delete;

  // Binds and starts serving; false when the address cannot be bound.
  bool Start();
  // Stops accepting, releases held connections and joins every thread. Idempotent.
  void Stop();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" (no trailing slash), the agent's base URL for this server.
  std::string BaseUrl() const;

  // Thread-safe copies of the record.
  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least `count` requests were recorded; false on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Fails every later request of `path` in the given way (kNone restores normal answers). `times` < 0:
  // for ever, else only for the next `times` requests of that path.
  void SetFailure(const std::string& path, MgmtFailure failure, int times = -1);
  // Replaces the body of the normal answer of `path` (status 200).
  void SetAnswer(const std::string& path, std::string body);
  void QueueCommand(MgmtCommand command);
  std::size_t QueuedCommands() const;

  // The default model list answered on initdata.
  static std::string DefaultModelList();

 private:
  struct Failure {
    MgmtFailure mode = MgmtFailure::kNone;
    int remaining = -1;
  };
  void AcceptLoop();
  void Serve(int fd);
  std::string AnswerFor(RecordedRequest& request);
  std::string Summary(const RecordedRequest& request) const;
  MgmtFailure TakeFailure(const std::string& path);

  Options options_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool running_ = false;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::string> answers_;
  std::deque<MgmtCommand> commands_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections_;  // finished ones are joined at the next accept
};

// Percent-decoding of a form value ("+" is a space).
std::string FormDecode(const std::string& text);
// name=value pairs of a form text, decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& text);
