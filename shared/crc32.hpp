// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// CRC-32 of the ZIP and ARJ formats (ISO-HDLC): reflected polynomial 0xEDB88320,
// running value started at 0xFFFFFFFF and complemented at the end.
//
// Four forms give the same value; the tests hold them to it on every length and alignment:
//   - `update_crc_bytewise`: the plain one-table-lookup-per-byte form;
//   - `update_crc_slicing`: slicing-by-8 (eight tables, eight bytes per step), the
//     portable fallback;
//   - `update_crc_folding`: carry-less multiplication (x86-64 PCLMULQDQ), which folds the
//     data 64 bytes at a time and hands the last 16 bytes and the tail to slicing-by-8;
//   - `update_crc_wide_folding`: the same with AVX-512 VPCLMULQDQ, 256 bytes at a time
//     in four registers of four lanes, for buffers of 1 KiB and more.
// `update_crc` picks the fastest one the processor has, once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmora {

inline constexpr std::uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
inline constexpr std::uint32_t CRC32_INITIAL = 0xFFFFFFFFu;

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (CRC32_POLYNOMIAL ^ (c >> 1)) : (c >> 1);
    table[n] = c;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);

constexpr std::uint32_t update_crc_bytewise(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) crc = crc32_table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Folding constants. In the reflected bit order a CRC value's bit 31 - i is the
// coefficient of x^i. Folding a 128-bit block of data D bits forward multiplies its first
// (low) 64 bits by x^(D+64) and its last 64 bits by x^D, modulo P; one carry-less multiply
// of two reflected 64-bit values yields the product times x, and a constant
// (x^n mod P, reflected) << 1 stands for (x^n mod P) * x^31. Hence the low-half constant
// is n = D + 32 and the high-half one n = D - 32.
//
// x^n mod P, worked out in the ordinary bit order (bit i is x^i, P = 0x104C11DB7) and
// then reflected, so that it does not lean on the reflected table above.
constexpr std::uint32_t crc32_x_power(unsigned n) {
  constexpr std::uint32_t p = 0x04C11DB7u;  // P without its x^32 term
  std::uint32_t r = 1;                      // x^0
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ p : r << 1;
  std::uint32_t reflected = 0;
  for (int i = 0; i < 32; ++i) reflected |= ((r >> i) & 1u) << (31 - i);
  return reflected;
}
constexpr std::uint64_t crc32_fold_constant(unsigned n) { return std::uint64_t(crc32_x_power(n)) << 1; }

inline constexpr unsigned CRC32_FOLD_WIDE = 512;    // four 128-bit lanes, 64 bytes a step
inline constexpr unsigned CRC32_FOLD_NARROW = 128;  // one lane into the next
inline constexpr unsigned CRC32_FOLD_WIDE_STEP = 2048;  // four registers of four lanes, 256 bytes a step
static_assert(crc32_x_power(0) == 0x80000000u && crc32_x_power(32) == CRC32_POLYNOMIAL);

std::uint32_t update_crc_slicing(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// True when this processor can run `update_crc_folding` (elsewhere that form is slicing).
bool crc_folding_available();
std::uint32_t update_crc_folding(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// Likewise for the wide form (elsewhere, and below 1 KiB, it is update_crc_folding).
bool crc_wide_folding_available();
std::uint32_t update_crc_wide_folding(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Folds `bytes` into the running value `crc` (not complemented).
std::uint32_t update_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// CRC-32 of a whole buffer, complemented: the value stored in archives.
inline std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return ~update_crc(CRC32_INITIAL, bytes);
}

// Combination: the CRC-32 (complemented, as crc32_of gives it) of A followed by B, from
// the CRC-32 of A, that of B and the length of B, without the bytes. With the register
// started at all ones and complemented at the end, the start value and the final
// complement cancel out of the sum, and crc(A B) = crc(A) * x^(8 |B|) + crc(B) modulo
// P. x^(8n) mod P is the product of the powers x^(2^k) for the bits of 8n (a table of
// 64 squarings), each product a carry-less multiplication and reduction done a bit at a
// time: about 2000 bit steps for a length of a few MiB, well under a microsecond.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);
// x^(8 n) modulo P in the reflected order (bit 31 - i holds the coefficient of x^i).
std::uint32_t crc32_zeros_operator(std::uint64_t n);
// The other way round: the CRC-32 of B from those of A and of A B (crc(A) * x^(8 |B|) is
// added back), and the CRC-32 of A from those of A B and of B (multiplied by x^(-8 |B|);
// x is invertible modulo P, whose x^0 term is 1).
inline std::uint32_t crc32_without_prefix(std::uint32_t crc_a, std::uint32_t crc_ab, std::uint64_t length_b) {
  return crc32_combine(crc_a, crc_ab, length_b);
}
std::uint32_t crc32_without_suffix(std::uint32_t crc_ab, std::uint32_t crc_b, std::uint64_t length_b);

}  // namespace pelmora
