// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Prefix-code table builder: the result codes, the widths it settles on, the layout of
// links and sub-tables, and that every symbol's canonical code (RFC 1951 3.2.2) decodes
// to that symbol with exactly its length, for random codes at every first-level width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "corvune/decompress/huffman.hpp"

namespace {

// The allocations of every table these tests build.
corvune::TableAllocationHook table_allocations;

using corvune::DecodeEntry;
using corvune::DecodeTable;

struct Build {
  int result = -1;
  DecodeTable table;
  unsigned lookup_bits = 0;
};

Build build(const std::vector<std::uint16_t>& lengths, unsigned direct, unsigned requested,
            const std::vector<std::uint16_t>& base = {}, const std::vector<std::uint16_t>& extra = {}) {
  Build b;
  b.lookup_bits = requested;
  b.result = corvune::build_decode_table(lengths, direct, base, extra, b.table, b.lookup_bits, table_allocations);
  return b;
}

// Canonical codes, first bit most significant (RFC 1951 3.2.2).
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint16_t>& lengths) {
  std::vector<std::uint32_t> count(17), next(18), codes(lengths.size());
  for (auto l : lengths) ++count[l];
  count[0] = 0;
  std::uint32_t code = 0;
  for (unsigned bits = 1; bits <= 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// Input bits for a code: first code bit in bit 0.
std::uint32_t as_input(std::uint32_t code, unsigned length) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < length; ++i) v |= ((code >> (length - 1 - i)) & 1u) << i;
  return v;
}

struct Walk {
  const DecodeEntry* entry = nullptr;  // final entry (op 99 for an unassigned pattern)
  unsigned bits = 0;                   // input bits dropped on the way, the final entry's included
  unsigned links = 0;
};

// Decodes the way the decoders do: index with lookup_bits, follow links.
Walk walk(const DecodeEntry* table, unsigned lookup_bits, std::uint32_t input) {
  Walk w;
  const DecodeEntry* e = &table[input & corvune::low_bit_masks[lookup_bits]];
  while (e->op > corvune::OP_LINK_BASE && e->op != corvune::OP_INVALID) {
    w.bits += e->bits;
    ++w.links;
    const unsigned sub = e->op - corvune::OP_LINK_BASE;
    e = &e->link[(input >> w.bits) & corvune::low_bit_masks[sub]];
  }
  w.bits += e->bits;
  w.entry = e;
  return w;
}

// Every slot reachable from the first level has been written (bits >= 1).
void expect_all_slots_written(const DecodeEntry* table, unsigned width) {
  for (std::uint32_t i = 0; i < (1u << width); ++i) {
    ASSERT_GE(table[i].bits, 1u) << "slot " << i;
    if (table[i].op > corvune::OP_LINK_BASE && table[i].op != corvune::OP_INVALID)
      expect_all_slots_written(table[i].link, table[i].op - corvune::OP_LINK_BASE);
  }
}

// Checks a build against the canonical codes: each symbol decodes to itself with its
// length; with `all_patterns`, every pattern of the longest length that no code
// prefixes gives op 99.
void expect_decodes(const std::vector<std::uint16_t>& lengths, unsigned direct, const Build& b,
                    bool all_patterns) {
  ASSERT_TRUE(b.table);
  expect_all_slots_written(b.table.get(), b.lookup_bits);
  const auto codes = canonical_codes(lengths);
  unsigned longest = 0;
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const unsigned len = lengths[s];
    longest = std::max(longest, len);
    if (len == 0) continue;
    // Random bits after the code must not matter.
    const std::uint32_t tail = std::uint32_t(s * 2654435761u) << len;
    const Walk w = walk(b.table.get(), b.lookup_bits, as_input(codes[s], len) | tail);
    ASSERT_EQ(w.bits, len) << "symbol " << s;
    ASSERT_NE(w.entry->op, corvune::OP_INVALID) << "symbol " << s;
    if (s < direct) {
      ASSERT_EQ(w.entry->value, s) << "symbol " << s;
    }
  }
  if (!all_patterns) return;
  // assigned[l][p]: the l-bit input pattern p is a code.
  std::vector<std::vector<bool>> assigned(longest + 1);
  for (unsigned l = 1; l <= longest; ++l) assigned[l].resize(std::size_t(1) << l);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) assigned[lengths[s]][as_input(codes[s], lengths[s])] = true;
  }
  for (std::uint32_t input = 0; input < (1u << longest); ++input) {
    bool prefixed = false;
    for (unsigned l = 1; l <= longest && !prefixed; ++l) prefixed = assigned[l][input & corvune::low_bit_masks[l]];
    if (!prefixed) {
      ASSERT_EQ(walk(b.table.get(), b.lookup_bits, input).entry->op, corvune::OP_INVALID) << input;
    }
  }
}

TEST(DecodeTable, NoSymbolsGiveNoTable) {
  Build b = build(std::vector<std::uint16_t>(30, 0), 0, 6);
  EXPECT_EQ(b.result, corvune::TABLE_COMPLETE);
  EXPECT_FALSE(b.table);
  EXPECT_EQ(b.lookup_bits, 0u);
}

TEST(DecodeTable, SingleOneBitCodeIsCompleteWithOneInvalidPattern) {
  std::vector<std::uint16_t> lengths(30, 0);
  lengths[7] = 1;
  Build b = build(lengths, 0, 6, std::vector<std::uint16_t>(30, 1000), std::vector<std::uint16_t>(30, 3));
  ASSERT_EQ(b.result, corvune::TABLE_COMPLETE);
  ASSERT_EQ(b.lookup_bits, 1u);
  EXPECT_EQ(b.table.get()[0].op, 3);
  EXPECT_EQ(b.table.get()[0].value, 1000);
  EXPECT_EQ(b.table.get()[0].bits, 1);
  EXPECT_EQ(b.table.get()[1].op, corvune::OP_INVALID);
}

TEST(DecodeTable, IncompleteCodeMarksUnassignedPatterns) {
  // The fixed distance code: 30 codes of 5 bits, patterns 11110 and 11111 unassigned.
  const std::vector<std::uint16_t> lengths(30, 5);
  Build b = build(lengths, 0, 5, std::vector<std::uint16_t>(30, 1), std::vector<std::uint16_t>(30, 0));
  ASSERT_EQ(b.result, corvune::TABLE_INCOMPLETE);
  EXPECT_EQ(b.table.get()[as_input(30, 5)].op, corvune::OP_INVALID);
  EXPECT_EQ(b.table.get()[as_input(31, 5)].op, corvune::OP_INVALID);
  expect_decodes(lengths, 0, b, true);
}

TEST(DecodeTable, OversubscribedAllocatesNothing) {
  table_allocations.reset();
  DecodeTable keep;
  unsigned bits = 7;
  const std::vector<std::uint16_t> three_one_bit = {1, 1, 1};
  EXPECT_EQ(corvune::build_decode_table(three_one_bit, 3, {}, {}, keep, bits, table_allocations), corvune::TABLE_OVERSUBSCRIBED);
  EXPECT_FALSE(keep);
  // Over-subscribed only at a longer length: one code of 1 bit, three of 2 bits.
  const std::vector<std::uint16_t> late = {1, 2, 2, 2};
  EXPECT_EQ(corvune::build_decode_table(late, 4, {}, {}, keep, bits, table_allocations), corvune::TABLE_OVERSUBSCRIBED);
  EXPECT_EQ(table_allocations.made, 0u);
}

TEST(DecodeTable, RejectsMoreSymbolsOrLongerCodesThanItHolds) {
  EXPECT_EQ(build(std::vector<std::uint16_t>(289, 9), 289, 9).result, corvune::TABLE_OVERSUBSCRIBED);
  std::vector<std::uint16_t> lengths = {1, 17};
  EXPECT_EQ(build(lengths, 2, 9).result, corvune::TABLE_OVERSUBSCRIBED);
}

TEST(DecodeTable, WidthIsClampedToTheCodeLengthsInUse) {
  // Requested 9, longest 8: 256 codes of 8 bits.
  Build narrower = build(std::vector<std::uint16_t>(256, 8), 256, 9);
  EXPECT_EQ(narrower.result, corvune::TABLE_COMPLETE);
  EXPECT_EQ(narrower.lookup_bits, 8u);
  // Requested 7, shortest 9: 288 codes of 9 bits (incomplete).
  std::vector<std::uint16_t> nine(288, 9);
  Build wider = build(nine, 288, 7);
  EXPECT_EQ(wider.result, corvune::TABLE_INCOMPLETE);
  EXPECT_EQ(wider.lookup_bits, 9u);
  expect_decodes(nine, 288, wider, true);
}

// Lengths 1, 2, ..., 14, 15, 15: a complete code whose longest codes need a sub-table.
std::vector<std::uint16_t> staircase() {
  std::vector<std::uint16_t> lengths;
  for (std::uint16_t l = 1; l <= 15; ++l) lengths.push_back(l);
  lengths.push_back(15);
  return lengths;
}

TEST(DecodeTable, LongCodesAreReachedThroughOneLink) {
  const auto lengths = staircase();
  Build b = build(lengths, 16, 9);
  ASSERT_EQ(b.result, corvune::TABLE_COMPLETE);
  ASSERT_EQ(b.lookup_bits, 9u);
  const auto codes = canonical_codes(lengths);
  const Walk w = walk(b.table.get(), 9, as_input(codes[15], 15));
  EXPECT_EQ(w.links, 1u);
  EXPECT_EQ(w.entry->value, 15);
  // The link at the first level: nine 1-bits lead to the codes of 10 to 15 bits, which
  // fill a 6-bit sub-table.
  const DecodeEntry& link = b.table.get()[0x1FF];
  EXPECT_EQ(link.op, corvune::OP_LINK_BASE + 6);
  EXPECT_EQ(link.bits, 9);
  expect_decodes(lengths, 16, b, true);
}

TEST(DecodeTable, NarrowFirstLevelWithLongCodesNestsSeveralLevels) {
  // One 1-bit code and 16-bit codes: with a first level of 5 bits the long codes pass
  // through three links, and every intermediate table is lookup_bits wide.
  std::vector<std::uint16_t> lengths = {1, 16, 16, 16, 16, 16};
  for (unsigned requested : {1u, 2u, 3u, 5u, 7u}) {
    Build b = build(lengths, 6, requested);
    ASSERT_EQ(b.result, corvune::TABLE_INCOMPLETE) << requested;
    expect_decodes(lengths, 6, b, true);
  }
}

TEST(DecodeTable, SymbolsPastTheDirectOnesTakeBaseAndExtra) {
  // Symbol 256 is end of block; 257 and 258 take base/extra entries 0 and 1.
  std::vector<std::uint16_t> lengths(259, 0);
  lengths['a'] = 1;
  lengths[256] = 2;
  lengths[257] = 3;
  lengths[258] = 3;
  Build b = build(lengths, 257, 9, {3, 11}, {0, 1});
  ASSERT_EQ(b.result, corvune::TABLE_COMPLETE);
  ASSERT_EQ(b.lookup_bits, 3u);
  const auto codes = canonical_codes(lengths);
  const DecodeEntry* literal = walk(b.table.get(), 3, as_input(codes['a'], 1)).entry;
  EXPECT_EQ(literal->op, corvune::OP_LITERAL);
  EXPECT_EQ(literal->value, 'a');
  EXPECT_EQ(walk(b.table.get(), 3, as_input(codes[256], 2)).entry->op, corvune::OP_END_OF_BLOCK);
  const DecodeEntry* length = walk(b.table.get(), 3, as_input(codes[258], 3)).entry;
  EXPECT_EQ(length->op, 1);
  EXPECT_EQ(length->value, 11);
}

// Random codes: Huffman code lengths of random weights (limited to 15 or 16 bits by
// flattening), some made incomplete by dropping a symbol, at random first-level widths.
std::vector<std::uint16_t> random_lengths(std::mt19937& rng, std::size_t symbols, unsigned max_length) {
  std::vector<std::uint16_t> lengths(symbols, 0);
  // Build lengths through a Kraft budget: give each used symbol a random length while
  // keeping the sum of 2^-length at most 1, then lengthen nothing.
  std::uniform_int_distribution<unsigned> pick(1, max_length);
  std::uint64_t budget = std::uint64_t(1) << max_length;  // in units of 2^-max_length
  std::vector<std::size_t> order(symbols);
  for (std::size_t i = 0; i < symbols; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t s : order) {
    if (rng() % 5 == 0) continue;  // no code
    for (int tries = 0; tries < 4; ++tries) {
      const unsigned l = pick(rng);
      const std::uint64_t cost = std::uint64_t(1) << (max_length - l);
      if (cost <= budget) {
        budget -= cost;
        lengths[s] = std::uint16_t(l);
        break;
      }
    }
  }
  // Fill what is left with the longest codes, mostly, to make complete codes common.
  for (std::size_t s : order) {
    if (budget == 0 || rng() % 4 == 0) break;
    if (lengths[s] == 0) {
      lengths[s] = std::uint16_t(max_length);
      --budget;
    }
  }
  return lengths;
}

TEST(DecodeTable, RandomCodesDecodeCanonically) {
  std::mt19937 rng(1951);
  for (int round = 0; round < 300; ++round) {
    const std::size_t symbols = 2 + rng() % 287;
    const unsigned max_length = round % 3 == 0 ? 16 : 4 + rng() % 12;
    const auto lengths = random_lengths(rng, symbols, max_length);
    const unsigned requested = 1 + rng() % 10;
    const unsigned direct = unsigned(rng() % (symbols + 1));
    std::vector<std::uint16_t> base(symbols, 7), extra(symbols, 2);
    Build b = build(lengths, direct, requested, base, extra);
    if (std::all_of(lengths.begin(), lengths.end(), [](auto l) { return l == 0; })) {
      EXPECT_FALSE(b.table);
      continue;
    }
    ASSERT_TRUE(b.result == corvune::TABLE_COMPLETE || b.result == corvune::TABLE_INCOMPLETE) << round;
    SCOPED_TRACE(round);
    expect_decodes(lengths, direct, b, max_length <= 12);
  }
}

TEST(DecodeTable, ResultFollowsTheKraftSum) {
  // Lengths drawn without regard to the budget: over 1 is over-subscribed, exactly 1
  // complete, below 1 incomplete unless the longest code has 1 bit.
  std::mt19937 rng(3222);
  for (int round = 0; round < 400; ++round) {
    const std::size_t symbols = 1 + rng() % 40;
    const unsigned max_length = 1 + rng() % 8;
    std::vector<std::uint16_t> lengths(symbols);
    for (auto& l : lengths) l = std::uint16_t(rng() % 3 == 0 ? 0 : 1 + rng() % max_length);
    std::uint64_t kraft = 0;  // in units of 2^-16
    unsigned longest = 0;
    for (auto l : lengths) {
      if (l != 0) {
        kraft += std::uint64_t(1) << (16 - l);
        longest = std::max<unsigned>(longest, l);
      }
    }
    table_allocations.reset();
    Build b = build(lengths, unsigned(symbols), 1 + rng() % 9);
    SCOPED_TRACE(round);
    if (longest == 0) {
      EXPECT_EQ(b.result, corvune::TABLE_COMPLETE);
    } else if (kraft > 65536) {
      EXPECT_EQ(b.result, corvune::TABLE_OVERSUBSCRIBED);
      EXPECT_EQ(table_allocations.made, 0u);
    } else if (kraft == 65536 || longest == 1) {
      EXPECT_EQ(b.result, corvune::TABLE_COMPLETE);
      expect_decodes(lengths, unsigned(symbols), b, true);
    } else {
      EXPECT_EQ(b.result, corvune::TABLE_INCOMPLETE);
      expect_decodes(lengths, unsigned(symbols), b, true);
    }
  }
}

TEST(DecodeTable, AllocationFailureReleasesEverything) {
  // Each build of the staircase code at width 3 takes one table per level; fail each in
  // turn. Leaks would show under the leak checker of the sanitizer build.
  const auto lengths = staircase();
  table_allocations.reset();
  Build whole = build(lengths, 16, 3);
  ASSERT_EQ(whole.result, corvune::TABLE_COMPLETE);
  const unsigned allocations = table_allocations.made;
  ASSERT_GT(allocations, 3u);
  for (unsigned n = 1; n <= allocations; ++n) {
    table_allocations.reset();
    table_allocations.fail_at = n;
    DecodeTable table;
    unsigned bits = 3;
    EXPECT_EQ(corvune::build_decode_table(lengths, 16, {}, {}, table, bits, table_allocations), corvune::TABLE_NO_MEMORY) << n;
    EXPECT_FALSE(table);
  }
  table_allocations.reset();
}

}  // namespace

namespace {

// The flat form of a build must decode every input exactly as the DecodeEntry form:
// the same result and width, the same number of table allocations, and for every
// pattern of the longest code's bits the same final op, value and input bits (for a
// flat length or distance the extra bits are counted in, as the fast loop takes them).
struct FlatWalk {
  unsigned op = 0, value = 0, bits = 0;
  bool operator==(const FlatWalk&) const = default;
};

// `first`: the index of the first level (a wider one, widen_flat_table, lies elsewhere).
FlatWalk flat_walk(const std::vector<std::uint32_t>& slots, unsigned lookup_bits, std::uint32_t input,
                   std::uint32_t first = 0) {
  std::uint32_t e = slots[first + (input & corvune::low_bit_masks[lookup_bits])];
  unsigned bits = 0;
  while (!corvune::flat_is_literal(e) && corvune::flat_op(e) > corvune::OP_LINK_BASE &&
         corvune::flat_op(e) != corvune::OP_INVALID) {
    bits += corvune::flat_bits(e);
    const unsigned sub = corvune::flat_op(e) - corvune::OP_LINK_BASE;
    e = slots[corvune::flat_link(e) + ((input >> bits) & corvune::low_bit_masks[sub])];
  }
  if (corvune::flat_is_literal(e)) return {corvune::OP_LITERAL, (e >> 8) & 0xFF, bits + corvune::flat_bits(e)};
  if (corvune::flat_op(e) == corvune::OP_INVALID) return {corvune::OP_INVALID, 0, 0};
  return {corvune::flat_op(e), corvune::flat_value(e), bits + corvune::flat_bits(e)};
}

FlatWalk entry_walk(const DecodeEntry* table, unsigned lookup_bits, std::uint32_t input) {
  const Walk w = walk(table, lookup_bits, input);
  if (w.entry->op == corvune::OP_INVALID) return {corvune::OP_INVALID, 0, 0};
  const unsigned extra = w.entry->op < corvune::OP_END_OF_BLOCK ? w.entry->op : 0;
  return {w.entry->op, w.entry->value, w.bits + extra};
}

}  // namespace

TEST(FlatTable, DecodesAsTheEntryTableForRandomCodes) {
  std::mt19937 rng(2718);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::size_t symbols = 1 + rng() % 288;
    // Deflate's codes have up to 15 bits, Implode's up to 16.
    const unsigned max_length = round % 4 == 0 ? 15 : round % 4 == 1 ? 16 : 1 + rng() % 15;
    // Mostly codes with a budget, some drawn without one (over-subscribed).
    std::vector<std::uint16_t> lengths = random_lengths(rng, symbols, max_length);
    if (round % 7 == 0)
      for (auto& l : lengths) l = std::uint16_t(rng() % 3 == 0 ? 0 : 1 + rng() % max_length);
    const unsigned requested = 1 + rng() % 11;
    const unsigned direct = unsigned(rng() % (symbols + 1));
    std::vector<std::uint16_t> base(symbols), extra(symbols);
    for (std::size_t i = 0; i < symbols; ++i) {
      base[i] = std::uint16_t(rng() % 32768);
      extra[i] = std::uint16_t(rng() % 14);
    }
    table_allocations.reset();
    Build b = build(lengths, direct, requested, base, extra);
    const unsigned entry_allocations = table_allocations.made;
    table_allocations.reset();
    std::vector<std::uint32_t> slots(corvune::FLAT_TABLE_SLOTS);
    unsigned flat_bits = requested, widest = 0;
    const int flat_result = corvune::build_flat_table(lengths, direct, base, extra, slots, flat_bits, widest,
                                                         table_allocations);
    EXPECT_EQ(flat_result, b.result);
    EXPECT_EQ(table_allocations.made, entry_allocations);
    if (b.result > corvune::TABLE_INCOMPLETE) continue;
    ASSERT_EQ(flat_bits, b.lookup_bits);
    if (!b.table) {
      EXPECT_EQ(flat_walk(slots, 0, 0).op, corvune::OP_INVALID);
      continue;
    }
    unsigned longest = 0;
    for (auto l : lengths) longest = std::max<unsigned>(longest, l);
    for (std::uint32_t input = 0; input < (std::uint32_t(1) << longest); ++input)
      ASSERT_EQ(flat_walk(slots, flat_bits, input), entry_walk(b.table.get(), b.lookup_bits, input)) << input;
  }
}

TEST(FlatTable, TheLargestBuildsFitAndDecodeAlike) {
  // Incomplete codes whose longest code has 16 bits: every unassigned pattern becomes a
  // 16-bit code, so every level is as full as it can be (nearly 2^16 + 2^14 + 2^7 slots
  // at a first level of 7 bits), and links point far into the array.
  struct Case {
    std::vector<std::uint16_t> lengths;
    unsigned requested;
  };
  const Case cases[] = {{{1, 16}, 7}, {{1, 16}, 6}, {{2, 16, 16}, 9}, {{16}, 16}, {{1, 15}, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Build b = build(c.lengths, unsigned(c.lengths.size()), c.requested);
    std::vector<std::uint32_t> slots(corvune::FLAT_TABLE_SLOTS);
    unsigned flat_bits = c.requested, widest = 0;
    ASSERT_EQ(corvune::build_flat_table(c.lengths, unsigned(c.lengths.size()), {}, {}, slots, flat_bits, widest,
                                        table_allocations),
              b.result);
    ASSERT_EQ(flat_bits, b.lookup_bits);
    const unsigned longest = *std::max_element(c.lengths.begin(), c.lengths.end());
    for (std::uint32_t input = 0; input < (std::uint32_t(1) << longest); ++input)
      ASSERT_EQ(flat_walk(slots, flat_bits, input), entry_walk(b.table.get(), b.lookup_bits, input)) << input;
  }
}

// A walk's symbol with its extra bits taken from the input: op 0 for a length or distance
// (a wide level may have taken them already), the value they give.
FlatWalk with_extra(FlatWalk w, std::uint32_t input) {
  if (w.op >= corvune::OP_END_OF_BLOCK) return w;
  w.value += (input >> (w.bits - w.op)) & corvune::low_bit_masks[w.op];
  w.op = 0;
  return w;
}

// A wider first level must decode every input as the build's own tables do (a code that
// fits in one look-up, or through the first level's links), and leave those tables as
// they were. Lengths and distances count their extra bits, so an entry taken up from a
// sub-table must add the first level's bits to its code's and keep its extra bits above;
// a first-level code whose extra bits fit with it must give the value they add, for each
// of them. Every other round widens without the codes with extra bits.
TEST(FlatTable, AWiderFirstLevelDecodesAsTheBuild) {
  std::mt19937 rng(1951);
  // Hand-made edges first: codes one bit inside and one bit past the wide level (with
  // extra bits), a sub-table with a level of its own, an incomplete code, and a code
  // with no code longer than the first level (no link to resolve).
  struct Case {
    std::vector<std::uint16_t> lengths;
    unsigned requested, wide;
  };
  std::vector<Case> cases = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12}, 9, 11},
      {{2, 2, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15}, 6, 10},
      {{1, 16, 16}, 6, 9},
      {{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 9, 11},
      {{3, 3, 3, 3, 3, 3, 3, 3}, 2, 4},
  };
  for (int round = 0; round < 300; ++round) {
    const std::size_t symbols = 2 + rng() % 287;
    const unsigned max_length = round % 3 == 0 ? 15 : round % 3 == 1 ? 16 : 2 + rng() % 14;
    const unsigned requested = 1 + rng() % 11;
    cases.push_back({random_lengths(rng, symbols, max_length), requested, requested + 1 + unsigned(rng() % 5)});
  }
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    const Case& c = cases[n];
    const std::size_t symbols = c.lengths.size();
    const unsigned direct = unsigned(n % 2 == 0 ? symbols / 2 : rng() % (symbols + 1));
    std::vector<std::uint16_t> base(symbols), extra(symbols);
    for (std::size_t i = 0; i < symbols; ++i) {
      base[i] = std::uint16_t(rng() % 32768);
      extra[i] = std::uint16_t(rng() % 14);
    }
    std::vector<std::uint32_t> slots(corvune::FLAT_TABLE_SLOTS);
    unsigned bits = c.requested, widest = 0;
    std::uint32_t used = 0;
    corvune::TableAllocationHook allocations;
    corvune::FlatExtraCodes extra_codes;
    const int r =
        corvune::build_flat_table(c.lengths, direct, base, extra, slots, bits, widest, allocations, &used, &extra_codes);
    if (r > corvune::TABLE_INCOMPLETE || bits == 0) continue;
    const unsigned wide = std::max(c.wide, bits + 1);
    if (wide > 16 || used + (std::size_t(1) << wide) > slots.size()) continue;
    const std::vector<std::uint32_t> before(slots.begin(), slots.begin() + used);
    const bool decode_extra = n % 2 == 0;
    corvune::widen_flat_table(slots, bits, wide, used, decode_extra ? &extra_codes : nullptr);
    ASSERT_TRUE(std::equal(before.begin(), before.end(), slots.begin()));
    unsigned longest = 0;
    for (auto l : c.lengths) longest = std::max<unsigned>(longest, l);
    // Room for the extra bits past the longest code.
    const unsigned input_bits = std::min(std::max(longest, wide) + 13, 20u);
    for (std::uint32_t input = 0; input < (std::uint32_t(1) << input_bits); input += 1 + (input_bits > 16 ? rng() % 16 : 0)) {
      const FlatWalk plain = flat_walk(slots, bits, input), widened = flat_walk(slots, wide, input, used);
      if (decode_extra)
        ASSERT_EQ(with_extra(widened, input), with_extra(plain, input)) << input;
      else
        ASSERT_EQ(widened, plain) << input;
    }
  }
}

