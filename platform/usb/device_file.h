#pragma once
// A printer's device file (such as /dev/usb/lp0) opened for reading and writing, with the waits that
// the USB channel needs: a read that takes what is waiting without blocking, and reads and writes that
// wait a bounded time for the device. Move-only; the descriptor is closed with the object.
#include <cstddef>
#include <cstdint>
#include <string>

enum class DeviceIoStatus {
  kCompleted,      // done; `bytes` tells how many (0: the device had nothing, or has hung up)
  kFailed,         // failed when started; `error` is the errno value
  kTimedOut,       // the device did not become ready within the time-out
  kFailedPending,  // failed after waiting; `error` is the errno value
};

struct DeviceIoResult {
  DeviceIoStatus status = DeviceIoStatus::kCompleted;
  std::size_t bytes = 0;
  int error = 0;
};

class DeviceFile {
 public:
  DeviceFile() = default;
  ~DeviceFile();
  DeviceFile(DeviceFile&& other) noexcept;
  DeviceFile& operator=(DeviceFile&& other) noexcept;
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // Opens an existing device for reading and writing (never creates a file, never becomes the
  // controlling terminal). On failure the result is closed and `*error` holds errno.
  static DeviceFile Open(const std::string& path, int* error);

  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  void Close();

  // Takes up to `size` bytes that are waiting now; 0 bytes when nothing is (or the device hung up).
  DeviceIoResult ReadNow(void* buffer, std::size_t size);

  // Reads up to `size` bytes. When nothing is waiting the read is pending: it pauses `pending_pause_ms`,
  // then waits up to `timeout_ms` for data. A device that has hung up completes with 0 bytes.
  DeviceIoResult Read(void* buffer, std::size_t size, uint32_t timeout_ms, uint32_t pending_pause_ms);

  // Writes all `size` bytes, waiting up to `timeout_ms` in all while the device does not take them.
  DeviceIoResult Write(const void* data, std::size_t size, uint32_t timeout_ms);

 private:
  explicit DeviceFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Pauses the calling thread (the channel's specified pauses between reads).
void PauseMilliseconds(uint32_t milliseconds);
