// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// CRC-32 forms: the folding constants come from the polynomial, and the byte-wise,
// slicing-by-8 and the two carry-less folding forms give one value for every length, alignment
// and running value.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "shared/crc32.hpp"

namespace {

using pelmora::update_crc_bytewise;
using pelmora::update_crc_folding;
using pelmora::update_crc_slicing;
using pelmora::update_crc_wide_folding;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = std::uint8_t(rng());
  return v;
}

// The byte 0x80 is x^0 at the end of its byte; k zero bytes after it make the message
// x^(8k), and the table-driven CRC from 0 leaves x^(8k+32) mod P, reflected. So this is
// an independent route to x^n mod P for n a multiple of 8 from 32 on.
std::uint32_t x_power_by_table(unsigned n) {
  std::vector<std::uint8_t> message((n - 32) / 8 + 1, 0);
  message[0] = 0x80;
  return update_crc_bytewise(0, message);
}

TEST(Crc32Folding, ConstantsAreXPowersModuloThePolynomial) {
  for (unsigned n = 32; n <= 2080; n += 8) EXPECT_EQ(pelmora::crc32_x_power(n), x_power_by_table(n)) << n;
  // The four constants the folding uses, also as the published values for this polynomial.
  using pelmora::crc32_fold_constant;
  EXPECT_EQ(crc32_fold_constant(pelmora::CRC32_FOLD_WIDE + 32), 0x154442BD4u);
  EXPECT_EQ(crc32_fold_constant(pelmora::CRC32_FOLD_WIDE - 32), 0x1C6E41596u);
  EXPECT_EQ(crc32_fold_constant(pelmora::CRC32_FOLD_NARROW + 32), 0x1751997D0u);
  EXPECT_EQ(crc32_fold_constant(pelmora::CRC32_FOLD_NARROW - 32), 0x0CCAA009Eu);
}

TEST(Crc32Folding, KnownValues) {
  const std::vector<std::uint8_t> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(pelmora::crc32_of(digits), 0xCBF43926u);
  EXPECT_EQ(pelmora::crc32_of({}), 0u);
  // 64 KB of zeros and of 0xFF (values from zlib): many folding steps.
  EXPECT_EQ(~update_crc_folding(pelmora::CRC32_INITIAL, std::vector<std::uint8_t>(65536, 0)), 0xD7978EEBu);
  EXPECT_EQ(~update_crc_folding(pelmora::CRC32_INITIAL, std::vector<std::uint8_t>(65536, 0xFF)), 0xDEAB7E4Eu);
  EXPECT_EQ(~update_crc_wide_folding(pelmora::CRC32_INITIAL, std::vector<std::uint8_t>(65536, 0)), 0xD7978EEBu);
  EXPECT_EQ(~update_crc_wide_folding(pelmora::CRC32_INITIAL, std::vector<std::uint8_t>(65536, 0xFF)), 0xDEAB7E4Eu);
}

TEST(Crc32Folding, AllFormsAgreeOnEveryLengthAndAlignment) {
  if (!pelmora::crc_folding_available()) GTEST_SKIP() << "no carry-less multiply on this processor";
  const std::vector<std::uint8_t> pool = random_bytes(4096 + 64, 11);
  std::mt19937 rng(5);
  for (std::size_t length = 0; length <= 4096; ++length) {
    const std::size_t offset = rng() % 64;
    const std::uint32_t start = length % 3 == 0 ? pelmora::CRC32_INITIAL : std::uint32_t(rng());
    const std::span<const std::uint8_t> bytes(pool.data() + offset, length);
    const std::uint32_t plain = update_crc_bytewise(start, bytes);
    ASSERT_EQ(update_crc_slicing(start, bytes), plain) << length << " at " << offset;
    ASSERT_EQ(update_crc_folding(start, bytes), plain) << length << " at " << offset;
    ASSERT_EQ(update_crc_wide_folding(start, bytes), plain) << length << " at " << offset;
    ASSERT_EQ(pelmora::update_crc(start, bytes), plain) << length << " at " << offset;
  }
}

// Big buffers in random pieces: the running value carries across calls whatever the
// split, and the folded whole equals the byte-wise whole.
TEST(Crc32Folding, BigBuffersInPieces) {
  for (const std::size_t size : {std::size_t(1) << 20, (std::size_t(16) << 20) + 13}) {
    const std::vector<std::uint8_t> data = random_bytes(size, std::uint32_t(size));
    const std::uint32_t plain = update_crc_bytewise(pelmora::CRC32_INITIAL, data);
    EXPECT_EQ(update_crc_folding(pelmora::CRC32_INITIAL, data), plain);
    EXPECT_EQ(update_crc_slicing(pelmora::CRC32_INITIAL, data), plain);
    EXPECT_EQ(update_crc_wide_folding(pelmora::CRC32_INITIAL, data), plain);
    std::mt19937 rng(std::uint32_t(size) + 1);
    std::uint32_t crc = pelmora::CRC32_INITIAL, wide_crc = pelmora::CRC32_INITIAL;
    for (std::size_t at = 0; at < size;) {
      const std::size_t n = std::min<std::size_t>(size - at, rng() % 300000);
      crc = update_crc_folding(crc, {data.data() + at, n});
      wide_crc = update_crc_wide_folding(wide_crc, {data.data() + at, n});
      at += n;
    }
    EXPECT_EQ(crc, plain) << size;
    EXPECT_EQ(wide_crc, plain) << size;
  }
}

// Combination: crc(A B) from crc(A), crc(B) and |B|, against the CRC of the concatenation
// itself (and each piece's CRC back from the whole's and the other piece's), for empty
// pieces, lengths around the bits of the length (the powers table is entered bit by bit)
// and pieces of a few MiB.
TEST(Crc32Combine, EqualsTheCrcOfTheConcatenation) {
  struct Case {
    std::size_t a, b;
  };
  const Case cases[] = {
      {0, 0},       {0, 1},         {1, 0},       {1, 1},        {0, 1000},      {1000, 0},
      {3, 5},       {7, 8},         {15, 16},     {64, 63},      {255, 256},     {4096, 4097},
      {1, 32767},   {32768, 32768}, {65535, 1},   {100000, 3},   {1, 1 << 20},   {(1 << 20) + 7, (3 << 20) - 1},
      {5 << 20, 4 << 20},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> whole = random_bytes(c.a + c.b, std::uint32_t(c.a * 31 + c.b));
    const std::span<const std::uint8_t> a(whole.data(), c.a), b(whole.data() + c.a, c.b);
    EXPECT_EQ(pelmora::crc32_combine(pelmora::crc32_of(a), pelmora::crc32_of(b), c.b), pelmora::crc32_of(whole))
        << c.a << " + " << c.b;
    // And back: either piece's CRC from the whole's and the other piece's.
    EXPECT_EQ(pelmora::crc32_without_prefix(pelmora::crc32_of(a), pelmora::crc32_of(whole), c.b),
              pelmora::crc32_of(b))
        << c.a << " + " << c.b;
    EXPECT_EQ(pelmora::crc32_without_suffix(pelmora::crc32_of(whole), pelmora::crc32_of(b), c.b),
              pelmora::crc32_of(a))
        << c.a << " + " << c.b;
  }
}

// The operator for n zero bytes is x^(8n) mod P, for lengths with high bits set too.
TEST(Crc32Combine, ZerosOperatorIsTheXPower) {
  for (unsigned n : {0u, 1u, 2u, 3u, 4u, 100u, 129u, 1000u})
    EXPECT_EQ(pelmora::crc32_zeros_operator(n), pelmora::crc32_x_power(8 * n)) << n;
  // (x^8)^(a+b) = (x^8)^a (x^8)^b: the top bits of a 64-bit length against smaller ones.
  const std::uint64_t big = (std::uint64_t(1) << 63) + 12345;
  const std::uint32_t high = pelmora::crc32_zeros_operator(std::uint64_t(1) << 63);
  const std::uint32_t low = pelmora::crc32_zeros_operator(12345);
  // Combining with crc_b = 0 multiplies crc_a by the operator.
  EXPECT_EQ(pelmora::crc32_zeros_operator(big), pelmora::crc32_combine(high, 0, 12345));
  EXPECT_EQ(pelmora::crc32_zeros_operator(big), pelmora::crc32_combine(low, 0, std::uint64_t(1) << 63));
  // A chain of pieces folds to the whole as well.
  const std::vector<std::uint8_t> data = random_bytes(200000, 9);
  std::uint32_t crc = 0;
  std::mt19937 rng(10);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 5000);
    crc = pelmora::crc32_combine(crc, pelmora::crc32_of({data.data() + at, n}), n);
    at += n;
  }
  EXPECT_EQ(crc, pelmora::crc32_of(data));
}

}  // namespace
