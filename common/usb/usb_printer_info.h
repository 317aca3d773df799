#pragma once
// The USB channel to an HP printer: plain HTTP/1.1 GET requests for the LEDM documents are written
// into the printer's device file and the chunked answers read back, then handed to the LEDM parser.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/printer/printer_info.h"

inline constexpr std::size_t kUsbReceiveBufferSize = 2200000;
inline constexpr std::size_t kUsbReadBlockSize = 2048;
inline constexpr std::size_t kUsbRequestLimit = 999;
// Zero bytes put after an extracted body, so the buffer holds a terminated text.
inline constexpr std::size_t kUsbBodyTerminator = 10;
inline constexpr char kUsbEndMarker[] = "\r\n\r\n0\r\n\r\n";

// Request formats, one per LEDM document type; %s is the device path.
inline constexpr const char* kUsbRequestFormats[3] = {
    "GET /DevMgmt/ProductConfigDyn.xml HTTP/1.1\r\nHOST: %s\r\n\r\n",
    "GET /DevMgmt/ProductStatusDyn.xml HTTP/1.1\r\nHOST: %s\r\n\r\n",
    "GET /DevMgmt/ProductUsageDyn.xml HTTP/1.1\r\nHOST: %s\r\n\r\n",
};

// The process-wide lock around USB exchanges: only one exchange uses any USB printer at a time.
class CLocker {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // The one instance of the process, created on first use.
  static CLocker& UsbExchangeLock();

 private:
  std::mutex mutex_;
};

// Holds a CLocker for its lifetime.
class CLockGuard {
 public:
  explicit CLockGuard(CLocker& locker) : locker_(locker) { locker_.Lock(); }
  ~CLockGuard() { locker_.Unlock(); }
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;

 private:
  CLocker& locker_;
};

// Time-outs and pauses of an exchange, in milliseconds.
struct UsbTimings {
  uint32_t writeTimeoutMs = 10000;
  uint32_t readTimeoutMs = 10000;     // for the answer's first bytes
  uint32_t readIdleMs = 100;          // once the answer has begun: silence this long is an empty read
  uint32_t readPendingPauseMs = 100;  // before waiting on a pending read
  uint32_t emptyReadPauseMs = 100;    // after a read that brought nothing
  uint32_t drainReadPauseMs = 100;    // after every read while emptying the device before a request
  uint32_t drainEmptyPauseMs = 10;    // in addition, after such a read that brought nothing
  uint32_t finalDrainPauseMs = 500;   // after every read of DrainUsbDevice
};

// One USB printer's channel: owns the receive buffer (2,200,000 bytes unless a test asks for less).
class UsbPrinterChannel {
 public:
  explicit UsbPrinterChannel(std::size_t bufferSize = kUsbReceiveBufferSize);
  UsbPrinterChannel(const UsbPrinterChannel&) = delete;
  UsbPrinterChannel& operator=(const UsbPrinterChannel&) = delete;

  char* Buffer() { return buffer_.get(); }
  std::size_t BufferSize() const { return bufferSize_; }
  UsbTimings& Timings() { return timings_; }
  const UsbTimings& Timings() const { return timings_; }

 private:
  std::size_t bufferSize_;
  std::unique_ptr<char[]> buffer_;
  UsbTimings timings_;
};

// Reads the configuration, status and usage documents over the channel into the record, whose
// devicePath names the device. The first document that fails ends the sequence; the device is then
// drained and false returned. totalCount is left as parsed.
bool CollectUsbPrinterInfo(UsbPrinterChannel& channel, PrinterInfo& record);

// One document: up to 3 exchanges until one gives a body that parses.
bool ReadUsbDocument(int type, UsbPrinterChannel& channel, const std::string& devicePath,
                     const char* requestFormat, PrinterInfo& record);

// One request and its answer, under the process-wide lock. Returns the length of the body now at the
// start of the channel's buffer (followed by zero bytes), or 0 on failure or an empty body.
int UsbExchange(UsbPrinterChannel& channel, const std::string& devicePath, const char* requestFormat);

// Takes the body of a chunked HTTP answer out of `length` received bytes and moves it to the start of
// the buffer. Returns the body length, or -1 when the chunked body is invalid.
int ExtractHttpBody(char* buffer, std::size_t length);

// Reads and discards whatever the printer still has to send.
void DrainUsbDevice(const std::string& devicePath, const UsbTimings& timings = UsbTimings());
