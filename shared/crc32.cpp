// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "shared/crc32.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PELMORA_CRC_FOLDING 1
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The C library's record of the processor's usable features (the dynamic loader reads
// them once for its own string functions). Asking the processor instead, as the
// compiler's __builtin_cpu_supports does, runs a dozen CPUID instructions from a
// constructor of every process that links it; under a hypervisor each one traps, and on
// the bench machine that took about 0.1 ms of every run, a few percent of testing a small
// archive.
// (The header is C: its inline functions return _Bool, which clang's C++ does not know.)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define PELMORA_CPU_HAS(libc_name, compiler_name) CPU_FEATURE_ACTIVE(libc_name)
#else
#define PELMORA_CPU_HAS(libc_name, compiler_name) (__builtin_cpu_init(), __builtin_cpu_supports(compiler_name))
#endif
#endif

namespace pelmora {
namespace {

// Slicing-by-8: slice[k][b] is the CRC of byte b followed by k zero bytes, so eight
// input bytes are folded with eight independent lookups instead of a dependent chain.
// Measured on the bench corpus: about 5x the byte-wise form.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_slices() {
  std::array<std::array<std::uint32_t, 256>, 8> s{};
  s[0] = crc32_table;
  for (int k = 1; k < 8; ++k)
    for (int n = 0; n < 256; ++n) s[k][n] = (s[k - 1][n] >> 8) ^ crc32_table[s[k - 1][n] & 0xFF];
  return s;
}
constexpr auto slice = make_slices();

}  // namespace

std::uint32_t update_crc_slicing(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= crc;
    crc = slice[7][lo & 0xFF] ^ slice[6][(lo >> 8) & 0xFF] ^ slice[5][(lo >> 16) & 0xFF] ^
          slice[4][lo >> 24] ^ slice[3][hi & 0xFF] ^ slice[2][(hi >> 8) & 0xFF] ^
          slice[1][(hi >> 16) & 0xFF] ^ slice[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  return update_crc_bytewise(crc, {p, n});
}

#ifdef PELMORA_CRC_FOLDING

namespace {

// Below this many bytes the set-up of the folding costs more than it saves.
constexpr std::size_t FOLDING_THRESHOLD = 64;
constexpr std::size_t WIDE_FOLDING_THRESHOLD = 1024;

constexpr std::uint64_t WIDE_LOW = crc32_fold_constant(CRC32_FOLD_WIDE + 32);
constexpr std::uint64_t WIDE_HIGH = crc32_fold_constant(CRC32_FOLD_WIDE - 32);
constexpr std::uint64_t NARROW_LOW = crc32_fold_constant(CRC32_FOLD_NARROW + 32);
constexpr std::uint64_t NARROW_HIGH = crc32_fold_constant(CRC32_FOLD_NARROW - 32);
constexpr std::uint64_t STEP_LOW = crc32_fold_constant(CRC32_FOLD_WIDE_STEP + 32);
constexpr std::uint64_t STEP_HIGH = crc32_fold_constant(CRC32_FOLD_WIDE_STEP - 32);

// `lane` moved forward by the distance of `k` and added to `next`.
[[gnu::target("pclmul,sse2")]] inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

[[gnu::target("pclmul,sse2")]] inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The last steps of both folding forms: whole 16-byte blocks fold into `lane`; its 16
// bytes are then, modulo P, the whole message so far, and slicing-by-8 finishes them and
// the tail from 0.
[[gnu::target("pclmul,sse2")]] std::uint32_t finish_lane(__m128i lane, const std::uint8_t* p, std::size_t n) {
  const __m128i narrow = _mm_set_epi64x(std::int64_t(NARROW_HIGH), std::int64_t(NARROW_LOW));
  while (n >= 16) {
    lane = fold(lane, narrow, load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), lane);
  return update_crc_slicing(update_crc_slicing(0, rest), {p, n});
}

// Needs at least 64 bytes. The running value is added into the first four bytes (the
// reflected CRC of a message equals that of the message with its value XORed into the
// front, started from 0); four lanes then fold 64 bytes a step and fold into one, which
// finish_lane takes on.
[[gnu::target("pclmul,sse2")]] std::uint32_t fold_pclmul(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const __m128i wide = _mm_set_epi64x(std::int64_t(WIDE_HIGH), std::int64_t(WIDE_LOW));
  const __m128i narrow = _mm_set_epi64x(std::int64_t(NARROW_HIGH), std::int64_t(NARROW_LOW));
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = fold(x0, wide, load(p));
    x1 = fold(x1, wide, load(p + 16));
    x2 = fold(x2, wide, load(p + 32));
    x3 = fold(x3, wide, load(p + 48));
    p += 64;
    n -= 64;
  }
  x1 = fold(x0, narrow, x1);
  x2 = fold(x1, narrow, x2);
  x3 = fold(x2, narrow, x3);
  return finish_lane(x3, p, n);
}

// The wide form: AVX-512 carry-less multiplies on four 128-bit lanes per register. Four
// registers fold 256 bytes a step (each lane 2048 bits forward), then fold into one,
// which takes the remaining whole 64-byte blocks; its four lanes fold into one, and the
// 128-bit steps above finish. Needs at least 256 bytes.
// Measured on one core of an AVX-512 machine, a 128 KiB buffer in cache: 12.5 GB/s for
// the 128-bit form, 49 GB/s for this one; a whole test of a 64 MiB deflated member spends
// about 5 % of its time in the 128-bit form.
#define PELMORA_WIDE_TARGET gnu::target("avx512f,avx512vl,vpclmulqdq,pclmul,sse2")

[[PELMORA_WIDE_TARGET]] inline __m512i fold_wide(__m512i lanes, __m512i k, __m512i next) {
  const __m512i low = _mm512_clmulepi64_epi128(lanes, k, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(lanes, k, 0x11);
  return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // low ^ high ^ next
}

// The 128-bit constant (high, low) in each of the four lanes.
[[PELMORA_WIDE_TARGET]] inline __m512i lanes_of(std::uint64_t high, std::uint64_t low) {
  const auto h = std::int64_t(high), l = std::int64_t(low);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

[[PELMORA_WIDE_TARGET]] inline __m512i load_wide(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

[[PELMORA_WIDE_TARGET]] std::uint32_t fold_vpclmul(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const __m512i step = lanes_of(STEP_HIGH, STEP_LOW);
  const __m512i wide = lanes_of(WIDE_HIGH, WIDE_LOW);
  const __m128i narrow = _mm_set_epi64x(std::int64_t(NARROW_HIGH), std::int64_t(NARROW_LOW));
  __m512i x0 = _mm512_xor_si512(load_wide(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t(crc)));
  __m512i x1 = load_wide(p + 64);
  __m512i x2 = load_wide(p + 128);
  __m512i x3 = load_wide(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    x0 = fold_wide(x0, step, load_wide(p));
    x1 = fold_wide(x1, step, load_wide(p + 64));
    x2 = fold_wide(x2, step, load_wide(p + 128));
    x3 = fold_wide(x3, step, load_wide(p + 192));
    p += 256;
    n -= 256;
  }
  x1 = fold_wide(x0, wide, x1);
  x2 = fold_wide(x1, wide, x2);
  x3 = fold_wide(x2, wide, x3);
  while (n >= 64) {
    x3 = fold_wide(x3, wide, load_wide(p));
    p += 64;
    n -= 64;
  }
  // (Through memory: GCC 12's lane extraction and broadcast read an undefined value.)
  alignas(64) std::uint8_t lanes[64];
  _mm512_store_si512(lanes, x3);
  __m128i x = load(lanes);
  x = fold(x, narrow, load(lanes + 16));
  x = fold(x, narrow, load(lanes + 32));
  x = fold(x, narrow, load(lanes + 48));
  return finish_lane(x, p, n);
}

}  // namespace

bool crc_folding_available() {
  // Safe to ask from a static constructor: the C library fills its record before any
  // runs, and the fallback initialises the compiler's first.
  static const bool available = PELMORA_CPU_HAS(PCLMULQDQ, "pclmul") && PELMORA_CPU_HAS(SSE2, "sse2");
  return available;
}

bool crc_wide_folding_available() {
  static const bool available = crc_folding_available() && PELMORA_CPU_HAS(AVX512F, "avx512f") &&
                                PELMORA_CPU_HAS(AVX512VL, "avx512vl") && PELMORA_CPU_HAS(VPCLMULQDQ, "vpclmulqdq");
  return available;
}

std::uint32_t update_crc_folding(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < FOLDING_THRESHOLD || !crc_folding_available()) return update_crc_slicing(crc, bytes);
  return fold_pclmul(crc, bytes.data(), bytes.size());
}

std::uint32_t update_crc_wide_folding(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < WIDE_FOLDING_THRESHOLD || !crc_wide_folding_available()) return update_crc_folding(crc, bytes);
  return fold_vpclmul(crc, bytes.data(), bytes.size());
}

#else

bool crc_folding_available() { return false; }
bool crc_wide_folding_available() { return false; }

std::uint32_t update_crc_folding(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return update_crc_slicing(crc, bytes);
}
std::uint32_t update_crc_wide_folding(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return update_crc_slicing(crc, bytes);
}

#endif

std::uint32_t update_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return update_crc_wide_folding(crc, bytes);
}

namespace {

// a * b modulo P, both in the reflected order. Bit 31 of `a` is its x^0 coefficient;
// for each of a's terms, from x^0 up, the matching multiple of b is added, b being
// multiplied by x between terms (one place towards bit 0, with P added back when the
// x^31 term would leave the word).
constexpr std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t term = 0x80000000u; a != 0; term >>= 1) {
    if (a & term) {
      product ^= b;
      a ^= term;
    }
    b = (b & 1) ? (b >> 1) ^ CRC32_POLYNOMIAL : b >> 1;
  }
  return product;
}

// x^(2^k) mod P for k = 0..66 (8n of a 64-bit n has up to 67 bits): each the square of
// the one before.
constexpr std::array<std::uint32_t, 67> make_power_squares() {
  std::array<std::uint32_t, 67> p{};
  p[0] = 0x40000000u;  // x^1
  for (std::size_t k = 1; k < p.size(); ++k) p[k] = multiply_mod_p(p[k - 1], p[k - 1]);
  return p;
}
constexpr auto power_squares = make_power_squares();
static_assert(power_squares[5] == crc32_x_power(32) && power_squares[8] == crc32_x_power(256));
static_assert(multiply_mod_p(power_squares[3], power_squares[2]) == crc32_x_power(12));

// x^-1 mod P: with P = x^32 + Q, x * (x^31 + (Q + 1) / x) = x^32 + Q + 1 = 1 modulo P.
// In the ordinary order that is 0x80000000 | 0x04C11DB6 >> 1; reflected here.
constexpr std::uint32_t reflect32(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}
constexpr std::uint32_t x_inverse = reflect32(0x80000000u | (0x04C11DB6u >> 1));
static_assert(multiply_mod_p(x_inverse, power_squares[0]) == 0x80000000u);

// x^(-2^k) mod P for k = 0..66.
constexpr std::array<std::uint32_t, 67> make_inverse_squares() {
  std::array<std::uint32_t, 67> p{};
  p[0] = x_inverse;
  for (std::size_t k = 1; k < p.size(); ++k) p[k] = multiply_mod_p(p[k - 1], p[k - 1]);
  return p;
}
constexpr auto inverse_squares = make_inverse_squares();
static_assert(multiply_mod_p(inverse_squares[8], power_squares[8]) == 0x80000000u);

}  // namespace

std::uint32_t crc32_without_suffix(std::uint32_t crc_ab, std::uint32_t crc_b, std::uint64_t length_b) {
  std::uint32_t r = crc_ab ^ crc_b;
  for (std::size_t k = 3; length_b != 0; ++k, length_b >>= 1)
    if (length_b & 1) r = multiply_mod_p(r, inverse_squares[k]);
  return r;
}

std::uint32_t crc32_zeros_operator(std::uint64_t n) {
  // x^(8n) = (x^8)^n: bit j of n stands for x^(2^(j+3)).
  std::uint32_t r = 0x80000000u;  // x^0
  for (std::size_t k = 3; n != 0; ++k, n >>= 1)
    if (n & 1) r = multiply_mod_p(r, power_squares[k]);
  return r;
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  return multiply_mod_p(crc32_zeros_operator(length_b), crc_a) ^ crc_b;
}

}  // namespace pelmora
