// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// build_code_table: canonical codes in a lookup table with overflow trees; only complete
// sets of lengths are accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "tessick/decode/bit_input.hpp"
#include "tests/tessick/tessick_support.hpp"
#include "tools/fixtures/arj_encoder.hpp"

namespace {

using tessick::build_code_table;
using tessick::lookup_symbol;
using tessick::CodeBuild;

struct Built {
  CodeBuild built;
  std::vector<std::uint16_t> table;
  std::unique_ptr<tessick::DecodeTables> tables;  // the overflow trees
};

Built build(const std::vector<std::uint8_t>& lengths, unsigned table_bits, std::uint16_t fill = 0xAAAA) {
  Built b{CodeBuild::BAD, std::vector<std::uint16_t>(std::size_t(1) << table_bits, fill),
          std::make_unique<tessick::DecodeTables>()};
  b.built = build_code_table(unsigned(lengths.size()), lengths, table_bits, b.table, *b.tables);
  return b;
}

TEST(CodeTable, TwoOneBitCodesSplitTheTable) {
  const Built b = build({1, 1}, 8);
  ASSERT_EQ(b.built, CodeBuild::BUILT);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(b.table[i], i < 128 ? 0 : 1) << i;
}

TEST(CodeTable, IncompleteOverfullAndTooLongLengthsAreBadHuffmanCodes) {
  const struct {
    std::vector<std::uint8_t> lengths;
    const char* what;
  } cases[] = {
      {{1, 2}, "incomplete"},
      {{1, 1, 1}, "over-full"},
      {{1, 17, 17}, "length above 16"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 17}, "complete only with 17-bit codes"},
  };
  for (const auto& c : cases) {
    const Built b = build(c.lengths, 8);
    EXPECT_EQ(b.built, CodeBuild::BAD) << c.what;
  }
}

TEST(CodeTable, AllLengthsZeroLeaveTheTableAsItWas) {
  const Built b = build({0, 0, 0}, 8, 0x1234);
  ASSERT_EQ(b.built, CodeBuild::NO_CODE);
  EXPECT_TRUE(std::all_of(b.table.begin(), b.table.end(), [](std::uint16_t v) { return v == 0x1234; }));
}

TEST(CodeTable, CodesOneBitLongerThanTheTableShareOneTreeNode) {
  // Lengths 1..8 for symbols 0..7 and 9, 9 for symbols 8 and 9: the last table entry
  // (prefix 11111111) is a node whose left child is 8 and right child 9.
  const Built b = build({1, 2, 3, 4, 5, 6, 7, 8, 9, 9}, 8);
  ASSERT_EQ(b.built, CodeBuild::BUILT);
  EXPECT_EQ(b.table[0], 0);
  EXPECT_EQ(b.table[127], 0);
  EXPECT_EQ(b.table[128], 1);
  EXPECT_EQ(b.table[254], 7);
  const std::uint16_t node = b.table[255];
  EXPECT_GE(node, 10);
  EXPECT_EQ(b.tables->tree_left[node], 8);
  EXPECT_EQ(b.tables->tree_right[node], 9);
  EXPECT_EQ(lookup_symbol(*b.tables, b.table.data(), 8, 10, 0xFF00), 8u);
  EXPECT_EQ(lookup_symbol(*b.tables, b.table.data(), 8, 10, 0xFF80), 9u);
  EXPECT_EQ(lookup_symbol(*b.tables, b.table.data(), 8, 10, 0xFE00), 7u);
}

// Canonical codes: in order of length, then of symbol, each code the previous one plus 1.
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint8_t>& lengths) {
  std::vector<std::uint32_t> codes(lengths.size());
  std::uint32_t code = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

TEST(CodeTable, EveryCanonicalCodeOfAMainCodeLooksUpToItsSymbol) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Skewed frequencies give codes from 1 or 2 bits up to the 16-bit limit.
    std::vector<std::uint32_t> freq(tessick::MAIN_SYMBOLS);
    for (auto& f : freq) f = (rng() % 3 == 0) ? 0 : 1u + (1u << (rng() % 24)) / (1 + rng() % 1000);
    const std::vector<std::uint8_t> lengths = fixtures::arj_code_lengths(freq, 16);
    const Built b = build(lengths, tessick::MAIN_TABLE_BITS);
    ASSERT_EQ(b.built, CodeBuild::BUILT);
    const std::vector<std::uint32_t> codes = canonical_codes(lengths);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == 0) continue;
      // The code at the top of 16 bits, the bits after it random.
      const unsigned bits = (codes[s] << (16 - lengths[s])) | (rng() & ((1u << (16 - lengths[s])) - 1));
      ASSERT_EQ(lookup_symbol(*b.tables, b.table.data(), tessick::MAIN_TABLE_BITS, tessick::MAIN_SYMBOLS, bits), s)
          << "round " << round << " length " << int(lengths[s]);
    }
  }
}

}  // namespace
