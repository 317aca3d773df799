// Base64Decode over arbitrary text: never writes past the capacity, and the count is what the alphabet
// characters allow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/codec/encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t capacity = data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // cut at the first NUL
  std::vector<uint8_t> out(capacity + 8, 0xa5);
  const std::size_t n = Base64Decode(text.c_str(), out.data(), capacity);
  if (n > capacity) std::abort();
  for (std::size_t i = capacity; i < out.size(); ++i)
    if (out[i] != 0xa5) std::abort();
  std::size_t symbols = 0;
  for (const char* p = text.c_str(); *p; ++p) {
    const char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
      ++symbols;
  }
  const std::size_t full = symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
  if (n != (full < capacity ? full : capacity)) std::abort();
  return 0;
}
