/*
 * Lets a test read back logged text, either by registering as the debug output or by binding a
 * private datagram socket and pointing the viewer trace at it. Both classes install themselves in
 * the constructor and detach in the destructor, so a capture must exist before the code under test
 * runs. Debug lines arrive by direct call under a mutex, while viewer records wait in the socket
 * until Lines() drains and decodes them.
 */
#pragma once
// Test helpers that catch what the code under test writes to the debug log and to the log-viewer
// trace (a listener on a private abstract socket stands for the viewer window).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "log/viewer_trace.h"
#include "platform/text/utf_convert.h"

class CapturedDebugLog final : public DebugOutput {
 public:
  CapturedDebugLog() { SetDebugOutput(this); }
  ~CapturedDebugLog() override { SetDebugOutput(nullptr); }
  void Write(const char* text, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text, length);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct TraceLine {
  int level = -1;
  std::string message;  // UTF-8
};

// Listens for viewer records while it lives; the socket name is private to the process.
class CapturedViewerTrace {
 public:
  CapturedViewerTrace() {
    name_ = "kv-ledm-test-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero, which selects Linux's abstract namespace; there the address length,
    // not a terminator, marks the end of the name.
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    SetViewerSocketName(name_);
  }
  ~CapturedViewerTrace() {
    // The trace moves to a different name before the descriptor closes, so later records are no
    // longer aimed at this socket.
    SetViewerSocketName("kv-ledm-test-nobody-" + std::to_string(::getpid()));
    ::close(fd_);
  }
  bool bound() const { return bound_; }

  // Every record received so far, in order.
  std::vector<TraceLine> Lines() {
    std::vector<unsigned char> buffer(kViewerRecordSize + 16);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // With the queue empty recv returns -1, which ends the loop; a datagram shorter than a full
      // record ends it too.
      if (n < static_cast<ssize_t>(kViewerRecordSize)) break;
      TraceLine line;
      line.level = static_cast<int>(buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (buffer[3] << 24));
      std::u16string text;
      for (std::size_t i = kViewerMessageOffset; i + 1 < kViewerExtraOffset; i += 2) {
        char16_t unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
      }
      line.message = Utf16ToUtf8(text.data(), text.size());
      lines_.push_back(std::move(line));
    }
    // Records from earlier calls stay in lines_, so a second call returns the old ones followed by
    // the new.
    return lines_;
  }

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const TraceLine& line : Lines()) out.push_back(line.message);
    return out;
  }

 private:
  static int& Serial() {
    static int serial = 0;
    return serial;
  }
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<TraceLine> lines_;
};
