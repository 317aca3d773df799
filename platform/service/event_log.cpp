/*
 * Formats one syslog record and sends it as a single datagram over a socket opened for that call.
 * The target path is shared state behind a mutex; a writer copies it and releases the lock before
 * it does any socket work.
 */
#include "platform/service/event_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_path_lock;
std::string g_path = "/dev/log";

// LOG_USER (1 << 3) | LOG_ERR (3)
constexpr int kPriority = 11;
// Records longer than this are cut; syslog daemons accept at least 1024 bytes and most far more.
constexpr std::size_t kMaxRecord = 2048;
}  // namespace

void SetSyslogSocketPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_path_lock);
  g_path = path.empty() ? "/dev/log" : path;
}

bool WriteSyslogError(const std::string& ident, const std::string& message) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_path_lock);
    path = g_path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, so the zeroed array keeps a NUL after the copied path.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());

  char record[kMaxRecord];
  int produced = std::snprintf(record, sizeof record, "<%d>%s[%ld]: %s", kPriority, ident.c_str(),
                               static_cast<long>(::getpid()), message.c_str());
  if (produced < 0) return false;
  std::size_t length = static_cast<std::size_t>(produced);
  // snprintf returns the untruncated length: a 3000-byte record reports 3000, but the buffer holds
  // 2047 characters and a NUL, so 2047 are sent.
  if (length >= sizeof record) length = sizeof record - 1;

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = ::sendto(fd, record, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address);
  ::close(fd);
  return sent == static_cast<ssize_t>(length);
}
