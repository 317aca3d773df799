// The URL split of DownloadClient on arbitrary text: a success must give a clean host, a port in range
// and a path that starts with "/" and holds nothing that could break the request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/http/download_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  DownloadUrlParts parts;
  const int result = SplitDownloadUrl(url.c_str(), parts);
  if (result != 0 && result != kDownloadNoUrl) std::abort();
  if (result != 0) return 0;
  if (parts.host.empty() || parts.host.size() > kDownloadMaxHost) std::abort();
  if (parts.port < 1 || parts.port > 65535) std::abort();
  if (parts.path.empty() || parts.path[0] != '/' || parts.path.size() > kDownloadMaxPath) std::abort();
  for (unsigned char c : parts.path) {
    if (c <= 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
