#include "patch/crc32.h"

#include "common/endian.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The checksum as polynomials over GF(2). A string of n bits is the polynomial M(x) whose first
// bit is the coefficient of x^(n-1) and whose last is that of x^0. P(x) = x^32 + 0x04C11DB7 (the
// 33-bit 0x104C11DB7). Both ways below keep the same 32-bit register R (the checksum without its
// final XOR): after a string M of n bits, starting from R0,
//
//   R = (R0 * x^n + M * x^32) mod P,
//
// so the register after M1 then M2 is the register after M2 started from the register after M1:
// any split of the data gives the same result. The checksum is ~R, with R0 = ~crc of the pieces
// before (0xFFFFFFFF at the start).
//
// R0 * x^n is the same as XOR-ing R0 into the first 32 bits of M (for n >= 32): the folding way
// does that and then only needs M * x^32 mod P.

namespace {

constexpr uint64_t kPoly = 0x104C11DB7u;

// The most-significant-bit-first table of the polynomial, as bzip2 uses for its block checksums:
// entry[0][i] is the register after shifting i (placed in the top byte) through 8 steps.
// entry[k][i] is entry[0][i] followed by k zero bytes, so that eight bytes can be taken in one
// step ("slicing by 8") with the same result as eight steps through entry[0].
struct Crc32Tables {
  uint32_t entry[8][256];
  constexpr Crc32Tables() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t reg = i << 24;
      for (int bit = 0; bit < 8; ++bit) {
        reg = (reg & 0x80000000u) ? (reg << 1) ^ static_cast<uint32_t>(kPoly) : reg << 1;
      }
      entry[0][i] = reg;
    }
    for (int k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t prev = entry[k - 1][i];
        entry[k][i] = (prev << 8) ^ entry[0][prev >> 24];
      }
    }
  }
};
constexpr Crc32Tables kCrc32;
static_assert(kCrc32.entry[0][1] == 0x04C11DB7u, "CRC table must be MSB-first for 0x04C11DB7");

// The register after `count` bytes at `p`, from `reg`.
uint32_t TableRegister(uint32_t reg, const unsigned char* p, size_t count) {
  const auto& t = kCrc32.entry;
  // Eight bytes at a time: the register absorbs the first four, the next four are independent.
  for (; count >= 8; count -= 8, p += 8) {
    const uint32_t a = reg ^ LoadBe32(p);
    const uint32_t b = LoadBe32(p + 4);
    reg = t[7][a >> 24] ^ t[6][(a >> 16) & 0xff] ^ t[5][(a >> 8) & 0xff] ^ t[4][a & 0xff] ^
          t[3][b >> 24] ^ t[2][(b >> 16) & 0xff] ^ t[1][(b >> 8) & 0xff] ^ t[0][b & 0xff];
  }
  for (; count > 0; --count, ++p) reg = (reg << 8) ^ t[0][(reg >> 24) ^ *p];
  return reg;
}

// ---------------------------------------------------------------------------------------------
// Folding with carry-less multiplication (the method of Intel's "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ", in its non-reflected form).
//
// Sixteen bytes loaded with their order reversed make a 128-bit value whose bit i is the
// coefficient of x^i of those 128 message bits: the first byte's top bit is bit 127.
//
// Folding. Let A = Ah * x^64 + Al be 128 bits of the message and B the 128 bits that start d bits
// later; in M they stand as A * x^(m+d) + B * x^m. Then
//
//   A * x^(m+d) = (Ah * x^(d+64) + Al * x^d) * x^m
//              == (Ah * (x^(d+64) mod P) + Al * (x^d mod P)) * x^m   (mod P),
//
// and both products (64 by 32 bits) have degree below 96: A can be replaced by that sum XOR-ed
// into B without changing M mod P. Four lanes of 128 bits take 64 bytes a step (d = 512); at the
// end they fold into one (d = 384, 256, 128), which then takes 16 bytes a step (d = 128).
//
// Reduction. For the last 128 bits R = Rh * x^64 + Rl of what is left, the register is
//   R * x^32 mod P:
//   T = Rh * (x^96 mod P) + Rl * x^32                  (degree < 96,  T == R * x^32)
//   U = Th * (x^64 mod P) + Tl, T = Th * x^64 + Tl     (degree < 64,  U == T)
//   U mod P by Barrett: with mu = floor(x^64 / P) and U = Uh * x^32 + Ul,
//   q = floor(Uh * mu / x^32) is exactly floor(U / P) (deg U < 2 * deg P), and
//   U mod P = U + q * P, of which the low 32 bits are the register.
// The bytes after the last whole 16 go through the table.

// x^n mod P, shifting one bit at a time.
constexpr uint64_t XPowModP(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kPoly;
  }
  return r;
}

// floor(x^64 / P), by long division.
constexpr uint64_t BarrettMu() {
  // x^64 does not fit in 64 bits: the first step of the division is taken here, quotient x^32
  // and remainder x^64 - x^32 * P, which is P's low 32 bits moved up by 32.
  uint64_t quotient = uint64_t{1} << 32;
  uint64_t rest = (kPoly ^ (uint64_t{1} << 32)) << 32;
  for (int bit = 63; bit >= 32; --bit) {
    if (rest & (uint64_t{1} << bit)) {
      rest ^= kPoly << (bit - 32);
      quotient |= uint64_t{1} << (bit - 32);
    }
  }
  return quotient;
}

// The constants, written out (as the white paper lists them for this polynomial) and recomputed.
constexpr uint64_t kX576 = 0x8833794Cu, kX512 = 0xE6228B11u;  // 4-lane fold, d = 512
constexpr uint64_t kX448 = 0x64BF7A9Bu, kX384 = 0x8C3828A8u;  // lane 0 into lane 3, d = 384
constexpr uint64_t kX320 = 0x569700E5u, kX256 = 0x75BE46B7u;  // lane 1 into lane 3, d = 256
constexpr uint64_t kX192 = 0xC5B9CD4Cu, kX128 = 0xE8A45605u;  // d = 128
constexpr uint64_t kX96 = 0xF200AA66u, kX64 = 0x490D678Du;    // reduction
constexpr uint64_t kMu = 0x104D101DFu;                         // floor(x^64 / P)
static_assert(kX576 == XPowModP(576) && kX512 == XPowModP(512), "x^576, x^512 mod P");
static_assert(kX448 == XPowModP(448) && kX384 == XPowModP(384), "x^448, x^384 mod P");
static_assert(kX320 == XPowModP(320) && kX256 == XPowModP(256), "x^320, x^256 mod P");
static_assert(kX192 == XPowModP(192) && kX128 == XPowModP(128), "x^192, x^128 mod P");
static_assert(kX96 == XPowModP(96) && kX64 == XPowModP(64), "x^96, x^64 mod P");
static_assert(kMu == BarrettMu(), "floor(x^64 / P)");
static_assert(XPowModP(32) == (kPoly & 0xFFFFFFFFu), "x^32 mod P is P's low part");

// Below this many bytes the table is as quick: the folding needs 64 to start.
constexpr size_t kFoldMinimum = 64;

#if defined(__x86_64__)

#define CRC32_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

// 16 bytes at `p`, their order reversed: the first byte's top bit becomes bit 127.
CRC32_FOLD_TARGET inline __m128i LoadReversed(const unsigned char* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// x moved d bits on: high half times `k`'s high half (x^(d+64) mod P), low half times its low
// half (x^d mod P).
CRC32_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// The low 64 bits of a * b, for products known to fit.
CRC32_FOLD_TARGET inline uint64_t MultiplyLow(uint64_t a, uint64_t b) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                               _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// The register after `count` (at least kFoldMinimum) bytes at `p`, from `reg`.
CRC32_FOLD_TARGET uint32_t FoldRegister(uint32_t reg, const unsigned char* p, size_t count) {
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kX576), static_cast<long long>(kX512));
  const __m128i k384 = _mm_set_epi64x(static_cast<long long>(kX448), static_cast<long long>(kX384));
  const __m128i k256 = _mm_set_epi64x(static_cast<long long>(kX320), static_cast<long long>(kX256));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kX192), static_cast<long long>(kX128));

  // R0 * x^n: the register goes into the first 32 bits of the message.
  __m128i x0 = _mm_xor_si128(LoadReversed(p), _mm_set_epi32(static_cast<int>(reg), 0, 0, 0));
  __m128i x1 = LoadReversed(p + 16);
  __m128i x2 = LoadReversed(p + 32);
  __m128i x3 = LoadReversed(p + 48);
  p += 64;
  count -= 64;
  for (; count >= 64; count -= 64, p += 64) {
    x0 = _mm_xor_si128(Fold(x0, k512), LoadReversed(p));
    x1 = _mm_xor_si128(Fold(x1, k512), LoadReversed(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k512), LoadReversed(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k512), LoadReversed(p + 48));
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(Fold(x0, k384), Fold(x1, k256)),
                            _mm_xor_si128(Fold(x2, k128), x3));
  for (; count >= 16; count -= 16, p += 16) x = _mm_xor_si128(Fold(x, k128), LoadReversed(p));

  // T = Rh * (x^96 mod P) + Rl * x^32.
  const __m128i t = _mm_xor_si128(
      _mm_clmulepi64_si128(x, _mm_cvtsi64_si128(static_cast<long long>(kX96)), 0x01),
      _mm_slli_si128(_mm_move_epi64(x), 4));
  // U = Th * (x^64 mod P) + Tl.
  const uint64_t th = static_cast<uint64_t>(_mm_extract_epi64(t, 1));
  const uint64_t u = MultiplyLow(th, kX64) ^ static_cast<uint64_t>(_mm_cvtsi128_si64(t));
  // U mod P.
  const uint64_t q = MultiplyLow(u >> 32, kMu) >> 32;
  reg = static_cast<uint32_t>(u ^ MultiplyLow(q, kPoly));
  return TableRegister(reg, p, count);
}

bool DetectFolding() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#else

uint32_t FoldRegister(uint32_t reg, const unsigned char* p, size_t count) {
  return TableRegister(reg, p, count);
}

bool DetectFolding() { return false; }

#endif

// Decided once, on first use.
bool CanFold() {
  static const bool can_fold = DetectFolding();
  return can_fold;
}

}  // namespace

uint32_t UpdateCrc32Table(uint32_t crc, const void* data, size_t count) {
  return ~TableRegister(~crc, static_cast<const unsigned char*>(data), count);
}

bool Crc32FoldingAvailable() { return CanFold(); }

uint32_t UpdateCrc32Folding(uint32_t crc, const void* data, size_t count) {
  if (count < kFoldMinimum || !CanFold()) return UpdateCrc32Table(crc, data, count);
  return ~FoldRegister(~crc, static_cast<const unsigned char*>(data), count);
}

uint32_t UpdateCrc32(uint32_t crc, const void* data, size_t count) {
  return UpdateCrc32Folding(crc, data, count);
}

uint32_t ComputeCrc32(const void* data, uint32_t count) { return UpdateCrc32(0, data, count); }
