// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unshrink on hand-built LZW streams: 9-bit codes to start, 256 + sub-code as control.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/legacy/legacy_run.hpp"
#include "tools/fixtures/bench_members.hpp"
#include "tools/fixtures/bit_writer.hpp"
#include "tools/fixtures/shrink_encoder.hpp"

namespace legacy_tests {
namespace {

constexpr unsigned CONTROL = 256, WIDEN = 1, CLEAR = 2;

struct Case {
  const char* name;
  std::function<void(fixtures::LsbBitWriter&)> codes;
  std::string expected;
};

const Case cases[] = {
    {"single 9-bit code",
     [](fixtures::LsbBitWriter& w) {
       w.put('A', 9);  // the only code; 7 zero bits of padding cannot make a second one
     },
     "A"},
    {"KwKwK codes",
     [](fixtures::LsbBitWriter& w) {
       w.put('a', 9);  // "a"
       w.put(257, 9);  // not defined yet: "a" + its own first byte = "aa"; defines 257 = "aa"
       w.put(258, 9);  // again: "aa" + "a"; defines 258 = "aaa"
       w.put(257, 9);  // the string 257 got: "aa"
     },
     "a" "aa" "aaa" "aa"},
    {"two widen commands",
     [](fixtures::LsbBitWriter& w) {
       w.put('A', 9);
       w.put(CONTROL, 9);  // control code
       w.put(WIDEN, 9);    // sub-code at the old width
       w.put('B', 10);     // 10 bits from the code after the sub-code on
       w.put(CONTROL, 10);
       w.put(WIDEN, 10);
       w.put('C', 11);
       w.put(258, 11);     // 257 = "AB", 258 = "BC"
     },
     "ABCBC"},
    {"unknown sub-code is read and ignored",
     [](fixtures::LsbBitWriter& w) {
       w.put('A', 9);
       w.put(CONTROL, 9);
       w.put(7, 9);    // neither widen nor clear
       w.put('B', 9);  // still 9 bits
       w.put(257, 9);  // 257 = "AB"
     },
     "ABAB"},
    {"widen at 13 bits keeps 13",
     [](fixtures::LsbBitWriter& w) {
       w.put('A', 9);
       for (unsigned width = 9; width < 13; ++width) {
         w.put(CONTROL, width);
         w.put(WIDEN, width);
       }
       w.put('B', 13);
       w.put(CONTROL, 13);
       w.put(WIDEN, 13);  // at 13 bits: the width stays
       w.put('C', 13);
       w.put(258, 13);  // 257 = "AB", 258 = "BC"
     },
     "ABCBC"},
    {"partial clear, then refill in increasing order skipping codes in use",
     [](fixtures::LsbBitWriter& w) {
       w.put('a', 9);
       w.put('b', 9);  // defines 257 = "ab"
       w.put(257, 9);  // "ab"; defines 258 = "ba"
       w.put('c', 9);  // defines 259 = 257 + c = "abc"
       w.put(259, 9);  // "abc"; defines 260 = "ca"
       w.put('d', 9);  // defines 261 = 259 + d = "abcd"
       // 257 and 259 are prefixes and stay; 258, 260 and 261 become free.
       w.put(CONTROL, 9);
       w.put(CLEAR, 9);
       w.put('e', 9);  // defines 258 = "de" (the lowest free code)
       w.put(258, 9);  // "de"; defines 260 = "ed" (259 is in use)
       w.put(260, 9);  // "ed"; defines 261 = 258 + e = "dee"
       w.put(261, 9);  // "dee"
       w.put(259, 9);  // kept: "abc"
       w.put(257, 9);  // kept: "ab"
     },
     "a" "b" "ab" "c" "abc" "d" "e" "de" "ed" "dee" "abc" "ab"},
    {"two clears in a row free a chain from its end",
     [](fixtures::LsbBitWriter& w) {
       w.put('a', 9);
       w.put(257, 9);  // "aa"; defines 257 = "aa"
       w.put(258, 9);  // "aaa"; defines 258 = 257 + a
       w.put('b', 9);  // defines 259 = 258 + b: the chain 259 -> 258 -> 257
       w.put(CONTROL, 9);
       w.put(CLEAR, 9);  // frees 259
       w.put(CONTROL, 9);
       w.put(CLEAR, 9);  // now 258 is a leaf: frees it; 257 stays
       w.put('c', 9);    // defines 258 = "bc"
       w.put(258, 9);    // "bc"
       w.put(257, 9);    // "aa"
     },
     "a" "aa" "aaa" "b" "c" "bc" "aa"},
    {"a free-code chain that would overflow the stack ends the member",
     [](fixtures::LsbBitWriter& w) {
       w.put(300, 9);  // a free code first: its low 8 bits (44, ',') are written
       w.put(301, 9);  // free, and so is `old` (300): the expansion never reaches a byte
       w.put('Z', 9);  // not decoded any more
     },
     ","},
    {"a clear keeps a free prefix free",
     [](fixtures::LsbBitWriter& w) {
       w.put(300, 9);      // ","; 300 stays free
       w.put('A', 9);      // defines 257 = 300 + A, on a free prefix
       w.put(CONTROL, 9);
       w.put(CLEAR, 9);    // 257 is a leaf and becomes free; 300 must not become "in use"
       w.put(300, 9);      // free: first byte "A" + old's string "A"; defines 257 = "AA"
       w.put('B', 9);
       w.put(257, 9);      // "AA"
     },
     ",A" "AA" "B" "AA"},
    {"a clear frees the previous code: the string defined on it follows what that code becomes",
     [](fixtures::LsbBitWriter& w) {
       w.put('a', 9);
       w.put('b', 9);  // defines 257 = "ab"
       w.put('c', 9);  // defines 258 = "bc"
       w.put(258, 9);  // "bc"; defines 259 = "cb"
       w.put(CONTROL, 9);
       w.put(CLEAR, 9);  // 257, 258 and 259 are leaves: all free, the previous code 258 too
       w.put('d', 9);    // defines 257 = 258 + d, on the free 258
       w.put('e', 9);    // defines 258 = "de"
       w.put(257, 9);    // 258's string now, then d: "ded"; defines 259 = "ed"
       w.put(258, 9);    // "de"
       w.put(259, 9);    // "ed"
     },
     "a" "b" "c" "bc" "d" "e" "ded" "de" "ed"},
};

TEST(Unshrink, HandBuiltStreams) {
  for (const Case& c : cases) {
    fixtures::LsbBitWriter w;
    c.codes(w);
    const Bytes data = w.finish();
    const Decoded fast = unshrink(data);
    EXPECT_EQ(fast.outcome.output, bytes_of(c.expected)) << c.name;
    expect_same(fast, unshrink(data, Form::PLAIN), c.name);
  }
}

TEST(Unshrink, EmptyDataWritesNothing) {
  EXPECT_TRUE(unshrink({}).outcome.output.empty());
}

// A last code completed with zero bits is still decoded: here the first 13-bit code
// starts at bit 93 of a 13-byte stream, so its top 2 bits are missing (and zero).
TEST(Unshrink, LastCodeCompletedWithZeroBits) {
  fixtures::LsbBitWriter w;
  w.put('a', 9);
  for (unsigned width = 9; width < 13; ++width) {
    w.put(CONTROL, width);
    w.put(WIDEN, width);
  }
  w.put('b', 13);  // bits 93 to 105; 'b' < 2^11, so the 2 bits cut off below are zeros
  Bytes data = w.finish();
  ASSERT_EQ(data.size(), 14u);
  data.pop_back();
  const Decoded fast = unshrink(data);
  EXPECT_EQ(fast.outcome.output, bytes_of("ab"));
  expect_same(fast, unshrink(data, Form::PLAIN), "zero-completed code");
  // A single byte is a code with its 9th bit missing.
  EXPECT_EQ(unshrink(bytes_of("A")).outcome.output, bytes_of("A"));
}

// A string that fills the output buffer to exactly 2048 bytes is flushed there; others
// cross the boundary. All strings are runs of x: code 257 + i holds i + 2 of them.
TEST(Unshrink, StringsAtAndAcrossTheOutputBufferBoundary) {
  fixtures::LsbBitWriter w;
  w.put('x', 9);
  std::size_t total = 1;
  unsigned next = 257;
  for (; next <= 318; ++next) {  // KwKwK codes: 2 to 63 x's, 2016 in all
    w.put(next, 9);
    total += next - 255;
  }
  w.put(287, 9);  // 32 x's: the output reaches 2048 with this string
  total += 32;
  ++next;         // it defined 319
  for (unsigned length = 33; total < 9000; ++length, ++next) {  // KwKwK again: 33, 34, ...
    w.put(next, 9);
    total += length;
  }
  ASSERT_LT(next, 512u);
  const Bytes data = w.finish();
  const Decoded fast = unshrink(data);
  EXPECT_EQ(fast.outcome.output, Bytes(total, 'x'));
  expect_same(fast, unshrink(data, Form::PLAIN), "long strings");
}

// Random data exercise free codes, chains, clears and widths far from any encoder.
TEST(Unshrink, RandomStreamsDecodeAlikeInBothForms) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    Bytes data(1 + random() % 3000);
    for (std::uint8_t& b : data) b = std::uint8_t(random());
    // Many control codes: rewrite some 9-bit slots as 256 + sub-code.
    if (round % 2 == 0) {
      fixtures::LsbBitWriter w;
      const unsigned codes = unsigned(data.size() * 8 / 9);
      for (unsigned i = 0; i < codes; ++i) {
        const unsigned r = unsigned(random() % 16);
        if (r == 0) {
          w.put(CONTROL, 9);
          w.put(1 + random() % 3, 9);
        } else {
          w.put(unsigned(random() % 600), 9);
        }
      }
      data = w.finish();
    }
    expect_same(unshrink(data), unshrink(data, Form::PLAIN), "round " + std::to_string(round));
  }
}

// Output of a few megabytes, so that strings are copied from output written long before
// and the decoder's history moves on many times: mixed data with clears when full and
// forced ones, and a repeated block, whose codes come back again and again.
TEST(Unshrink, LongOutputDecodesAlikeInBothForms) {
  const Bytes mixed = fixtures::make_bench_data(1300000, 17);
  Bytes repeated;
  const Bytes block = fixtures::make_bench_data(3000, 19);
  while (repeated.size() < 4000000) repeated.insert(repeated.end(), block.begin(), block.end());
  fixtures::ShrinkOptions forced;
  for (std::size_t at = 300000; at < mixed.size(); at += 250001) forced.controls.push_back({at, fixtures::SHRINK_PARTIAL_CLEAR});
  const struct {
    const char* name;
    const Bytes& data;
    fixtures::ShrinkOptions options;
  } cases[] = {{"mixed", mixed, {}}, {"mixed, forced clears", mixed, forced}, {"repeated block", repeated, {}}};
  for (const auto& c : cases) {
    const Bytes packed = fixtures::shrink(c.data, c.options);
    const Decoded fast = unshrink(packed);
    EXPECT_EQ(fast.outcome.output, c.data) << c.name;
    expect_same(fast, unshrink(packed, Form::PLAIN), c.name);
  }
}

// Every prefix of a valid stream ends, in both forms alike.
TEST(Unshrink, EveryPrefixEnds) {
  fixtures::LsbBitWriter w;
  cases[5].codes(w);
  const Bytes data = w.finish();
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::span<const std::uint8_t> prefix(data.data(), n);
    expect_same(unshrink(prefix), unshrink(prefix, Form::PLAIN), "prefix " + std::to_string(n));
  }
}

}  // namespace
}  // namespace legacy_tests
