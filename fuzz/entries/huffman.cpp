// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune's prefix-code table builder. Byte 0 picks the caller (the fixed, code-length,
// dynamic and Implode tables with their symbol counts, direct symbols and widths, or a
// free choice of all three); byte 1, when not 0, makes one of the build's table
// allocations fail; the following bytes are the code lengths, one per symbol (b % 17, or
// 17 and above for b >= 0xF8).
//
// Checks, against a plain model of the code: the result (complete, incomplete,
// over-subscribed), the width returned, and every slot of every table of the build: a
// slot holds the meaning (op and value) of the symbol whose canonical code its index
// bits start with, accounts for exactly that code's bits, and the slots of a symbol
// cover all patterns of its code, so op 99 is left exactly where no code lies. A failed
// allocation gives TABLE_NO_MEMORY, and a failed build leaves the caller's table as it
// was (leaks are the leak checker's business).
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "corvune/decompress/huffman.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"

namespace pelmora_fuzz {

namespace {

// The allocations of every table this target builds.
corvune::TableAllocationHook table_allocations;

using corvune::DecodeEntry;

struct Caller {
  unsigned count, direct, width;
};

Caller pick_caller(unsigned selector, InputReader& in) {
  switch (selector % 9) {
    case 0: return {288, 257, 7};  // Deflate fixed literal/length
    case 1: return {30, 0, 5};     // Deflate fixed distance
    case 2: return {19, 19, 7};    // Deflate code-length code
    case 3: return {257 + in.take(1) % 30, 257, 9};  // Deflate dynamic literal/length
    case 4: return {1 + in.take(1) % 30, 0, 6};      // Deflate dynamic distance
    case 5: return {256, 256, 9};  // Implode literal
    case 6: return {64, 0, 7};     // Implode length
    case 7: return {64, 0, 7 + in.take(1) % 2};  // Implode distance
    default: {
      const unsigned count = in.take(2) % 300;  // above 288 must be refused
      const unsigned direct = in.take(2) % 300;
      return {count, direct, in.take(1) % 18};
    }
  }
}

std::uint32_t reversed(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return r;
}

void fail_at_pattern(const char* what, std::uint32_t pattern) {
  char line[160];
  std::snprintf(line, sizeof line, "huffman: %s (pattern 0x%x, first bit lowest)", what, unsigned(pattern));
  fail_property(line);
}

}  // namespace

void fuzz_huffman(std::span<const std::uint8_t> data) {
  using namespace corvune;
  InputReader in{data};
  const Caller caller = pick_caller(in.take(1), in);
  const unsigned fail_choice = in.take(1);

  std::vector<std::uint16_t> lengths(caller.count, 0);
  for (unsigned i = 0; i < caller.count && i < in.rest().size(); ++i) {
    const unsigned b = in.rest()[i];
    lengths[i] = std::uint16_t(b < 0xF8 ? b % 17 : 17 + (b - 0xF8));
  }
  const unsigned coded = caller.count > caller.direct ? caller.count - caller.direct : 0;
  std::vector<std::uint16_t> base(coded), extra(coded);
  for (unsigned i = 0; i < coded; ++i) {
    base[i] = std::uint16_t(3 + 7 * i);
    extra[i] = std::uint16_t(i % 15 == 14 ? OP_INVALID : i % 14);
  }

  // The model: counts per length and the Kraft balance.
  bool bad_length = caller.count > MAX_CODE_SYMBOLS;
  std::array<unsigned, 17> counts{};
  for (const std::uint16_t l : lengths) {
    if (l > MAX_CODE_LENGTH) bad_length = true;
    else ++counts[l];
  }
  unsigned shortest = 0, longest = 0;
  for (unsigned k = 1; k <= 16; ++k)
    if (counts[k] != 0) {
      if (shortest == 0) shortest = k;
      longest = k;
    }
  std::int64_t spare = 1;  // unused patterns, counted at the current length
  bool oversubscribed = false;
  for (unsigned k = 1; k <= 16; ++k) {
    spare = spare * 2 - counts[k];
    if (spare < 0) oversubscribed = true;
  }
  int expected_result;
  if (bad_length || oversubscribed) expected_result = TABLE_OVERSUBSCRIBED;
  else if (longest == 0) expected_result = TABLE_COMPLETE;
  else if (spare != 0 && longest != 1) expected_result = TABLE_INCOMPLETE;
  else expected_result = TABLE_COMPLETE;

  // The caller's table before the build: a small valid one, to see that failures leave it.
  DecodeTable table;
  {
    const std::array<std::uint16_t, 2> two = {1, 1};
    unsigned bits = 1;
    table_allocations.reset();
    build_decode_table(two, 2, {}, {}, table, bits, table_allocations);
  }
  const DecodeEntry* before = table.get();

  table_allocations.reset();
  unsigned width = caller.width;
  const int result = build_decode_table(lengths, caller.direct, base, extra, table, width, table_allocations);
  const unsigned allocations = table_allocations.made;
  if (result != expected_result) {
    char line[160];
    std::snprintf(line, sizeof line, "huffman: result %d, expected %d (count %u, longest %u)", result,
                  expected_result, caller.count, longest);
    fail_property(line);
    return;
  }
  if (result == TABLE_OVERSUBSCRIBED) {
    check(table.get() == before, "huffman: a refused build changed the caller's table");
    check(allocations == 0, "huffman: an over-subscribed build allocated");
    table_allocations.reset();
    return;
  }
  if (longest == 0) {
    check(!table && width == 0, "huffman: a code without symbols left a table or a width");
    table_allocations.reset();
    return;
  }
  check(width == std::clamp(caller.width, shortest, longest), "huffman: width returned");
  check(table.get() != nullptr, "huffman: no table for a code with symbols");
  if (!table) return;

  // Every slot of every table of the build, visited once through the links. A slot at
  // input bit `start` of a table `width` bits wide, reached with the low bits `prefix`,
  // stands for all patterns whose low start + width bits are `pattern`. Its meaning must
  // be the symbol whose code those bits start with, placed at exactly the code's bits,
  // or op 99; and the slots of each symbol must together cover all 2^(longest - L)
  // patterns of its code (so op 99 lies only where no code does).
  std::vector<std::uint32_t> code_of(caller.count, 0);
  {
    // RFC 1951 section 3.2.2: the first code of each length, then consecutive codes in
    // symbol order; kept bit-reversed (first bit lowest) like the table index.
    std::array<std::uint32_t, 17> next{};
    std::uint32_t code = 0;
    for (unsigned k = 1; k <= 16; ++k) {
      code = (code + (k == 1 ? 0 : counts[k - 1])) << 1;
      next[k] = code;
    }
    for (unsigned s = 0; s < caller.count; ++s)
      if (lengths[s] != 0) code_of[s] = reversed(next[lengths[s]]++, lengths[s]);
  }
  // Meanings are unique per symbol: literals and end of block by value, the others by
  // their distinct base values; op 99 with value 0 is an unassigned pattern.
  auto symbol_of = [&](const DecodeEntry& e) -> int {
    if (e.op == OP_LITERAL || e.op == OP_END_OF_BLOCK) {
      const unsigned s = e.value;
      return s < caller.direct && s < caller.count && (s < 256) == (e.op == OP_LITERAL) ? int(s) : -2;
    }
    if (e.op == OP_INVALID && e.value == 0) return -1;
    if (e.value < 3 || (e.value - 3) % 7 != 0) return -2;
    const unsigned s = caller.direct + (e.value - 3) / 7u;
    if (s >= caller.count || e.op != std::uint8_t(extra[s - caller.direct])) return -2;
    return int(s);
  };
  std::vector<std::uint64_t> mass(caller.count, 0);
  std::uint64_t total_mass = 0;
  struct Pending {
    const DecodeEntry* table;
    unsigned start, width;
    std::uint32_t prefix;
  };
  std::vector<Pending> pending = {{table.get(), 0, width, 0}};
  std::size_t tables_seen = 0;
  while (!pending.empty()) {
    const Pending t = pending.back();
    pending.pop_back();
    // Unassigned patterns are placed like codes of the longest length, so an incomplete
    // code can need a table per 2^(longest - start - width) patterns: never more than 2^16.
    if (++tables_seen > 65536) {
      fail_at_pattern("more tables than patterns", t.prefix);
      return;
    }
    if (t.start + t.width > longest) {
      fail_at_pattern("table reaches past the longest code", t.prefix);
      return;
    }
    for (std::uint32_t i = 0; i < (std::uint32_t(1) << t.width); ++i) {
      const DecodeEntry& e = t.table[i];
      const std::uint32_t pattern = t.prefix | (i << t.start);
      if (e.op > OP_LINK_BASE && e.op != OP_INVALID) {
        if (e.op > OP_LINK_BASE + MAX_CODE_LENGTH || e.link == nullptr || e.bits != t.width) {
          fail_at_pattern("malformed link entry", pattern);
          return;
        }
        pending.push_back({e.link, t.start + e.bits, unsigned(e.op - OP_LINK_BASE), pattern});
        continue;
      }
      const unsigned bits = t.start + e.bits;
      const std::uint64_t covers = std::uint64_t(1) << (longest - t.start - t.width);
      total_mass += covers;
      const int s = symbol_of(e);
      if (s == -2) {
        fail_at_pattern("entry with a meaning no symbol has", pattern);
        return;
      }
      if (s == -1) {
        if (e.bits > t.width) fail_at_pattern("unassigned entry accounts for more bits than its table", pattern);
        continue;
      }
      if (bits != lengths[std::size_t(s)]) {
        fail_at_pattern("bits accounted differ from the code length", pattern);
        return;
      }
      if ((pattern & low_bit_masks[bits]) != code_of[std::size_t(s)]) {
        fail_at_pattern("symbol placed under another code", pattern);
        return;
      }
      mass[std::size_t(s)] += covers;
    }
  }
  check(total_mass == (std::uint64_t(1) << longest), "huffman: the tables do not cover every pattern once");
  for (unsigned s = 0; s < caller.count; ++s)
    if (lengths[s] != 0 && mass[s] != (std::uint64_t(1) << (longest - lengths[s]))) {
      fail_at_pattern("a code's patterns are not all decoded to its symbol", code_of[s]);
      break;
    }

  // Allocation failure: any one of the build's allocations.
  if (fail_choice != 0 && allocations != 0) {
    DecodeTable other;
    {
      const std::array<std::uint16_t, 2> two = {1, 1};
      unsigned bits = 1;
      table_allocations.reset();
      build_decode_table(two, 2, {}, {}, other, bits, table_allocations);
    }
    const DecodeEntry* kept = other.get();
    table_allocations.reset();
    table_allocations.fail_at = 1 + fail_choice % allocations;
    unsigned w2 = caller.width;
    const int r2 = build_decode_table(lengths, caller.direct, base, extra, other, w2, table_allocations);
    check(r2 == TABLE_NO_MEMORY, "huffman: a failed allocation did not give TABLE_NO_MEMORY");
    check(other.get() == kept, "huffman: a build that ran out of memory changed the caller's table");
  }
  table_allocations.reset();
}

}  // namespace pelmora_fuzz
