#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "server/codec/encodings.h"
#include "server/codec/payload_cipher.h"
#include "server/codec/payload_key.h"
#include "server/codec/tests/test_hex.h"

namespace {

TEST(UrlEncodeTest, KeepsFormSafeBytesAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-./:@\\_", "AZaz09-./:@\\_"},
      {"a b", "a%20b"},
      {"1+1", "1%2b1"},
      {"x&y=z", "x%26y%3dz"},
      {"~", "%7e"},
      {"\xc3\xa4\xe2\x82\xac", "%c3%a4%e2%82%ac"},  // each UTF-8 byte on its own, lowercase digits
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(UrlEncode(input), expected) << input;
  EXPECT_EQ(UrlEncode(nullptr, 5), "");
}

TEST(HexDecodeTest, Cases) {
  struct Case {
    const char* text;
    int count;
    const char* bytes;  // hex of the expected output
  } cases[] = {
      {"", 0, ""},
      {"00ff", 2, "00ff"},
      {"aBcD", 2, "abcd"},
      {"abc", -1, ""},   // odd length
      {"zz", -1, ""},    // not hexadecimal
      {"0g12", -1, ""},  // no partial output either
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(HexDecode(c.text, out), c.count) << c.text;
    EXPECT_EQ(ToHex(out), c.bytes) << c.text;
  }
}

// The stored form of a password: its 16 zero-padded bytes encrypted with the key, in hex.
std::string StoredForm(const PayloadCipher& cipher, const char* password) {
  uint8_t block[16] = {};
  std::memcpy(block, password, std::strlen(password));
  cipher.EncipherBody(block, 16);
  return ToHex(block, 16);
}

TEST(DecodeStoredSecretTest, SeparatorsAndPrefixesAreIgnored) {
  const PayloadCipher cipher(kTestPayloadKey);
  const std::string bare = StoredForm(cipher, "Secret#1");
  ASSERT_EQ(DecodeStoredSecret(bare, cipher), u"Secret#1");

  std::string decorated;
  for (std::size_t i = 0; i < bare.size(); i += 2) {
    decorated += (i % 4 == 0 ? "0x" : "0X") + bare.substr(i, 2);
    if (i + 2 < bare.size()) decorated += ", ";
  }
  EXPECT_EQ(DecodeStoredSecret(decorated, cipher), u"Secret#1");
  EXPECT_EQ(DecodeStoredSecret("\t " + bare + "\r\n", cipher), u"Secret#1");
}

TEST(DecodeStoredSecretTest, BadValuesGiveEmptyText) {
  const PayloadCipher cipher(kTestPayloadKey);
  const std::string tooLong(34, 'a');  // 17 bytes
  for (const std::string& text : {std::string(""), std::string("abc"), std::string("not hex!"), tooLong,
                                  std::string(" , 0x ")})
    EXPECT_EQ(DecodeStoredSecret(text, cipher), u"") << text;
  // Fewer than 16 bytes are taken undecrypted.
  EXPECT_EQ(DecodeStoredSecret("616263", cipher), u"abc");
}

TEST(Base64DecodeTest, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
  };
  for (const auto& [text, expected] : cases) {
    uint8_t out[16] = {};
    const std::size_t n = Base64Decode(text, out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), expected) << text;
    EXPECT_EQ(Base64Encode(expected, std::strlen(expected)), text) << expected;
  }
  // Every byte value survives the round trip.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  uint8_t back[256] = {};
  ASSERT_EQ(Base64Decode(Base64Encode(all).c_str(), back, sizeof back), all.size());
  EXPECT_TRUE(std::equal(all.begin(), all.end(), back));
}

TEST(Base64DecodeTest, SkipsForeignCharactersAndBoundsOutput) {
  uint8_t out[64] = {};
  // Line breaks, padding and high bytes inside a group do not break it.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy", out, sizeof out), 6u);
  EXPECT_EQ(std::memcmp(out, "foobar", 6), 0);
  EXPECT_EQ(Base64Decode("Zm\n9v\xff" "Ym=F=y", out, sizeof out), 6u);
  EXPECT_EQ(std::memcmp(out, "foobar", 6), 0);
  // All 64 values of the alphabet.
  const char* all = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ASSERT_EQ(Base64Decode(all, out, sizeof out), 48u);
  EXPECT_EQ(ToHex(out, 3), "001083");       // "ABCD"
  EXPECT_EQ(ToHex(out + 45, 3), "f3dfbf");  // "89+/"
  // Bytes beyond the capacity are dropped and not counted; the byte after the capacity is untouched.
  uint8_t small[4] = {0, 0, 0, 0x5a};
  EXPECT_EQ(Base64Decode("Zm9vYmFy", small, 3), 3u);
  EXPECT_EQ(std::memcmp(small, "foo", 3), 0);
  EXPECT_EQ(small[3], 0x5a);
  EXPECT_EQ(Base64Decode(nullptr, out, sizeof out), 0u);
  EXPECT_EQ(Base64Decode("Zm9v", nullptr, 0), 0u);
}

}  // namespace
