// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// A dynamic Deflate block's header (RFC 1951 section 3.2.7), as every Inflate form reads
// it: HLIT (5 bits, 257 + HLIT literal/length codes), HDIST (5, 1 + HDIST distance codes),
// HCLEN (4, 4 + HCLEN code-length code lengths of 3 bits in code_length_order), then the
// code lengths of both codes in the code-length code, where 16 repeats the previous length
// 3-6 times, 17 gives 3-10 zeros and 18 11-138 zeros. Then the two codes' tables are
// built, with the same rules and notes for every form.
//
// Damaged data: more than 286 literal/length or 30 distance codes, a code-length code
// without any code, an unassigned pattern of it, a repeat past the last length and any
// field that used a bit past the end of the data give 1; an over-subscribed code-length
// code gives 2, an incomplete one 1 (a single code of 1 bit is complete). Every check
// comes at the same bit in every form, so that the plain reader's byte requests stay the
// same.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/deflate_format.hpp"
#include "corvune/decompress/huffman.hpp"

namespace corvune::deflate {

inline constexpr std::size_t MAX_LITERAL_CODES = 286;
inline constexpr std::size_t MAX_DISTANCE_CODES = 30;
inline constexpr std::size_t CODE_LENGTH_CODES = 19;
// The code-length code's first-level width: its codes have at most 7 bits, so its table
// is never deeper than that level.
inline constexpr unsigned CODE_LENGTH_BITS = 7;
static_assert(MAX_LITERAL_CODES - 257 == length_base.size() - 2);
static_assert(code_length_order.size() == CODE_LENGTH_CODES);

// Table results pass through as the decoders' results.
static_assert(TABLE_COMPLETE == INFLATE_OK && TABLE_INCOMPLETE == INFLATE_BAD_DATA &&
              TABLE_OVERSUBSCRIBED == INFLATE_BAD_CODE && TABLE_NO_MEMORY == INFLATE_NO_MEMORY);

// A dynamic block's code lengths: the literal/length code's, then the distance code's.
struct BlockLengths {
  // The first literal_count + distance_count are read.
  std::array<std::uint16_t, MAX_LITERAL_CODES + MAX_DISTANCE_CODES> lengths;
  unsigned literal_count = 0;
  unsigned distance_count = 0;

  std::span<const std::uint16_t> literal() const { return std::span(lengths).first(literal_count); }
  std::span<const std::uint16_t> distance() const { return std::span(lengths).subspan(literal_count, distance_count); }
};

// The code-length code's table, as a plain form keeps it: DecodeEntry entries on the heap.
struct EntryLengthCode {
  DecodeTable table;
  int build(std::span<const std::uint16_t> lengths, unsigned& bits, TableAllocationHook& allocations) {
    return build_decode_table(lengths, CODE_LENGTH_CODES, {}, {}, table, bits, allocations);
  }
  // The symbol (0 to 18) and code bits of the pattern `index`; false when it is unassigned.
  bool symbol(unsigned index, unsigned& symbol, unsigned& code_bits) const {
    const DecodeEntry& e = table.get()[index];
    symbol = e.value;
    code_bits = e.bits;
    return e.op != OP_INVALID;
  }
};

// The same as flat entries (no heap block; the allocation is counted all the same), for
// the fast forms.
struct FlatLengthCode {
  std::array<std::uint32_t, 1u << CODE_LENGTH_BITS> table;
  int build(std::span<const std::uint16_t> lengths, unsigned& bits, TableAllocationHook& allocations) {
    unsigned widest_link = 0;
    return build_flat_table(lengths, CODE_LENGTH_CODES, {}, {}, table, bits, widest_link, allocations);
  }
  bool symbol(unsigned index, unsigned& symbol, unsigned& code_bits) const {
    const std::uint32_t e = table[index];
    symbol = (e >> 8) & 0xFF;
    code_bits = flat_bits(e);
    return flat_is_literal(e);
  }
};

// Whether the reader also rejects what a block start found by search must not have,
// though a sound stream may: a repeat of the previous length before there is one.
enum class LengthChecks { SOUND, PLAUSIBLE };

// Reads the header from the bit after BTYPE through the last code length, with the
// code-length code's table a `LengthCode`. `Bits` reads least significant bit first:
// need(n) makes n bits available (zero bits after the end of the data), peek(n) and
// drop(n) look at and drop them, past_end() tells a dropped bit was one of those zero
// bits. The needs are those of the plain reader, which asks for bytes only to meet them.
// Returns INFLATE_OK or a failure (see the top of this file).
template <class LengthCode, class Bits>
int read_code_lengths(Bits& b, BlockLengths& out, TableAllocationHook& allocations,
                      LengthChecks checks = LengthChecks::SOUND) {
  b.need(5);
  out.literal_count = 257 + b.peek(5);
  b.drop(5);
  b.need(5);
  out.distance_count = 1 + b.peek(5);
  b.drop(5);
  b.need(4);
  const unsigned length_code_count = 4 + b.peek(4);
  b.drop(4);
  if (b.past_end()) return INFLATE_BAD_DATA;
  if (out.literal_count > MAX_LITERAL_CODES || out.distance_count > MAX_DISTANCE_CODES) return INFLATE_BAD_DATA;

  // The first 19 slots serve the code-length code first.
  std::array<std::uint16_t, MAX_LITERAL_CODES + MAX_DISTANCE_CODES>& lengths = out.lengths;
  std::fill_n(lengths.begin(), CODE_LENGTH_CODES, std::uint16_t(0));
  for (unsigned i = 0; i < length_code_count; ++i) {
    b.need(3);
    lengths[code_length_order[i]] = std::uint16_t(b.peek(3));
    b.drop(3);
  }
  if (b.past_end()) return INFLATE_BAD_DATA;

  LengthCode code;
  unsigned length_bits = CODE_LENGTH_BITS;
  const int r = code.build(std::span(lengths).first(CODE_LENGTH_CODES), length_bits, allocations);
  if (r != TABLE_COMPLETE) return r;
  // No code-length code at all: no length can be read.
  if (length_bits == 0) return INFLATE_BAD_DATA;

  const unsigned total = out.literal_count + out.distance_count;
  unsigned previous = 0;
  for (unsigned i = 0; i < total;) {
    b.need(length_bits);
    // Only a single code of 1 bit leaves a pattern unassigned, and is accepted.
    unsigned value = 0, code_bits = 0;
    if (!code.symbol(b.peek(length_bits), value, code_bits)) return INFLATE_BAD_DATA;
    b.drop(code_bits);
    if (value < 16) {
      // A length of its own, most symbols: one store (through the repeat's fill, 1.5 %
      // more of a test's instructions on small members).
      if (b.past_end()) return INFLATE_BAD_DATA;
      lengths[i++] = std::uint16_t(value);
      previous = value;
      continue;
    }
    // A repeat of the previous length (16) or of zeros (17, 18).
    unsigned repeat;
    if (value == 16) {
      if (checks == LengthChecks::PLAUSIBLE && i == 0) return INFLATE_BAD_DATA;
      b.need(2);
      repeat = 3 + b.peek(2);
      b.drop(2);
      value = previous;
    } else if (value == 17) {
      b.need(3);
      repeat = 3 + b.peek(3);
      b.drop(3);
      value = 0;
    } else {
      b.need(7);
      repeat = 11 + b.peek(7);
      b.drop(7);
      value = 0;
    }
    if (b.past_end()) return INFLATE_BAD_DATA;
    if (repeat > total - i) return INFLATE_BAD_DATA;
    std::fill_n(lengths.begin() + i, repeat, std::uint16_t(value));
    i += repeat;
    previous = value;
  }
  return INFLATE_OK;
}

// Builds a dynamic block's two tables from its code lengths with Inflate's rules, the
// tables a form's own: `tables.literal(lengths, bits)` builds the literal/length table
// and gives its first-level width (0 when no symbol has a code), `tables.distance(lengths)`
// the distance table (without any symbol, a table whose every pattern is unassigned:
// the block may then hold literals only); both return the table result. An incomplete
// literal/length code fails after its note, as does one without symbols (it cannot even
// end the block); an incomplete distance code fails after its note. `note` takes the
// notes. Returns INFLATE_OK or the failure.
template <class Tables, class Note>
int build_block_tables(const BlockLengths& lengths, Tables& tables, Note note) {
  unsigned literal_bits = 0;
  int r = tables.literal(lengths.literal(), literal_bits);
  if (r == TABLE_INCOMPLETE) {
    note(InflateNote::INCOMPLETE_LITERAL_TREE);
    return INFLATE_BAD_DATA;
  }
  if (r != TABLE_COMPLETE) return r;
  if (literal_bits == 0) return INFLATE_BAD_DATA;
  r = tables.distance(lengths.distance());
  if (r == TABLE_INCOMPLETE) note(InflateNote::INCOMPLETE_DISTANCE_TREE);
  return r;
}

}  // namespace corvune::deflate
