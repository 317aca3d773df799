/*
 * Computes MD5 digests, raw or as lowercase hex text. Whole 64-byte blocks are mixed straight from
 * the caller's memory into a four-word state; what remains is copied to a local buffer, padded,
 * given the message length and mixed in last. The state is then written out low byte first, and
 * the hex form is made from those 16 bytes. Everything lives on the stack, so separate calls share
 * nothing that changes.
 */
#include <cstring>

#include "server/codec/encodings.h"

namespace {

// The running state between blocks; the initial values are the starting point the MD5 standard
// fixes, so a new object is ready for the first block.
struct Md5State {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// `s` must lie between 1 and 31, as a shift by 32 would be undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Assembles the word from single bytes, so neither the alignment of `p` nor the byte order of the
// machine matters: 01 02 03 04 gives 0x04030201.
inline uint32_t LoadLe(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Expands to two statements, so it must not be the unbraced body of an if or a loop. It changes
// just its first word argument; the calls rotate the four names, which saves moving the values
// between variables.
#define KV_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);              \
  a = Rotl(a, s) + (b)

// A bitwise choice without branches: where a bit of x is 1 the result takes y, otherwise z. G does
// the same with z choosing between x and y.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Reads exactly 64 bytes at `block` and folds them into `st`. The order of the steps matters,
// since each one uses the word that the step before it has just changed.
void Transform(Md5State& st, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe(block + 4 * i);
  uint32_t a = st.a, b = st.b, c = st.c, d = st.d;

  // The first 16 steps take the message words in order; the later rounds take each word once too,
  // in another order.
  KV_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
  KV_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
  KV_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
  KV_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
  KV_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
  KV_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
  KV_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
  KV_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
  KV_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
  KV_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
  KV_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
  KV_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
  KV_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
  KV_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
  KV_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
  KV_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

  // Step i of this round, from 0, uses word (5i + 1) mod 16: 1, 6, 11, 0 and so on.
  KV_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
  KV_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
  KV_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
  KV_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  KV_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
  KV_MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
  KV_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
  KV_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  KV_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
  KV_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
  KV_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
  KV_MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
  KV_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
  KV_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  KV_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
  KV_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // Here the word is (3i + 5) mod 16: 5, 8, 11, 14, 1.
  KV_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
  KV_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
  KV_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
  KV_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
  KV_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
  KV_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  KV_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  KV_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
  KV_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
  KV_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
  KV_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
  KV_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
  KV_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
  KV_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
  KV_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  KV_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // Here the word is 7i mod 16: 0, 7, 14, 5.
  KV_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
  KV_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
  KV_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
  KV_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
  KV_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
  KV_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  KV_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
  KV_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
  KV_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  KV_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  KV_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
  KV_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
  KV_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
  KV_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
  KV_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  KV_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The state from before the block is added back, modulo 2^32, which chains this block to all
  // earlier ones.
  st.a += a;
  st.b += b;
  st.c += c;
  st.d += d;
}

#undef KV_MD5_STEP

}  // namespace

// The input is fed in slices of 2048 bytes; slicing does not change the digest.
void Md5Digest(const void* data, std::size_t length, uint8_t (&digest)[16]) {
  static constexpr std::size_t kSlice = 2048;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // A null pointer counts as empty input whatever the length says. This has to come before the bit
  // count is taken from `length`.
  if (p == nullptr) length = 0;
  Md5State st;
  const uint64_t bits = static_cast<uint64_t>(length) * 8u;
  std::size_t rest = length;
  while (rest >= 64) {
    // The slice is always a multiple of 64: with 200 bytes left it is 192, and 8 go to the tail.
    const std::size_t slice = rest < kSlice ? rest / 64 * 64 : kSlice;
    for (std::size_t off = 0; off < slice; off += 64) Transform(st, p + off);
    p += slice;
    rest -= slice;
  }
  uint8_t tail[128] = {};
  // The test also keeps a null `p` away from memcpy.
  if (rest > 0) std::memcpy(tail, p, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the 8-byte length need 9 bytes after the data. With 55 bytes left they
  // just fit into one block; with 56 a second is needed.
  const std::size_t tailLen = rest < 56 ? 64 : 128;
  // The bit count fills the last 8 bytes, low byte first: a 3-byte message has 24 bits, so
  // tail[56] is 0x18 and the other seven are 0.
  for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  Transform(st, tail);
  if (tailLen == 128) Transform(st, tail + 64);
  const uint32_t words[4] = {st.a, st.b, st.c, st.d};
  // Low byte first again, as in LoadLe: a word 0x67452301 is stored as 01 23 45 67.
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
}

int Md5Hex(const void* data, std::size_t length, char (&out)[33]) {
  static const char kHex[] = "0123456789abcdef";
  uint8_t digest[16];
  Md5Digest(data, length, digest);
  for (int i = 0; i < 16; ++i) {
    // High digit first, so a byte 0xd4 reads "d4"; byte i fills characters 2i and 2i + 1, leaving
    // index 32 for the NUL.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  out[32] = '\0';
  return 32;
}
