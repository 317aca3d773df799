/*
 * Checks the cipher against published AES vectors and against OpenSSL, then pins down its rules
 * for padding, partial blocks, engine fallback and stored passwords. Engines() supplies the
 * decryption engines that the vector, batch-edge and random tests run through, and OpenSslEncrypt
 * gives the batch-edge test ciphertext that owes nothing to the code under test. Buffers are
 * transformed in place, so the tests keep a copy of the bytes beforehand whenever they need to
 * compare later. Random input comes from fixed seeds, so a failing case comes back on the next
 * run.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/codec/payload_cipher.h"
#include "server/codec/payload_key.h"
#include "server/codec/tests/test_hex.h"

namespace {

using Engine = PayloadCipher::Engine;

// The hex must give at least 16 bytes, because the constructor gets only a pointer and no length.
// The key vector dies on return; that works because the schedules are computed in the constructor.
PayloadCipher CipherFromHex(const std::string& hex, Engine engine = Engine::kBest) {
  const std::vector<uint8_t> key = FromHex(hex);
  return PayloadCipher(key.data(), engine);
}

// The decryption engines this CPU runs; the decryption tests go through each of them.
std::vector<Engine> Engines() {
  std::vector<Engine> engines;
  // Listed from narrowest to widest: EngineFallsBackToOneTheCpuRuns takes back() as the widest.
  // The portable engine is supported everywhere, so the list is never empty and the modulo by its
  // size in the random test is valid.
  for (Engine engine : {Engine::kPortable, Engine::kSsse3, Engine::kAvx2})
    if (PayloadCipher::Supports(engine)) engines.push_back(engine);
  return engines;
}

// Used only in failure messages. The default branch covers kBest, which engine() never returns.
const char* Name(Engine engine) {
  switch (engine) {
    case Engine::kPortable:
      return "portable";
    case Engine::kSsse3:
      return "ssse3";
    case Engine::kAvx2:
      return "avx2";
    default:
      return "best";
  }
}

// OpenSSL's AES-128-CBC with a zero IV over whole blocks.
std::vector<uint8_t> OpenSslEncrypt(const uint8_t key[16], const std::vector<uint8_t>& plain) {
  // The spare block gives OpenSSL room beyond the input; the resize at the end cuts the result to
  // the bytes really written.
  std::vector<uint8_t> out(plain.size() + 16, 0);
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  // With padding left on, OpenSSL would append a full 16-byte block to input that is already a
  // multiple of 16, and the size check in the batch-edge test would fail.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// FIPS-197 Appendix B and C.1: single blocks both ways.
TEST(PayloadCipherTest, Fips197Blocks) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (const Case& c : cases) {
    const PayloadCipher cipher = CipherFromHex(c.key);
    const std::vector<uint8_t> plain = FromHex(c.plain);
    uint8_t out[16];
    cipher.EncryptBlock(plain.data(), out);
    EXPECT_EQ(ToHex(out, 16), c.cipher) << c.key;
    const std::vector<uint8_t> encrypted = FromHex(c.cipher);
    cipher.DecryptBlock(encrypted.data(), out);
    EXPECT_EQ(ToHex(out, 16), c.plain) << c.key;
  }
}

// NIST SP 800-38A F.2.1/F.2.2 (CBC-AES128). Our chain starts from a zero IV, so the test folds the
// vector's IV into the first plaintext block, which gives the same ciphertext.
TEST(PayloadCipherTest, Sp80038aCbc) {
  const std::vector<uint8_t> iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const std::string plainHex =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  const std::string cipherHex =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  for (Engine engine : Engines()) {
    SCOPED_TRACE(Name(engine));
    const PayloadCipher cipher = CipherFromHex("2b7e151628aed2a6abf7158809cf4f3c", engine);
    std::vector<uint8_t> buffer = FromHex(plainHex);
    // CBC encrypts the first block as plaintext XOR IV, so only these 16 bytes need folding; later
    // blocks chain from ciphertext. The second byte, for example, becomes 0xc1 ^ 0x01 = 0xc0.
    for (int i = 0; i < 16; ++i) buffer[i] ^= iv[i];
    EXPECT_EQ(cipher.EncipherBody(buffer.data(), 64), 64u);
    EXPECT_EQ(ToHex(buffer), cipherHex);
    cipher.DecipherBlocks(buffer.data(), 64);
    // Decryption with a zero IV returns the folded first block, so the same XOR is applied again
    // to get the vector's plaintext back.
    for (int i = 0; i < 16; ++i) buffer[i] ^= iv[i];
    EXPECT_EQ(ToHex(buffer), plainHex);
  }
}

// The widest engine takes runs of 16 blocks, then 8, then single blocks: counts on both sides of each
// edge, a partial tail that must stay as it is, and a buffer that is not aligned.
TEST(PayloadCipherTest, DecipherEveryEngineAcrossBatchEdges) {
  std::mt19937 rng(1197);
  uint8_t key[16];
  for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
  for (Engine engine : Engines()) {
    const PayloadCipher cipher(key, engine);
    // With the widest engine 25 blocks split into 16 + 8 + 1 and 47 into 16 + 16 + 8 + 7, so both
    // batch sizes and the single-block rest are reached in one call.
    for (uint32_t blocks : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 31u, 32u, 33u, 40u, 47u, 48u, 49u, 64u}) {
      for (uint32_t tail : {0u, 5u}) {
        SCOPED_TRACE(std::string(Name(engine)) + ", " + std::to_string(blocks) + " blocks + " +
                     std::to_string(tail) + " bytes");
        std::vector<uint8_t> plain(16 * blocks);
        for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> encrypted = OpenSslEncrypt(key, plain);
        ASSERT_EQ(encrypted.size(), plain.size());
        // One guard byte before, the tail and guard bytes after.
        std::vector<uint8_t> buffer(1 + encrypted.size() + tail + 8, 0xa5);
        std::copy(encrypted.begin(), encrypted.end(), buffer.begin() + 1);
        const std::vector<uint8_t> before = buffer;
        // The length passed includes the tail: 7 blocks + 5 bytes is 117, of which 112 may change.
        // The start at offset 1 is what makes the data unaligned.
        cipher.DecipherBlocks(buffer.data() + 1, static_cast<uint32_t>(encrypted.size() + tail));
        EXPECT_EQ(buffer[0], 0xa5);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin() + 1));
        // Compares the tail and the 8 guard bytes with the snapshot, so a write past the last
        // whole block shows up.
        EXPECT_TRUE(std::equal(buffer.begin() + 1 + encrypted.size(), buffer.end(),
                               before.begin() + 1 + encrypted.size()));
      }
    }
  }
}

TEST(PayloadCipherTest, EngineFallsBackToOneTheCpuRuns) {
  EXPECT_TRUE(PayloadCipher::Supports(Engine::kPortable));
  const Engine widest = Engines().back();
  EXPECT_EQ(PayloadCipher(kTestPayloadKey).engine(), widest);
  EXPECT_EQ(PayloadCipher(kTestPayloadKey, Engine::kPortable).engine(), Engine::kPortable);
  // On a CPU with SSSE3 but no AVX2, asking for kAvx2 must give another engine that the CPU does
  // run.
  for (Engine engine : {Engine::kSsse3, Engine::kAvx2}) {
    const Engine chosen = PayloadCipher(kTestPayloadKey, engine).engine();
    if (PayloadCipher::Supports(engine)) {
      EXPECT_EQ(chosen, engine);
    } else {
      EXPECT_NE(chosen, engine);
      EXPECT_TRUE(PayloadCipher::Supports(chosen));
    }
  }
}

TEST(PayloadCipherTest, PaddingAndLengths) {
  const PayloadCipher cipher(kTestPayloadKey);
  struct Case {
    uint32_t length;
    uint32_t padded;
  } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {31, 32}, {32, 32}, {1000, 1008}};
  for (const Case& c : cases) {
    // Zero filling meets EncipherBody's precondition that the padding bytes are already zero. The
    // extra 16 bytes lie beyond the padded length: for 17 bytes the buffer is 48 long and the last
    // 16 must not change.
    std::vector<uint8_t> buffer(c.padded + 16, 0);
    for (uint32_t i = 0; i < c.length; ++i) buffer[i] = static_cast<uint8_t>('a' + i % 26);
    const std::vector<uint8_t> original = buffer;
    ASSERT_EQ(cipher.EncipherBody(buffer.data(), c.length), c.padded) << c.length;
    // Nothing beyond the padded length is touched.
    EXPECT_TRUE(std::equal(buffer.begin() + c.padded, buffer.end(), original.begin() + c.padded));
    if (c.length == 0) {
      EXPECT_EQ(buffer, original);
    }
    // Decrypts the padded length rather than the original one, so the comparison also proves that
    // the padding comes back as zeros.
    cipher.DecipherBlocks(buffer.data(), c.padded);
    EXPECT_EQ(buffer, original) << "round trip of " << c.length << " bytes, padding zero";
  }
}

TEST(PayloadCipherTest, DecipherLeavesPartialTailAlone) {
  const PayloadCipher cipher(kTestPayloadKey);
  std::vector<uint8_t> buffer(32, 0x11);
  std::memcpy(buffer.data(), "0123456789abcdef", 16);
  ASSERT_EQ(cipher.EncipherBody(buffer.data(), 16), 16u);
  std::vector<uint8_t> encrypted = buffer;
  // 23 bytes hold one whole block, so bytes 16 to 22 must keep the 0x11 they were filled with;
  // they were never encrypted.
  cipher.DecipherBlocks(buffer.data(), 16 + 7);
  EXPECT_EQ(std::memcmp(buffer.data(), "0123456789abcdef", 16), 0);
  EXPECT_TRUE(std::equal(buffer.begin() + 16, buffer.end(), encrypted.begin() + 16));
  std::vector<uint8_t> small(15, 0x42);
  cipher.DecipherBlocks(small.data(), 15);
  EXPECT_EQ(small, std::vector<uint8_t>(15, 0x42));
}

TEST(PayloadCipherTest, DecryptSecret) {
  const PayloadCipher cipher(kTestPayloadKey);
  // Starts non-empty so that the failing call below proves the text is cleared, not merely left
  // alone.
  std::u16string text = u"stale";

  std::vector<uint8_t> tooLong(17, 'x');
  EXPECT_FALSE(cipher.DecryptSecret(tooLong.data(), tooLong.size(), text));
  EXPECT_EQ(text, u"");

  // Fewer than 16 bytes are taken as they are.
  const uint8_t five[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_TRUE(cipher.DecryptSecret(five, 5, text));
  EXPECT_EQ(text, u"hello");

  // A full block of text decrypts to 16 characters.
  uint8_t block[16];
  // Fills the block with no room for a NUL, so the text has to end at the 16-byte limit.
  std::memcpy(block, "sixteen-chars-pw", 16);
  cipher.EncipherBody(block, 16);
  EXPECT_TRUE(cipher.DecryptSecret(block, 16, text));
  EXPECT_EQ(text, u"sixteen-chars-pw");

  // Zero padding ends the text; UTF-8 becomes UTF-16.
  uint8_t padded[16] = {};
  // The two bytes c3 a4 form one character, so 5 bytes become 4 UTF-16 units, and the 11 zero
  // bytes left in the block end the text.
  std::memcpy(padded, "p\xc3\xa4ss", 5);
  cipher.EncipherBody(padded, 16);
  EXPECT_TRUE(cipher.DecryptSecret(padded, 16, text));
  EXPECT_EQ(text, u"p\u00e4ss");

  // No bytes at all counts as success with an empty text, unlike the 17-byte case, which fails.
  EXPECT_TRUE(cipher.DecryptSecret(nullptr, 0, text));
  EXPECT_EQ(text, u"");
}

// Random keys and bodies against OpenSSL's AES-128-CBC (zero IV, no padding of its own), each round
// decrypting with the next engine.
TEST(PayloadCipherTest, MatchesOpenSslOnRandomInput) {
  std::mt19937 rng(20261220);
  // One context serves all rounds; each EVP_EncryptInit_ex sets the new key and resets the IV, so
  // no chaining state carries over.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  const uint8_t iv[16] = {};
  for (int round = 0; round < 200; ++round) {
    uint8_t key[16];
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    const uint32_t length = rng() % 3000;
    // Rounds up to whole blocks: 17 gives 32, 2999 gives 3008, and 0 stays 0.
    const uint32_t padded = (length + 15) / 16 * 16;
    std::vector<uint8_t> ours(padded, 0);
    for (uint32_t i = 0; i < length; ++i) ours[i] = static_cast<uint8_t>(rng());
    // Taken at the padded length, zeros included, because OpenSSL's own padding is off and it must
    // encrypt the same bytes as EncipherBody.
    const std::vector<uint8_t> plain = ours;

    std::vector<uint8_t> reference(padded + 16, 0);
    int n = 0, tail = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, reference.data(), &n, plain.data(), static_cast<int>(padded)), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, reference.data() + n, &tail), 1);
    ASSERT_EQ(static_cast<uint32_t>(n + tail), padded);

    const std::vector<Engine> engines = Engines();
    // With three engines, rounds 0, 3, 6 and so on use the portable one. The engine affects
    // decryption only, so the ciphertext must match OpenSSL in every round.
    const PayloadCipher cipher(key, engines[round % engines.size()]);
    ASSERT_EQ(cipher.EncipherBody(ours.data(), length), padded);
    ASSERT_EQ(0, std::memcmp(ours.data(), reference.data(), padded)) << "round " << round;
    cipher.DecipherBlocks(ours.data(), padded);
    ASSERT_EQ(ours, plain) << "round " << round << ", " << Name(cipher.engine());
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace
