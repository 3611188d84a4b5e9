#include "tessick/frontend/crc.hpp"

#include "shared/crc32.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSICK_HAVE_CLMUL 1
#endif

namespace tessick {

CrcState crc_state;

namespace {

constexpr std::uint64_t POLYNOMIAL = 0x104C11DB7;  // x^32 + ..., unreflected; 0xEDB88320 reflected

// x^n mod P, unreflected.
std::uint64_t x_power_mod(unsigned n) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (std::uint64_t(1) << 32)) r ^= POLYNOMIAL;
  }
  return r;
}

std::uint64_t reflect(std::uint64_t v, unsigned bits) {
  std::uint64_t r = 0;
  for (unsigned i = 0; i < bits; ++i)
    if (v & (std::uint64_t(1) << i)) r |= std::uint64_t(1) << (bits - 1 - i);
  return r;
}

// A folding constant: x^n mod P in the reflected order, one bit up, as a reflected
// carry-less product comes out one bit short.
std::uint64_t fold_constant(unsigned n) { return reflect(x_power_mod(n), 32) << 1; }

// floor(x^64 / P), for the Barrett reduction.
std::uint64_t barrett_quotient() {
  unsigned __int128 remainder = static_cast<unsigned __int128>(1) << 64;
  std::uint64_t quotient = 0;
  for (int bit = 64; bit >= 32; --bit) {
    if (((remainder >> bit) & 1) == 0) continue;
    quotient |= std::uint64_t(1) << (bit - 32);
    remainder ^= static_cast<unsigned __int128>(POLYNOMIAL) << (bit - 32);
  }
  return quotient;
}

#ifdef TESSICK_HAVE_CLMUL

__m128i load(const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// x carried forward over the distance of `constants` (its low half times the low
// constant, its high half times the high one), plus the block that lies there.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(x, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Folds whole 16-byte blocks (at least 4 of them) into crc; returns the running value.
__attribute__((target("pclmul"))) std::uint32_t fold_blocks(std::uint32_t crc, const std::uint8_t* p,
                                                             std::size_t blocks) {
  const std::array<std::uint64_t, 7>& k = crc_state.fold;
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  blocks -= 4;
  const __m128i k1k2 = _mm_set_epi64x(std::int64_t(k[1]), std::int64_t(k[0]));
  for (; blocks >= 4; blocks -= 4, p += 64) {
    x0 = fold(x0, k1k2, load(p));
    x1 = fold(x1, k1k2, load(p + 16));
    x2 = fold(x2, k1k2, load(p + 32));
    x3 = fold(x3, k1k2, load(p + 48));
  }
  const __m128i k3k4 = _mm_set_epi64x(std::int64_t(k[3]), std::int64_t(k[2]));
  __m128i x = fold(x0, k3k4, x1);
  x = fold(x, k3k4, x2);
  x = fold(x, k3k4, x3);
  for (; blocks > 0; --blocks, p += 16) x = fold(x, k3k4, load(p));

  // 128 to 64 bits, 64 to 32, then the Barrett reduction.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, k3k4, 0x10), _mm_srli_si128(x, 8));
  const __m128i k5 = _mm_set_epi64x(0, std::int64_t(k[4]));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00));
  const __m128i barrett = _mm_set_epi64x(std::int64_t(k[5]), std::int64_t(k[6]));  // mu high, P' low
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  x = _mm_xor_si128(x, t);
  return std::uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

#endif

}  // namespace

void build_crc_table() {
  CrcState& s = crc_state;
  s.fold = {fold_constant(512 + 32), fold_constant(512 - 32), fold_constant(128 + 32), fold_constant(128 - 32),
            fold_constant(64), reflect(barrett_quotient(), 33), reflect(POLYNOMIAL, 33)};
  s.built = true;
#ifdef TESSICK_HAVE_CLMUL
  s.folding = __builtin_cpu_supports("pclmul");
#endif
}

std::uint32_t update_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#ifdef TESSICK_HAVE_CLMUL
  if (crc_state.folding && bytes.size() >= 64) {
    const std::size_t blocks = bytes.size() / 16;
    crc = fold_blocks(crc, bytes.data(), blocks);
    bytes = bytes.subspan(blocks * 16);
  }
#endif
  return pelmora::update_crc(crc, bytes);
}

}  // namespace tessick
