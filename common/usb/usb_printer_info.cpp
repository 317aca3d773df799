/*
 * Fetches three documents from a USB printer by writing HTTP requests to its device file, and
 * parses them into a printer record. CollectUsbPrinterInfo takes the document types in order, and
 * ReadUsbDocument gives each up to three attempts. An attempt is one UsbExchange, which drains old
 * data, opens the device again, writes the request, collects the answer and decodes its chunks in
 * place. Exchanges are serialized by one process-wide lock. The body stays in the channel's
 * buffer, so it must be used before the next exchange on that channel.
 */
#include "common/usb/usb_printer_info.h"

#include <cstring>
#include <string_view>

#include "common/ledm/hp_parser.h"
#include "log/viewer_trace.h"
#include "platform/text/utf_convert.h"
#include "platform/usb/device_file.h"

namespace {

constexpr int kDocumentAttempts = 3;
constexpr int kDrainEmptyReads = 4;
constexpr int kAnswerEmptyReads = 3;  // the answer is complete at the empty read after this many
// sizeof counts the literal's terminating null, which is not part of the marker.
constexpr std::size_t kEndMarkerLength = sizeof(kUsbEndMarker) - 1;
constexpr std::size_t kChunkSizeLineLimit = 10;

// The request with the device path in place of the format's "%s". Empty when the result would be
// longer than a request may be, or when the path would break the request's header lines.
std::string FormatRequest(const char* format, const std::string& devicePath) {
  if (format == nullptr) return std::string();
  for (char c : devicePath) {
    if (c == '\r' || c == '\n' || c == '\0') return std::string();
  }
  std::string_view text(format);
  std::string request;
  // The path is put in by search, not by printf, so just the first "%s" is replaced and other
  // percent signs stay as they are.
  std::size_t at = text.find("%s");
  if (at == std::string_view::npos) {
    request.assign(text);
  } else {
    request.assign(text.substr(0, at));
    request += devicePath;
    request.append(text.substr(at + 2));
  }
  if (request.size() > kUsbRequestLimit) return std::string();
  return request;
}

bool EndsWithMarker(const char* data, std::size_t length) {
  // The length is compared first, so that the subtraction cannot point before the start of the
  // data.
  return length >= kEndMarkerLength && std::memcmp(data + length - kEndMarkerLength, kUsbEndMarker, kEndMarkerLength) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Step 2 of an exchange: empties what the device still holds from an earlier answer.
void EmptyDevice(DeviceFile& device, char* buffer, std::size_t size, const UsbTimings& timings) {
  // The empty reads must come in a row: data in between sets the count back to 0, as the printer
  // may still be sending. A failed read counts as empty too, so a broken device ends the loop
  // after four.
  int empty_reads = 0;
  while (empty_reads < kDrainEmptyReads) {
    DeviceIoResult result = device.ReadNow(buffer, size < kUsbReadBlockSize ? size : kUsbReadBlockSize);
    PauseMilliseconds(timings.drainReadPauseMs);
    if (result.status == DeviceIoStatus::kCompleted && result.bytes > 0) {
      empty_reads = 0;
      continue;
    }
    ++empty_reads;
    PauseMilliseconds(timings.drainEmptyPauseMs);
  }
}

}  // namespace

// The function-local static is created once, even with several threads, so all channels share the
// same lock.
CLocker& CLocker::UsbExchangeLock() {
  static CLocker locker;
  return locker;
}

UsbPrinterChannel::UsbPrinterChannel(std::size_t bufferSize)
    : bufferSize_(bufferSize), buffer_(new char[bufferSize]()) {}

// Decoded bytes are moved to the front of the same buffer. Each chunk has its size line before it,
// so writing never overtakes reading. From "5\r\nhello\r\n0\r\n\r\n" the first size line gives 5
// bytes, the second gives 0 and ends the loop, and the result is 5. No terminator is added. After
// -1 the buffer may already be partly rewritten.
int ExtractHttpBody(char* buffer, std::size_t length) {
  if (buffer == nullptr) return -1;
  std::string_view data(buffer, length);
  std::size_t header_end = data.find("\r\n\r\n");
  std::size_t pos = header_end == std::string_view::npos ? 0 : header_end + 4;
  std::size_t copied = 0;
  for (;;) {
    // pos also skips the line end after a chunk, so it can lie up to two bytes beyond data that
    // was cut off there.
    if (pos > length) return -1;
    // The size line: up to 10 characters before a carriage return.
    std::size_t line_length = 0;
    while (line_length <= kChunkSizeLineLimit && pos + line_length < length && buffer[pos + line_length] != '\r') {
      ++line_length;
    }
    // The loop above may count to 11, which is how a line over the limit is told from one of
    // exactly 10. The second test catches data that ends before the carriage return.
    if (line_length > kChunkSizeLineLimit || pos + line_length >= length) return -1;
    // Hex digits up to the first other character (a chunk extension, if a printer sent one, is skipped).
    uint64_t size = 0;
    for (std::size_t i = 0; i < line_length; ++i) {
      int digit = HexValue(buffer[pos + i]);
      if (digit < 0) break;
      // "1a" gives 1 * 16 + 10 = 26. At most ten digits, or 40 bits, get here, so the value cannot
      // overflow.
      size = size * 16 + static_cast<uint64_t>(digit);
    }
    // What follows the zero size is not looked at, so an answer that lacks the closing blank line
    // still decodes.
    if (size == 0) break;
    std::size_t data_start = pos + line_length + 2;
    // The first test keeps the subtraction in the second from wrapping round. A huge size such as
    // ffffffffff is refused here.
    if (data_start > length || size > length - data_start) return -1;
    // Source and target can overlap, which memcpy does not allow.
    std::memmove(buffer + copied, buffer + data_start, static_cast<std::size_t>(size));
    copied += static_cast<std::size_t>(size);
    pos = data_start + static_cast<std::size_t>(size) + 2;
  }
  if (copied > static_cast<std::size_t>(INT32_MAX)) return -1;
  return static_cast<int>(copied);
}

// Returns the length of the body, or 0 for a failure as well as for an empty body. The lock is
// held from the drain to the decoding, so another exchange cannot take part of this answer.
int UsbExchange(UsbPrinterChannel& channel, const std::string& devicePath, const char* requestFormat) {
  CLockGuard guard(CLocker::UsbExchangeLock());
  const UsbTimings& timings = channel.Timings();
  char* buffer = channel.Buffer();
  const std::size_t capacity = channel.BufferSize();
  if (capacity <= kUsbBodyTerminator) return 0;

  int error = 0;
  {
    // A failure to open is not reported here, because the second open below meets it again and
    // traces it. The inner block ends this DeviceFile before the device is opened for the
    // exchange.
    DeviceFile device = DeviceFile::Open(devicePath, &error);
    if (device.IsOpen()) EmptyDevice(device, buffer, capacity, timings);
  }

  DeviceFile device = DeviceFile::Open(devicePath, &error);
  if (!device.IsOpen()) {
    ViewerTrace(KV_TRACE_SITE(2), "CreateFile Failed [%d]", error);
    return 0;
  }

  std::string request = FormatRequest(requestFormat, devicePath);
  if (request.empty()) {
    ViewerTrace(KV_TRACE_SITE(2), "Request not formatted: device path unusable in a request");
    return 0;
  }

  DeviceIoResult written = device.Write(request.data(), request.size(), timings.writeTimeoutMs);
  switch (written.status) {
    case DeviceIoStatus::kCompleted:
      break;
    case DeviceIoStatus::kTimedOut:
      ViewerTrace(KV_TRACE_SITE(2), "WriteFile TimeOut");
      return 0;
    case DeviceIoStatus::kFailedPending:
      ViewerTrace(KV_TRACE_SITE(2), "GetOverlappedResult Err[%d]", written.error);
      return 0;
    case DeviceIoStatus::kFailed:
      ViewerTrace(KV_TRACE_SITE(2), "WriteFile Failed [%d]", written.error);
      return 0;
  }

  std::memset(buffer, 0, capacity);
  // The body's terminator must fit after whatever is received.
  const std::size_t usable = capacity - kUsbBodyTerminator;
  std::size_t received = 0;
  int empty_reads = 0;
  for (;;) {
    // Reads ask for no more than room, so received cannot exceed usable. An answer that fills the
    // space exactly is still accepted if it ends with the marker, since that is checked before the
    // loop comes back here.
    std::size_t room = usable - received;
    if (room == 0) {
      ViewerTrace(KV_TRACE_SITE(2), "ReadFile Answer too large [%zu]", usable);
      return 0;
    }
    // A device file read here blocks while the printer is silent instead of completing empty, so
    // once the answer has begun, silence for the idle time stands for the printer's empty read.
    uint32_t wait_ms = received == 0 ? timings.readTimeoutMs : timings.readIdleMs;
    DeviceIoResult read = device.Read(buffer + received, room < kUsbReadBlockSize ? room : kUsbReadBlockSize,
                                      wait_ms, timings.readPendingPauseMs);
    if (read.status == DeviceIoStatus::kFailed) {
      ViewerTrace(KV_TRACE_SITE(2), "ReadFile Failed [%d]", read.error);
      return 0;
    }
    // Silence is an error only before the first byte; after that it falls through and counts as an
    // empty read.
    if (read.status == DeviceIoStatus::kTimedOut && received == 0) {
      ViewerTrace(KV_TRACE_SITE(2), "ReadFile TimeOut");
      return 0;
    }
    if (read.status == DeviceIoStatus::kFailedPending) {
      ViewerTrace(KV_TRACE_SITE(2), "GetOverlappedResult Err[%d]", read.error);
      return 0;
    }
    if (read.status == DeviceIoStatus::kCompleted && read.bytes > 0) {
      received += read.bytes;
      empty_reads = 0;
      if (EndsWithMarker(buffer, received)) break;
      continue;
    }
    // Three empty reads are each followed by a pause, and the fourth in a row ends the answer.
    // Data in between starts the count again.
    if (empty_reads >= kAnswerEmptyReads) break;
    PauseMilliseconds(timings.emptyReadPauseMs);
    ++empty_reads;
  }

  int body = ExtractHttpBody(buffer, received);
  if (body < 0) return 0;
  // The body is no longer than usable, so the terminator fits. It also wipes the chunk framing
  // left directly behind the body.
  std::memset(buffer + body, 0, kUsbBodyTerminator);
  return body;
}

bool ReadUsbDocument(int type, UsbPrinterChannel& channel, const std::string& devicePath,
                     const char* requestFormat, PrinterInfo& record) {
  for (int attempt = 0; attempt < kDocumentAttempts; ++attempt) {
    int length = UsbExchange(channel, devicePath, requestFormat);
    // An empty body uses up an attempt in the same way as a failed exchange or a document that
    // does not parse.
    if (length <= 0) continue;
    std::string_view body(channel.Buffer(), static_cast<std::size_t>(length));
    if (ParseLedmDocument(body, type, record) == kLedmParsed) return true;
  }
  return false;
}

void DrainUsbDevice(const std::string& devicePath, const UsbTimings& timings) {
  int error = 0;
  DeviceFile device = DeviceFile::Open(devicePath, &error);
  if (!device.IsOpen()) return;
  char block[kUsbReadBlockSize];
  for (;;) {
    DeviceIoResult result = device.ReadNow(block, sizeof(block));
    PauseMilliseconds(timings.finalDrainPauseMs);
    // One empty or failed read is enough here, unlike the four in a row that EmptyDevice waits
    // for.
    if (result.status != DeviceIoStatus::kCompleted || result.bytes == 0) break;
  }
}

bool CollectUsbPrinterInfo(UsbPrinterChannel& channel, PrinterInfo& record) {
  std::u16string_view wide_path = FieldText(record.devicePath);
  std::string path = Utf16ToUtf8(wide_path.data(), wide_path.size());
  ViewerTrace(KV_TRACE_SITE(2), "Path:%s\n", path.c_str());
  // The type serves both as the index of the request format and as the kind of document to parse.
  // When a later document fails, what the earlier ones put into the record is not undone.
  for (int type : {kLedmConfigDocument, kLedmStatusDocument, kLedmUsageDocument}) {
    if (!ReadUsbDocument(type, channel, path, kUsbRequestFormats[type], record)) {
      DrainUsbDevice(path, channel.Timings());
      return false;
    }
  }
  return true;
}
