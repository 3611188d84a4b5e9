// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate on hand-built streams (one field per comment in the writer), on what zlib
// makes at every level and strategy, on every truncated prefix of a few streams, and on
// damaged streams. Every stream runs through both bit readers, which must agree on
// every observable: result, bytes written, CRC, standard-error text, percentages and the
// count left in compressed_remaining.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef PELMORA_HAVE_ZLIB
#include <zlib.h>
#endif

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/run/options.hpp"
#include "platform/channel.hpp"
#include "tests/inflate/deflate_writer.hpp"
#include "tests/inflate/sample_data.hpp"
#include "tests/support/decode_harness.hpp"
#include "corvune/extract/output.hpp"

namespace {

using deflate_test::DeflateWriter;
using inflate_test::binary_data;
using inflate_test::random_data;
using inflate_test::text_data;
using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  testing_support::DecodeOutcome outcome;
  std::vector<std::string> percentages;
  unsigned table_allocations = 0;  // the decode's, counted on its context's hook
};

// Fill for the window before a run, so that reads before the member's first byte are
// predictable.
constexpr std::uint8_t WINDOW_FILL = 0xA5;

// Each run starts as a new process (the fixed code's tables are built anew); with
// `failing_allocation`, that table allocation fails.
Decoded run(const Bytes& stream, bool plain, testing_support::DecodeSetup setup = {}, unsigned failing_allocation = 0) {
  Decoded d;
  platform::ChannelCapture capture;
  d.outcome = testing_support::run_decoder(stream, setup, [&] {
    corvune::options.progress_hwnd = 7;
    corvune::work_area.bytes.fill(WINDOW_FILL);
    corvune::main_decode_context().allocations.fail_at = failing_allocation;
    platform::set_channel_capture(&capture);
    corvune::DecodeContext& context = corvune::main_decode_context();
    const int r = (plain ? corvune::inflate_member_plain(context) : corvune::inflate_member(context)).code;
    d.table_allocations = corvune::main_decode_context().allocations.made;
    platform::set_channel_capture(nullptr);
    return r;
  });
  for (const auto& record : capture.records) d.percentages.push_back(record.text);
  return d;
}

// Runs both readers and requires them to agree; returns the outcome. With
// `failing_allocation`, that table allocation of each run fails.
testing_support::DecodeOutcome inflate_both(const Bytes& stream, testing_support::DecodeSetup setup = {},
                                            unsigned failing_allocation = 0) {
  if (setup.uncompressed_size == 0) setup.uncompressed_size = 100000;  // some percentages
  const Decoded plain = run(stream, true, setup, failing_allocation);
  const Decoded fast = run(stream, false, setup, failing_allocation);
  EXPECT_EQ(plain.outcome.result, fast.outcome.result);
  EXPECT_TRUE(plain.outcome.output == fast.outcome.output) << "outputs differ, sizes " << plain.outcome.output.size()
                                                           << " and " << fast.outcome.output.size();
  EXPECT_EQ(plain.outcome.crc, fast.outcome.crc);
  EXPECT_EQ(plain.outcome.compressed_remaining, fast.outcome.compressed_remaining);
  EXPECT_EQ(plain.outcome.err, fast.outcome.err);
  EXPECT_EQ(plain.percentages, fast.percentages);
  return fast.outcome;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------
// Hand-built streams

struct Crafted {
  const char* name;
  Bytes (*make)();
  int result;
  Bytes output;
  std::string err = {};
};

Bytes stored_hello() {
  DeflateWriter d;
  d.stored(bytes_of("hello"), true);
  return d.finish();
}
Bytes stored_bad_complement() {
  DeflateWriter d;
  d.stored(bytes_of("hello"), true, false);
  return d.finish();
}
Bytes stored_empty_then_fixed() {
  DeflateWriter d;
  d.stored({}, false);  // LEN 0, NLEN 0xFFFF
  d.fixed(true);
  d.literal('z');
  d.end_of_block();
  return d.finish();
}
Bytes fixed_empty() {
  DeflateWriter d;
  d.fixed(true);
  d.end_of_block();  // an empty member: nothing but end of block
  return d.finish();
}
Bytes fixed_literals() {
  DeflateWriter d;
  d.fixed(false);
  for (unsigned c : {0x61u, 0x62u, 0xFFu, 0x00u}) d.literal(c);  // 8- and 9-bit literal codes
  d.end_of_block();
  d.fixed(true);
  d.literal('c');
  d.end_of_block();
  return d.finish();
}
Bytes fixed_run_258() {
  DeflateWriter d;
  d.fixed(true);
  d.literal('x');
  d.match(258, 1);  // symbol 285: distance 1 repeats 'x'
  d.match(3, 1);
  d.end_of_block();
  return d.finish();
}
Bytes fixed_symbol(unsigned symbol) {
  DeflateWriter d;
  d.fixed(true);
  d.literal('q');
  d.literal(symbol);
  d.w.put(0, 16);
  return d.finish();
}
Bytes fixed_symbol_286() { return fixed_symbol(286); }
Bytes fixed_symbol_287() { return fixed_symbol(287); }
Bytes fixed_distance(unsigned symbol) {
  DeflateWriter d;
  d.fixed(true);
  d.literal('q');
  d.literal(257);            // length 3
  d.distances.put(d.w, symbol);
  d.w.put(0, 16);
  return d.finish();
}
Bytes fixed_distance_30() { return fixed_distance(30); }
Bytes fixed_distance_31() { return fixed_distance(31); }
Bytes reserved_type() {
  DeflateWriter d;
  d.block_header(true, 3);
  d.w.put(0, 8);
  return d.finish();
}

// Literal 'a' and 'b', end of block and one length symbol (257, length 3).
std::vector<std::uint16_t> small_literal_lengths() {
  std::vector<std::uint16_t> l(258, 0);
  l['a'] = 2;
  l['b'] = 2;
  l[256] = 2;
  l[257] = 2;
  return l;
}

Bytes dynamic_small() {
  DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), {1, 1});
  d.literal('a');
  d.literal('b');
  d.match(3, 2);  // "ab" again, then 'a'
  d.match(3, 1);
  d.end_of_block();
  return d.finish();
}
Bytes dynamic_incomplete_literals() {
  auto l = small_literal_lengths();
  l[257] = 0;  // three 2-bit codes: one pattern left
  DeflateWriter d;
  d.dynamic(true, l, {1, 1});
  d.w.put(0, 16);
  return d.finish();
}
Bytes dynamic_incomplete_distances() {
  DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), {2, 2, 2});
  d.w.put(0, 16);
  return d.finish();
}
Bytes dynamic_oversubscribed() {
  auto l = small_literal_lengths();
  l['c'] = 2;
  DeflateWriter d;
  d.dynamic(true, l, {1, 1});
  d.w.put(0, 16);
  return d.finish();
}
Bytes dynamic_single_distance() {
  DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), {1});  // one distance code of 1 bit: accepted
  d.literal('a');
  d.literal('b');
  d.match(3, 1);
  d.end_of_block();
  return d.finish();
}
Bytes dynamic_single_distance_unassigned() {
  DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), {1});
  d.literal('a');
  d.literal(257);
  d.w.put(1, 1);  // the unassigned 1-bit distance pattern
  d.w.put(0, 16);
  return d.finish();
}
Bytes dynamic_no_distances_literals_only() {
  DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), {0});
  d.literal('b');
  d.literal('a');
  d.end_of_block();
  return d.finish();
}
Bytes dynamic_no_distances_length() {
  DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), {0});
  d.literal('b');
  d.literal(257);  // a length symbol with no distance code to follow
  d.w.put(0, 16);
  return d.finish();
}
// Long enough for the fast loop to take the symbols: 200 literals of 2 bits, the
// symbols under test, then 32 bytes that the loop needs in its input run.
DeflateWriter literal_run(std::vector<std::uint16_t> distance_lengths) {
  DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), distance_lengths);
  for (int i = 0; i < 100; ++i) {
    d.literal('a');
    d.literal('b');
  }
  return d;
}
Bytes padded(DeflateWriter& d) {
  for (int i = 0; i < 16; ++i) d.w.put(0, 16);
  return d.finish();
}
Bytes ab_run_then_b(std::size_t bs) {
  Bytes out;
  for (int i = 0; i < 100; ++i) out.insert(out.end(), {'a', 'b'});
  out.insert(out.end(), bs, 'b');
  return out;
}
Bytes fast_loop_single_distance() {
  DeflateWriter d = literal_run({1});
  for (int i = 0; i < 10; ++i) d.match(3, 1);
  d.end_of_block();
  return padded(d);
}
Bytes fast_loop_single_distance_unassigned() {
  DeflateWriter d = literal_run({1});
  for (int i = 0; i < 10; ++i) d.match(3, 1);
  d.literal(257);
  d.w.put(1, 1);  // the unassigned 1-bit distance pattern
  return padded(d);
}
Bytes fast_loop_no_distances_length() {
  DeflateWriter d = literal_run({0});
  d.literal(257);  // a length symbol with no distance code to follow
  return padded(d);
}
Bytes dynamic_no_literals() {
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  cl[18] = 1;
  cl[1] = 1;
  // 257 + 1 lengths: 18 (11 + 127 = 138 zeros), 18 (119 zeros), then one length 1
  // for the distance code.
  d.dynamic_raw(true, 0, 0, cl, 19, {{18, 127}, {18, 108}, {1, 0}});
  d.w.put(0, 16);
  return d.finish();
}
Bytes dynamic_repeat_past_end() {
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  cl[18] = 1;
  cl[2] = 2;
  cl[16] = 2;
  // 258 lengths wanted: 138 zeros, 118 zeros, a 2, then 3 repeats of it: one too many.
  d.dynamic_raw(true, 0, 0, cl, 19, {{18, 127}, {18, 107}, {2, 0}, {16, 0}});
  d.w.put(0, 16);
  return d.finish();
}
Bytes dynamic_repeat_first() {
  // Symbol 16 first repeats length 0: three zeros for literals 0 to 2, then the lengths
  // of small_literal_lengths written plainly from literal 3 on.
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  for (unsigned s = 0; s < 15; ++s) cl[s] = 4;  // lengths 0 to 14 and symbol 16:
  cl[16] = 4;                                     // sixteen 4-bit codes
  std::vector<std::pair<unsigned, unsigned>> sequence = {{16, 0}};
  const auto lit = small_literal_lengths();
  for (std::size_t s = 3; s < lit.size(); ++s) sequence.push_back({lit[s], 0});
  sequence.push_back({1, 0});
  sequence.push_back({1, 0});
  d.dynamic_raw(true, 1, 1, cl, 19, sequence);
  d.literals = deflate_test::HuffmanCode(lit);
  d.distances = deflate_test::HuffmanCode({1, 1});
  d.literal('b');
  d.literal('a');
  d.end_of_block();
  return d.finish();
}
Bytes dynamic_too_many_literals() {
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  cl[0] = 1;
  cl[1] = 1;
  d.dynamic_raw(true, 30, 0, cl, 19, {});  // HLIT 30: 287 literal/length codes
  d.w.put(0, 32);
  return d.finish();
}
Bytes dynamic_too_many_distances() {
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  cl[0] = 1;
  cl[1] = 1;
  d.dynamic_raw(true, 0, 30, cl, 19, {});  // HDIST 30: 31 distance codes
  d.w.put(0, 32);
  return d.finish();
}
Bytes dynamic_incomplete_length_code() {
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  cl[0] = 2;
  cl[1] = 2;
  d.dynamic_raw(true, 0, 0, cl, 19, {});
  d.w.put(0, 32);
  return d.finish();
}
Bytes dynamic_oversubscribed_length_code() {
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  cl[0] = 1;
  cl[1] = 1;
  cl[2] = 1;
  d.dynamic_raw(true, 0, 0, cl, 19, {});
  d.w.put(0, 32);
  return d.finish();
}
Bytes dynamic_single_length_code_unassigned() {
  // One code-length code of 1 bit (accepted); its other pattern then occurs.
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  cl[18] = 1;
  d.dynamic_raw(true, 0, 0, cl, 19, {{18, 127}});
  d.w.put(1, 1);
  d.w.put(0, 16);
  return d.finish();
}
Bytes dynamic_no_length_code() {
  DeflateWriter d;
  std::array<std::uint16_t, 19> cl{};
  d.dynamic_raw(true, 0, 0, cl, 4, {});  // four lengths, all 0
  d.w.put(0, 32);
  return d.finish();
}
Bytes before_first_byte() {
  DeflateWriter d;
  d.fixed(true);
  d.match(10, 5);  // reaches 5 bytes before the member: the window's earlier content
  d.literal('!');
  d.end_of_block();
  return d.finish();
}

Bytes repeated(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<Crafted>& crafted_streams() {
  static const std::vector<Crafted> streams = {
      {"stored", stored_hello, 0, bytes_of("hello")},
      {"stored_bad_complement", stored_bad_complement, 1, {}},
      {"stored_empty_then_fixed", stored_empty_then_fixed, 0, bytes_of("z")},
      {"fixed_empty", fixed_empty, 0, {}},
      {"fixed_literals", fixed_literals, 0, {'a', 'b', 0xFF, 0x00, 'c'}},
      {"fixed_run_258", fixed_run_258, 0, repeated('x', 262)},
      {"fixed_symbol_286", fixed_symbol_286, 1, {}},
      {"fixed_symbol_287", fixed_symbol_287, 1, {}},
      {"fixed_distance_30", fixed_distance_30, 1, {}},
      {"fixed_distance_31", fixed_distance_31, 1, {}},
      {"reserved_type", reserved_type, 2, {}},
      {"dynamic_small", dynamic_small, 0, bytes_of("ababaaaa")},
      {"dynamic_incomplete_literals", dynamic_incomplete_literals, 1, {}, " incomplete literal tree\n"},
      {"dynamic_incomplete_distances", dynamic_incomplete_distances, 1, {}, " incomplete distance tree\n"},
      {"dynamic_oversubscribed", dynamic_oversubscribed, 2, {}},
      {"dynamic_single_distance", dynamic_single_distance, 0, bytes_of("abbbb")},
      {"dynamic_single_distance_unassigned", dynamic_single_distance_unassigned, 1, {}},
      {"dynamic_no_distances_literals_only", dynamic_no_distances_literals_only, 0, bytes_of("ba")},
      {"dynamic_no_distances_length", dynamic_no_distances_length, 1, {}},
      {"fast_loop_single_distance", fast_loop_single_distance, 0, ab_run_then_b(30)},
      {"fast_loop_single_distance_unassigned", fast_loop_single_distance_unassigned, 1, {}},
      {"fast_loop_no_distances_length", fast_loop_no_distances_length, 1, {}},
      {"dynamic_no_literals", dynamic_no_literals, 1, {}},
      {"dynamic_repeat_past_end", dynamic_repeat_past_end, 1, {}},
      {"dynamic_repeat_first", dynamic_repeat_first, 0, bytes_of("ba")},
      {"dynamic_too_many_literals", dynamic_too_many_literals, 1, {}},
      {"dynamic_too_many_distances", dynamic_too_many_distances, 1, {}},
      {"dynamic_incomplete_length_code", dynamic_incomplete_length_code, 1, {}},
      {"dynamic_oversubscribed_length_code", dynamic_oversubscribed_length_code, 2, {}},
      {"dynamic_single_length_code_unassigned", dynamic_single_length_code_unassigned, 1, {}},
      {"dynamic_no_length_code", dynamic_no_length_code, 1, {}},
      {"before_first_byte", before_first_byte, 0, concat({repeated(WINDOW_FILL, 10), bytes_of("!")})},
  };
  return streams;
}

TEST(Inflate, CraftedStreams) {
  for (const Crafted& c : crafted_streams()) {
    SCOPED_TRACE(c.name);
    const auto out = inflate_both(c.make());
    EXPECT_EQ(out.result, c.result);
    // Failures keep nothing here: no window filled before them.
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.err, c.err);
  }
}

TEST(Inflate, EmptyMemberFlushesOnceWithNothing) {
  testing_support::DecodeSetup setup;
  setup.uncompressed_size = 0;
  const Decoded d = run(fixed_empty(), false, setup);
  EXPECT_EQ(d.outcome.result, 0);
  EXPECT_TRUE(d.outcome.output.empty());
  EXPECT_TRUE(d.percentages.empty());
}

TEST(Inflate, CountsTheBytesThePlainReaderAsksFor) {
  // Header (3 bits), 'a' (8 bits), end of block (7 bits): 18 bits in 3 bytes, and the
  // look-ups of 7 bits reach exactly to the end. Seven junk bytes stay unread.
  DeflateWriter d;
  d.fixed(true);
  d.literal('a');
  d.end_of_block();
  Bytes stream = d.finish();
  ASSERT_EQ(stream.size(), 3u);
  stream.insert(stream.end(), 7, 0xEE);
  auto out = inflate_both(stream);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.compressed_remaining, 7);
  // A 9-bit first level that reaches past the last byte: the stream still decodes, and
  // the bytes asked for beyond the end count as taken.
  out = inflate_both(dynamic_small());
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.output, bytes_of("ababaaaa"));
  EXPECT_LE(out.compressed_remaining, 0);
}

// Output above 32768 bytes: a stored block fills the window past its end, then a match
// whose source lies before the wrap point and whose destination lies after it.
TEST(Inflate, MatchAcrossTheWindowWrap) {
  Bytes data(32768 + 10);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 % 251);
  DeflateWriter d;
  d.stored(data, false);
  d.fixed(true);
  d.match(258, 100);    // source 32678 + 10 - 32768 ... : split at the window's end
  d.match(200, 32768);  // the farthest distance: the byte 32768 back
  d.end_of_block();
  Bytes expected = data;
  for (int i = 0; i < 258; ++i) expected.push_back(expected[expected.size() - 100]);
  for (int i = 0; i < 200; ++i) expected.push_back(expected[expected.size() - 32768]);
  const auto out = inflate_both(d.finish(), {.uncompressed_size = std::uint32_t(expected.size())});
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

// In a member's first round, a match that reaches before the member's first byte and
// runs past the round's end: it is copied the careful way, which hands the round on at
// its last byte, and the decode goes on in the next rounds. Where the fast loop meets it
// (well inside the input and the window), so do the other matches and their ends.
TEST(Inflate, MatchFromBeforeTheMemberAcrossTheFirstRoundsEnd) {
  for (const std::size_t at : {std::size_t(32700), std::size_t(32760), std::size_t(32767)}) {
    SCOPED_TRACE(at);
    DeflateWriter d;
    d.fixed(true);
    Bytes expected;
    for (std::size_t i = 0; i < at; ++i) {
      d.literal(unsigned(i * 13 % 251));
      expected.push_back(std::uint8_t(i * 13 % 251));
    }
    // A linear model of the window: before the member it holds the fill.
    auto copy = [&](unsigned length, unsigned distance) {
      d.match(length, distance);
      for (unsigned i = 0; i < length; ++i) {
        const std::size_t pos = expected.size();
        expected.push_back(pos >= distance ? expected[pos - distance] : WINDOW_FILL);
      }
    };
    copy(200, unsigned(std::min<std::size_t>(at + 60, 32768)));  // from 60 (or 1 to 8) bytes before
    for (int i = 0; i < 3000; ++i) copy(3 + unsigned(i % 40), 1 + unsigned(i * 7919 % 32768));
    d.end_of_block();
    const auto out = inflate_both(d.finish(), {.uncompressed_size = std::uint32_t(expected.size())});
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.output == expected);
  }
}

// Random literals and matches in fixed blocks after 40000 bytes of stored history,
// checked against copying on the linear output. Distances of 1 to 7 overlap their own
// output, and distances just short of 32768 read the window right behind the bytes the
// previous match wrote, which a copy that wrote past its end would have spoilt.
TEST(Inflate, RandomMatchesAgainstLinearCopies) {
  std::mt19937 rng(32768);
  Bytes expected(40000);
  for (auto& b : expected) b = std::uint8_t(rng());
  DeflateWriter d;
  d.stored(expected, false);
  for (int block = 0; block < 6; ++block) {
    d.fixed(block == 5);
    for (int i = 0; i < 3000; ++i) {
      const unsigned kind = rng() % 8;
      if (kind == 0) {
        const std::uint8_t c = std::uint8_t(rng());
        d.literal(c);
        expected.push_back(c);
        continue;
      }
      const unsigned length = kind == 1 ? 258 : 3 + rng() % (kind < 4 ? 20 : 256);
      unsigned distance;
      switch (rng() % 4) {
        case 0: distance = 1 + rng() % 7; break;
        case 1: distance = 8 + rng() % 24; break;
        case 2: distance = 32768 - rng() % 300; break;
        default: distance = 1 + rng() % 32768; break;
      }
      d.match(length, distance);
      for (unsigned k = 0; k < length; ++k) expected.push_back(expected[expected.size() - distance]);
    }
    d.end_of_block();
  }
  Bytes stream = d.finish();
  stream.insert(stream.end(), 20, 0);
  const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(expected.size())});
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

// Every match length at the distances where the fast loop's copy changes its way (a run
// of one byte, 8-byte and 16-byte pieces, the two pieces taken whatever the length), after
// stored history, on the fast path (bytes follow the stream) and against linear copies.
TEST(Inflate, EveryLengthAtTheCopyBoundaries) {
  std::mt19937 rng(258);
  Bytes expected(33000);
  for (auto& b : expected) b = std::uint8_t(rng());
  DeflateWriter d;
  d.stored(expected, false);
  d.fixed(true);
  for (unsigned distance : {1u, 2u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 48u}) {
    for (unsigned length = 3; length <= 258; ++length) {
      d.match(length, distance);
      for (unsigned k = 0; k < length; ++k) expected.push_back(expected[expected.size() - distance]);
      // A literal after each match: the next matches read it, and the match's last
      // bytes, back from their history.
      const std::uint8_t c = std::uint8_t(rng());
      d.literal(c);
      expected.push_back(c);
    }
  }
  d.end_of_block();
  Bytes stream = d.finish();
  stream.insert(stream.end(), 24, 0);
  const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(expected.size())});
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

// Dynamic blocks with random complete codes: small literal alphabets (a narrow first
// level beside a wider distance level), and codes up to 15 bits that need sub-tables in
// both tables, on the fast path (bytes follow the stream) and against linear copies.
TEST(Inflate, RandomDynamicCodes) {
  std::mt19937 rng(1951);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    // Literal/length symbols in use: end of block, some literals, some lengths.
    const std::size_t literal_count = round % 3 == 0 ? 3 + rng() % 4 : 20 + rng() % 260;
    const std::size_t distance_count = 1 + rng() % 30;
    std::vector<unsigned> symbols = {256};
    while (symbols.size() < literal_count) {
      const unsigned s = rng() % 3 ? rng() % 256 : 257 + rng() % 29;
      if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(s);
    }
    const auto lit_code = deflate_test::random_complete_lengths(rng, symbols.size(), 15, round % 2 == 1);
    std::vector<std::uint16_t> literal_lengths(286, 0);
    for (std::size_t i = 0; i < symbols.size(); ++i) literal_lengths[symbols[i]] = lit_code[i];
    std::vector<std::uint16_t> distance_lengths =
        deflate_test::random_complete_lengths(rng, distance_count, 15, round % 4 >= 2);

    DeflateWriter d;
    Bytes expected(33000);
    for (auto& b : expected) b = std::uint8_t(rng());
    d.stored(expected, false);
    d.dynamic(true, literal_lengths, distance_lengths);
    std::vector<unsigned> distance_symbols;
    for (unsigned s = 0; s < distance_lengths.size(); ++s) distance_symbols.push_back(s);
    for (int i = 0; i < 20000; ++i) {
      const unsigned s = symbols[1 + rng() % (symbols.size() - 1)];
      if (s < 256) {
        d.literal(s);
        expected.push_back(std::uint8_t(s));
        continue;
      }
      const unsigned ls = s - 257;
      // 258 is symbol 285's; symbol 284 covers 227 to 257.
      const unsigned length = std::min<unsigned>(
          deflate_test::length_base[ls] + unsigned(rng() & ((1u << deflate_test::length_extra[ls]) - 1)),
          ls == 27 ? 257 : 258);
      const unsigned ds = distance_symbols[rng() % distance_symbols.size()];
      const unsigned distance =
          deflate_test::distance_base[ds] + (rng() & ((1u << deflate_test::distance_extra[ds]) - 1));
      d.match(length, distance);
      for (unsigned k = 0; k < length; ++k) expected.push_back(expected[expected.size() - distance]);
    }
    d.end_of_block();
    Bytes stream = d.finish();
    stream.insert(stream.end(), 24, 0x3C);
    const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(expected.size())});
    ASSERT_EQ(out.result, 0);
    ASSERT_TRUE(out.output == expected);
  }
}

TEST(Inflate, LongStoredBlocksAcrossWindowAndInputBlocks) {
  Bytes data(65535 * 2 + 77);
  std::mt19937 rng(5);
  for (auto& b : data) b = std::uint8_t(rng());
  DeflateWriter d;
  d.fixed(false);
  d.literal('s');  // puts the stored data off the input's byte and block alignment
  d.end_of_block();
  d.stored(std::span(data).first(65535), false);
  d.stored(std::span(data).subspan(65535, 65535), false);
  d.stored(std::span(data).subspan(2 * 65535), true);
  const Bytes stream = d.finish();
  // Leading bytes of at least one block: the harness's first seek reads a block then.
  for (std::size_t lead : {0u, 2049u, 4095u}) {
    SCOPED_TRACE(lead);
    const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(data.size() + 1), .leading_bytes = lead});
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.output == concat({bytes_of("s"), data}));
  }
}

TEST(Inflate, OutOfMemoryIsResultThreeAtEveryAllocation) {
  DeflateWriter d;
  d.fixed(false);
  d.literal('a');
  d.end_of_block();
  d.dynamic(true, small_literal_lengths(), {1, 1});
  d.literal('b');
  d.end_of_block();
  const Bytes stream = d.finish();
  // Fixed block: 2 tables + sub-tables; dynamic: code-length, literal, distance.
  const Decoded whole = run(stream, false);
  ASSERT_EQ(whole.outcome.result, 0);
  const unsigned allocations = whole.table_allocations;
  ASSERT_GT(allocations, 5u);
  for (unsigned n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    const auto out = inflate_both(stream, {}, n);
    EXPECT_EQ(out.result, corvune::INFLATE_NO_MEMORY);
  }
}

// ---------------------------------------------------------------------------------------
// Streams that zlib makes

#ifdef PELMORA_HAVE_ZLIB

Bytes zlib_deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY, int window_bits = 15,
                   int mem_level = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -window_bits, mem_level, strategy), Z_OK);
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A member that holds more than its recorded size stops at the hand-over that passes the
// limit, with what the plain form asked of the input by then: limits around the ends of
// the first rounds, around the linear window's end (four rounds after the first) and
// between, on a stream whose blocks cross several rounds.
TEST(Inflate, OutputLimitAtAndAroundRoundEnds) {
  const Bytes data = concat({text_data(150000, 7), binary_data(150000, 8), random_data(20000, 9)});
  for (int level : {1, 6}) {
    Bytes stream = zlib_deflate(data, level);
    stream.insert(stream.end(), 40, 0xC3);
    for (std::uint64_t limit : {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, 100000, 163839, 163840, 163841,
                                196608, 229376 + 77, 300000, 319999, 320000, 320001}) {
      SCOPED_TRACE("level " + std::to_string(level) + " limit " + std::to_string(limit));
      const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(data.size()), .output_limit = limit});
      // The last round (from 9 * 32768 on) is handed on once the stream has ended.
      EXPECT_EQ(out.result, limit < 9 * 32768 ? corvune::INFLATE_SIZE_REACHED : 0);
      const std::size_t kept = std::size_t(std::min<std::uint64_t>(limit, data.size()));
      EXPECT_TRUE(out.output == Bytes(data.begin(), data.begin() + std::ptrdiff_t(kept)));
    }
  }
}

TEST(Inflate, ZlibStreamsAtEveryLevelAndStrategy) {
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"empty", {}},
      {"one", {'x'}},
      {"text", text_data(90000, 1)},
      {"random", random_data(40000, 2)},
      {"binary", binary_data(90000, 3)},
      {"mixed", concat({text_data(20000, 4), random_data(3000, 5), binary_data(30000, 6), text_data(20000, 4)})},
  };
  for (const auto& [name, data] : inputs) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        if (strategy != Z_DEFAULT_STRATEGY && level % 3 != 0) continue;
        SCOPED_TRACE(std::string(name) + " level " + std::to_string(level) + " strategy " + std::to_string(strategy));
        Bytes stream = zlib_deflate(data, level, strategy);
        const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(std::max<std::size_t>(data.size(), 1))});
        EXPECT_EQ(out.result, 0);
        EXPECT_TRUE(out.output == data);
        EXPECT_GE(out.compressed_remaining, -4);
        EXPECT_LE(out.compressed_remaining, 0);
        // With bytes after the stream the last symbols decode on the fast path too.
        stream.insert(stream.end(), 40, 0xC3);
        EXPECT_EQ(inflate_both(stream).compressed_remaining, out.compressed_remaining + 40);
      }
    }
  }
}

TEST(Inflate, SmallWindowsAndMemoryLevels) {
  const Bytes data = concat({text_data(50000, 7), binary_data(50000, 8)});
  for (int window_bits : {9, 12, 15})
    for (int mem_level : {1, 9}) {
      SCOPED_TRACE(window_bits * 100 + mem_level);
      const auto out = inflate_both(zlib_deflate(data, 9, Z_DEFAULT_STRATEGY, window_bits, mem_level));
      EXPECT_EQ(out.result, 0);
      EXPECT_TRUE(out.output == data);
    }
}

TEST(Inflate, InputBlockBoundariesAndTrailingBytes) {
  const Bytes data = concat({text_data(60000, 9), random_data(5000, 10), binary_data(60000, 11)});
  Bytes stream = zlib_deflate(data, 6);
  const std::size_t length = stream.size();
  stream.insert(stream.end(), 3000, 0x55);  // bytes after the final block stay unread
  for (std::size_t lead : {0u, 2049u, 2055u, 4089u, 4095u, 4096u, 6150u}) {
    SCOPED_TRACE(lead);
    const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(data.size()), .leading_bytes = lead});
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.output == data);
    EXPECT_GE(out.compressed_remaining, 3000 - 4);
    EXPECT_LE(out.compressed_remaining, 3000);
  }
  // A compressed size beyond the archive's end changes nothing for a whole stream.
  stream.resize(length);
  const auto out = inflate_both(stream, {.uncompressed_size = std::uint32_t(data.size()),
                                         .compressed_size = std::int64_t(length) + 50000});
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == data);
}

// Every prefix shorter than the stream lacks at least the end of the final block.
void expect_every_prefix_fails(const Bytes& stream, std::size_t step = 1) {
  for (std::size_t n = 0; n < stream.size(); n += step) {
    SCOPED_TRACE(n);
    const Bytes prefix(stream.begin(), stream.begin() + std::ptrdiff_t(n));
    const auto out = inflate_both(prefix);
    ASSERT_NE(out.result, 0);
    ASSERT_NE(out.result, corvune::INFLATE_NO_MEMORY);
  }
}

TEST(Inflate, EveryTruncatedPrefixFails) {
  expect_every_prefix_fails(zlib_deflate(text_data(6000, 12), 9));
  expect_every_prefix_fails(zlib_deflate(binary_data(4000, 13), 6, Z_FIXED));
  expect_every_prefix_fails(zlib_deflate(random_data(300, 14), 0));
  expect_every_prefix_fails(stored_empty_then_fixed());
  expect_every_prefix_fails(dynamic_small());
  // A long stream, sampled, with its prefixes cut off inside the archive file too.
  const Bytes data = concat({text_data(70000, 15), binary_data(40000, 16)});
  const Bytes big = zlib_deflate(data, 6);
  expect_every_prefix_fails(big, 97);
  for (std::size_t n : {big.size() / 3, big.size() - 1}) {
    const Bytes prefix(big.begin(), big.begin() + std::ptrdiff_t(n));
    const auto out = inflate_both(prefix, {.compressed_size = std::int64_t(n) + 1000});
    EXPECT_EQ(out.result, 1);
  }
}

TEST(Inflate, DamagedStreamsAgreeAndStayInBounds) {
  const Bytes data = concat({text_data(20000, 17), binary_data(20000, 18)});
  const std::vector<Bytes> streams = {zlib_deflate(data, 6), zlib_deflate(data, 1, Z_FIXED),
                                      zlib_deflate(data, 9, Z_HUFFMAN_ONLY)};
  std::mt19937 rng(1996);
  for (int round = 0; round < 240; ++round) {
    Bytes s = streams[std::size_t(round) % streams.size()];
    const int changes = 1 + int(rng() % 3);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = rng() % std::min<std::size_t>(s.size(), round % 2 ? 64 : s.size());
      if (rng() % 2) s[at] ^= std::uint8_t(1u << (rng() % 8));
      else s[at] = std::uint8_t(rng());
    }
    SCOPED_TRACE(round);
    const auto out = inflate_both(s, {.uncompressed_size = std::uint32_t(data.size())});
    EXPECT_NE(out.result, corvune::INFLATE_NO_MEMORY);
  }
}

#endif  // PELMORA_HAVE_ZLIB

}  // namespace
