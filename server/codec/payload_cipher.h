#pragma once
// AES-128 (FIPS-197) in CBC mode with an all-zero IV: encrypts upload bodies and decrypts the stored
// password. The key schedules are computed once in the constructor; afterwards the object is
// read-only and may be shared between threads.
#include <cstddef>
#include <cstdint>
#include <string>

class PayloadCipher {
 public:
  static constexpr std::size_t kKeySize = 16;
  static constexpr std::size_t kBlockSize = 16;

  // The code that decrypts runs of CBC blocks. kBest takes the widest this CPU runs; the others name
  // one (tests compare them), and one the CPU lacks falls back to the next narrower. Bit-sliced SIMD
  // decrypts 8 (SSSE3) or 16 (AVX2) blocks at a time; the remaining blocks take the table code.
  enum class Engine { kBest, kPortable, kSsse3, kAvx2 };

  // `key` points at exactly kKeySize bytes.
  explicit PayloadCipher(const uint8_t* key, Engine engine = Engine::kBest);

  // Whether this CPU runs `engine` (kBest and kPortable always).
  static bool Supports(Engine engine);
  // The engine DecipherBlocks uses: never kBest.
  Engine engine() const { return engine_; }

  // Encrypts `length` bytes in place and returns the length rounded up to a multiple of 16 (0 stays 0).
  // The buffer must hold the rounded length, and the bytes from `length` up to it must be zero on
  // entry: that is the padding.
  uint32_t EncipherBody(uint8_t* buffer, uint32_t length) const;

  // Decrypts every whole 16-byte block in place; the last length % 16 bytes stay as they are.
  void DecipherBlocks(uint8_t* buffer, uint32_t length) const;

  // The stored password: more than 16 bytes fail with an empty text; 16 bytes are decrypted as one
  // block, fewer are taken as they are. The text ends at the first NUL, at most 16 bytes, UTF-8 to
  // UTF-16.
  bool DecryptSecret(const uint8_t* bytes, std::size_t n, std::u16string& text) const;

  // One block with each schedule (no chaining); the known-answer tests use them.
  void EncryptBlock(const uint8_t in[16], uint8_t out[16]) const;
  void DecryptBlock(const uint8_t in[16], uint8_t out[16]) const;

 private:
  uint32_t enc_[44];  // FIPS-197 key expansion, 11 round keys
  uint32_t dec_[44];  // equivalent inverse cipher: reversed rounds, InvMixColumns on keys 1..9
  // The 11 round keys as bit planes for the SIMD engines: plane b of key r has 0xff in byte k when bit b
  // of that key's byte k is set. Keys 1..10 also carry the 0x63 the inverse S-box circuit expects.
  uint8_t sliced_[11][8][16];
  Engine engine_;
};
