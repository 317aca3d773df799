#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/viewer_trace.h"
#include "platform/text/utf_convert.h"

CapturedLog::CapturedLog() { SetDebugOutput(this); }
CapturedLog::~CapturedLog() { SetDebugOutput(nullptr); }

// Each write becomes one entry, stored without adding a newline; Text joins the entries exactly as
// they came.
void CapturedLog::Write(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(text, length);
}

std::vector<std::string> CapturedLog::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string CapturedLog::Text() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const std::string& line : lines_) text += line;
  return text;
}

bool CapturedLog::Has(const std::string& part) { return Text().find(part) != std::string::npos; }

std::size_t CapturedLog::CountStartingWith(const std::string& prefix) {
  std::size_t n = 0;
  // Compares the start of each entry, so a prefix after a newline inside an entry is not counted.
  for (const std::string& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void CapturedLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

namespace {

int NextSerial() {
  static std::mutex mutex;
  static int serial = 0;
  std::lock_guard<std::mutex> lock(mutex);
  return ++serial;
}

}  // namespace

CapturedViewerTrace::CapturedViewerTrace() {
  // The process id separates test programs running at once, and the serial separates objects
  // within one program.
  name_ = "kv-test-viewer-" + std::to_string(::getpid()) + "-" + std::to_string(NextSerial());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Writing from byte 1 leaves a leading zero byte, which puts the name in Linux's abstract
  // namespace: no file is created and none needs removing.
  std::memcpy(address.sun_path + 1, name_.data(), name_.size());
  // The length must end with the name, because in an abstract address trailing zero bytes would
  // count as part of it.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  int size = 8 << 20;  // a burst of records must not be dropped before the test reads them
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  SetViewerSocketName(name_);
}

CapturedViewerTrace::~CapturedViewerTrace() {
  // Points later records at a name of its own before the socket closes.
  SetViewerSocketName("kv-test-viewer-nobody-" + std::to_string(::getpid()));
  if (fd_ >= 0) ::close(fd_);
}

// Drains what is waiting without blocking and adds it to lines_, so each call returns everything
// received so far, not just the new records.
std::vector<TraceLine> CapturedViewerTrace::Lines() {
  std::vector<unsigned char> buffer(kViewerRecordSize + 16);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // An empty queue makes recv return -1, which is below the record size and ends the loop.
    if (n < static_cast<ssize_t>(kViewerRecordSize)) break;
    TraceLine line;
    // The level is stored low byte first: bytes 2, 0, 0, 0 give 2.
    line.level = static_cast<int>(buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (buffer[3] << 24));
    std::u16string text;
    // The message is UTF-16, low byte first, so 0x41 0x00 is "A". It ends at a zero unit or where
    // the extra field begins.
    for (std::size_t i = kViewerMessageOffset; i + 1 < kViewerExtraOffset; i += 2) {
      const char16_t unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    line.message = Utf16ToUtf8(text.data(), text.size());
    lines_.push_back(std::move(line));
  }
  return lines_;
}

std::vector<std::string> CapturedViewerTrace::Messages() {
  std::vector<std::string> out;
  for (const TraceLine& line : Lines()) out.push_back(line.message);
  return out;
}

TempFolder::TempFolder() {
  char name[] = "/tmp/kv-test-XXXXXX";
  // mkdtemp fills in the name in place. An empty path marks failure, and the destructor then
  // deletes nothing.
  path_ = ::mkdtemp(name) ? name : "";
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

FakeTicks::FakeTicks(uint32_t start) : now_(start) { SetTickSource(this); }
FakeTicks::~FakeTicks() { SetTickSource(nullptr); }

// A missing file gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The socket is bound but never listens, and is closed again, so a connection to the port is
// refused. Returns 0 when no port could be had.
uint16_t RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// HTTP client libraries such as libcurl take a proxy from these variables, which would divert
// requests meant for loopback. Call it before threads start, as unsetenv is not thread-safe.
void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}
