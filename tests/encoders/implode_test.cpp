// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The Implode encoder: Shannon-Fano codes and tree descriptions as the note defines them,
// exact small streams (built with the bit writer), flags and limits. 7-Zip decodes its
// output in oracle_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tests/encoders/samples.hpp"
#include "tools/fixtures/bit_writer.hpp"
#include "tools/fixtures/implode_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::ImplodeOptions;
using fixtures::ImplodeToken;

TEST(ImplodeEncoder, ShannonFanoCodesFromBitLengths) {
  struct Case {
    Bytes lengths;
    std::vector<std::uint16_t> codes;
  };
  const Case cases[] = {
      // Codes count up from 0 at the longest, highest-numbered symbol.
      {{1, 2, 2}, {0b1, 0b01, 0b00}},
      {{2, 2, 2, 2}, {3, 2, 1, 0}},
      {{3, 3, 2, 2, 2}, {0b001, 0b000, 0b11, 0b10, 0b01}},
      {{2, 1, 3, 3}, {0b01, 0b1, 0b001, 0b000}},
  };
  for (const Case& c : cases) EXPECT_EQ(fixtures::implode_codes(c.lengths), c.codes);

  const Bytes all8(256, 8);
  const auto codes = fixtures::implode_codes(all8);
  for (unsigned s = 0; s < 256; ++s) EXPECT_EQ(codes[s], 255 - s);
}

TEST(ImplodeEncoder, TreeDescriptionsAreRunLengthCoded) {
  struct Case {
    Bytes lengths;
    Bytes description;
  };
  Bytes seventeen(17, 4);
  const Case cases[] = {
      {Bytes(64, 6), {3, 0xF5, 0xF5, 0xF5, 0xF5}},            // four runs of 16
      {{1, 2, 2}, {1, 0x00, 0x11}},                           // count byte = bytes that follow - 1
      {seventeen, {1, 0xF3, 0x03}},                           // a run of 17 takes two bytes
      {{16, 1, 16}, {2, 0x0F, 0x00, 0x0F}},
  };
  for (const Case& c : cases) EXPECT_EQ(fixtures::implode_describe_tree(c.lengths), c.description);
  const Bytes described = fixtures::implode_describe_tree(Bytes(256, 8));
  ASSERT_EQ(described.size(), 17u);
  EXPECT_EQ(described[0], 15);
  for (std::size_t i = 1; i < described.size(); ++i) EXPECT_EQ(described[i], 0xF7);
}

TEST(ImplodeEncoder, FlagsAndLimits) {
  struct Case {
    bool large, literal_tree;
    std::uint16_t flags;
    unsigned shortest, longest, farthest;
  };
  for (const Case& c : {Case{false, false, 0, 2, 320, 4096}, Case{true, false, 2, 2, 320, 8192},
                        Case{false, true, 4, 3, 321, 4096}, Case{true, true, 6, 3, 321, 8192}}) {
    ImplodeOptions o;
    o.large_dictionary = c.large;
    o.literal_tree = c.literal_tree;
    EXPECT_EQ(fixtures::implode(encoder_samples::text(100), o).flags, c.flags);
    EXPECT_EQ(fixtures::implode_min_length(o), c.shortest);
    EXPECT_EQ(fixtures::implode_max_length(o), c.longest);
    EXPECT_EQ(fixtures::implode_max_distance(o), c.farthest);
    const auto shortest = std::uint16_t(c.shortest), longest = std::uint16_t(c.longest),
               farthest = std::uint16_t(c.farthest);
    for (const ImplodeToken bad : {ImplodeToken::copy(shortest - 1, 1), ImplodeToken::copy(longest + 1, 1),
                                   ImplodeToken::copy(shortest, 0), ImplodeToken::copy(shortest, farthest + 1)}) {
      const ImplodeToken tokens[] = {bad};
      EXPECT_THROW(fixtures::implode_tokens(tokens, o), std::invalid_argument);
    }
  }
}

TEST(ImplodeEncoder, SmallStreamIsExact) {
  // 4 KB, no literal tree, every length and distance code 6 bits long: symbol s has the
  // code 63 - s.
  ImplodeOptions o;
  o.large_dictionary = false;
  o.literal_tree = false;
  o.length_lengths = Bytes(64, 6);
  o.distance_lengths = Bytes(64, 6);
  const ImplodeToken tokens[] = {ImplodeToken::lit('A'), ImplodeToken::copy(2, 1), ImplodeToken::copy(72, 100)};
  fixtures::LsbBitWriter w;
  for (std::uint8_t b : {3, 0xF5, 0xF5, 0xF5, 0xF5}) w.put(b, 8);  // length tree: 64 x 6 bits
  for (std::uint8_t b : {3, 0xF5, 0xF5, 0xF5, 0xF5}) w.put(b, 8);  // distance tree: 64 x 6 bits
  w.put(1, 1), w.put('A', 8);            // literal, 8 plain bits
  w.put(0, 1);                           // copy:
  w.put(0, 6);                           //   distance - 1 = 0: low 6 bits
  w.put_code(63 - 0, 6);                 //   high bits 0
  w.put_code(63 - 0, 6);                 //   length 2 = code 0
  w.put(0, 1);                           // copy:
  w.put(99 & 63, 6);                     //   distance - 1 = 99: low 6 bits 35
  w.put_code(63 - 1, 6);                 //   high bits 1
  w.put_code(63 - 63, 6);                //   length code 63 ...
  w.put(72 - 2 - 63, 8);                 //   ... plus 7
  const auto result = fixtures::implode_tokens(tokens, o);
  EXPECT_EQ(result.packed, w.finish());
  EXPECT_EQ(result.flags, 0);
}

TEST(ImplodeEncoder, LiteralTreeAndLongestCopy) {
  // 8 KB with a literal tree: literals coded, 7 low distance bits, length code 63 with its
  // extra byte 255 gives 321.
  ImplodeOptions o;
  o.literal_lengths = Bytes(256, 8);
  o.length_lengths = Bytes(64, 6);
  o.distance_lengths = Bytes(64, 6);
  const ImplodeToken tokens[] = {ImplodeToken::lit(0x00), ImplodeToken::copy(321, 8192)};
  fixtures::LsbBitWriter w;
  for (std::uint8_t b : fixtures::implode_describe_tree(Bytes(256, 8))) w.put(b, 8);
  for (std::uint8_t b : {3, 0xF5, 0xF5, 0xF5, 0xF5}) w.put(b, 8);
  for (std::uint8_t b : {3, 0xF5, 0xF5, 0xF5, 0xF5}) w.put(b, 8);
  w.put(1, 1), w.put_code(255 - 0x00, 8);  // literal 0: code 255
  w.put(0, 1);                             // copy:
  w.put(8191 & 127, 7);                    //   low 7 bits of 8191
  w.put_code(63 - 63, 6);                  //   high bits 63
  w.put_code(63 - 63, 6);                  //   length code 63 ...
  w.put(255, 8);                           //   ... plus 255: 3 + 63 + 255
  const auto result = fixtures::implode_tokens(tokens, o);
  EXPECT_EQ(result.packed, w.finish());
  EXPECT_EQ(result.flags, fixtures::IMPLODE_FLAG_8K | fixtures::IMPLODE_FLAG_LITERAL_TREE);
}

TEST(ImplodeEncoder, CraftedTreesAreSentAsGiven) {
  ImplodeOptions o;
  o.literal_tree = false;
  o.length_lengths = Bytes(64, 1);  // over-subscribed
  Bytes incomplete(64, 7);          // half the code space unused
  o.distance_lengths = incomplete;
  const ImplodeToken tokens[] = {ImplodeToken::lit('x')};
  Bytes packed = fixtures::implode_tokens(tokens, o).packed;
  const Bytes head = {3, 0xF0, 0xF0, 0xF0, 0xF0, 3, 0xF6, 0xF6, 0xF6, 0xF6};
  ASSERT_GE(packed.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), packed.begin()));

  o.length_description = Bytes{0, 0xF5};                  // 16 lengths where 64 are due
  o.distance_description = Bytes{4, 0xF5, 0xF5, 0xF5, 0xF5, 0x05};  // 65
  packed = fixtures::implode_tokens(tokens, o).packed;
  const Bytes malformed = {0, 0xF5, 4, 0xF5, 0xF5, 0xF5, 0xF5, 0x05};
  EXPECT_TRUE(std::equal(malformed.begin(), malformed.end(), packed.begin()));

  o.length_lengths = Bytes(63, 6);
  EXPECT_THROW(fixtures::implode_tokens(tokens, o), std::invalid_argument);
  o.length_lengths = Bytes(64, 17);
  EXPECT_THROW(fixtures::implode_tokens(tokens, o), std::invalid_argument);
}

TEST(ImplodeEncoder, ComputedCodesAreCompleteAndAtMost16Bits) {
  // Fibonacci frequencies make the deepest possible Huffman tree; it must be flattened.
  std::vector<std::uint64_t> freq(256, 0);
  std::uint64_t a = 1, b = 1;
  for (unsigned i = 0; i < 60; ++i) {
    freq[i] = a;
    b = a + b;
    a = b - a;
  }
  for (const auto& f : {freq, std::vector<std::uint64_t>(64, 0), std::vector<std::uint64_t>(256, 5)}) {
    const Bytes lengths = fixtures::implode_code_lengths(f);
    ASSERT_EQ(lengths.size(), f.size());
    std::uint64_t kraft = 0;
    for (std::uint8_t l : lengths) {
      ASSERT_GE(l, 1);
      ASSERT_LE(l, 16);
      kraft += std::uint64_t(1) << (16 - l);
    }
    EXPECT_EQ(kraft, std::uint64_t(1) << 16);
  }
  const Bytes deep = fixtures::implode_code_lengths(freq);
  EXPECT_EQ(*std::max_element(deep.begin(), deep.end()), 16);
}

TEST(ImplodeEncoder, CopiesBeforeTheStartExpandToZeros) {
  const ImplodeToken tokens[] = {ImplodeToken::lit('A'), ImplodeToken::copy(10, 5), ImplodeToken::lit('B')};
  const Bytes expected = {'A', 0, 0, 0, 0, 'A', 0, 0, 0, 0, 'A', 'B'};
  EXPECT_EQ(fixtures::implode_expand_tokens(tokens), expected);
}

TEST(ImplodeEncoder, ParsesWithinTheDictionary) {
  // A B A C C and a run: A repeats from 8192 back, C from 4096 back.
  const Bytes a = encoder_samples::random(4096, 4), b = encoder_samples::random(4096, 5),
              c = encoder_samples::random(4096, 6);
  Bytes data;
  for (const Bytes* part : {&a, &b, &a, &c, &c}) data.insert(data.end(), part->begin(), part->end());
  data.insert(data.end(), 1000, 'q');
  for (bool large : {false, true}) {
    for (bool literal_tree : {false, true}) {
      ImplodeOptions o;
      o.large_dictionary = large;
      o.literal_tree = literal_tree;
      const auto tokens = fixtures::implode_parse(data, o);
      unsigned longest = 0, farthest = 0;
      for (const ImplodeToken& t : tokens) {
        longest = std::max<unsigned>(longest, t.length);
        if (t.length) farthest = std::max<unsigned>(farthest, t.distance);
      }
      EXPECT_EQ(longest, fixtures::implode_max_length(o));
      EXPECT_EQ(farthest, large ? 8192u : 4096u);
      EXPECT_TRUE(fixtures::implode_expand_tokens(tokens) == data);
    }
  }
}

}  // namespace
