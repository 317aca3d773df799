// ExtractHttpBody over arbitrary received bytes: the body must stay inside what was received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/usb/usb_printer_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the received bytes, so any read past them is caught by the sanitizer.
  std::vector<char> buffer(data, data + size);
  int body = ExtractHttpBody(buffer.empty() ? nullptr : buffer.data(), buffer.size());
  if (body < -1 || (body >= 0 && static_cast<size_t>(body) > size)) std::abort();
  return 0;
}
