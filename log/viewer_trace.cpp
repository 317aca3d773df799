/*
 * Sends trace messages to a viewer as fixed-size datagrams over an abstract Unix socket.
 * ViewerTrace copies the configured names under the lock, connects, and only then formats the
 * message, has BuildViewerRecord lay out the record and sends it. Each call opens and closes its
 * own socket, so a viewer may start or stop between calls. Failures show only as a return value of
 * 0.
 */
#include "log/viewer_trace.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/text/utf_convert.h"

namespace {

std::mutex g_mutex;  // guards the two names below; the send itself runs unlocked
std::string g_app_name;
std::string g_socket_name = std::string(kViewerWindowClass) + "/" + kViewerWindowTitle;

// Copies at most (field_bytes / 2 - 1) UTF-16 units, little-endian; the rest of the field stays zero.
void PutUtf16(unsigned char* record, std::size_t offset, std::size_t field_bytes, const char16_t* text,
              std::size_t length) {
  // One unit is held back as terminator: a 2048-byte field takes at most 1023 units. The zero
  // itself comes from the memset in BuildViewerRecord.
  std::size_t units = std::min(length, field_bytes / 2 - 1);
  for (std::size_t i = 0; i < units; ++i) {
    record[offset + 2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    record[offset + 2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
}

std::size_t Length16(const char16_t* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

void SetViewerApplicationName(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A null name counts as empty, as std::string cannot be assigned from a null pointer.
  g_app_name = name != nullptr ? name : "";
}

void SetViewerSocketName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_socket_name = name;
}

std::string GetViewerSocketName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_socket_name;
}

void BuildViewerRecord(const TraceSite& site, const std::u16string& app_name, const std::u16string& message,
                       unsigned char (&record)[kViewerRecordSize]) {
  // Must come before the fields: PutUtf16 writes no terminator, and the caller's buffer may still
  // hold an earlier record.
  std::memset(record, 0, kViewerRecordSize);
  uint32_t level = static_cast<uint32_t>(site.level);
  // Lowest byte first whatever the host's byte order; a level of -1 becomes four 0xFF bytes.
  for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(level >> (8 * i));
  PutUtf16(record, kViewerAppNameOffset, 2048, app_name.data(), app_name.size());

  char location[1024];
  // snprintf cuts and terminates a long path, so the strlen below stays inside the array.
  std::snprintf(location, sizeof location, "%d line in %s", site.line, site.sourceFile ? site.sourceFile : "");
  std::u16string location16 = Utf8ToUtf16(location, std::strlen(location));
  PutUtf16(record, kViewerLocationOffset, 2048, location16.data(), location16.size());

  PutUtf16(record, kViewerMessageOffset, 4096, message.data(), message.size());
  if (site.extra != nullptr) PutUtf16(record, kViewerExtraOffset, 4096, site.extra, Length16(site.extra));
}

int ViewerTrace(const TraceSite& site, const char* format, ...) {
  std::string socket_name;
  std::string app_name;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    socket_name = g_socket_name;
    app_name = g_app_name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: the first byte of sun_path stays 0.
  std::size_t name_length = std::min(socket_name.size(), sizeof(address.sun_path) - 1);
  // A name too long for sun_path is cut to fit behind the leading zero byte.
  std::memcpy(address.sun_path + 1, socket_name.data(), name_length);
  // Counts only the bytes in use, because in the abstract namespace trailing zeros would be part
  // of the name.
  socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Connecting first tells cheaply whether a viewer listens, before anything is formatted.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), address_length) != 0) {
    ::close(fd);
    return 0;
  }

  char message[kViewerFormatLimit];
  va_list args;
  va_start(args, format);
  int produced = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // A formatting error sends an empty message; an overlong one counts only what fits before the
  // terminator.
  std::size_t length = produced < 0 ? 0 : std::min(static_cast<std::size_t>(produced), sizeof message - 1);

  // One buffer per thread, reused between calls, so concurrent callers need no lock and the record
  // takes no stack space.
  static thread_local unsigned char record[kViewerRecordSize];
  BuildViewerRecord(site, Utf8ToUtf16(app_name.data(), app_name.size()), Utf8ToUtf16(message, length), record);
  // With these flags a full viewer queue fails the send instead of blocking the caller, and a
  // viewer that has gone raises no SIGPIPE.
  ssize_t sent = ::send(fd, record, kViewerRecordSize, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  return sent == static_cast<ssize_t>(kViewerRecordSize) ? 1 : 0;
}
