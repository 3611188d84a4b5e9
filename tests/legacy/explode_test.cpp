// Explode on hand-built streams. Most use flat trees, where every symbol's code has the
// same length and its canonical code is the symbol itself; the stream carries the
// complement, first bit its most significant.
#include <gtest/gtest.h>

#include <random>

#include "tests/legacy/legacy_run.hpp"
#include "tools/fixtures/bit_writer.hpp"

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

}  // namespace
}  // namespace legacy_tests
