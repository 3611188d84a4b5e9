// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unreduce on hand-built streams: follower sets, then the byte stream with 144 escapes.
#include <gtest/gtest.h>

#include <random>

#include "corvune/archive/input.hpp"
#include "tests/legacy/legacy_run.hpp"
#include "tools/fixtures/bench_members.hpp"
#include "tools/fixtures/bit_writer.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "corvune/extract/output.hpp"

namespace legacy_tests {
namespace {

using Sets = std::array<Bytes, 256>;

unsigned index_bits(std::size_t set_size) {
  unsigned bits = 1;
  while ((1u << bits) < set_size) ++bits;
  return bits;
}

// Writes the follower sets (255 down to 0: 6-bit size, then 8-bit followers) and then
// `bytes`, each coded in the context of the one before it: a set member as bit 0 and its
// index, anything else as bit 1 and 8 plain bits (just 8 bits for an empty set).
Bytes reduce_stream(const Sets& sets, const Bytes& bytes) {
  fixtures::LsbBitWriter w;
  for (unsigned x = 256; x-- > 0;) {
    w.put(unsigned(sets[x].size()), 6);  // set size
    for (std::uint8_t follower : sets[x]) w.put(follower, 8);
  }
  std::uint8_t previous = 0;
  for (std::uint8_t b : bytes) {
    const Bytes& set = sets[previous];
    const auto found = std::find(set.begin(), set.end(), b);
    if (set.empty()) {
      w.put(b, 8);  // plain byte
    } else if (found == set.end()) {
      w.put(1, 1);  // not a follower
      w.put(b, 8);
    } else {
      w.put(0, 1);  // follower
      w.put(unsigned(found - set.begin()), index_bits(set.size()));
    }
    previous = b;
  }
  return w.finish();
}

Bytes plain_bytes(const Bytes& bytes) { return reduce_stream(Sets{}, bytes); }

struct Case {
  const char* name;
  int factor;
  Bytes stream;  // the byte stream before the follower-set coding
  Bytes expected;
};

Bytes abc_then(std::initializer_list<std::uint8_t> tail) {
  Bytes b = bytes_of("abcdefgh");
  b.insert(b.end(), tail);
  return b;
}

Bytes repeat_of(const Bytes& head, std::size_t from_back, std::size_t length) {
  Bytes out = head;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t at = out.size();
    out.push_back(at >= from_back ? out[at - from_back] : 0);
  }
  return out;
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i % 100 + 1);  // never 144
  return b;
}

Bytes with(Bytes b, std::initializer_list<std::uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
  return b;
}

const Case cases[] = {
    {"144, 0 is a byte 144", 1, {0x90, 0x00, 'z'}, {0x90, 'z'}},
    // 144, V with V & 0x0f = 10: length 13; (V >> 4) & 15 = 2: distance 2 * 256 + D + 1.
    {"factor 4, command 0x2A", 4, with(counting(600), {0x90, 0x2A, 0x04}), repeat_of(counting(600), 2 * 256 + 4 + 1, 13)},
    // Factor 1, V = 0xFF: V & 0x7f is the mask, so E follows: length 127 + E + 3;
    // distance (V >> 7 & 1) * 256 + D + 1.
    {"factor 1, command 0xFF", 1, with(counting(600), {0x90, 0xFF, 200, 0x20}), repeat_of(counting(600), 256 + 0x20 + 1, 127 + 200 + 3)},
    {"factor 2, longest copy", 2, with(counting(2000), {0x90, 0xFF, 255, 255}), repeat_of(counting(2000), 3 * 256 + 256, 63 + 255 + 3)},
    {"factor 3, distance 1 repeats", 3, {'q', 0x90, 0x01, 0x00}, repeat_of({'q'}, 1, 4)},
    // A copy reaching before the first byte, before the window was ever flushed: zeros,
    // then the copy runs on into the bytes it has just written.
    {"copy before the first flush writes zeros", 4, abc_then({0x90, 0x05, 0x0B}), repeat_of(bytes_of("abcdefgh"), 12, 8)},
    {"escape at the very start", 4, {0x90, 0x03, 0x00, 'y'}, {0, 0, 0, 0, 0, 0, 'y'}},
    // After a flush, a copy from further back than the write position reads the round
    // before at the end of the window: in one piece (4072 back), and across the window's
    // end (20 back, 30 bytes: V & 15 = 15, E = 12).
    {"copy from the round before", 4, with(counting(16384 + 100), {0x90, 0xF5, 0xE7}),
     repeat_of(counting(16384 + 100), 15 * 256 + 0xE7 + 1, 8)},
    {"copy across the window's end", 4, with(counting(16384 + 10), {0x90, 0x0F, 12, 19}),
     repeat_of(counting(16384 + 10), 20, 30)},
    // The fast form decodes 4096 bytes of the first layer at a time (when the input
    // holds enough for them: hence the 1000 bytes after): a command whose bytes straddle
    // the end of the first batch, begun 3, 2 and 1 bytes before it.
    {"command across a batch end, 3 before", 2, joined({counting(4093), {0x90, 0x45, 0x10}, counting(1000)}),
     joined({repeat_of(counting(4093), 256 + 0x10 + 1, 5 + 3), counting(1000)})},
    {"command across a batch end, 2 before", 1, joined({counting(4094), {0x90, 0xFF, 7, 0x30}, counting(1000)}),
     joined({repeat_of(counting(4094), 256 + 0x30 + 1, 127 + 7 + 3), counting(1000)})},
    {"command across a batch end, 1 before", 3, joined({counting(4095), {0x90, 0x00, 0x90, 0x21, 0x02}, counting(1000)}),
     joined({repeat_of(with(counting(4095), {0x90}), 256 + 2 + 1, 1 + 3), counting(1000)})},
};

TEST(Unreduce, HandBuiltStreams) {
  for (const Case& c : cases) {
    const Bytes data = plain_bytes(c.stream);
    dirty_work_area();
    const Decoded fast = unreduce(data, c.factor, std::uint32_t(c.expected.size()));
    EXPECT_EQ(fast.outcome.output, c.expected) << c.name;
    expect_same(fast, unreduce(data, c.factor, std::uint32_t(c.expected.size()), Form::PLAIN), c.name, false);
  }
}

// A final copy that runs past the size is completed in full.
TEST(Unreduce, LastCopyCompletedInFull) {
  const Bytes data = plain_bytes({'a', 0x90, 0x09, 0x00});  // copy 12 from 1 back
  EXPECT_EQ(unreduce(data, 4, 5).outcome.output, Bytes(13, 'a'));
}

TEST(Unreduce, SizeZeroReadsTheSetsAndDecodesNothing) {
  const Bytes data = plain_bytes({'a', 'b'});
  EXPECT_TRUE(unreduce(data, 2, 0).outcome.output.empty());
}

// Sets of 1, 2, 3, 5, 9, 17, 33 and 63 followers take indices of 1, 1, 2, 3, 4, 5, 6 and 6
// bits. Byte k's set ends with k + 1, the byte taken from it, so the chain walks them all.
TEST(Unreduce, FollowerIndicesOfEveryWidth) {
  Sets sets;
  const std::size_t sizes[] = {1, 2, 3, 5, 9, 17, 33, 63};
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    for (std::size_t i = 0; i + 1 < sizes[k]; ++i) sets[k].push_back(std::uint8_t(200 + i % 50));
    sets[k].push_back(std::uint8_t(k + 1));
  }
  sets[8] = {9, 77};
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 77, 'x', 77};  // 'x' is not in 77's (empty) set
  const Bytes data = reduce_stream(sets, bytes);
  const Decoded fast = unreduce(data, 1, std::uint32_t(bytes.size()));
  EXPECT_EQ(fast.outcome.output, bytes);
  expect_same(fast, unreduce(data, 1, std::uint32_t(bytes.size()), Form::PLAIN), "every width", false);
}

// An index beyond a set's size reads the cleared rest of the slot: a zero, whatever an
// earlier member left in the work area.
TEST(Unreduce, IndexBeyondTheSetReadsZero) {
  dirty_work_area();
  fixtures::LsbBitWriter w;
  for (unsigned x = 256; x-- > 0;) {
    w.put(x == 0 ? 3 : 0, 6);  // only byte 0 has a set: {'a', 'b', 'c'}
    if (x == 0) {
      w.put('a', 8);
      w.put('b', 8);
      w.put('c', 8);
    }
  }
  w.put(0, 1);  // follower
  w.put(3, 2);  // index 3 of a set of 3
  EXPECT_EQ(unreduce(w.finish(), 1, 1).outcome.output, Bytes{0});
}

// Past the end of the data every bit is zero, and decoding stops once more than 512
// missing bits have been used, which no valid stream does: with empty sets, 65 zero bytes.
TEST(Unreduce, DecodingStopsSoonAfterTheDataRunOut) {
  Bytes expected = bytes_of("ab");
  expected.resize(2 + 65, 0);
  const Bytes data = plain_bytes(bytes_of("ab"));
  const Decoded fast = unreduce(data, 3, 0xFFFFFFFFu);
  EXPECT_EQ(fast.outcome.output, expected);
  expect_same(fast, unreduce(data, 3, 0xFFFFFFFFu, Form::PLAIN), "missing bits", false);
  // Sets cut short by more than 512 bits: nothing is decoded.
  const Bytes cut(data.begin(), data.begin() + 100);
  EXPECT_TRUE(unreduce(cut, 1, 100000).outcome.output.empty());
  expect_same(unreduce(cut, 1, 100000), unreduce(cut, 1, 100000, Form::PLAIN), "cut in the sets", false);
}

TEST(Unreduce, WindowWrapsManyTimes) {
  // Copies from far back across the 16 KB window edge, for every factor.
  std::mt19937 random(5);
  for (int factor = 1; factor <= 4; ++factor) {
    Bytes stream, expected;
    while (expected.size() < 70000) {
      if (expected.size() > 5000 && random() % 3 == 0) {
        const unsigned max_distance = 256u << factor;
        const unsigned distance = 1 + random() % max_distance;
        const unsigned mask = 0x7fu >> (factor - 1);
        const unsigned length = 3 + random() % (mask + 200);
        const unsigned low = length - 3 < mask ? length - 3 : mask;
        const unsigned command = ((distance - 1) >> 8) << (8 - factor) | low;
        if (command == 0) continue;  // 144, 0 is the literal escape
        stream.push_back(0x90);
        stream.push_back(std::uint8_t(command));
        if (low == mask) stream.push_back(std::uint8_t(length - 3 - mask));  // more length
        stream.push_back(std::uint8_t(distance - 1));
        expected = repeat_of(expected, distance, length);
      } else {
        const std::uint8_t b = std::uint8_t(random());
        stream.push_back(b);
        if (b == 0x90) stream.push_back(0);
        expected.push_back(b);
      }
    }
    const Bytes data = plain_bytes(stream);
    const Decoded fast = unreduce(data, factor, std::uint32_t(expected.size()));
    EXPECT_EQ(fast.outcome.output, expected) << "factor " << factor;
    expect_same(fast, unreduce(data, factor, std::uint32_t(expected.size()), Form::PLAIN),
                "factor " + std::to_string(factor), false);
  }
}

// The uncompressed size reached with much of the data left: before, at and after the
// window ends, inside a copy (completed in full) and just after one, so that decoding
// stops where the size says wherever the decoder is in the window. With plain bytes only,
// the window also fills up on a plain byte.
TEST(Unreduce, SizeReachedWithDataLeft) {
  const Bytes text = fixtures::make_bench_data(120000, 13);
  for (int factor = 1; factor <= 4; ++factor) {
    for (const bool literals_only : {false, true}) {
      fixtures::ReduceOptions options;
      options.literals_only = literals_only;
      const Bytes data = fixtures::reduce(text, factor, options);
      for (const std::uint32_t size : {1u, 700u, 16383u, 16384u, 16385u, 16400u, 30001u, 32768u, 40000u, 65537u, 99999u}) {
        const std::string what = "factor " + std::to_string(factor) + (literals_only ? ", plain bytes" : "") +
                                 ", size " + std::to_string(size);
        const Decoded fast = unreduce(data, factor, size);
        ASSERT_GE(fast.outcome.output.size(), size) << what;
        EXPECT_LT(fast.outcome.output.size(), size + 400u) << what;  // at most one copy more
        EXPECT_TRUE(std::equal(fast.outcome.output.begin(), fast.outcome.output.end(), text.begin())) << what;
        expect_same(fast, unreduce(data, factor, size, Form::PLAIN), what, false);
      }
    }
  }
}

TEST(Unreduce, RandomStreamsDecodeAlikeInBothForms) {
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    Bytes data(random() % 3000);
    for (std::uint8_t& b : data) b = std::uint8_t(random());
    const int factor = 1 + round % 4;
    const std::uint32_t size = random() % 40000;
    expect_same(unreduce(data, factor, size), unreduce(data, factor, size, Form::PLAIN),
                "round " + std::to_string(round), false);
  }
}

// The fast form decodes a long member's chunks as several chains, each started where the
// bits per byte of the chunk before say the one before will end. Blocks of text and of random
// bytes, and of text coded with and without followers, make that guess wrong both ways
// (a chain ends short of the next one's start, or far beyond it), and follower sets
// of random bytes make chains that are slow to meet.
TEST(Unreduce, ChunksAsSeveralChainsWhereTheBitsPerByteChange) {
  std::mt19937 random(11);
  Bytes text;
  for (int block = 0; text.size() < 200000; ++block) {
    const std::size_t length = 2000 + random() % 12000;
    if (block % 2 == 0) {
      const Bytes part = fixtures::make_bench_data(length, unsigned(block));
      text.insert(text.end(), part.begin(), part.end());
    } else {
      for (std::size_t i = 0; i < length; ++i) text.push_back(std::uint8_t(random()));
    }
  }
  const auto size = std::uint32_t(text.size());
  for (int factor = 1; factor <= 4; ++factor) {
    const std::string what = "factor " + std::to_string(factor);
    const Decoded fast = unreduce(fixtures::reduce(text, factor), factor, size);
    EXPECT_EQ(fast.outcome.output, text) << what;
    expect_same(fast, unreduce(fixtures::reduce(text, factor), factor, size, Form::PLAIN), what, false);
  }
  Bytes noise(60000);
  for (std::uint8_t& b : noise) b = std::uint8_t(random());
  for (int factor = 1; factor <= 4; ++factor) {
    const std::string what = "random bytes as data, factor " + std::to_string(factor);
    expect_same(unreduce(noise, factor, 150000), unreduce(noise, factor, 150000, Form::PLAIN), what, false);
  }
}

// The work area as each form leaves it, from the same bytes before: the window (the
// fast form's copies and runs of plain bytes move 8 and 16 bytes at a time, and must not
// write past the member's last byte) and the follower slots.
std::vector<std::uint8_t> work_area_after(std::span<const std::uint8_t> data, int factor, std::uint32_t size, Form form) {
  dirty_work_area();
  unreduce(data, factor, size, form);
  return {corvune::work_area.bytes.begin(), corvune::work_area.bytes.end()};
}

// Members that end at every place within the first bytes, mid-round after copies and
// plain bytes, and (with 2048-byte input blocks) where the input runs end, decoded with
// both input paths.
TEST(Unreduce, BothFormsLeaveTheSameWorkArea) {
  const Bytes text = fixtures::make_bench_data(40000, 21);
  for (const bool fast_io : {true, false}) {
    corvune::set_fast_io(fast_io);
    for (int factor = 1; factor <= 4; ++factor) {
      const Bytes data = fixtures::reduce(text, factor);
      for (std::uint32_t size = 1; size < 40000; size += size < 300 ? 1 : 997) {
        const std::string what = "factor " + std::to_string(factor) + ", size " + std::to_string(size) +
                                 (fast_io ? "" : ", block input");
        EXPECT_EQ(work_area_after(data, factor, size, Form::FAST), work_area_after(data, factor, size, Form::PLAIN))
            << what;
        expect_same(unreduce(data, factor, size), unreduce(data, factor, size, Form::PLAIN), what, false);
      }
    }
  }
  corvune::set_fast_io(true);
}

// Every prefix of a member long enough for the fast form's batches: the data end inside
// one, and the member is decoded on with zero bits.
TEST(Unreduce, EveryPrefixOfALongerMemberEnds) {
  const Bytes text = fixtures::make_bench_data(6000, 8);
  const Bytes data = fixtures::reduce(text, 4);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::span<const std::uint8_t> prefix(data.data(), n);
    const std::string what = "prefix " + std::to_string(n);
    expect_same(unreduce(prefix, 4, 6000), unreduce(prefix, 4, 6000, Form::PLAIN), what, false);
    EXPECT_EQ(work_area_after(prefix, 4, 6000, Form::FAST), work_area_after(prefix, 4, 6000, Form::PLAIN)) << what;
  }
}

TEST(Unreduce, EveryPrefixEnds) {
  Sets sets;
  sets[0] = {'a', 'b'};
  sets['a'] = {0x90, 'a'};
  const Bytes bytes = {'a', 'a', 0x90, 0x00, 'a', 0x90, 0x21, 0x02, 'b'};
  const Bytes data = reduce_stream(sets, bytes);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::span<const std::uint8_t> prefix(data.data(), n);
    expect_same(unreduce(prefix, 4, 40), unreduce(prefix, 4, 40, Form::PLAIN), "prefix " + std::to_string(n), false);
  }
}

}  // namespace
}  // namespace legacy_tests
