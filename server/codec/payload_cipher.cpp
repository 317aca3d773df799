#include "server/codec/payload_cipher.h"

#include <array>
#include <cstring>
#include <utility>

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

// ---- Bit-sliced decryption of 8 or 16 blocks at a time (SSSE3 / AVX2) ----
// After the transpose, plane b holds bit b of every state byte: byte k of the plane is state byte k,
// and bit j of that byte belongs to block j. Each 16-byte lane of a wider vector is one group of 8
// blocks. The S-box becomes a circuit of XOR/AND, ShiftRows and the column rotations byte shuffles,
// so no load depends on secret data. Written with GCC vector extensions; the callers below compile it
// for one instruction set each.
typedef uint64_t Lanes128 __attribute__((vector_size(16)));
typedef uint64_t Lanes256 __attribute__((vector_size(32)));
typedef uint8_t Bytes128 __attribute__((vector_size(16)));
typedef uint8_t Bytes256 __attribute__((vector_size(32)));

template <class V>
struct BytesOf;
template <>
struct BytesOf<Lanes128> {
  using type = Bytes128;
};
template <>
struct BytesOf<Lanes256> {
  using type = Bytes256;
};

// Byte permutations inside each 16-byte lane; state byte k is row k % 4 of column k / 4.
struct InvShiftRowsOrder {  // row r moves r columns to the right
  static constexpr int At(int k) { return 4 * ((k / 4 - k % 4) & 3) + k % 4; }
};
struct RowsUp1 {  // each column's byte i takes byte i + 1 of the same column
  static constexpr int At(int k) { return k / 4 * 4 + (k + 1) % 4; }
};
struct RowsUp2 {
  static constexpr int At(int k) { return k / 4 * 4 + (k + 2) % 4; }
};

template <class Order, class V, std::size_t... I>
[[gnu::always_inline]] inline void PermuteImpl(const V& in, V& out, std::index_sequence<I...>) {
  using B = typename BytesOf<V>::type;
  out = reinterpret_cast<V>(__builtin_shufflevector(reinterpret_cast<B>(in), reinterpret_cast<B>(in),
                                                    (Order::At(I % 16) + I / 16 * 16)...));
}

// Vectors pass by reference: by value they would change the ABI of functions built without AVX.
template <class Order, class V>
[[gnu::always_inline]] inline void Permute(const V& in, V& out) {
  PermuteImpl<Order>(in, out, std::make_index_sequence<sizeof(V)>());
}

// One 16-byte pattern in every lane of `out`, and two blocks from separate places as one 32-byte vector.
[[gnu::always_inline]] inline void LoadLanes(const uint8_t* lane, Lanes128& out) { std::memcpy(&out, lane, 16); }
[[gnu::always_inline]] inline void LoadLanes(const uint8_t* lane, Lanes256& out) {
  Lanes128 half;
  std::memcpy(&half, lane, 16);
  out = __builtin_shufflevector(half, half, 0, 1, 0, 1);
}
[[gnu::always_inline]] inline void LoadPair(const uint8_t* first, const uint8_t*, Lanes128& out) {
  std::memcpy(&out, first, 16);
}
[[gnu::always_inline]] inline void LoadPair(const uint8_t* first, const uint8_t* second, Lanes256& out) {
  Lanes128 low, high;
  std::memcpy(&low, first, 16);
  std::memcpy(&high, second, 16);
  out = __builtin_shufflevector(low, high, 0, 1, 2, 3);
}

template <class V>
[[gnu::always_inline]] inline void SwapMove(V& a, V& b, int shift, uint64_t mask) {
  const V t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

// 8x8 bit transposes between 8 loaded vectors and bit planes; its own inverse.
template <class V>
[[gnu::always_inline]] inline void Transpose(V (&x)[8]) {
  constexpr uint64_t k1 = 0x5555555555555555u, k2 = 0x3333333333333333u, k4 = 0x0f0f0f0f0f0f0f0fu;
  for (int i = 0; i < 8; i += 2) SwapMove(x[i], x[i + 1], 1, k1);
  for (int i : {0, 1, 4, 5}) SwapMove(x[i], x[i + 2], 2, k2);
  for (int i = 0; i < 4; ++i) SwapMove(x[i], x[i + 4], 4, k4);
}

// Inverse S-box of every byte, for input already XORed with 0x63 (the round keys carry it):
// InvS(y) = L(S'(L(y ^ 0x63))), where L is the linear part of the inverse affine map and S' the S-box
// without its constant. The nonlinear middle is that of the published depth-16 Boyar-Peralta S-box
// circuit (34 AND, 29 XOR); its top and bottom linear layers, with L folded into each, were found
// again by a greedy search for short XOR sequences (23 and 35 XORs).
template <class V>
[[gnu::always_inline]] inline void InvSubBytes(V (&s)[8]) {
  const V y0 = s[0], y1 = s[1], y2 = s[2], y3 = s[3], y4 = s[4], y5 = s[5], y6 = s[6], y7 = s[7];
  // Top linear layer: the middle's 22 inputs from the input bits.
  const V T1 = y3 ^ y4; const V T2 = y6 ^ y7; const V T4 = T1 ^ T2; const V T8 = y3 ^ T4;
  const V T9 = y0 ^ T1; const V T3 = y1 ^ T9; const V T10 = T8 ^ T9; const V T13 = T4 ^ T3;
  const V T22 = y4 ^ y6; const V T20 = T3 ^ T22; const V T19 = T1 ^ T20; const V T17 = y5 ^ T19;
  const V T16 = T9 ^ T17; const V T23 = y4 ^ y7; const V T24 = y0 ^ y3; const V T25 = y5 ^ T1;
  const V T26 = y1 ^ T17; const V a0 = y2 ^ y7; const V T14 = T20 ^ a0; const V T15 = T1 ^ T14;
  const V T27 = T10 ^ T15; const V T6 = T16 ^ T27; const V U7 = y5 ^ a0;
  // Nonlinear middle: inversion in GF(2^8) through GF(2^4).
  const V M1 = T13 & T6; const V M2 = T23 & T8; const V M3 = T14 ^ M1; const V M4 = T19 & U7;
  const V M5 = M4 ^ M1; const V M6 = T3 & T16; const V M7 = T22 & T9; const V M8 = T26 ^ M6;
  const V M9 = T20 & T17; const V M10 = M9 ^ M6; const V M11 = T1 & T15; const V M12 = T4 & T27;
  const V M13 = M12 ^ M11; const V M14 = T2 & T10; const V M15 = M14 ^ M11; const V M16 = M3 ^ M2;
  const V M17 = M5 ^ T24; const V M18 = M8 ^ M7; const V M19 = M10 ^ M15; const V M20 = M16 ^ M13;
  const V M21 = M17 ^ M15; const V M22 = M18 ^ M13; const V M23 = M19 ^ T25; const V M24 = M22 ^ M23;
  const V M25 = M22 & M20; const V M26 = M21 ^ M25; const V M27 = M20 ^ M21; const V M28 = M23 ^ M25;
  const V M29 = M28 & M27; const V M30 = M26 & M24; const V M31 = M20 & M23; const V M32 = M27 & M31;
  const V M33 = M27 ^ M25; const V M34 = M21 & M22; const V M35 = M24 & M34; const V M36 = M24 ^ M25;
  const V M37 = M21 ^ M29; const V M38 = M32 ^ M33; const V M39 = M23 ^ M30; const V M40 = M35 ^ M36;
  const V M41 = M38 ^ M40; const V M42 = M37 ^ M39; const V M43 = M37 ^ M38; const V M44 = M39 ^ M40;
  const V M45 = M42 ^ M41; const V M46 = M44 & T6; const V M47 = M40 & T8; const V M48 = M39 & U7;
  const V M49 = M43 & T16; const V M50 = M38 & T9; const V M51 = M37 & T17; const V M52 = M42 & T15;
  const V M53 = M45 & T27; const V M54 = M41 & T10; const V M55 = M44 & T13; const V M56 = M40 & T23;
  const V M57 = M39 & T19; const V M58 = M43 & T3; const V M59 = M38 & T22; const V M60 = M37 & T20;
  const V M61 = M42 & T1; const V M62 = M45 & T4; const V M63 = M41 & T2;
  // Bottom linear layer: the output bits from the middle's 18 products.
  const V b0 = M52 ^ M61; const V b1 = M59 ^ b0; const V b2 = M58 ^ b1; const V b3 = M62 ^ b2;
  const V b4 = M49 ^ M50; const V b5 = M54 ^ b3; const V b6 = M48 ^ M56; const V b7 = M47 ^ b4;
  const V b8 = M50 ^ M51; const V b9 = M55 ^ M63; const V b10 = M54 ^ b6; const V b11 = M60 ^ b10;
  const V b12 = M46 ^ b5; const V b13 = b7 ^ b11; const V b14 = M57 ^ b13; const V b15 = M62 ^ b0;
  const V b16 = M47 ^ b8; const V b17 = M46 ^ b8; const V b18 = M63 ^ b2; const V b19 = b1 ^ b9;
  const V b20 = M58 ^ b15; const V b21 = M49 ^ b5; const V b22 = M61 ^ b9; const V b23 = b6 ^ b18;
  const V b24 = M53 ^ M57; const V b25 = M53 ^ b3; const V b26 = b23 ^ b24; const V o6 = b13 ^ b19;
  const V o7 = M51 ^ b21; const V o2 = b12 ^ b16; const V o4 = M48 ^ b12; const V o0 = M57 ^ b22;
  const V o1 = b4 ^ b25; const V o5 = b14 ^ b20; const V o3 = b17 ^ b26;
  s[0] = o0, s[1] = o1, s[2] = o2, s[3] = o3, s[4] = o4, s[5] = o5, s[6] = o6, s[7] = o7;
}

// Multiplication by x in GF(2^8) of every byte (reduction by 0x1b).
template <class V>
[[gnu::always_inline]] inline void Xtime(const V (&a)[8], V (&out)[8]) {
  out[0] = a[7];
  out[1] = a[0] ^ a[7];
  out[2] = a[1];
  out[3] = a[2] ^ a[7];
  out[4] = a[3] ^ a[7];
  out[5] = a[4];
  out[6] = a[5];
  out[7] = a[6];
}

// InvMixColumns as MixColumns after the column map u_i = a_i ^ 4 (a_i ^ a_{i+2}): the circulant
// (0e 0b 0d 09) is the product of (02 03 01 01) and (05 00 04 00).
template <class V>
[[gnu::always_inline]] inline void InvMixColumns(V (&a)[8]) {
  V d[8], twice[8], four[8];
  for (int b = 0; b < 8; ++b) {
    Permute<RowsUp2>(a[b], d[b]);
    d[b] ^= a[b];
  }
  Xtime(d, twice);
  Xtime(twice, four);
  V up1[8], t[8], t2[8];
  for (int b = 0; b < 8; ++b) {
    const V u = a[b] ^ four[b];
    Permute<RowsUp1>(u, up1[b]);
    t[b] = u ^ up1[b];
  }
  // MixColumns: b_i = 2 (u_i ^ u_{i+1}) ^ u_{i+1} ^ u_{i+2} ^ u_{i+3}.
  Xtime(t, t2);
  for (int b = 0; b < 8; ++b) {
    Permute<RowsUp2>(t[b], a[b]);
    a[b] ^= t2[b] ^ up1[b];
  }
}

template <class V>
[[gnu::always_inline]] inline void AddRoundKey(V (&s)[8], const uint8_t (&planes)[8][16]) {
  for (int b = 0; b < 8; ++b) {
    V k;
    LoadLanes(planes[b], k);
    s[b] ^= k;
  }
}

// CBC decryption of `batches` runs of 8 * sizeof(V) bytes in place; `previous` is the ciphertext
// block before the first and comes back as the last one.
template <class V>
[[gnu::always_inline]] inline void SlicedCbcDecrypt(const uint8_t (*keys)[8][16], uint8_t* p, std::size_t batches,
                                                    uint8_t (&previous)[16]) {
  constexpr std::size_t kWidth = sizeof(V);
  for (; batches > 0; --batches, p += 8 * kWidth) {
    V s[8];
    for (int j = 0; j < 8; ++j) std::memcpy(&s[j], p + kWidth * j, kWidth);
    uint8_t last[16];
    std::memcpy(last, p + 8 * kWidth - 16, 16);
    Transpose(s);
    AddRoundKey(s, keys[10]);
    for (int round = 9; round >= 0; --round) {
      for (V& plane : s) Permute<InvShiftRowsOrder>(V(plane), plane);
      InvSubBytes(s);
      AddRoundKey(s, keys[round]);
      if (round > 0) InvMixColumns(s);
    }
    Transpose(s);
    // Vector j holds blocks j * kWidth / 16 onwards; each block takes the ciphertext 16 bytes before
    // it. Storing from the end keeps that ciphertext intact until it is read.
    for (int j = 7; j >= 1; --j) {
      V chain;
      std::memcpy(&chain, p + kWidth * j - 16, kWidth);
      s[j] ^= chain;
      std::memcpy(p + kWidth * j, &s[j], kWidth);
    }
    V chain;
    LoadPair(previous, p, chain);
    s[0] ^= chain;
    std::memcpy(p, &s[0], kWidth);
    std::memcpy(previous, last, 16);
  }
}

// Each engine is the same code compiled for its instruction set; CpuHas guards the calls.
#if defined(__x86_64__) || defined(__i386__)
#define KV_CODEC_TARGET(isa) [[gnu::target(isa)]]
#else
#define KV_CODEC_TARGET(isa)
#endif

KV_CODEC_TARGET("ssse3") void SlicedCbcDecryptSsse3(const uint8_t (*keys)[8][16], uint8_t* p,
                                                     std::size_t batches, uint8_t (&previous)[16]) {
  SlicedCbcDecrypt<Lanes128>(keys, p, batches, previous);
}

KV_CODEC_TARGET("avx2") void SlicedCbcDecryptAvx2(const uint8_t (*keys)[8][16], uint8_t* p,
                                                   std::size_t batches, uint8_t (&previous)[16]) {
  SlicedCbcDecrypt<Lanes256>(keys, p, batches, previous);
}

bool CpuHas(PayloadCipher::Engine engine) {
  switch (engine) {
#if defined(__x86_64__) || defined(__i386__)
    case PayloadCipher::Engine::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case PayloadCipher::Engine::kSsse3:
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3");
#else
    case PayloadCipher::Engine::kAvx2:
    case PayloadCipher::Engine::kSsse3:
      return false;
#endif
    default:
      return true;
  }
}

}  // namespace

bool PayloadCipher::Supports(Engine engine) { return CpuHas(engine); }

PayloadCipher::PayloadCipher(const uint8_t* key, Engine engine) {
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
  for (int round = 0; round <= 10; ++round) {
    for (int k = 0; k < 16; ++k) {
      uint8_t byte = static_cast<uint8_t>(enc_[4 * round + k / 4] >> (24 - 8 * (k % 4)));
      if (round > 0) byte ^= 0x63;
      for (int b = 0; b < 8; ++b) sliced_[round][b][k] = (byte >> b & 1) ? 0xff : 0x00;
    }
  }
  if (engine == Engine::kBest) engine = Engine::kAvx2;
  if (engine == Engine::kAvx2 && !CpuHas(engine)) engine = Engine::kSsse3;
  if (engine == Engine::kSsse3 && !CpuHas(engine)) engine = Engine::kPortable;
  engine_ = engine;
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
  const uint32_t whole = length / 16 * 16;
  uint32_t off = 0;
  uint8_t chain[16] = {};
  // Runs of 16 and then of 8 blocks go through the bit-sliced engine; fewer than 8 left take the tables.
  if (engine_ == Engine::kAvx2 && whole >= 256) {
    SlicedCbcDecryptAvx2(sliced_, buffer, whole / 256, chain);
    off = whole / 256 * 256;
  }
  if (engine_ != Engine::kPortable && whole - off >= 128) {
    SlicedCbcDecryptSsse3(sliced_, buffer + off, (whole - off) / 128, chain);
    off += (whole - off) / 128 * 128;
  }
  uint32_t previous[4];
  for (int c = 0; c < 4; ++c) previous[c] = Load32(chain + 4 * c);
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
