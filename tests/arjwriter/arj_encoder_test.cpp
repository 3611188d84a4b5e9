// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The test-side ARJ encoders: hand-built bit streams for the cases the extractor's tests
// rely on (n = 0 codes, the block size field, method 4's prefix codes), the LZ77 parse
// (it must stand for the input and keep within each method's window) and the Huffman
// code lengths (complete and at most 16 bits).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fixtures/arj_encoder.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/bit_writer.hpp"

namespace {

using fixtures::ArjBlockInfo;
using fixtures::ArjEncodeOptions;
using fixtures::ArjToken;
using fixtures::MsbBitWriter;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (std::uint8_t& b : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = std::uint8_t(seed >> 24);
  }
  return out;
}

TEST(ArjLzhEncoder, OneSymbolBlocksSendEveryCodeWithCountZero) {
  ArjEncodeOptions options;
  options.block_symbols = 1;
  const Bytes packed = fixtures::arj_encode(1, Bytes{'A', 'B'}, options);
  MsbBitWriter expected;
  for (std::uint8_t literal : {'A', 'B'}) {
    expected.put(1, 16);       // block of one symbol
    expected.put(0, 5);        // length code: n = 0
    expected.put(0, 5);        //   its only value (unused)
    expected.put(0, 9);        // main code: n = 0
    expected.put(literal, 9);  //   the only symbol; no bits per use
    expected.put(0, 5);        // distance code: n = 0
    expected.put(0, 5);        //   slot 0 (unused)
  }
  EXPECT_EQ(packed, expected.finish());
}

TEST(ArjLzhEncoder, EqualMainLengthsSendTheLengthCodeWithCountZero) {
  ArjEncodeOptions options;
  options.literals_only = true;
  const Bytes packed = fixtures::arj_encode(2, Bytes{0, 1, 1, 0, 1}, options);
  MsbBitWriter expected;
  expected.put(5, 16);  // five symbols
  expected.put(0, 5);   // length code: n = 0
  expected.put(3, 5);   //   every main length is symbol 3 (length 1), no bits per use
  expected.put(2, 9);   // main code: lengths of symbols 0 and 1 follow (no bits)
  expected.put(0, 5);   // distance code: n = 0
  expected.put(0, 5);   //   slot 0 (unused)
  for (unsigned bit : {0, 1, 1, 0, 1}) expected.put(bit, 1);  // codes 0 and 1
  EXPECT_EQ(packed, expected.finish());
}

TEST(ArjLzhEncoder, ABlockOf65536SymbolsHasSizeFieldZero) {
  std::vector<ArjToken> tokens;
  for (std::uint8_t b : random_bytes(65537, 5)) tokens.push_back(ArjToken::lit(b));
  std::vector<ArjBlockInfo> info;
  const Bytes packed = fixtures::arj_lzh_encode_tokens(tokens, 65536, &info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].size_field, 0);
  EXPECT_EQ(info[1].size_field, 1);
  EXPECT_EQ(packed[0], 0);
  EXPECT_EQ(packed[1], 0);

  // Replaced size fields are written as given.
  const std::vector<std::vector<ArjToken>> blocks = {{ArjToken::lit('q')}};
  const std::vector<std::uint16_t> fields = {0x1234};
  const Bytes damaged = fixtures::arj_lzh_encode_blocks(blocks, fields);
  EXPECT_EQ(damaged[0], 0x12);
  EXPECT_EQ(damaged[1], 0x34);
}

TEST(ArjLzhEncoder, BlockHeadersCoverTheZeroCountAndLongCodes) {
  // Text in small blocks gives length codes with all four 2-bit zero counts; skewed
  // distances give the longest lengths, coded with the run of one-bits.
  std::vector<ArjBlockInfo> info;
  ArjEncodeOptions options;
  options.block_symbols = 300;
  const Bytes text = fixtures::make_arj_bench_data(200000, 3);
  fixtures::arj_lzh_encode_tokens(fixtures::arj_parse(1, text, options), 300, &info);
  // One byte value in most places gives a main code of length 1: a zero count of 0.
  Bytes skewed = random_bytes(20000, 4);
  for (std::size_t i = 0; i < skewed.size(); ++i)
    if (skewed[i] % 4 != 0) skewed[i] = 'e';
  ArjEncodeOptions literals;
  literals.literals_only = true;
  fixtures::arj_lzh_encode_tokens(fixtures::arj_parse(1, skewed, literals), 300, &info);
  std::vector<bool> zero_counts(4, false);
  unsigned longest_length_code = 0;
  for (const ArjBlockInfo& block : info) {
    if (block.zero_count >= 0) zero_counts[std::size_t(block.zero_count)] = true;
    longest_length_code = std::max(longest_length_code, block.longest_length_code);
  }
  EXPECT_EQ(zero_counts, std::vector<bool>(4, true));
  EXPECT_GE(longest_length_code, 7u);

  std::vector<ArjToken> tokens;
  for (std::uint8_t b : random_bytes(30000, 9)) tokens.push_back(ArjToken::lit(b));
  for (unsigned slot = 0; slot <= 15; ++slot)
    for (unsigned k = 0; k < (1u << slot) / 2 + 1; ++k)
      tokens.push_back(ArjToken::match(3, std::uint16_t(slot == 0 ? 0 : (1u << (slot - 1)))));
  info.clear();
  const std::vector<std::vector<ArjToken>> blocks = {tokens};
  fixtures::arj_lzh_encode_blocks(blocks, {}, &info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].distance_code_n, 16u);
  EXPECT_GE(info[0].longest_distance_code, 14u);
}

struct FastCase {
  const char* what;
  std::vector<ArjToken> tokens;
  std::vector<std::pair<std::uint32_t, unsigned>> bits;  // value, width
};

TEST(ArjFastEncoder, PrefixCodesMatchTheFormat) {
  const std::vector<FastCase> cases = {
      {"literal 0x41", {ArjToken::lit(0x41)}, {{0, 1}, {0x41, 8}}},
      {"length 4, distance 0", {ArjToken::match(4, 0)}, {{0b10, 2}, {1, 1}, {0, 1}, {0, 9}}},
      {"length 3 (value 1)", {ArjToken::match(3, 511)}, {{0b10, 2}, {0, 1}, {0, 1}, {511, 9}}},
      {"length 5 (value 3)", {ArjToken::match(5, 512)}, {{0b110, 3}, {0, 2}, {0b10, 2}, {0, 10}}},
      {"length 129: seven ones, no zero", {ArjToken::match(129, 1535)},
       {{0x7F, 7}, {0, 7}, {0b10, 2}, {1023, 10}}},
      {"length 256 (value 254)", {ArjToken::match(256, 1536)}, {{0x7F, 7}, {127, 7}, {0b110, 3}, {0, 11}}},
      {"distance 3584", {ArjToken::match(3, 3584)}, {{0b10, 2}, {0, 1}, {0b1110, 4}, {0, 12}}},
      {"distance 7679", {ArjToken::match(3, 7679)}, {{0b10, 2}, {0, 1}, {0b1110, 4}, {4095, 12}}},
      {"distance 7680: four ones, no zero", {ArjToken::match(3, 7680)}, {{0b10, 2}, {0, 1}, {0xF, 4}, {0, 13}}},
      {"distance 15871", {ArjToken::match(3, 15871)}, {{0b10, 2}, {0, 1}, {0xF, 4}, {8191, 13}}},
  };
  for (const FastCase& c : cases) {
    SCOPED_TRACE(c.what);
    MsbBitWriter expected;
    for (const auto& [value, width] : c.bits) expected.put(value, width);
    EXPECT_EQ(fixtures::arj_fast_encode_tokens(c.tokens), expected.finish());
  }
}

struct ParseInput {
  const char* what;
  Bytes data;
};

std::vector<ParseInput> parse_inputs() {
  Bytes periodic_lzh = random_bytes(26624, 1);
  Bytes periodic_fast = random_bytes(15872, 2);
  const Bytes lzh_copy = periodic_lzh, fast_copy = periodic_fast;
  periodic_lzh.insert(periodic_lzh.end(), lzh_copy.begin(), lzh_copy.end());
  periodic_fast.insert(periodic_fast.end(), fast_copy.begin(), fast_copy.end());
  Bytes abc(100000);
  for (std::size_t i = 0; i < abc.size(); ++i) abc[i] = "abcabcabd"[i % 9];
  return {
      {"empty", {}},
      {"one byte", {7}},
      {"three bytes", {1, 1, 1}},
      {"text", fixtures::make_arj_bench_data(300000, 4)},
      {"random", random_bytes(100000, 3)},
      {"one value", Bytes(70000, 'A')},
      {"period 9", abc},
      {"random, repeated at 26624", periodic_lzh},
      {"random, repeated at 15872", periodic_fast},
  };
}

TEST(ArjParse, TokensStandForTheInputWithinEachWindow) {
  for (const ParseInput& input : parse_inputs()) {
    for (int method = 1; method <= 4; ++method) {
      SCOPED_TRACE(std::string(input.what) + ", method " + std::to_string(method));
      const std::vector<ArjToken> tokens = fixtures::arj_parse(method, input.data);
      EXPECT_EQ(fixtures::arj_expand_tokens(tokens), input.data);
      const unsigned limit = method == 4 ? fixtures::ARJ_FAST_MAX_BACK : fixtures::ARJ_LZH_MAX_BACK;
      std::size_t at = 0;
      for (const ArjToken& t : tokens) {
        if (t.length == 0) {
          ++at;
          continue;
        }
        ASSERT_GE(t.length, 3);
        ASSERT_LE(t.length, 256);
        ASSERT_LT(t.distance, at);  // never before the first byte
        ASSERT_LT(t.distance, limit);
        at += t.length;
      }
    }
  }
}

TEST(ArjParse, FarMatchesAndOptionsAreHonoured) {
  const std::vector<ParseInput> inputs = parse_inputs();
  auto has_distance = [](const std::vector<ArjToken>& tokens, unsigned distance) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](const ArjToken& t) { return t.length != 0 && t.distance == distance; });
  };
  EXPECT_TRUE(has_distance(fixtures::arj_parse(1, inputs[7].data), 26623));
  EXPECT_TRUE(has_distance(fixtures::arj_parse(4, inputs[8].data), 15871));
  EXPECT_TRUE(has_distance(fixtures::arj_parse(1, inputs[5].data), 0));

  ArjEncodeOptions options;
  options.max_back = 1000;
  options.max_match = 10;
  for (const ArjToken& t : fixtures::arj_parse(1, inputs[3].data, options)) {
    EXPECT_LT(t.distance, 1000);
    EXPECT_LE(t.length, 10);
  }
  options = {};
  options.literals_only = true;
  const std::vector<ArjToken> literals = fixtures::arj_parse(3, inputs[6].data, options);
  EXPECT_EQ(literals.size(), inputs[6].data.size());
  EXPECT_TRUE(std::all_of(literals.begin(), literals.end(), [](const ArjToken& t) { return t.length == 0; }));
}

TEST(ArjCodeLengths, CompleteAndLimitedToSixteenBits) {
  // Kraft sum of the lengths, scaled by 2^16: exactly 2^16 for a complete code.
  auto kraft = [](const std::vector<std::uint8_t>& lengths) {
    std::uint64_t sum = 0;
    for (std::uint8_t l : lengths)
      if (l != 0) sum += std::uint64_t(1) << (16 - l);
    return sum;
  };
  std::vector<std::uint32_t> fibonacci(510, 0);
  std::uint32_t a = 1, b = 1;
  for (std::size_t s = 0; s < 40; ++s) {  // lengths up to 39 without the limit
    fibonacci[s * 7] = a;
    const std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  const std::vector<std::uint8_t> limited = fixtures::arj_code_lengths(fibonacci, 16);
  EXPECT_EQ(kraft(limited), 1u << 16);
  EXPECT_EQ(*std::max_element(limited.begin(), limited.end()), 16);
  for (std::size_t s = 0; s < 510; ++s) EXPECT_EQ(limited[s] != 0, fibonacci[s] != 0) << s;

  EXPECT_EQ(fixtures::arj_code_lengths(std::vector<std::uint32_t>{8, 0, 4, 2, 1, 1}, 16),
            (std::vector<std::uint8_t>{1, 0, 2, 3, 4, 4}));
  // Fewer than two used symbols: no lengths (such codes go out with n = 0).
  EXPECT_EQ(fixtures::arj_code_lengths(std::vector<std::uint32_t>{0, 5, 0}, 16),
            (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
