// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Prefix-code decoding tables for Deflate's Huffman codes and Implode's Shannon-Fano
// codes, built from one code length per symbol. A table is indexed with the next input
// bits, first bit received lowest; codes longer than the first-level width continue in
// sub-tables reached through link entries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace corvune {

inline constexpr std::uint8_t OP_END_OF_BLOCK = 15;
inline constexpr std::uint8_t OP_LITERAL = 16;
inline constexpr std::uint8_t OP_INVALID = 99;
// 0..13: base value in `value`, that many extra bits follow.
// 17..32: link; the next table is indexed with op - 16 further bits.
inline constexpr std::uint8_t OP_LINK_BASE = 16;

struct DecodeEntry {
  std::uint8_t op = 0;
  std::uint8_t bits = 0;  // input bits this entry accounts for at its level
  std::uint16_t value = 0;
  const DecodeEntry* link = nullptr;
};

inline constexpr std::size_t MAX_CODE_SYMBOLS = 288;
inline constexpr unsigned MAX_CODE_LENGTH = 16;

inline constexpr std::array<std::uint16_t, 17> low_bit_masks = [] {
  std::array<std::uint16_t, 17> m{};
  for (unsigned n = 0; n <= 16; ++n) m[n] = std::uint16_t((1u << n) - 1u);
  return m;
}();

inline constexpr int TABLE_COMPLETE = 0;
inline constexpr int TABLE_INCOMPLETE = 1;
inline constexpr int TABLE_OVERSUBSCRIBED = 2;
inline constexpr int TABLE_NO_MEMORY = 3;

// Owns a first-level table and every sub-table of its build.
struct DecodeTableDeleter {
  void operator()(const DecodeEntry* table) const;
};
using DecodeTable = std::unique_ptr<const DecodeEntry, DecodeTableDeleter>;

// Test hook for the heap running out: table allocations are counted across builds, and
// the one whose count reaches `fail_at` fails (0: none fails). Every build counts its
// allocations on its context's hook.
struct TableAllocationHook {
  unsigned fail_at = 0;
  unsigned made = 0;
  void reset() { *this = TableAllocationHook{}; }
};

// Builds the table set for `lengths` (one per symbol, at most 288 symbols, each 0..16).
// Symbols below `direct_count` are literals (op 16) or, from 256 on, end of block
// (op 15); the others take `base` and `extra` indexed by symbol - direct_count.
// `lookup_bits` is the requested first-level width on entry and the width used on return
// (raised to the shortest code length, lowered to the longest).
// Results: TABLE_COMPLETE (also when no symbol has a code: `table` is emptied and
// `lookup_bits` becomes 0; and for an incomplete code whose longest code has 1 bit),
// TABLE_INCOMPLETE (built; unassigned patterns are op 99; the caller decides whether to
// use the table), TABLE_OVERSUBSCRIBED (also for more than 288 symbols or a length above
// 16) or TABLE_NO_MEMORY; after these two nothing is allocated and `table` is untouched.
int build_decode_table(std::span<const std::uint16_t> lengths, unsigned direct_count,
                       std::span<const std::uint16_t> base, std::span<const std::uint16_t> extra,
                       DecodeTable& table, unsigned& lookup_bits, TableAllocationHook& allocations);

// The same tables as 32-bit entries in one array, for the fast decoders. Entry:
//   bits 0-4   the input bits the entry accounts for: for a length or distance its
//              code and its extra bits together, for a link the first-level bits;
//   bit 7      set for a literal, whose byte is in bits 8-15;
//   bits 8-15  otherwise the op (as DecodeEntry's);
//   bits 16-31 the value; for a link, half the index of its table in the same array
//              (flat_link gives the index).
// Tables lie one after another from index 0 (the first level), sub-tables at even
// indexes, in the order of the build, so the layout, widths and results are those of
// build_decode_table. Every build fits in FLAT_TABLE_SLOTS, and every index in a link:
// with a first level w bits wide (the widths asked for are 6 or more, and a narrower one
// has no sub-tables), the tables of the level starting at bit s hold at most
// 2^min(s + w, 16) slots, so all levels together hold fewer than 2^16 + 2^14 + 2^7
// (codes have at most 16 bits; the first level's even size leaves no padding).
inline constexpr std::size_t FLAT_TABLE_SLOTS = 2 * 65536;
inline constexpr std::uint32_t FLAT_LITERAL = 0x80;
constexpr std::uint32_t flat_entry(unsigned op, unsigned bits, unsigned value) {
  if (op == OP_LITERAL) return std::uint32_t(value) << 8 | FLAT_LITERAL | bits;
  if (op < OP_END_OF_BLOCK) bits += op;  // the extra bits follow the code
  return std::uint32_t(value) << 16 | std::uint32_t(op) << 8 | bits;
}
constexpr unsigned flat_bits(std::uint32_t e) { return e & 0x1F; }
constexpr unsigned flat_op(std::uint32_t e) { return (e >> 8) & 0xFF; }
constexpr unsigned flat_value(std::uint32_t e) { return e >> 16; }
constexpr unsigned flat_link(std::uint32_t e) { return (e >> 15) & ~1u; }
constexpr bool flat_is_literal(std::uint32_t e) { return (e & FLAT_LITERAL) != 0; }

// The first-level codes that take extra bits, as a build placed them: each code's first
// slot (its bit-reversed value) and entry. Only the first MAX are kept (Deflate's
// literal/length code has 20 such symbols).
struct FlatExtraCodes {
  static constexpr std::size_t MAX = 32;
  unsigned count = 0;
  std::array<std::uint32_t, MAX> slot;
  std::array<std::uint32_t, MAX> entry;
};

// build_decode_table into `slots` (at least FLAT_TABLE_SLOTS); `widest_link` receives
// the widest sub-table. With no code at all, slot 0 becomes an invalid entry. Table
// allocations are counted by `allocations` as heap blocks are. `slots_used`, when given, receives the end of the build's last table;
// `extra_codes` the first-level codes with extra bits.
int build_flat_table(std::span<const std::uint16_t> lengths, unsigned direct_count,
                     std::span<const std::uint16_t> base, std::span<const std::uint16_t> extra,
                     std::span<std::uint32_t> slots, unsigned& lookup_bits, unsigned& widest_link,
                     TableAllocationHook& allocations, std::uint32_t* slots_used = nullptr,
                     FlatExtraCodes* extra_codes = nullptr);

// A second first level, `wide` bits wide (more than the build's `lookup_bits`), for a fast
// loop: written at index `at` of the same array (at or past the build's tables, with
// 2^wide slots of room), it decodes in one look-up every code that fits in `wide` bits,
// and leads the others into the build's own sub-tables through the first level's links
// (whose bits are those of the first level). Entries keep the format above; an entry
// taken from a sub-table accounts for the first level's bits as well. With `extra_codes`
// (the build's), each of those codes whose extra bits fit in the wide look-up with it
// becomes one entry per value of its extra bits: op 0 (no extra bits left), the value
// with them added (below 2^16), the bits of both. The layout of the build's own tables is
// unchanged.
void widen_flat_table(std::span<std::uint32_t> slots, unsigned lookup_bits, unsigned wide, std::uint32_t at,
                      const FlatExtraCodes* extra_codes = nullptr);


}  // namespace corvune
