#include "server/codec/payload_cipher.h"

#include <array>
#include <cstring>

#include "platform/text/utf_convert.h"

namespace {

// The S-box and the eight round tables are derived at compile time from GF(2^8) arithmetic, so no
// table is typed in by hand.
constexpr uint8_t Xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}

struct Tables {
  uint8_t sbox[256];
  uint8_t inv[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
};

constexpr uint32_t Rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

constexpr Tables MakeTables() {
  Tables t{};
  for (int i = 0; i < 256; ++i) {
    // Multiplicative inverse by brute force (compile time only), then the affine transform.
    uint8_t inverse = 0;
    for (int j = 1; j < 256 && i != 0; ++j) {
      if (Mul(static_cast<uint8_t>(i), static_cast<uint8_t>(j)) == 1) {
        inverse = static_cast<uint8_t>(j);
        break;
      }
    }
    uint8_t s = inverse;
    uint8_t x = inverse;
    for (int k = 0; k < 4; ++k) {
      x = static_cast<uint8_t>((x << 1) | (x >> 7));
      s ^= x;
    }
    s ^= 0x63;
    t.sbox[i] = s;
    t.inv[s] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.sbox[i];
    // Big-endian column words: te0 = [2s, s, s, 3s].
    const uint32_t e = (uint32_t{Mul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | Mul(s, 3);
    const uint8_t v = t.inv[i];
    const uint32_t d = (uint32_t{Mul(v, 14)} << 24) | (uint32_t{Mul(v, 9)} << 16) |
                       (uint32_t{Mul(v, 13)} << 8) | Mul(v, 11);
    t.te[0][i] = e;
    t.td[0][i] = d;
    for (int r = 1; r < 4; ++r) {
      t.te[r][i] = Rotr8(t.te[r - 1][i]);
      t.td[r][i] = Rotr8(t.td[r - 1][i]);
    }
  }
  return t;
}

constexpr Tables kT = MakeTables();

inline uint32_t Load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t SubWord(uint32_t w) {
  return (uint32_t{kT.sbox[w >> 24]} << 24) | (uint32_t{kT.sbox[(w >> 16) & 0xff]} << 16) |
         (uint32_t{kT.sbox[(w >> 8) & 0xff]} << 8) | kT.sbox[w & 0xff];
}

// InvMixColumns of one round-key word, through the decryption tables: td[k][sbox[b]] undoes the S-box.
inline uint32_t InvMixWord(uint32_t w) {
  return kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 0xff]] ^
         kT.td[2][kT.sbox[(w >> 8) & 0xff]] ^ kT.td[3][kT.sbox[w & 0xff]];
}

}  // namespace

PayloadCipher::PayloadCipher(const uint8_t* key) {
  static constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  for (int i = 0; i < 4; ++i) enc_[i] = Load32(key + 4 * i);
  for (int i = 4; i < 44; ++i) {
    uint32_t temp = enc_[i - 1];
    if (i % 4 == 0) temp = SubWord((temp << 8) | (temp >> 24)) ^ (uint32_t{kRcon[i / 4 - 1]} << 24);
    enc_[i] = enc_[i - 4] ^ temp;
  }
  // Equivalent inverse cipher: round keys in reverse order, InvMixColumns on rounds 1 to 9.
  for (int round = 0; round <= 10; ++round) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t w = enc_[4 * (10 - round) + c];
      dec_[4 * round + c] = (round == 0 || round == 10) ? w : InvMixWord(w);
    }
  }
}

void PayloadCipher::EncryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  const uint32_t* rk = enc_;
  uint32_t s0 = Load32(in) ^ rk[0];
  uint32_t s1 = Load32(in + 4) ^ rk[1];
  uint32_t s2 = Load32(in + 8) ^ rk[2];
  uint32_t s3 = Load32(in + 12) ^ rk[3];
  for (int round = 1; round < 10; ++round) {
    rk += 4;
    const uint32_t t0 = kT.te[0][s0 >> 24] ^ kT.te[1][(s1 >> 16) & 0xff] ^ kT.te[2][(s2 >> 8) & 0xff] ^
                        kT.te[3][s3 & 0xff] ^ rk[0];
    const uint32_t t1 = kT.te[0][s1 >> 24] ^ kT.te[1][(s2 >> 16) & 0xff] ^ kT.te[2][(s3 >> 8) & 0xff] ^
                        kT.te[3][s0 & 0xff] ^ rk[1];
    const uint32_t t2 = kT.te[0][s2 >> 24] ^ kT.te[1][(s3 >> 16) & 0xff] ^ kT.te[2][(s0 >> 8) & 0xff] ^
                        kT.te[3][s1 & 0xff] ^ rk[2];
    const uint32_t t3 = kT.te[0][s3 >> 24] ^ kT.te[1][(s0 >> 16) & 0xff] ^ kT.te[2][(s1 >> 8) & 0xff] ^
                        kT.te[3][s2 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* sb = kT.sbox;
  Store32(out, ((uint32_t{sb[s0 >> 24]} << 24) | (uint32_t{sb[(s1 >> 16) & 0xff]} << 16) |
                (uint32_t{sb[(s2 >> 8) & 0xff]} << 8) | sb[s3 & 0xff]) ^ rk[0]);
  Store32(out + 4, ((uint32_t{sb[s1 >> 24]} << 24) | (uint32_t{sb[(s2 >> 16) & 0xff]} << 16) |
                    (uint32_t{sb[(s3 >> 8) & 0xff]} << 8) | sb[s0 & 0xff]) ^ rk[1]);
  Store32(out + 8, ((uint32_t{sb[s2 >> 24]} << 24) | (uint32_t{sb[(s3 >> 16) & 0xff]} << 16) |
                    (uint32_t{sb[(s0 >> 8) & 0xff]} << 8) | sb[s1 & 0xff]) ^ rk[2]);
  Store32(out + 12, ((uint32_t{sb[s3 >> 24]} << 24) | (uint32_t{sb[(s0 >> 16) & 0xff]} << 16) |
                     (uint32_t{sb[(s1 >> 8) & 0xff]} << 8) | sb[s2 & 0xff]) ^ rk[3]);
}

void PayloadCipher::DecryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  const uint32_t* rk = dec_;
  uint32_t s0 = Load32(in) ^ rk[0];
  uint32_t s1 = Load32(in + 4) ^ rk[1];
  uint32_t s2 = Load32(in + 8) ^ rk[2];
  uint32_t s3 = Load32(in + 12) ^ rk[3];
  for (int round = 1; round < 10; ++round) {
    rk += 4;
    const uint32_t t0 = kT.td[0][s0 >> 24] ^ kT.td[1][(s3 >> 16) & 0xff] ^ kT.td[2][(s2 >> 8) & 0xff] ^
                        kT.td[3][s1 & 0xff] ^ rk[0];
    const uint32_t t1 = kT.td[0][s1 >> 24] ^ kT.td[1][(s0 >> 16) & 0xff] ^ kT.td[2][(s3 >> 8) & 0xff] ^
                        kT.td[3][s2 & 0xff] ^ rk[1];
    const uint32_t t2 = kT.td[0][s2 >> 24] ^ kT.td[1][(s1 >> 16) & 0xff] ^ kT.td[2][(s0 >> 8) & 0xff] ^
                        kT.td[3][s3 & 0xff] ^ rk[2];
    const uint32_t t3 = kT.td[0][s3 >> 24] ^ kT.td[1][(s2 >> 16) & 0xff] ^ kT.td[2][(s1 >> 8) & 0xff] ^
                        kT.td[3][s0 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* ib = kT.inv;
  Store32(out, ((uint32_t{ib[s0 >> 24]} << 24) | (uint32_t{ib[(s3 >> 16) & 0xff]} << 16) |
                (uint32_t{ib[(s2 >> 8) & 0xff]} << 8) | ib[s1 & 0xff]) ^ rk[0]);
  Store32(out + 4, ((uint32_t{ib[s1 >> 24]} << 24) | (uint32_t{ib[(s0 >> 16) & 0xff]} << 16) |
                    (uint32_t{ib[(s3 >> 8) & 0xff]} << 8) | ib[s2 & 0xff]) ^ rk[1]);
  Store32(out + 8, ((uint32_t{ib[s2 >> 24]} << 24) | (uint32_t{ib[(s1 >> 16) & 0xff]} << 16) |
                    (uint32_t{ib[(s0 >> 8) & 0xff]} << 8) | ib[s3 & 0xff]) ^ rk[2]);
  Store32(out + 12, ((uint32_t{ib[s3 >> 24]} << 24) | (uint32_t{ib[(s2 >> 16) & 0xff]} << 16) |
                     (uint32_t{ib[(s1 >> 8) & 0xff]} << 8) | ib[s0 & 0xff]) ^ rk[3]);
}

uint32_t PayloadCipher::EncipherBody(uint8_t* buffer, uint32_t length) const {
  if (buffer == nullptr || length == 0) return 0;
  const uint64_t rounded = (uint64_t{length} + 15u) / 16u * 16u;
  if (rounded > 0xffffffffu) return 0;  // no room to express the padded length
  uint8_t chain[16] = {};
  for (uint64_t off = 0; off < rounded; off += 16) {
    uint8_t* block = buffer + off;
    for (int i = 0; i < 16; ++i) chain[i] ^= block[i];
    EncryptBlock(chain, chain);
    std::memcpy(block, chain, 16);
  }
  return static_cast<uint32_t>(rounded);
}

void PayloadCipher::DecipherBlocks(uint8_t* buffer, uint32_t length) const {
  if (buffer == nullptr) return;
  uint8_t previous[16] = {};
  uint8_t saved[16];
  uint8_t plain[16];
  for (uint32_t off = 0; off < length && length - off >= 16; off += 16) {
    uint8_t* block = buffer + off;
    std::memcpy(saved, block, 16);
    DecryptBlock(saved, plain);
    for (int i = 0; i < 16; ++i) block[i] = plain[i] ^ previous[i];
    std::memcpy(previous, saved, 16);
  }
}

bool PayloadCipher::DecryptSecret(const uint8_t* bytes, std::size_t n, std::u16string& text) const {
  text.clear();
  if (n > 16 || (bytes == nullptr && n > 0)) return false;
  uint8_t work[16] = {};
  if (n > 0) std::memcpy(work, bytes, n);
  DecipherBlocks(work, static_cast<uint32_t>(n));
  std::size_t len = 0;
  while (len < n && work[len] != 0) ++len;
  text = Utf8ToUtf16(reinterpret_cast<const char*>(work), len);
  return true;
}
