// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Explode on hand-built streams. Most use flat trees, where every symbol's code has the
// same length and its canonical code is the symbol itself; the stream carries the
// complement, first bit its most significant.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "tests/legacy/legacy_run.hpp"
#include "tools/fixtures/bit_writer.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "corvune/extract/output.hpp"

namespace legacy_tests {
namespace {

constexpr std::uint16_t FLAG_8K = 2, FLAG_LITERAL_TREE = 4;

// The description of `symbols` codes of `bits` bits: a count byte, then runs of 16.
void put_flat_description(fixtures::LsbBitWriter& w, unsigned symbols, unsigned bits) {
  w.put((symbols + 15) / 16 - 1, 8);  // bytes that follow - 1
  for (unsigned left = symbols; left > 0; left -= std::min(left, 16u))
    w.put((std::min(left, 16u) - 1) << 4 | (bits - 1), 8);  // symbols - 1, bit length - 1
}

void put_flat_code(fixtures::LsbBitWriter& w, unsigned symbol, unsigned bits) {
  w.put_code(~symbol & ((1u << bits) - 1), bits);
}

struct Variant {
  std::uint16_t flags;
  bool literal_tree() const { return flags & FLAG_LITERAL_TREE; }
  unsigned low_bits() const { return flags & FLAG_8K ? 7 : 6; }
  unsigned min_length() const { return literal_tree() ? 3 : 2; }
};
constexpr Variant variants[] = {{0}, {FLAG_8K}, {FLAG_LITERAL_TREE}, {FLAG_8K | FLAG_LITERAL_TREE}};

// Flat trees: literals of 8 bits (with a literal tree), length and distance codes of 6.
void put_flat_trees(fixtures::LsbBitWriter& w, Variant v) {
  if (v.literal_tree()) put_flat_description(w, 256, 8);
  put_flat_description(w, 64, 6);  // lengths
  put_flat_description(w, 64, 6);  // distances
}

void put_literal(fixtures::LsbBitWriter& w, Variant v, std::uint8_t byte) {
  w.put(1, 1);  // literal
  if (v.literal_tree()) put_flat_code(w, byte, 8);
  else w.put(byte, 8);  // plain byte
}

void put_copy(fixtures::LsbBitWriter& w, Variant v, unsigned length, unsigned distance) {
  w.put(0, 1);                                                      // copy
  w.put((distance - 1) & ((1u << v.low_bits()) - 1), v.low_bits());  // low distance bits
  put_flat_code(w, (distance - 1) >> v.low_bits(), 6);               // distance code
  const unsigned code = length - v.min_length();
  put_flat_code(w, std::min(code, 63u), 6);                          // length code
  if (code >= 63) w.put(code - 63, 8);                               // more length
}

// What a copy makes: bytes from `distance` back, zeros before the start.
void expand_copy(Bytes& out, unsigned length, unsigned distance) {
  for (unsigned i = 0; i < length; ++i) out.push_back(out.size() >= distance ? out[out.size() - distance] : 0);
}

// X, 200 more X, Y, 150 X, then 5 bytes from 151 back (Y and four X), a copy of the
// longest length from the start of the member, and a literal 144.
TEST(Explode, EveryFlagVariant) {
  for (const Variant v : variants) {
    fixtures::LsbBitWriter w;
    put_flat_trees(w, v);
    Bytes expected;
    put_literal(w, v, 'X');
    expected.push_back('X');
    put_copy(w, v, 200, 1);
    expand_copy(expected, 200, 1);
    put_literal(w, v, 'Y');
    expected.push_back('Y');
    put_copy(w, v, 150, 1);
    expand_copy(expected, 150, 1);
    put_copy(w, v, 5, 151);
    expand_copy(expected, 5, 151);
    const unsigned longest = v.min_length() + 63 + 255;
    put_copy(w, v, longest, unsigned(expected.size()));
    expand_copy(expected, longest, unsigned(expected.size()));
    put_literal(w, v, 0x90);
    expected.push_back(0x90);
    const Bytes data = w.finish();
    const std::string what = "flags " + std::to_string(v.flags);
    const Decoded fast = explode(data, v.flags, std::uint32_t(expected.size()));
    EXPECT_EQ(fast.outcome.result, corvune::EXPLODE_OK) << what;
    EXPECT_EQ(fast.outcome.output, expected) << what;
    expect_same(fast, explode(data, v.flags, std::uint32_t(expected.size()), Form::PLAIN), what);
  }
}

// Length code 63 with extra byte 255 and the literal tree present: 3 + 63 + 255 = 321.
TEST(Explode, Length321) {
  const Variant v{FLAG_LITERAL_TREE};
  fixtures::LsbBitWriter w;
  put_flat_trees(w, v);
  put_literal(w, v, 'Q');
  w.put(0, 1);            // copy
  w.put(0, 6);            // low distance bits: distance 1
  put_flat_code(w, 0, 6);  // distance code 0
  put_flat_code(w, 63, 6);  // length code 63
  w.put(255, 8);           // + 255
  const Decoded r = explode(w.finish(), v.flags, 322);
  EXPECT_EQ(r.outcome.result, corvune::EXPLODE_OK);
  EXPECT_EQ(r.outcome.output, Bytes(322, 'Q'));
}

// A copy at the very start reaches before the member's first byte: zeros. One that
// starts a few bytes in writes zeros up to the first byte, then repeats what it wrote.
TEST(Explode, CopyBeforeTheStartWritesZeros) {
  const Variant v{0};
  fixtures::LsbBitWriter w;
  put_flat_trees(w, v);
  put_copy(w, v, 5, 100);
  put_literal(w, v, 'a');
  put_literal(w, v, 'b');
  put_copy(w, v, 9, 4);
  Bytes expected(5, 0);
  expected.push_back('a');
  expected.push_back('b');
  expand_copy(expected, 9, 4);
  dirty_work_area();
  const Decoded r = explode(w.finish(), v.flags, std::uint32_t(expected.size()));
  EXPECT_EQ(r.outcome.output, expected);
}

// After the first 32768 bytes have been flushed, a copy from far back reads the window
// across its end instead of zeros.
TEST(Explode, CopyAcrossTheWindowEndAfterAFlush) {
  const Variant v{FLAG_8K};
  fixtures::LsbBitWriter w;
  put_flat_trees(w, v);
  Bytes expected;
  std::mt19937 random(1);
  while (expected.size() < 32768 + 100) {
    const std::uint8_t b = std::uint8_t(random());
    put_literal(w, v, b);
    expected.push_back(b);
  }
  // The window was flushed at 32768; the write position is 100.
  put_copy(w, v, 300, 8000);  // the source lies before the window's end, the destination after its start
  expand_copy(expected, 300, 8000);
  put_copy(w, v, 320, 8192);
  expand_copy(expected, 320, 8192);
  put_copy(w, v, 320, 800);  // from 80 bytes before the window's end: split there
  expand_copy(expected, 320, 800);
  const Bytes data = w.finish();
  const Decoded fast = explode(data, v.flags, std::uint32_t(expected.size()));
  EXPECT_EQ(fast.outcome.output, expected);
  expect_same(fast, explode(data, v.flags, std::uint32_t(expected.size()), Form::PLAIN), "wrap");
}

// A final copy that runs past the size is completed in full: the output is longer.
TEST(Explode, LastCopyCompletedInFull) {
  const Variant v{0};
  fixtures::LsbBitWriter w;
  put_flat_trees(w, v);
  put_literal(w, v, 'z');
  put_copy(w, v, 10, 1);
  put_literal(w, v, 'y');  // never reached
  const Decoded r = explode(w.finish(), v.flags, 5);
  EXPECT_EQ(r.outcome.output, Bytes(11, 'z'));
  EXPECT_EQ(r.outcome.result, corvune::EXPLODE_SIZE_MISMATCH);  // the last literal is left over
}

TEST(Explode, SizeZeroReadsTheTreesOnly) {
  fixtures::LsbBitWriter w;
  put_flat_trees(w, Variant{0});
  Bytes data = w.finish();
  Decoded r = explode(data, 0, 0);
  EXPECT_EQ(r.outcome.result, corvune::EXPLODE_OK);
  EXPECT_TRUE(r.outcome.output.empty());
  data.push_back(0xFF);  // one byte more than the descriptions use
  r = explode(data, 0, 0);
  EXPECT_EQ(r.outcome.result, corvune::EXPLODE_SIZE_MISMATCH);
  EXPECT_EQ(r.outcome.compressed_remaining, 1);
}

// Length descriptions (after a flat distance tree would follow) and what they give.
TEST(Explode, TreeDescriptions) {
  struct Case {
    const char* name;
    Bytes description;
    int result;
    int bytes_read;  // of the description, when it fails
  };
  const Case cases[] = {
      {"exactly 64 symbols", {3, 0xF5, 0xF5, 0xF5, 0xF5}, corvune::EXPLODE_OK, 0},
      // 16 + 16 + 16 + 15 = 63 symbols: one short, noticed after the last byte.
      {"one symbol short", {3, 0xF5, 0xF5, 0xF5, 0xE5}, corvune::EXPLODE_BAD_TREE, 5},
      // The fifth byte would pass 64: given up at once, the three after it are not read.
      {"overrun", {7, 0xF5, 0xF5, 0xF5, 0xF5, 0x05, 0xF5, 0xF5, 0xF5}, corvune::EXPLODE_BAD_TREE, 6},
      // 64 codes of 7 bits fill half the patterns.
      {"incomplete code", {3, 0xF6, 0xF6, 0xF6, 0xF6}, corvune::EXPLODE_BAD_DATA, 0},
      // 64 codes of 5 bits are twice too many.
      {"over-subscribed code", {3, 0xF4, 0xF4, 0xF4, 0xF4}, corvune::EXPLODE_BAD_CODE, 0},
      // 2 codes of 1 bit and 62 of 16: more than one pattern per code is not there.
      {"two codes of 1 bit, then more", {4, 0x10, 0xFF, 0xFF, 0xFF, 0xDF}, corvune::EXPLODE_BAD_CODE, 0},
  };
  for (const Case& c : cases) {
    fixtures::LsbBitWriter w;
    for (std::uint8_t b : c.description) w.put(b, 8);  // length description as listed
    put_flat_description(w, 64, 6);                    // distances
    put_literal(w, Variant{0}, 'k');
    const Bytes data = w.finish();
    const Decoded fast = explode(data, 0, 1);
    EXPECT_EQ(fast.outcome.result, c.result) << c.name;
    if (c.result == corvune::EXPLODE_OK) {
      EXPECT_EQ(fast.outcome.output, bytes_of("k")) << c.name;
    }
    if (c.bytes_read != 0) {
      EXPECT_EQ(fast.outcome.compressed_remaining, int(data.size()) - c.bytes_read) << c.name;
    }
    expect_same(fast, explode(data, 0, 1, Form::PLAIN), c.name);
  }
}

// The distance table is 8 bits wide at the first level when the compressed data exceed
// 200000 bytes, else 7. With a distance tree whose codes run from 1 to 8 bits, the last
// distance lookup then asks for one bit more: with 200001 bytes it needs a byte past the
// end (result 5), with 200000 the stream ends exactly where the 7-bit lookup stops.
TEST(Explode, DistanceWidthBoundary) {
  for (const int size : {200000, 200001}) {
    fixtures::LsbBitWriter w;
    for (std::uint8_t b : {3, 0xF5, 0xF5, 0xF5, 0xF5}) w.put(b, 8);  // 64 length codes of 6 bits
    // Distance codes: symbol 0 of 1 bit, 1 of 2, 2 and 3 of 7, 4 to 63 of 8 bits.
    for (std::uint8_t b : {6, 0x00, 0x01, 0x16, 0xF7, 0xF7, 0xF7, 0xB7}) w.put(b, 8);
    const unsigned header = 13;
    const unsigned body_bits = 8 * (unsigned(size) - header);
    // Literals take 9 bits, copies of 2 from 1 back 14; the last symbol is a copy.
    unsigned copies = (2 * body_bits) % 9;
    if (copies == 0) copies = 9;
    const unsigned literals = (body_bits - 14 * copies) / 9;
    ASSERT_EQ(9 * literals + 14 * copies, body_bits);
    Bytes expected;
    for (unsigned i = 0; i < literals; ++i) {
      w.put(1, 1);            // literal
      w.put(i % 251, 8);      // plain byte
      expected.push_back(std::uint8_t(i % 251));
    }
    for (unsigned i = 0; i < copies; ++i) {
      w.put(0, 1);         // copy
      w.put(0, 6);         // low distance bits
      w.put_code(1, 1);    // distance symbol 0: canonical code 0, complemented
      put_flat_code(w, 0, 6);  // length code 0: 2 bytes
      expand_copy(expected, 2, 1);
    }
    const Bytes data = w.finish();
    ASSERT_EQ(data.size(), std::size_t(size));
    const Decoded fast = explode(data, 0, std::uint32_t(expected.size()));
    EXPECT_EQ(fast.outcome.output, expected) << size;
    EXPECT_EQ(fast.outcome.result, size == 200000 ? corvune::EXPLODE_OK : corvune::EXPLODE_SIZE_MISMATCH) << size;
    EXPECT_EQ(fast.outcome.compressed_remaining, size == 200000 ? 0 : -1) << size;
    expect_same(fast, explode(data, 0, std::uint32_t(expected.size()), Form::PLAIN), std::to_string(size));
  }
}

// Past the end of the data every bit is zero (every code bit one after complementing),
// and decoding stops once more than 512 missing bits have been used, which no valid
// stream does. Zero bits make copies of length code 63 + 8 zero bits from the farthest
// distance: 27 bits each (28 with 7 low distance bits), so the 19th copy passes 512.
TEST(Explode, DecodingStopsSoonAfterTheDataRunOut) {
  for (const Variant v : variants) {
    fixtures::LsbBitWriter w;
    put_flat_trees(w, v);
    const Bytes data = w.finish();
    dirty_work_area();
    const Decoded fast = explode(data, v.flags, 0xFFFFFFFFu);
    const unsigned length = v.min_length() + 63;
    EXPECT_EQ(fast.outcome.output, Bytes(19 * length, 0)) << v.flags;
    EXPECT_EQ(fast.outcome.result, corvune::EXPLODE_SIZE_MISMATCH);
    expect_same(fast, explode(data, v.flags, 0xFFFFFFFFu, Form::PLAIN), "flags " + std::to_string(v.flags));
  }
}

// Every prefix of a valid stream ends, with the same outcome in both forms.
TEST(Explode, EveryPrefixEnds) {
  for (const Variant v : variants) {
    fixtures::LsbBitWriter w;
    put_flat_trees(w, v);
    put_literal(w, v, 'a');
    put_copy(w, v, 40, 1);
    put_literal(w, v, 'b');
    put_copy(w, v, 70, 30);
    const Bytes data = w.finish();
    for (std::size_t n = 0; n <= data.size(); ++n) {
      const std::span<const std::uint8_t> prefix(data.data(), n);
      const Decoded fast = explode(prefix, v.flags, 112);
      EXPECT_LE(fast.outcome.result, corvune::EXPLODE_SIZE_MISMATCH);
      expect_same(fast, explode(prefix, v.flags, 112, Form::PLAIN), "prefix " + std::to_string(n));
    }
  }
}

// Random trees (complete codes of random lengths) and random data, in both forms.
TEST(Explode, RandomStreamsDecodeAlikeInBothForms) {
  std::mt19937 random(7);
  // Random complete code lengths for n symbols: split patterns at random, at most 16 bits.
  const auto lengths_for = [&random](unsigned n) {
    std::vector<unsigned> lengths = {0};
    while (lengths.size() < n) {
      const std::size_t i = random() % lengths.size();
      if (lengths[i] == 16) continue;
      ++lengths[i];
      lengths.insert(lengths.begin() + std::ptrdiff_t(i), lengths[i]);
    }
    return lengths;
  };
  const auto describe = [](fixtures::LsbBitWriter& w, const std::vector<unsigned>& lengths) {
    Bytes runs;
    for (std::size_t i = 0; i < lengths.size();) {
      std::size_t j = i;
      while (j < lengths.size() && j - i < 16 && lengths[j] == lengths[i]) ++j;
      runs.push_back(std::uint8_t((j - i - 1) << 4 | (lengths[i] - 1)));
      i = j;
    }
    w.put(unsigned(runs.size() - 1), 8);
    for (std::uint8_t b : runs) w.put(b, 8);
  };
  for (int round = 0; round < 200; ++round) {
    const Variant v = variants[round % 4];
    fixtures::LsbBitWriter w;
    if (v.literal_tree()) describe(w, lengths_for(256));
    describe(w, lengths_for(64));
    describe(w, lengths_for(64));
    const unsigned body = unsigned(random() % 5000);
    for (unsigned i = 0; i < body; ++i) w.put(random() & 0xFF, 8);
    const Bytes data = w.finish();
    const std::uint32_t size = random() % 60000;
    expect_same(explode(data, v.flags, size), explode(data, v.flags, size, Form::PLAIN),
                "round " + std::to_string(round));
  }
}

using fixtures::ImplodeToken;

// Runs both forms on the same data, each from a dirty work area, and holds them to the
// same outcome and to the same shared window afterwards (the next member's decoder may
// read what is left there).
void expect_forms_agree(std::span<const std::uint8_t> data, std::uint16_t flags, std::uint32_t size,
                        const std::string& what, std::size_t leading_bytes = 0) {
  testing_support::DecodeSetup setup;
  setup.method = 6;
  setup.general_flags = flags;
  setup.uncompressed_size = size;
  setup.leading_bytes = leading_bytes;
  dirty_work_area();
  const Decoded fast = run_member(data, setup, fast_explode);
  const Bytes fast_window(corvune::work_area.bytes.begin(), corvune::work_area.bytes.begin() + corvune::WINDOW_SIZE);
  dirty_work_area();
  const Decoded plain = run_member(data, setup, plain_explode);
  const Bytes plain_window(corvune::work_area.bytes.begin(),
                           corvune::work_area.bytes.begin() + corvune::WINDOW_SIZE);
  expect_same(fast, plain, what);
  EXPECT_TRUE(fast_window == plain_window) << what << ": shared window";
}

fixtures::ImplodeOptions options_for(Variant v) {
  fixtures::ImplodeOptions o;
  o.large_dictionary = (v.flags & FLAG_8K) != 0;
  o.literal_tree = v.literal_tree();
  return o;
}

// Tokens over `bytes` bytes of output: literals with a skewed choice of byte (so literal
// codes run up to 16 bits and their tables have sub-tables), short and long copies, and
// whatever `special` adds at a given output position.
std::vector<ImplodeToken> mixed_tokens(Variant v, std::size_t bytes, std::uint32_t seed,
                                       const std::function<bool(std::size_t, std::vector<ImplodeToken>&)>& special) {
  std::mt19937 random(seed);
  const unsigned shortest = v.min_length(), farthest = v.flags & FLAG_8K ? 8192 : 4096;
  std::vector<ImplodeToken> tokens;
  std::size_t at = 0;
  while (at < bytes) {
    const std::size_t before = tokens.size();
    if (special(at, tokens)) {
      for (std::size_t i = before; i < tokens.size(); ++i) at += std::max<std::size_t>(tokens[i].length, 1);
      continue;
    }
    const unsigned pick = random() % 16;
    if (pick < 7 || at < 2) {
      // Byte b with a weight of about 2^-(b / 16): rare bytes get the longest codes.
      unsigned b = 0;
      while (b < 255 && random() % 16 == 0) b += 1;
      b = (b * 16 + random() % 16) & 0xFF;
      tokens.push_back(ImplodeToken::lit(std::uint8_t(b)));
      at += 1;
      continue;
    }
    const unsigned length = pick < 13 ? shortest + random() % 8
                            : pick < 15 ? shortest + 60 + random() % 10
                                        : shortest + 63 + random() % 256;
    const unsigned reach = unsigned(std::min<std::size_t>(at, farthest));
    const unsigned distance = random() % 4 == 0 ? 1 + random() % reach : 1 + random() % std::min(reach, 40u);
    tokens.push_back(ImplodeToken::copy(std::uint16_t(length), std::uint16_t(distance)));
    at += length;
  }
  return tokens;
}

bool nothing_special(std::size_t, std::vector<ImplodeToken>&) { return false; }

// Streams that take the fast form's symbol loop up to each of its limits: the end of a
// round of the window, copies reaching before the first byte, the size (with a last copy
// that runs past it), the next percentage, the end of an input run and of the data.
TEST(Explode, FastLoopBoundariesDecodeAlikeInBothForms) {
  const unsigned longest_extra = 255;
  struct Case {
    const char* name;
    std::size_t bytes;  // output the tokens stand for (about)
    std::function<bool(std::size_t, std::vector<ImplodeToken>&)> special;
  };
  const auto copy_at = [](std::size_t where, unsigned length, unsigned distance) {
    return [=, done = false](std::size_t at, std::vector<ImplodeToken>& t) mutable {
      if (done || at < where) return false;
      done = true;
      t.push_back(ImplodeToken::copy(std::uint16_t(length), std::uint16_t(distance)));
      return true;
    };
  };
  const Case cases[] = {
      {"mixed, several rounds", 140000, nothing_special},
      // Copies of the longest length from the farthest distance right before and across
      // the end of the first round, and across the move of the history.
      {"copy across the window end", 40000,
       [](std::size_t at, std::vector<ImplodeToken>& t) {
         if (at < 32768 - 700 || at > 32768 + 400) return false;
         t.push_back(ImplodeToken::copy(std::uint16_t(321 - 1), 4000));
         return true;
       }},
      // Longest copies from the farthest distance around the end of every round, the
      // fourth (after which the fast form moves its history down) included.
      {"copy across the history move", 5 * 32768 + 2000,
       [](std::size_t at, std::vector<ImplodeToken>& t) {
         const std::size_t in_round = at % 32768;
         if (in_round < 32768 - 700 && in_round > 400) return false;
         t.push_back(ImplodeToken::copy(std::uint16_t(2 + 63 + longest_extra), 4096));
         return true;
       }},
      // Nothing but longest copies (after a few literals): one starts in every stretch of
      // 321 bytes, so in the last one before each round's end.
      {"longest copies only", 3 * 32768,
       [](std::size_t at, std::vector<ImplodeToken>& t) {
         if (at < 5) return false;
         t.push_back(ImplodeToken::copy(std::uint16_t(3 + 63 + longest_extra), std::uint16_t(1 + at % 5)));
         return true;
       }},
      {"longest copies and a literal", 3 * 32768,
       [](std::size_t at, std::vector<ImplodeToken>& t) {
         if (at < 5) return false;
         if (at % 7 == 0) t.push_back(ImplodeToken::lit(std::uint8_t(at)));
         t.push_back(ImplodeToken::copy(std::uint16_t(3 + 63 + longest_extra), std::uint16_t(1 + at % 5)));
         return true;
       }},
      // Before the first flush, copies from before the first byte write zeros, some of
      // them partly: the fast loop hands them to the careful copy.
      {"before the first flush", 20000,
       [](std::size_t at, std::vector<ImplodeToken>& t) {
         if (at < 500 || at > 4000 || at % 7 != 0) return false;
         t.push_back(ImplodeToken::copy(std::uint16_t(3 + at % 300), std::uint16_t(std::min<std::size_t>(at + 1 + at % 50, 4096))));
         return true;
       }},
      {"long length code 63", 60000,
       [](std::size_t at, std::vector<ImplodeToken>& t) {
         if (at < 64 || at % 3 != 0) return false;
         t.push_back(ImplodeToken::copy(std::uint16_t(3 + 63 + at % 256), std::uint16_t(1 + at % 64)));
         return true;
       }},
      {"a longest copy at 32768 - 321", 34000, copy_at(32768 - 321, 321, 1)},
  };
  for (const Case& c : cases) {
    for (const Variant v : variants) {
      std::vector<ImplodeToken> tokens = mixed_tokens(v, c.bytes, 11, c.special);
      // Lengths and distances outside this variant's range are brought inside it.
      const unsigned shortest = v.min_length(), longest = shortest + 63 + 255;
      const unsigned farthest = v.flags & FLAG_8K ? 8192 : 4096;
      for (ImplodeToken& t : tokens) {
        if (t.length == 0) continue;
        t.length = std::uint16_t(std::clamp<unsigned>(t.length, shortest, longest));
        t.distance = std::uint16_t(std::min<unsigned>(t.distance, farthest));
      }
      const fixtures::ImplodeResult packed = fixtures::implode_tokens(tokens, options_for(v));
      const Bytes expected = fixtures::implode_expand_tokens(tokens);
      const std::string what = std::string(c.name) + ", flags " + std::to_string(v.flags);
      const std::uint32_t size = std::uint32_t(expected.size());
      // The whole stream, and with a size that the last copy (of at least 2 bytes) runs
      // past by 1, and one that leaves a symbol over.
      expect_forms_agree(packed.packed, packed.flags, size, what);
      const ImplodeToken& last = tokens.back();
      if (last.length >= 2) expect_forms_agree(packed.packed, packed.flags, size - 1, what + ", last copy past the size");
      expect_forms_agree(packed.packed, packed.flags, size - std::max<unsigned>(last.length, 1), what + ", a symbol over");
      // Input runs that end elsewhere.
      expect_forms_agree(packed.packed, packed.flags, size, what + ", 3 leading bytes", 3);
      // Truncated in the middle of the data, at every byte of a stretch and near the end.
      for (std::size_t cut = packed.packed.size() / 2; cut < packed.packed.size() / 2 + 24; ++cut)
        expect_forms_agree(std::span(packed.packed).first(cut), packed.flags, size, what + ", cut at " + std::to_string(cut));
      for (std::size_t back = 1; back <= 12; ++back)
        expect_forms_agree(std::span(packed.packed).first(packed.packed.size() - back), packed.flags, size,
                           what + ", " + std::to_string(back) + " bytes short");
    }
  }
}

// Every truncated prefix of a stream long enough for the fast loop (several hundred
// symbols with trees whose codes continue in sub-tables), in every variant.
TEST(Explode, EveryPrefixOfALongerStreamDecodesAlike) {
  for (const Variant v : variants) {
    const std::vector<ImplodeToken> tokens = mixed_tokens(v, 3000, 5, nothing_special);
    const fixtures::ImplodeResult packed = fixtures::implode_tokens(tokens, options_for(v));
    const std::uint32_t size = std::uint32_t(fixtures::implode_expand_tokens(tokens).size());
    for (std::size_t n = 0; n <= packed.packed.size(); ++n)
      expect_forms_agree(std::span(packed.packed).first(n), packed.flags, size,
                         "flags " + std::to_string(v.flags) + ", prefix " + std::to_string(n));
  }
}

}  // namespace
}  // namespace legacy_tests
