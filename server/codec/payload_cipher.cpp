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
  uint32_t tdLast[4][256];  // inverse S-box byte placed in lane k, for the last decryption round
};

constexpr uint32_t Rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

constexpr Tables MakeTables() {
  Tables t{};
  // Powers of the generator 3 give the logarithm table, and with it every multiplicative inverse.
  uint8_t exp[256] = {};
  uint8_t log[256] = {};
  uint8_t power = 1;
  for (int e = 0; e < 255; ++e) {
    exp[e] = power;
    log[power] = static_cast<uint8_t>(e);
    power = static_cast<uint8_t>(power ^ Xtime(power));
  }
  for (int i = 0; i < 256; ++i) {
    const uint8_t inverse = i == 0 ? 0 : exp[(255 - log[i]) % 255];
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
  for (int i = 0; i < 256; ++i)
    for (int k = 0; k < 4; ++k) t.tdLast[k][i] = uint32_t{t.inv[i]} << (24 - 8 * k);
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
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void Store32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint32_t B0(uint32_t w) { return w >> 24; }
inline uint32_t B1(uint32_t w) { return (w >> 16) & 0xff; }
inline uint32_t B2(uint32_t w) { return (w >> 8) & 0xff; }
inline uint32_t B3(uint32_t w) { return w & 0xff; }

// The initial key addition and the nine full rounds of either direction; returns the last round key.
// N independent states advance round by round side by side, so the table loads of one block overlap
// those of the others (CBC decryption and the single-block calls use it; CBC encryption is serial).
// Encryption takes column j's bytes from columns j, j+1, j+2, j+3, decryption from j, j+3, j+2, j+1.
template <bool kInverse, int N>
[[gnu::always_inline]] inline const uint32_t* FullRounds(const uint32_t* rk, uint32_t (&s)[N][4]) {
  const auto& T = kInverse ? kT.td : kT.te;
  constexpr int k1 = kInverse ? 3 : 1;
  constexpr int k3 = kInverse ? 1 : 3;
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < 4; ++c) s[n][c] ^= rk[c];
#pragma GCC unroll 9
  for (int round = 1; round < 10; ++round) {
    rk += 4;
    for (int n = 0; n < N; ++n) {
      const uint32_t w[4] = {s[n][0], s[n][1], s[n][2], s[n][3]};
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        s[n][j] = T[0][B0(w[j])] ^ T[1][B1(w[(j + k1) & 3])] ^ T[2][B2(w[(j + 2) & 3])] ^
                  T[3][B3(w[(j + k3) & 3])] ^ rk[j];
      }
    }
  }
  return rk + 4;
}

template <int N>
[[gnu::always_inline]] inline void EncryptStates(const uint32_t* rk, uint32_t (&s)[N][4]) {
  rk = FullRounds<false>(rk, s);
  // Last round: SubBytes and ShiftRows only; the S-box byte sits in a known lane of each table word.
  for (int n = 0; n < N; ++n) {
    const uint32_t a = s[n][0], b = s[n][1], c = s[n][2], d = s[n][3];
    s[n][0] = (kT.te[2][B0(a)] & 0xff000000u) ^ (kT.te[3][B1(b)] & 0x00ff0000u) ^
              (kT.te[0][B2(c)] & 0x0000ff00u) ^ (kT.te[1][B3(d)] & 0x000000ffu) ^ rk[0];
    s[n][1] = (kT.te[2][B0(b)] & 0xff000000u) ^ (kT.te[3][B1(c)] & 0x00ff0000u) ^
              (kT.te[0][B2(d)] & 0x0000ff00u) ^ (kT.te[1][B3(a)] & 0x000000ffu) ^ rk[1];
    s[n][2] = (kT.te[2][B0(c)] & 0xff000000u) ^ (kT.te[3][B1(d)] & 0x00ff0000u) ^
              (kT.te[0][B2(a)] & 0x0000ff00u) ^ (kT.te[1][B3(b)] & 0x000000ffu) ^ rk[2];
    s[n][3] = (kT.te[2][B0(d)] & 0xff000000u) ^ (kT.te[3][B1(a)] & 0x00ff0000u) ^
              (kT.te[0][B2(b)] & 0x0000ff00u) ^ (kT.te[1][B3(c)] & 0x000000ffu) ^ rk[3];
  }
}

template <int N>
[[gnu::always_inline]] inline void DecryptStates(const uint32_t* rk, uint32_t (&s)[N][4]) {
  rk = FullRounds<true>(rk, s);
  const auto& L = kT.tdLast;
  for (int n = 0; n < N; ++n) {
    const uint32_t a = s[n][0], b = s[n][1], c = s[n][2], d = s[n][3];
    s[n][0] = L[0][B0(a)] ^ L[1][B1(d)] ^ L[2][B2(c)] ^ L[3][B3(b)] ^ rk[0];
    s[n][1] = L[0][B0(b)] ^ L[1][B1(a)] ^ L[2][B2(d)] ^ L[3][B3(c)] ^ rk[1];
    s[n][2] = L[0][B0(c)] ^ L[1][B1(b)] ^ L[2][B2(a)] ^ L[3][B3(d)] ^ rk[2];
    s[n][3] = L[0][B0(d)] ^ L[1][B1(c)] ^ L[2][B2(b)] ^ L[3][B3(a)] ^ rk[3];
  }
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
  uint32_t st[1][4] = {{Load32(in), Load32(in + 4), Load32(in + 8), Load32(in + 12)}};
  EncryptStates<1>(enc_, st);
  for (int c = 0; c < 4; ++c) Store32(out + 4 * c, st[0][c]);
}

void PayloadCipher::DecryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  uint32_t st[1][4] = {{Load32(in), Load32(in + 4), Load32(in + 8), Load32(in + 12)}};
  DecryptStates<1>(dec_, st);
  for (int c = 0; c < 4; ++c) Store32(out + 4 * c, st[0][c]);
}

uint32_t PayloadCipher::EncipherBody(uint8_t* buffer, uint32_t length) const {
  if (buffer == nullptr || length == 0) return 0;
  const uint64_t rounded = (uint64_t{length} + 15u) / 16u * 16u;
  if (rounded > 0xffffffffu) return 0;  // no room to express the padded length
  // The chain stays in registers: each block is XORed in, encrypted and written back.
  uint32_t chain[1][4] = {{0, 0, 0, 0}};
  for (uint64_t off = 0; off < rounded; off += 16) {
    uint8_t* block = buffer + off;
    for (int c = 0; c < 4; ++c) chain[0][c] ^= Load32(block + 4 * c);
    EncryptStates<1>(enc_, chain);
    for (int c = 0; c < 4; ++c) Store32(block + 4 * c, chain[0][c]);
  }
  return static_cast<uint32_t>(rounded);
}

void PayloadCipher::DecipherBlocks(uint8_t* buffer, uint32_t length) const {
  if (buffer == nullptr) return;
  constexpr int kLanes = 2;
  uint32_t previous[4] = {0, 0, 0, 0};
  const uint32_t whole = length / 16 * 16;
  uint32_t off = 0;
  // Blocks decrypt independently of each other; only the final XOR needs the previous ciphertext.
  for (; whole - off >= 16u * kLanes; off += 16u * kLanes) {
    uint32_t st[kLanes][4];
    uint32_t saved[kLanes][4];
    for (int n = 0; n < kLanes; ++n)
      for (int c = 0; c < 4; ++c) saved[n][c] = st[n][c] = Load32(buffer + off + 16 * n + 4 * c);
    DecryptStates<kLanes>(dec_, st);
    for (int n = 0; n < kLanes; ++n) {
      const uint32_t* before = n == 0 ? previous : saved[n - 1];
      for (int c = 0; c < 4; ++c) Store32(buffer + off + 16 * n + 4 * c, st[n][c] ^ before[c]);
    }
    for (int c = 0; c < 4; ++c) previous[c] = saved[kLanes - 1][c];
  }
  for (; off < whole; off += 16) {
    uint32_t st[1][4];
    uint32_t saved[4];
    for (int c = 0; c < 4; ++c) saved[c] = st[0][c] = Load32(buffer + off + 4 * c);
    DecryptStates<1>(dec_, st);
    for (int c = 0; c < 4; ++c) {
      Store32(buffer + off + 4 * c, st[0][c] ^ previous[c]);
      previous[c] = saved[c];
    }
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
