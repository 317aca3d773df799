// The first 16 bytes are a key, the rest a body. Every decryption engine this CPU runs must give the
// portable engine's bytes, and decryption must undo encryption.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/codec/payload_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < PayloadCipher::kKeySize) return 0;
  const uint8_t* key = data;
  const std::vector<uint8_t> body(data + PayloadCipher::kKeySize, data + size);
  const uint32_t length = static_cast<uint32_t>(body.size());

  std::vector<uint8_t> expected = body;
  PayloadCipher(key, PayloadCipher::Engine::kPortable).DecipherBlocks(expected.data(), length);
  for (PayloadCipher::Engine engine : {PayloadCipher::Engine::kSsse3, PayloadCipher::Engine::kAvx2}) {
    if (!PayloadCipher::Supports(engine)) continue;
    const PayloadCipher cipher(key, engine);
    std::vector<uint8_t> decrypted = body;
    cipher.DecipherBlocks(decrypted.data(), length);
    if (decrypted != expected) std::abort();

    std::vector<uint8_t> padded = body;
    padded.resize((body.size() + 15) / 16 * 16, 0);
    const std::vector<uint8_t> plain = padded;
    if (cipher.EncipherBody(padded.data(), length) != padded.size()) std::abort();
    cipher.DecipherBlocks(padded.data(), static_cast<uint32_t>(padded.size()));
    if (padded != plain) std::abort();
  }
  return 0;
}
