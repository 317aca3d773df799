/*
 * Checks Md5Hex against fixed digests, with a null input of length 0, and against OpenSSL's
 * EVP_Digest over many lengths. Md5Text wraps the call for two of the tests, and ToHex brings
 * OpenSSL's raw digest into the same lowercase hex form so that plain strings can be compared.
 */
#include <openssl/evp.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "server/codec/encodings.h"
#include "server/codec/tests/test_hex.h"

namespace {

std::string Md5Text(const std::string& s) {
  // 32 digits plus the NUL that the conversion to std::string below relies on.
  char out[33];
  EXPECT_EQ(Md5Hex(s.data(), s.size(), out), 32);
  return out;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5HexTest, Rfc1321Suite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(Md5Text(input), digest) << '"' << input << '"';
}

TEST(Md5HexTest, NullInputIsEmptyDigest) {
  char out[33];
  EXPECT_EQ(Md5Hex(nullptr, 0, out), 32);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

// Lengths around the 64-byte block, the 56-byte length field and the 2048-byte slices, and random
// ones, against OpenSSL's MD5.
TEST(Md5HexTest, MatchesOpenSsl) {
  // The fixed seed repeats the same lengths and bytes on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(1321);
  // Padding takes at least 1 + 8 bytes: 55 + 9 fills one block exactly, while 56 needs a second.
  std::vector<std::size_t> lengths = {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 2047, 2048, 2049, 4096, 10000};
  for (int i = 0; i < 100; ++i) lengths.push_back(rng() % 20000);
  for (std::size_t length : lengths) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_md5(), nullptr), 1);
    EXPECT_EQ(Md5Text(data), ToHex(digest, digestLength)) << length;
  }
}

}  // namespace
