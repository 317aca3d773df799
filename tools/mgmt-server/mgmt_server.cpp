/*
 * Plays the management server over plain HTTP on a loopback address and keeps what clients sent
 * for later inspection. Start opens the socket and a thread running AcceptLoop, which gives each
 * connection its own thread running Serve. Serve reads one request, asks TakeFailure and AnswerFor
 * what to reply, records the request, wakes waiters and then sends. The request list, command
 * queue, set answers, failures, connection list and stop flag are shared between threads under
 * mutex_, and changed_ signals new requests and the stop. Stop wakes and joins the threads and
 * must finish before the object goes away.
 */
#include "tools/mgmt-server/mgmt_server.h"

#include <pthread.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "server/codec/payload_cipher.h"

namespace {

// Limits what one connection can make the server hold in memory. A request over either limit is
// dropped without an answer and is not recorded.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr int kReadIdleMs = 10000;  // a client that stops sending mid-request is dropped

bool SameNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string Trim(const std::string& s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
// already gone into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Each connection carries one request, so the reply announces the close. Without a length, that
// close is what tells the client where the body ends.
std::string Response(int status, const char* reason, const std::string& body, const char* type,
                     bool withLength = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += std::string("Content-Type: ") + type + "\r\n";
  if (withLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool ParseJsonText(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// "a%20b+c" becomes "a b c". A percent sign without two hex digits behind it is kept as it stands,
// so "100%" passes through unchanged and stoi is never given text it would throw on.
std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an encoded & or = inside a value stays part of it. "a=1&b" gives a
// with 1 and b with an empty value; order and duplicates are kept. Only the first = of a pair
// separates, so "x=a=b" has the value "a=b".
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.empty()) return out;
  size_t at = 0;
  // The <= lets a trailing & yield one last empty pair; at then passes the size and the loop ends.
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(FormDecode(pair), "");
    } else {
      out.emplace_back(FormDecode(pair.substr(0, eq)), FormDecode(pair.substr(eq + 1)));
    }
    at = end + 1;
  }
  return out;
}

// HTTP header names ignore case. The first match wins, and an absent header looks the same as an
// empty one; HasHeader tells the two apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// Form names are compared exactly, unlike header names, and the first of several equal names wins.
std::string RecordedRequest::Field(const std::string& name) const {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return {};
}

MgmtServer::MgmtServer() : MgmtServer(Options{}) {}
MgmtServer::MgmtServer(Options options) : options_(std::move(options)) {}
// Destroying a std::thread that is still joinable ends the program, so Stop has to join the
// threads first.
MgmtServer::~MgmtServer() { Stop(); }

// Uses the port found by Start, so with a requested port of 0 the address is only useful after
// Start succeeded.
std::string MgmtServer::BaseUrl() const {
  return "http://" + options_.host + ":" + std::to_string(port_);
}

// Returns true at once when already running. Each failure path closes the socket and leaves
// running_ false, so Start can be tried again.
bool MgmtServer::Start() {
  if (running_) return true;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;  // loopback addresses only
  }
  // The pipe exists to wake the accept thread: its poll has no timeout, and Stop writes a byte to
  // end it.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // Reads back the bound address, since port 0 lets the system choose.
  socklen_t length = sizeof(address);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears the flag a former Stop left behind; without this a restarted server would cut its
    // held connections short at once.
    stopping_ = false;
  }
  running_ = true;
  acceptThread_ = std::thread([this] {
    // Named so that tests counting their own threads can tell the server's apart.
    pthread_setname_np(pthread_self(), "mgmt-accept");
    AcceptLoop();
  });
  return true;
}

// Does nothing unless running, so the destructor may follow an explicit call. Recorded requests,
// queued commands, answers and failures are kept. A client that falls silent in the middle of a
// request can delay the return by up to kReadIdleMs.
void MgmtServer::Stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Releases the threads holding a connection open for kNeverAnswer, which would otherwise sit out
  // their full hold time.
  changed_.notify_all();
  const char byte = 1;
  (void)!::write(wakePipe_[1], &byte, 1);
  // The accept thread goes first: after this join nobody can add a connection that the swap below
  // would miss.
  acceptThread_.join();
  std::vector<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without the lock, because a connection thread still needs mutex_ to record its request
  // and would wait forever.
  for (Connection& c : connections) c.thread.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  listenFd_ = -1;
  wakePipe_[0] = wakePipe_[1] = -1;
  running_ = false;
}

void MgmtServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listening socket, so a stop wins over a client that is
    // just connecting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ended connection threads are collected here, when the next client arrives; the rest are left
    // to Stop.
    std::vector<Connection> finished;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < connections_.size();) {
      if (connections_[i].done->load()) {
        finished.push_back(std::move(connections_[i]));
        // Fills the gap with the last entry. i stays where it is, because the entry moved in has
        // not been checked yet.
        connections_[i] = std::move(connections_.back());
        connections_.pop_back();
      } else {
        ++i;
      }
    }
    // The flag is shared by pointer, since list entries move when the vector grows or is compacted
    // and the thread could not refer to its own entry.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{std::thread([this, fd, done] {
                                        pthread_setname_np(pthread_self(), "mgmt-conn");
                                        Serve(fd);
                                        done->store(true);
                                      }),
                                      done});
    // Joining under the lock cannot deadlock, as a thread sets done only after Serve has returned
    // and takes no lock afterwards.
    for (Connection& c : finished) c.thread.join();  // already at their end: returns at once
  }
}

// Uses up one of the failures set for this path. With a count of 2 the first call leaves 1, the
// second reaches 0 and removes the entry, and the third finds none. A negative count is not
// touched and lasts until SetFailure changes it.
MgmtFailure MgmtServer::TakeFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = failures_.find(path);
  if (it == failures_.end() || it->second.mode == MgmtFailure::kNone) return MgmtFailure::kNone;
  const MgmtFailure mode = it->second.mode;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return mode;
}

// Handles one connection from the first byte to the close. An incomplete or oversized request
// returns early and leaves no record.
void MgmtServer::Serve(int fd) {
  // Closes the socket on each way out, the early returns included.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // Read the head, then the body by its Content-Length.
  std::string data;
  size_t headEnd = std::string::npos;
  size_t bodyLength = 0;
  bool haveHead = false;
  char buffer[16384];
  // Checks what has arrived before reading more. With a head of 120 bytes and a Content-Length of
  // 30 the loop ends at 150 bytes; without that header the request ends with its head.
  for (;;) {
    if (!haveHead) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        haveHead = true;
        // Moves past the blank line, so headEnd is both the size of the head and the start of the
        // body.
        headEnd += 4;
      } else if (data.size() > kMaxHead) {
        return;
      }
    }
    if (haveHead) {
      // Content-Length is looked up once the head is complete.
      if (bodyLength == 0) {
        std::istringstream lines(data.substr(0, headEnd));
        std::string line;
        while (std::getline(lines, line)) {
          if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            // strtoul skips the space behind the colon and stops at the carriage return that
            // getline leaves on the line.
            bodyLength = std::strtoul(line.c_str() + 15, nullptr, 10);
          }
        }
        if (bodyLength > kMaxBody) return;
      }
      if (data.size() >= headEnd + bodyLength) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole request, so a slow client that keeps
    // sending is not dropped.
    if (::poll(&p, 1, kReadIdleMs) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }

  RecordedRequest request;
  request.head = data.substr(0, headEnd);
  request.body = data.substr(headEnd, bodyLength);
  {
    const size_t lineEnd = request.head.find("\r\n");
    std::istringstream first(request.head.substr(0, lineEnd));
    first >> request.method >> request.target >> request.version;
    size_t at = lineEnd + 2;
    while (at < request.head.size()) {
      const size_t end = request.head.find("\r\n", at);
      // The blank line closing the head shows up as an empty line, where end equals at.
      if (end == std::string::npos || end == at) break;
      const std::string line = request.head.substr(at, end - at);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) {
        request.headers.emplace_back(line, "");
      } else {
        request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
      }
      at = end + 2;
    }
    // The path without its query is the key for failures, answers and endpoints, so "/x?a=1"
    // matches what was set for "/x".
    const size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
  }
  if (!request.body.empty() && SameNoCase(request.Header("Content-Type"), "application/x-www-form-urlencoded")) {
    request.form = ParseForm(request.body);
  } else if (request.body.empty()) {
    // Without a body the query fills the form, so Field works the same for GET requests.
    request.form = ParseForm(request.query);
  }

  const MgmtFailure failure = TakeFailure(request.path);
  // The normal answer is built even when a failure will replace it. The body is still decrypted
  // for the record, and a command taken from the queue is gone although the client never receives
  // it.
  std::string answer = AnswerFor(request);  // also decrypts and takes a queued command
  std::string summary = options_.summary != nullptr ? Summary(request) : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before anything is sent, so a client that has its reply can rely on finding the
    // request in Requests. The summary had to be made earlier, because the move empties request.
    // Printing under the same lock keeps lines from different connections apart.
    requests_.push_back(std::move(request));
    if (options_.summary != nullptr) *options_.summary << summary << std::endl;
  }
  changed_.notify_all();

  switch (failure) {
    case MgmtFailure::kNone:
      SendAll(fd, answer);
      break;
    case MgmtFailure::kStatus500:
      SendAll(fd, Response(500, "Internal Server Error", "server error", "text/plain"));
      break;
    case MgmtFailure::kStatus404:
      SendAll(fd, Response(404, "Not Found", "not found", "text/plain"));
      break;
    case MgmtFailure::kEmptyBody:
      SendAll(fd, Response(200, "OK", "", "text/plain"));
      break;
    case MgmtFailure::kGarbageBody:
      SendAll(fd, Response(200, "OK", std::string("\x01\x7fgarbage <<{[ \xff\xfe", 18), "text/plain"));
      break;
    case MgmtFailure::kNoContentLength: {
      // The normal answer's body, without its length: the close ends it.
      const size_t split = answer.find("\r\n\r\n");
      SendAll(fd, Response(200, "OK", answer.substr(split + 4), "text/plain", false));
      break;
    }
    case MgmtFailure::kBadContentLength:
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: twelve\r\nConnection: close\r\n\r\nbody");
      break;
    case MgmtFailure::kNeverAnswer: {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waiting releases mutex_, so other connections go on meanwhile. After holdMs, or as soon as
      // Stop sets stopping_, the connection closes without a reply.
      changed_.wait_for(lock, std::chrono::milliseconds(options_.holdMs), [this] { return stopping_; });
      break;
    }
    case MgmtFailure::kCloseConnection:
      break;
  }
}

// Decrypts first, then looks for an answer set by SetAnswer, and only then falls back to the
// built-in endpoints. A set answer therefore still leaves the decrypted text in the record, and
// one set for the command endpoint leaves the queue untouched.
std::string MgmtServer::AnswerFor(RecordedRequest& request) {
  const std::string& path = request.path;
  if (path == "/api/pub/device/status3" || path == "/api/pub/device/printer/alldata") {
    std::string plain = request.body;
    PayloadCipher cipher(options_.payloadKey);
    cipher.DecipherBlocks(reinterpret_cast<uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()));
    while (!plain.empty() && plain.back() == '\0') plain.pop_back();
    // Trailing zero bytes were cut off above, so json ends at the last byte that is not zero.
    request.json = std::move(plain);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers_.find(path);
    if (it != answers_.end()) {
      // The content type follows the first character: text starting with < goes out as XML,
      // anything else, even an empty body, as JSON.
      const bool xml = !it->second.empty() && it->second[0] == '<';
      return Response(200, "OK", it->second, xml ? "text/xml" : "application/json");
    }
  }
  if (path == "/api/login/pcagent") {
    Json::Value root;
    root["code"] = 1;
    root["rows"] = 1;
    root["data"]["serial"] = options_.deviceSerial;
    root["data"]["company"]["cpName"] = "Test Company";
    root["data"]["customer"]["cpId"] = request.Field("cp_id");
    // Any login is accepted. The ids sent come back in the answer, with "1" standing in for an
    // empty cs_id.
    root["data"]["customer"]["csId"] = request.Field("cs_id").empty() ? "1" : request.Field("cs_id");
    return Response(200, "OK", JsonText(root), "application/json");
  }
  if (path == "/api/pub/device/initdata") {
    return Response(200, "OK", DefaultModelList(), "application/json");
  }
  if (path == "/api/pub/device/cmd/get") {
    MgmtCommand command;
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!commands_.empty()) {
        // Each poll takes the oldest command and removes it, so it is delivered once. The copy
        // lets the XML be built without holding the lock.
        command = commands_.front();
        commands_.pop_front();
        have = true;
      }
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<result><code>1</code>";
    if (have) {
      xml += "<cmd_id>" + std::to_string(command.cmdId) + "</cmd_id><cmd>" + std::to_string(command.cmd) +
             "</cmd><prt_serial>" + XmlEscape(command.prtSerial) + "</prt_serial><data>" +
             XmlEscape(command.data) + "</data>";
    } else {
      // An empty queue still gives a well-formed result, with both numbers 0 and a request
      // interval of 120 below.
      xml += "<cmd_id>0</cmd_id><cmd>0</cmd>";
    }
    xml += "<fw_ver>0</fw_ver><fw_size>0</fw_size><fw_up_yn>N</fw_up_yn><req_interval>" +
           std::to_string(have ? command.reqIntervalSec : 120) + "</req_interval></result>";
    return Response(200, "OK", xml, "text/xml");
  }
  if (path == "/api/pub/device/serial/find") {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<result><code>1</code><dev_serial>" +
                            XmlEscape(options_.deviceSerial) + "</dev_serial></result>";
    return Response(200, "OK", xml, "text/xml");
  }
  if (path == "/api/pub/device/status3" || path == "/api/pub/device/cmd/result" ||
      path == "/api/pub/device/printer/srchlist" || path == "/api/pub/device/printer/reglist" ||
      path == "/api/pub/device/printer/alldata") {
    return Response(200, "OK", "{\"code\":1,\"msg\":\"ok\"}", "application/json");
  }
  // An unknown path gets a 404 but is recorded like the others.
  return Response(404, "Not Found", "not found", "text/plain");
}

std::string MgmtServer::DefaultModelList() {
  return R"({"code":1,"rows":3,"data":{"printerSeries":[)"
         R"({"mfName":"HP","supMfAllYn":"Y","ptlId":1,"supMdl":[]},)"
         R"({"mfName":"HP","supMfAllYn":"N","ptlId":476,"supMdl":["MFP M476","M476"]},)"
         R"({"mfName":"HP","supMfAllYn":"N","ptlId":8600,"supMdl":["Officejet Pro 8600"]},)"
         R"({"mfName":"Samsung","supMfAllYn":"Y","ptlId":3,"supMdl":[]}]}})";
}

// Only the two decrypted endpoints fill json; other requests list their form fields instead. A
// status upload may end in "supplies=[black:80/100,cyan:5/100] alerts=[]", each supply being
// color, level and max.
std::string MgmtServer::Summary(const RecordedRequest& request) const {
  std::string line = request.method + " " + request.path;
  if (!request.json.empty()) {
    Json::Value root;
    if (!ParseJsonText(request.json, root) || !root.isObject()) return line + " (body not JSON)";
    if (request.path == "/api/pub/device/printer/alldata") {
      // The size is taken only from an array, so any other kind of data counts as 0 lines.
      return line + " model=" + root.get("mdl", "").asString() + " serial=" + root.get("ser", "").asString() +
             " lines=" + std::to_string(root["data"].isArray() ? root["data"].size() : 0);
    }
    const Json::Value& prn = root["prn"];
    if (!prn.isObject()) return line + " (no printer)";
    line += " model=" + prn.get("model", "").asString() + " serial=" + prn.get("sn", "").asString();
    for (const char* key : {"total", "color", "mono"}) {
      // Counters the upload does not carry are left out rather than printed as null.
      if (prn.isMember(key)) line += std::string(" ") + key + "=" + JsonText(prn[key]);
    }
    line += " supplies=[";
    bool first = true;
    // A missing supply list reads as null, which has no elements, so the brackets stay empty.
    for (const Json::Value& s : root["supply"]) {
      if (!s.isObject()) continue;
      line += (first ? "" : ",") + s.get("color", "").asString() + ":" + JsonText(s["level"]) + "/" +
              JsonText(s["max"]);
      first = false;
    }
    line += "] alerts=[";
    first = true;
    for (const Json::Value& a : root["alert"]) {
      line += (first ? "" : ",") + (a.isString() ? a.asString() : JsonText(a));
      first = false;
    }
    return line + "]";
  }
  for (const auto& [key, value] : request.form) {
    if (key == "pwd") {
      line += " pwd=***";  // never echo a password
    } else {
      line += " " + key + "=" + value;
    }
  }
  return line;
}

// Hands out a copy, so the caller can go through it while connections keep adding requests.
std::vector<RecordedRequest> MgmtServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t MgmtServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// count is the total since the last ClearRequests, not the number still to come: with 3 recorded,
// waiting for 4 waits for one more. Returns at once when the total is already reached, and false
// when the time runs out first. The reply to the last request may not have been sent yet.
bool MgmtServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void MgmtServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// A later call for the same path replaces the earlier failure and its count. kNone or 0 times
// clears it, and a negative count keeps failing until then.
void MgmtServer::SetFailure(const std::string& path, MgmtFailure failure, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure == MgmtFailure::kNone || times == 0) {
    failures_.erase(path);
    return;
  }
  failures_[path] = Failure{failure, times};
}

// Replaces the built-in answer for the path and is sent with status 200 on each request, unless a
// failure set for the path comes first.
void MgmtServer::SetAnswer(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(body);
}

void MgmtServer::QueueCommand(MgmtCommand command) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(std::move(command));
}

// A command leaves the count when a poll takes it, so 0 does not mean that the client has carried
// it out.
std::size_t MgmtServer::QueuedCommands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.size();
}
