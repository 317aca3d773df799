// DecodeStoredSecret over arbitrary settings values: at most 16 characters come back, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/codec/encodings.h"
#include "server/codec/payload_cipher.h"
#include "server/codec/payload_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built from the key on the first input and reused by later ones, so each run costs only the
  // decoding.
  static const PayloadCipher cipher(kTestPayloadKey);
  const std::u16string text = DecodeStoredSecret(std::string_view(reinterpret_cast<const char*>(data), size), cipher);
  if (text.size() > 16) std::abort();
  std::vector<uint8_t> bytes;
  const int n = HexDecode(std::string_view(reinterpret_cast<const char*>(data), size), bytes);
  // A negative count is exempt from the size check; a count of zero or more must equal the bytes
  // stored.
  if (n >= 0 && static_cast<std::size_t>(n) != bytes.size()) std::abort();
  return 0;
}
