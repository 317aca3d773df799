/*
 * Does non-blocking I/O on a device descriptor and adds bounded waits with poll. Read and Write
 * try the call at once and wait only when the device is not ready; the status keeps the two phases
 * apart, kFailed before a wait and kFailedPending after one. The object owns its descriptor, -1
 * meaning closed.
 */
#include "platform/usb/device_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// A hung-up device (printer unplugged, peer closed) reads as "nothing more to send".
bool IsHangUp(int error) { return error == EIO || error == ECONNRESET || error == EPIPE; }

// A passed deadline gives 0, because a negative time-out would make poll wait without limit.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits up to timeout_ms for `events`; false, with the result saying why, when the wait failed or
// timed out.
bool WaitReady(int fd, short events, int timeout_ms, DeviceIoResult& result) {
  pollfd entry{fd, events, 0};
  // Fixed before the loop, so that a wait restarted after EINTR gets only the time that is left.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.status = DeviceIoStatus::kFailedPending;
      result.error = errno;
      return false;
    }
    if (ready == 0) {
      result.status = DeviceIoStatus::kTimedOut;
      return false;
    }
    // poll also reports errors and hang-ups as ready, so true does not promise data; the read or
    // write that follows finds out.
    return true;
  }
}

// One read, interrupted calls retried. Nothing there yet sets wouldBlock; a hang-up reads as no bytes;
// any other error is reported with `failure`.
DeviceIoResult ReadOnce(int fd, void* buffer, std::size_t size, DeviceIoStatus failure, bool& wouldBlock) {
  DeviceIoResult result;
  wouldBlock = false;
  ssize_t n = -1;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  // End of file lands here too: 0 bytes with the default kCompleted, the same answer as a hang-up.
  if (n >= 0) {
    result.bytes = static_cast<std::size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    wouldBlock = true;
  } else if (!IsHangUp(errno)) {
    result.status = failure;
    result.error = errno;
  }
  return result;
}

}  // namespace

void PauseMilliseconds(uint32_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DeviceFile::~DeviceFile() { Close(); }

// The source is left at -1, so its destructor does not close the descriptor that moved here.
DeviceFile::DeviceFile(DeviceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DeviceFile& DeviceFile::operator=(DeviceFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DeviceFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DeviceFile DeviceFile::Open(const std::string& path, int* error) {
  // O_NONBLOCK makes a device that is not ready answer EAGAIN, on which the waits in Read and
  // Write depend.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return DeviceFile();
  }
  if (error) *error = 0;
  return DeviceFile(fd);
}

DeviceIoResult DeviceFile::ReadNow(void* buffer, std::size_t size) {
  bool wouldBlock = false;
  return ReadOnce(fd_, buffer, size, DeviceIoStatus::kFailed, wouldBlock);
}

DeviceIoResult DeviceFile::Read(void* buffer, std::size_t size, uint32_t timeout_ms, uint32_t pending_pause_ms) {
  bool wouldBlock = false;
  DeviceIoResult result = ReadOnce(fd_, buffer, size, DeviceIoStatus::kFailed, wouldBlock);
  if (!wouldBlock) return result;

  // Pending.
  PauseMilliseconds(pending_pause_ms);
  if (!WaitReady(fd_, POLLIN, static_cast<int>(timeout_ms), result)) return result;
  // Still nothing after the wait counts as an empty answer.
  return ReadOnce(fd_, buffer, size, DeviceIoStatus::kFailedPending, wouldBlock);
}

DeviceIoResult DeviceFile::Write(const void* data, std::size_t size, uint32_t timeout_ms) {
  DeviceIoResult result;
  const char* bytes = static_cast<const char*>(data);
  // One deadline serves the whole buffer: partial progress does not extend it.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool pending = false;
  while (result.bytes < size) {
    ssize_t n = ::write(fd_, bytes + result.bytes, size - result.bytes);
    if (n > 0) {
      // The next call sends the rest. After a failure or time-out, `bytes` still tells how much
      // was taken.
      result.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Unlike in the reads, a hang-up is an error here, since data remains unsent.
      result.status = pending ? DeviceIoStatus::kFailedPending : DeviceIoStatus::kFailed;
      result.error = errno;
      return result;
    }
    pending = true;
    if (!WaitReady(fd_, POLLOUT, RemainingMs(deadline), result)) return result;
  }
  return result;
}
