// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The Shrink encoder: exact streams for small inputs (built with the bit writer), and the
// edge cases its statistics report. 7-Zip decodes its output in oracle_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/encoders/samples.hpp"
#include "tools/fixtures/bit_writer.hpp"
#include "tools/fixtures/shrink_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::ShrinkControl;
using fixtures::ShrinkOptions;
using fixtures::ShrinkStats;

Bytes bytes(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

// Codes as (value, width) pairs, written least significant bit first.
Bytes codes(std::initializer_list<std::pair<unsigned, unsigned>> list) {
  fixtures::LsbBitWriter w;
  for (auto [value, width] : list) w.put(value, width);
  return w.finish();
}

TEST(ShrinkEncoder, SmallStreamsAreExact) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<ShrinkControl> controls;
    Bytes expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"one byte", bytes("a"), {}, codes({{'a', 9}})},
      // "aaa": 'a', then the code being defined (257 = "aa") at once.
      {"KwKwK", bytes("aaa"), {}, codes({{'a', 9}, {257, 9}})},
      // 'a', 'b' (defines 257 "ab"), 257 (defines 258 "ba").
      {"abab", bytes("abab"), {}, codes({{'a', 9}, {'b', 9}, {257, 9}})},
      // A widen command before the second code: the sub-code still has 9 bits, then 10.
      {"widen", bytes("aaa"), {{1, 1}}, codes({{'a', 9}, {256, 9}, {1, 9}, {257, 10}})},
      // A partial clear after 'a', 'b' frees 257 ("ab", a leaf): 'a' and 'b' again.
      {"clear", bytes("abab"), {{2, 2}}, codes({{'a', 9}, {'b', 9}, {256, 9}, {2, 9}, {'a', 9}, {'b', 9}})},
      // The clear frees 257 ("ab"); 'a' then defines 257 = "ba", and the KwKwK code that
      // follows is 258.
      {"clear then KwKwK", bytes("abaaa"), {{2, 2}},
       codes({{'a', 9}, {'b', 9}, {256, 9}, {2, 9}, {'a', 9}, {258, 9}})},
      // The clear frees the previous code itself (257 "aa"): the string the next code
      // defines hangs on a free code (it lands in 257, its own prefix) and is never sent.
      {"clear frees the previous code", bytes("aaaaa"), {{3, 2}},
       codes({{'a', 9}, {257, 9}, {256, 9}, {2, 9}, {'a', 9}, {'a', 9}})},
      // Any other sub-code is written as asked; controls at 0 or past the end are dropped.
      {"other sub-code", bytes("ab"), {{0, 1}, {1, 5}, {2, 1}, {9, 2}}, codes({{'a', 9}, {256, 9}, {5, 9}, {'b', 9}})},
  };
  for (const Case& c : cases) {
    ShrinkOptions options;
    options.controls = c.controls;
    EXPECT_EQ(fixtures::shrink(c.data, options), c.expected) << c.name;
  }
}

TEST(ShrinkEncoder, StatisticsShowTheEdgeCases) {
  using namespace encoder_samples;
  ShrinkStats s;

  fixtures::shrink(repeated(5000, 'a'), {}, &s);
  EXPECT_GT(s.kwkwk_codes, 90u);  // every string of a run is the previous one plus a byte
  EXPECT_EQ(s.final_width, 9u);

  fixtures::shrink(text(200), {}, &s);  // fewer than 255 codes: no widen needed
  EXPECT_EQ(s.widens, 0u);
  EXPECT_LT(s.highest_code, 512u);

  const Bytes noise = random(300000, 2);
  fixtures::shrink(noise, {}, &s);
  EXPECT_EQ(s.final_width, 13u);
  EXPECT_EQ(s.widens, 4u);
  EXPECT_GE(s.highest_code, 8100u);
  EXPECT_GT(s.clears, 10u);  // the table fills again and again
  EXPECT_EQ(s.clears_over_gaps, 0u);
  EXPECT_EQ(s.other_controls, 0u);

  ShrinkOptions no_clear;
  no_clear.clear_when_full = false;
  fixtures::shrink(noise, no_clear, &s);
  EXPECT_EQ(s.clears, 0u);
  EXPECT_EQ(s.final_width, 13u);

  ShrinkOptions forced;
  for (std::size_t p = 100; p < 1000; p += 100) forced.controls.push_back({p, fixtures::SHRINK_WIDEN});
  fixtures::shrink(text(2000), forced, &s);
  EXPECT_EQ(s.widens, 4u);  // nine asked for, stopped at 13 bits
  EXPECT_EQ(s.final_width, 13u);
  forced.max_width = 16;
  fixtures::shrink(text(2000), forced, &s);
  EXPECT_EQ(s.final_width, 16u);

  // Clears at short intervals: the table never refills, and later clears meet codes in
  // use above the lowest free one.
  ShrinkOptions clears;
  for (std::size_t p = 500; p < 60000; p += 37) clears.controls.push_back({p, fixtures::SHRINK_PARTIAL_CLEAR});
  fixtures::shrink(text(60000, 7), clears, &s);
  EXPECT_EQ(s.clears, clears.controls.size());
  EXPECT_GT(s.clears_over_gaps, 0u);
  EXPECT_GT(s.orphans, 0u);
}

TEST(ShrinkEncoder, TheCodesNeverOutgrowTheWidth) {
  // Read the stream back as bare fields and check each code against the width in force:
  // the only thing the encoder must get right without a decoder's table.
  const Bytes data = encoder_samples::random(120000, 3, 16);
  ShrinkStats s;
  const Bytes packed = fixtures::shrink(data, {}, &s);
  std::size_t bit = 0, strings = 0;
  unsigned width = 9;
  auto get = [&](unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) v |= unsigned((packed[bit / 8] >> (bit % 8)) & 1) << i;
    return v;
  };
  while (bit + width <= packed.size() * 8) {
    const unsigned code = get(width);
    if (code == fixtures::SHRINK_CONTROL) {
      const unsigned sub = get(width);
      ASSERT_TRUE(sub == 1 || sub == 2);
      if (sub == 1) ++width;
      continue;
    }
    ASSERT_LT(code, 1u << width);
    ++strings;
  }
  EXPECT_EQ(strings, s.codes);
  EXPECT_EQ(width, s.final_width);
  EXPECT_LT(packed.size() * 8 - bit, 8u);  // only the padding is left
}

}  // namespace
