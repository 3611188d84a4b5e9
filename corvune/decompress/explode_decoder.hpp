// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Explode: ZIP method 6, PKWARE's Implode format.
//
// Format: the data start with the descriptions of two or three Shannon-Fano code trees
// (literal tree only with general flag bit 2, then length and distance), each a count byte
// (bytes that follow - 1) and bytes of (symbols - 1) << 4 | (bit length - 1) for runs of
// consecutive symbols: 256 literal symbols, 64 length and 64 distance codes. Then, least
// significant bit first, until the uncompressed size is reached: 1 and a literal (its code,
// or 8 plain bits without a literal tree), or 0 and a copy: the low 6 (4 KB dictionary) or
// 7 (8 KB, flag bit 1) distance bits, the distance code for the high bits, the length code,
// and 8 more length bits after length code 63. Shortest copy 3 with a literal tree, else
// 2; lengths up to 321, distances up to 8192. The codes are the complements of the
// canonical codes of the lengths, so every lookup complements the input bits first.
//
// Window: the 32 KB window of the shared work area with its full size: positions wrap and
// it is flushed at 32768 whatever the dictionary size. Until the first flush a copy whose
// source lies at or beyond the write position (before the member's first byte) writes
// zeros. Tables: literal 9, length 7 and distance 7 bits wide at the first level (8 for
// the distance table when the member's compressed data exceed 200000 bytes), built for the
// member and released before it returns.
//
// Damaged data: a description that overruns or underfills its symbols gives 4, an
// incomplete code 1, an over-subscribed one 2, and an unassigned bit pattern 1 (impossible
// with complete codes). Bits past the end of the member's data read as zeros; the loop
// ends once the uncompressed size is produced (a last copy is completed in full, so the
// output may be longer), and compressed_remaining then tells apart data left over or
// missing (result 5). A valid stream never uses a bit past its end (its last lookup may
// only look ahead), so once more than 512 missing bits have been used decoding stops
// before the next symbol: a few damaged bytes cannot make gigabytes of output. Every copy
// stays inside the window.
//
// Two forms. The plain form is the reference: one loop template over the dictionary size
// and the literal tree, a 32-bit buffer filled a byte at a time through
// next_compressed_byte, only when a need is not met, DecodeEntry tables, a progress report
// before every symbol, the circular window, and copies as the format rules state them.
// The fast form reads 64 bits at a time from input runs, decodes from flat tables (one
// 32-bit entry per look-up, with the plain tables' layout and widths), writes into a
// linear window whose rounds are handed on at the same bytes as the circular window's,
// reports progress only when the percentage can grow, and runs a symbol loop that checks
// one output limit per symbol (the round, the size and the next percentage folded
// together) and keeps no per-symbol account of the plain reader's byte requests, which it
// can set right at its exit. It leaves in compressed_remaining what the plain reader's
// requests would have left, and in the shared window what the plain form leaves there;
// tests and a fuzz target hold the two to the same bytes, results, messages and counts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "shared/progress.hpp"

namespace corvune {

namespace explode_detail {

// The fast loop's match copy, as copying byte by byte front to back would, 16 or 8 bytes
// at a time (a period below 8 widened to a multiple of it); it may write up to 15 bytes
// past the match. Its own: with the shared lz_copy, imploded data with an 8 KB window and
// a literal tree took 2-3 % longer in paired runs.
inline void copy_match_forward(std::uint8_t* to, const std::uint8_t* from, unsigned length) {
  const std::size_t distance = std::size_t(to - from);
  if (distance >= 16) {
    // Each 16-byte source lies before its destination: final by the time it is read.
    unsigned i = 0;
    do {
      std::uint8_t piece[16];
      std::memcpy(piece, from + i, 16);
      std::memcpy(to + i, piece, 16);
      i += 16;
    } while (i < length);
  } else if (distance == 1) {
    std::memset(to, from[0], 16);
    if (length > 16) std::memset(to + 16, from[0], length - 16);
  } else if (distance >= 8) {
    unsigned i = 0;
    do {
      std::memcpy(to + i, from + i, 8);
      i += 8;
    } while (i < length);
  } else {
    // A short period: the first repeats byte by byte up to a multiple of the distance
    // of at least 8, then 8 bytes at a time from that far back.
    const unsigned step = unsigned(distance) * ((8 + unsigned(distance) - 1) / unsigned(distance));
    const unsigned first = std::min(step, length);
    for (unsigned i = 0; i < first; ++i) to[i] = from[i];
    for (unsigned i = step; i < length; i += 8) std::memcpy(to + i, to + i - step, 8);
  }
}


constexpr unsigned LITERAL_SYMBOLS = 256;
constexpr unsigned LENGTH_SYMBOLS = 64;
constexpr unsigned DISTANCE_SYMBOLS = 64;
constexpr unsigned LITERAL_LOOKUP_BITS = 9;
constexpr unsigned LENGTH_LOOKUP_BITS = 7;
constexpr unsigned DISTANCE_LOOKUP_BITS = 7;
constexpr unsigned LARGE_DISTANCE_LOOKUP_BITS = 8;
constexpr std::int32_t LARGE_MEMBER = 200000;  // compressed bytes above which distances get 8 bits
constexpr unsigned LONG_LENGTH_BITS = 8;       // extra length bits after length code 63
constexpr unsigned MAX_MATCH = 3 + 63 + 255;   // 321
constexpr unsigned MAX_DISTANCE = 8192;
// Valid data never use a bit past their end (a lookup may only look ahead), so once this
// many missing bits have been used the member is damaged and decoding stops.
constexpr unsigned OVERRUN_BITS = 512;

template <unsigned First, unsigned Step>
constexpr std::array<std::uint16_t, 64> linear_table() {
  std::array<std::uint16_t, 64> t{};
  for (unsigned code = 0; code < t.size(); ++code) t[code] = std::uint16_t(First + Step * code);
  return t;
}
constexpr auto implode_length_base_2 = linear_table<2, 1>();
constexpr auto implode_length_base_3 = linear_table<3, 1>();
constexpr auto implode_distance_base_4k = linear_table<1, 64>();
constexpr auto implode_distance_base_8k = linear_table<1, 128>();
constexpr auto implode_length_extra = [] {
  std::array<std::uint16_t, 64> t{};
  t[63] = LONG_LENGTH_BITS;
  return t;
}();

static_assert(implode_length_base_3[63] + 255 == MAX_MATCH);
static_assert(implode_distance_base_8k[63] + 127 == MAX_DISTANCE);
static_assert(implode_distance_base_4k[63] + 63 == MAX_DISTANCE / 2);
static_assert(MAX_DISTANCE < WINDOW_SIZE && (WINDOW_SIZE & (WINDOW_SIZE - 1)) == 0 && WINDOW_SIZE <= 65536);
static_assert(MAX_MATCH < WINDOW_SIZE);
// Table results pass through as the decoder's results.
static_assert(TABLE_INCOMPLETE == EXPLODE_BAD_DATA && TABLE_OVERSUBSCRIBED == EXPLODE_BAD_CODE &&
              TABLE_NO_MEMORY == EXPLODE_NO_MEMORY);

// One byte of the member's data through next_compressed_byte; zero once they are used up.
inline std::uint8_t compressed_byte(DecodeContext& c) {
  std::uint16_t byte = 0;
  next_compressed_byte(c, byte);
  return std::uint8_t(byte);
}

// Reads a tree description into `lengths` (its size is the number of symbols expected).
inline int read_tree_description(DecodeContext& c, std::span<std::uint16_t> lengths) {
  const unsigned following = compressed_byte(c) + 1u;
  std::size_t filled = 0;
  for (unsigned i = 0; i < following; ++i) {
    const std::uint8_t byte = compressed_byte(c);
    const std::uint16_t bit_length = std::uint16_t((byte & 0x0F) + 1);
    const std::size_t symbols = (byte >> 4) + 1u;
    if (symbols > lengths.size() - filled) return EXPLODE_BAD_TREE;
    std::fill_n(lengths.begin() + std::ptrdiff_t(filled), symbols, bit_length);
    filled += symbols;
  }
  return filled == lengths.size() ? EXPLODE_OK : EXPLODE_BAD_TREE;
}

// Reads one description and builds its table; `lookup_bits` is the requested width on
// entry and the width built on return.
inline int read_tree(DecodeContext& c, unsigned symbols, unsigned direct, std::span<const std::uint16_t> base,
              DecodeTable& table, unsigned& lookup_bits) {
  std::array<std::uint16_t, LITERAL_SYMBOLS> lengths{};
  const std::span<std::uint16_t> used(lengths.data(), symbols);
  if (read_tree_description(c, used) != EXPLODE_OK) return EXPLODE_BAD_TREE;
  const std::span<const std::uint16_t> extra = direct == symbols ? std::span<const std::uint16_t>{}
                                                                 : std::span<const std::uint16_t>(implode_length_extra);
  const int result = build_decode_table(used, direct, base, extra, table, lookup_bits, c.allocations);
  if (result != TABLE_COMPLETE) return result;
  // Every symbol has a code of 1 to 16 bits, so a complete build always has a table.
  return table ? EXPLODE_OK : EXPLODE_BAD_DATA;
}

// ---------------------------------------------------------------------------------------
// Bit readers: least significant bit first, zero bits past the end of the data.

struct PlainBits : ByteBits {
  using ByteBits::ByteBits;
  // More missing bits used than valid data ever use (the unused ones are on top).
  bool overrun() const { return missing_bits > std::int64_t(count) + OVERRUN_BITS; }
  void refill() {}
};

// Decodes one code: complemented input bits index the table, following links.
template <class Bits>
[[gnu::always_inline]] inline const DecodeEntry* decode(Bits& in, const DecodeEntry* table, unsigned width) {
  in.need(width);
  const DecodeEntry* e = table + (~in.peek(16) & low_bit_masks[width]);
  while (e->op > OP_LITERAL) {
    if (e->op == OP_INVALID) return nullptr;
    in.drop(e->bits);
    const unsigned w = e->op - 16u;
    in.need(w);
    e = e->link + (~in.peek(16) & low_bit_masks[w]);
  }
  in.drop(e->bits);
  return e;
}

// ---------------------------------------------------------------------------------------
// Progress: the plain form reports before every symbol; the fast one only once the
// percentage could grow, which report_progress shows by nothing else.

inline std::int32_t as_progress(std::int64_t done) {
  return std::int32_t(std::min<std::int64_t>(done, std::numeric_limits<std::int32_t>::max()));
}

struct EverySymbol {
  DecodeContext& context;
  void before_symbol(std::int64_t done) {
    if (context.explode_progress != nullptr) context.explode_progress->progress(as_progress(done));
  }
  void after_flush() {}
};

struct WhenGrowing {
  DecodeContext& context;
  std::int64_t next = 0;  // the first count whose percentage exceeds last_percent
  void before_symbol(std::int64_t done) {
    if (as_progress(done) >= next) [[unlikely]] {
      context.explode_progress->progress(as_progress(done));
      after_flush();
    }
  }
  // Without a progress report, no count is ever past it.
  void after_flush() {
    next = context.explode_progress == nullptr
               ? std::numeric_limits<std::int64_t>::max()
               : pelmora::first_count_past(context.explode_progress->last_percent(), context.in.uncompressed_size);
  }
};

// The 32 KB window of the work area, with zeros for a copy from before the member's first
// byte until the first flush.
using Window = HistoryWindow<WINDOW_SIZE, BeforeFirstFlush::ZEROS>;

// ---------------------------------------------------------------------------------------
// The plain form's decoding loop, for every flag combination.

struct Trees {
  const DecodeEntry* literals = nullptr;  // only with a literal tree
  unsigned literal_bits = 0;
  const DecodeEntry* lengths = nullptr;
  unsigned length_bits = 0;
  const DecodeEntry* distances = nullptr;
  unsigned distance_bits = 0;
};

template <class Bits, bool Coded, bool Dict8k>
int explode_loop(DecodeContext& c, const Trees& trees) {
  constexpr unsigned low_bits = Dict8k ? 7 : 6;
  using Progress = std::conditional_t<Bits::fast, WhenGrowing, EverySymbol>;
  Bits in(c);
  Progress progress{c};
  Window w{c.shared.window(), 0, true, &c};
  const auto after_flush = [&progress] { progress.after_flush(); };
  const std::int64_t size = c.in.uncompressed_size;
  std::int64_t remaining = size;

  while (remaining > 0) {
    if (in.overrun()) [[unlikely]] break;
    progress.before_symbol(size - remaining);
    // A symbol takes at most 1 + 7 + 16 + 16 + 8 = 48 bits: one refill covers it.
    if (in.count < 48) in.refill();
    in.need(1);
    const bool literal = in.peek(1) != 0;
    in.drop(1);
    if (literal) {
      --remaining;
      std::uint8_t byte;
      if constexpr (Coded) {
        const DecodeEntry* e = decode(in, trees.literals, trees.literal_bits);
        if (e == nullptr) {
          in.finish();
          return EXPLODE_BAD_DATA;
        }
        byte = std::uint8_t(e->value);
      } else {
        in.need(8);
        byte = std::uint8_t(in.peek(8));
        in.drop(8);
      }
      w.put(byte, after_flush);
      continue;
    }
    in.need(low_bits);
    const unsigned low = in.peek(low_bits);
    in.drop(low_bits);
    const DecodeEntry* e = decode(in, trees.distances, trees.distance_bits);
    if (e == nullptr) {
      in.finish();
      return EXPLODE_BAD_DATA;
    }
    const unsigned distance = e->value + low;
    e = decode(in, trees.lengths, trees.length_bits);
    if (e == nullptr) {
      in.finish();
      return EXPLODE_BAD_DATA;
    }
    unsigned length = e->value;
    if (e->op != 0) {
      in.need(LONG_LENGTH_BITS);
      length += in.peek(LONG_LENGTH_BITS);
      in.drop(LONG_LENGTH_BITS);
    }
    // A last copy may run past the size: it is completed in full.
    remaining -= length;
    copy_match<Bits::fast>(w, distance, length, after_flush);
  }
  flush_window(c, w.pos);
  in.finish();
  return c.in.compressed_remaining != 0 ? EXPLODE_SIZE_MISMATCH : EXPLODE_OK;
}

// The plain form: DecodeEntry tables, released on every path (the tables built so far
// included).
inline int explode_plain(DecodeContext& c) {
  const bool large = c.in.compressed_remaining > LARGE_MEMBER;
  const std::uint16_t flags = c.in.general_flags;
  const bool coded = (flags & FLAG_IMPLODE_LITERALS) != 0;
  const bool dict8k = (flags & FLAG_IMPLODE_8K) != 0;

  DecodeTable literal_table, length_table, distance_table;
  Trees trees;
  trees.literal_bits = LITERAL_LOOKUP_BITS;
  trees.length_bits = LENGTH_LOOKUP_BITS;
  trees.distance_bits = large ? LARGE_DISTANCE_LOOKUP_BITS : DISTANCE_LOOKUP_BITS;
  int result = EXPLODE_OK;
  if (coded) {
    result = read_tree(c, LITERAL_SYMBOLS, LITERAL_SYMBOLS, {}, literal_table, trees.literal_bits);
    if (result != EXPLODE_OK) return result;
  }
  result = read_tree(c, LENGTH_SYMBOLS, 0, coded ? implode_length_base_3 : implode_length_base_2, length_table,
                     trees.length_bits);
  if (result != EXPLODE_OK) return result;
  result = read_tree(c, DISTANCE_SYMBOLS, 0, dict8k ? implode_distance_base_8k : implode_distance_base_4k,
                     distance_table, trees.distance_bits);
  if (result != EXPLODE_OK) return result;
  trees.literals = literal_table.get();
  trees.lengths = length_table.get();
  trees.distances = distance_table.get();

  using Bits = PlainBits;
  if (coded) {
    return dict8k ? explode_loop<Bits, true, true>(c, trees) : explode_loop<Bits, true, false>(c, trees);
  }
  return dict8k ? explode_loop<Bits, false, true>(c, trees) : explode_loop<Bits, false, false>(c, trees);
}

// ---------------------------------------------------------------------------------------
// The fast form

// Flat tables (huffman.hpp): one 32-bit load per look-up and no heap block, with the
// plain tables' layout, widths and results.
struct FlatTrees {
  std::array<std::uint32_t, FLAT_TABLE_SLOTS> literals;
  std::array<std::uint32_t, FLAT_TABLE_SLOTS> lengths;
  std::array<std::uint32_t, FLAT_TABLE_SLOTS> distances;
  unsigned literal_bits = 0, length_bits = 0, distance_bits = 0;
  unsigned widest_link = 0;  // the widest sub-table of the three
};
}  // namespace explode_detail

struct ExplodeTables {
  explode_detail::FlatTrees trees;
};

namespace explode_detail {

// No extra bits: the distance table's. (The plain form builds it with the length table's
// extra bits and never looks at them; here an entry's bits are its code's alone.)
constexpr std::array<std::uint16_t, 64> no_extra{};

// read_tree for the flat tables.
inline int read_flat_tree(DecodeContext& c, unsigned symbols, unsigned direct, std::span<const std::uint16_t> base,
                   std::span<const std::uint16_t> extra, std::span<std::uint32_t> slots, unsigned& lookup_bits,
                   unsigned& widest_link) {
  std::array<std::uint16_t, LITERAL_SYMBOLS> lengths{};
  const std::span<std::uint16_t> used(lengths.data(), symbols);
  if (read_tree_description(c, used) != EXPLODE_OK) return EXPLODE_BAD_TREE;
  unsigned widest = 0;
  const int result = build_flat_table(used, direct, base, extra, slots, lookup_bits, widest, c.allocations);
  if (result != TABLE_COMPLETE) return result;
  widest_link = std::max(widest_link, widest);
  // As read_tree: a complete build always has a table.
  return lookup_bits != 0 ? EXPLODE_OK : EXPLODE_BAD_DATA;
}

// The fast form's reader: refills take a word where the run has one and leave 56 to 63
// bits (never 64: the fast loop's refill shifts by the count modulo 64).
struct FastBits : TrackedRunBits {
  using TrackedRunBits::TrackedRunBits;
  void refill() { TrackedRunBits::refill<REFILL_TO>(); }
  void need(unsigned n) {
    slack = std::max(slack, int(n));
    if (count < n) [[unlikely]] refill();
  }
  bool overrun() const { return missing_bits_used() > OVERRUN_BITS; }
};

// A code from a flat table with the plain reader's needs and drops: complemented input
// bits index the table, following links. Returns the entry, whose bits are dropped but
// for a length's extra bits; OP_INVALID for an unassigned pattern.
inline std::uint32_t decode_flat(FastBits& in, const std::uint32_t* table, unsigned width) {
  in.need(width);
  std::uint32_t e = table[~in.peek(16) & low_bit_masks[width]];
  while (!flat_is_literal(e) && flat_op(e) > OP_LINK_BASE) {
    if (flat_op(e) == OP_INVALID) return e;
    in.drop(flat_bits(e));
    const unsigned w = flat_op(e) - OP_LINK_BASE;
    in.need(w);
    e = table[flat_link(e) + (~in.peek(16) & low_bit_masks[w])];
  }
  in.drop(flat_bits(e) - (flat_is_literal(e) ? 0 : flat_op(e)));
  return e;
}

template <bool Coded, bool Dict8k>
struct FastExploder : LinearRounds {
  static constexpr unsigned low_bits = Dict8k ? 7 : 6;

  const FlatTrees& trees;
  FastBits in;
  WhenGrowing progress;
  std::int64_t remaining;
  // The fast loop may run: see fast_loop.
  unsigned first_reach = 0;
  bool fast_loop_fits = false;

  FastExploder(DecodeContext& c, const FlatTrees& t)
      : LinearRounds(c), trees(t), in(c), progress{c}, remaining(c.in.uncompressed_size) {
    // The plain reader's needs from a symbol's first bit reach 1 + the literal look-up
    // (or 9 bits without a literal tree) for a literal, and 1 + the low distance bits +
    // the distance look-up for a copy.
    first_reach = std::min(Coded ? 1 + t.literal_bits : 1 + 8, 1 + low_bits + t.distance_bits);
    const unsigned widest =
        std::max({Coded ? t.literal_bits : 0u, t.length_bits, t.distance_bits, t.widest_link});
    fast_loop_fits = widest - 1 <= first_reach;
  }

  // The window's steps, with the percentage check set again after each hand-over.
  void after_flush() { progress.after_flush(); }
  void put(std::uint8_t byte) {
    LinearRounds::put(byte, [this] { after_flush(); });
  }
  // A copy the careful way: zeros from before the member's first byte.
  void copy(unsigned distance, unsigned length) {
    LinearRounds::copy<BeforeFirstFlush::ZEROS>(distance, length, [this] { after_flush(); });
  }
  void finish(bool hand_on_rest) {
    LinearRounds::finish(hand_on_rest);
    in.finish();
  }
  int bad_data() {
    finish(false);
    return EXPLODE_BAD_DATA;
  }

  void fast_loop();
  int run();
};

// The symbols one at a time as the plain form decodes them; the fast loop takes them
// wherever it can (all but those near the end of a round, of the size or of an input
// run, and before a percentage can grow).
template <bool Coded, bool Dict8k>
int FastExploder<Coded, Dict8k>::run() {
  const std::int64_t size = context.in.uncompressed_size;
  while (remaining > 0) {
    // The fast loop leaves more than a longest copy to go: `remaining` stays positive.
    if (fast_loop_fits && in.slack <= int(first_reach)) fast_loop();
    if (in.overrun()) [[unlikely]] break;
    progress.before_symbol(size - remaining);
    if (in.count < 48) in.refill();
    in.need(1);
    const bool literal = in.peek(1) != 0;
    in.drop(1);
    if (literal) {
      --remaining;
      std::uint8_t byte;
      if constexpr (Coded) {
        const std::uint32_t e = decode_flat(in, trees.literals.data(), trees.literal_bits);
        if (!flat_is_literal(e)) return bad_data();
        byte = std::uint8_t(e >> 8);
      } else {
        in.need(8);
        byte = std::uint8_t(in.peek(8));
        in.drop(8);
      }
      put(byte);
      continue;
    }
    in.need(low_bits);
    const unsigned low = in.peek(low_bits);
    in.drop(low_bits);
    const std::uint32_t d = decode_flat(in, trees.distances.data(), trees.distance_bits);
    if (flat_op(d) == OP_INVALID) return bad_data();
    const unsigned distance = flat_value(d) + low;
    const std::uint32_t e = decode_flat(in, trees.lengths.data(), trees.length_bits);
    if (flat_op(e) == OP_INVALID) return bad_data();
    unsigned length = flat_value(e);
    if (flat_op(e) != 0) {
      in.need(LONG_LENGTH_BITS);
      length += in.peek(LONG_LENGTH_BITS);
      in.drop(LONG_LENGTH_BITS);
    }
    // A last copy may run past the size: it is completed in full.
    remaining -= length;
    copy(distance, length);
  }
  finish(true);
  return context.in.compressed_remaining != 0 ? EXPLODE_SIZE_MISMATCH : EXPLODE_OK;
}

// The symbol loop, while the round has room for a longest copy, more than a longest copy
// is left to produce, the next percentage is not reached and the input run holds a word
// for the refill at every symbol. A refill leaves at least 56 bits, and a symbol takes at
// most 48. Inside it every bit is real (zero bits are appended only once the input has
// ended, and then the run is empty), so the 512-missing-bits stop cannot come.
//
// The plain reader's byte requests: its furthest need lies `slack` bits beyond the
// current bit. A look-up of width w drops at least one bit, so a symbol's own needs reach
// at most (the widest look-up - 1) past its end; the next symbol's needs reach
// first_reach past its first bit before anything can end the member. When the first is
// no more than the second (fast_loop_fits, true for every complete set of trees) and the
// loop is entered with a slack no more than first_reach, the slack stays so at every
// symbol, and whatever it is, the next symbol's needs reach as far. So the loop keeps no
// account of it and leaves a slack of 0, which makes the same byte requests from there.
//
// This loop with the flat tables and the linear window takes about half the time of one
// with per-symbol progress, overrun, refill and slack checks, DecodeEntry look-ups and a
// flush check per byte written.
template <bool Coded, bool Dict8k>
void FastExploder<Coded, Dict8k>::fast_loop() {
  static_assert(FastBits::REFILL_TO >= 1 + 7 + MAX_CODE_LENGTH + MAX_CODE_LENGTH + LONG_LENGTH_BITS &&
                FastBits::REFILL_TO >= 3 * (1 + MAX_CODE_LENGTH));
  const std::int64_t size = context.in.uncompressed_size;
  const std::int64_t done = size - remaining;
  std::int64_t room = std::min<std::int64_t>(std::int64_t(round_end - MAX_MATCH) - std::int64_t(at),
                                             remaining - MAX_MATCH);
  // A symbol that starts at `done` >= next reports its percentage first.
  if (progress.next <= std::numeric_limits<std::int32_t>::max()) room = std::min(room, progress.next - done);
  if (room <= 0 || in.end - in.next < 8) return;
  const std::size_t limit = at + std::size_t(room);

  std::uint8_t* const window = this->window();
  const std::uint32_t* const literals = trees.literals.data();
  const std::uint32_t* const lengths = trees.lengths.data();
  const std::uint32_t* const distances = trees.distances.data();
  const unsigned literal_mask = low_bit_masks[trees.literal_bits];
  const unsigned length_mask = low_bit_masks[trees.length_bits];
  const unsigned distance_mask = low_bit_masks[trees.distance_bits];
  constexpr unsigned low_mask = (1u << low_bits) - 1;
  std::uint64_t buffer = in.buffer;
  std::uint32_t count = in.count;
  const std::uint8_t* next = in.next;
  const std::uint8_t* const refill_end = in.end - 8;
  const std::size_t start = at;
  std::size_t p = at;
  const std::size_t known = known_from;

  auto refill = [&] { refill_loop_bits(buffer, count, next); };
  auto consume = [&](std::uint32_t entry) { consume_loop_bits(buffer, count, entry); };

  // The symbol's first bit, for the careful path to start again from.
  std::uint64_t symbol_buffer = buffer;
  std::uint32_t symbol_count = count;
  // A literal at the front of the buffer (its flag included); false, with nothing taken,
  // for an unassigned pattern (a complete code has none: the careful path reports it).
  auto literal = [&] {
    symbol_buffer = buffer;
    symbol_count = count;
    buffer >>= 1;
    count -= 1;
    if constexpr (Coded) {
      std::uint32_t e = literals[~buffer & literal_mask];
      while (!flat_is_literal(e)) {
        if (flat_op(e) == OP_INVALID) return false;
        const unsigned sub = flat_op(e) - OP_LINK_BASE;
        const unsigned table = flat_link(e);
        consume(e);
        e = literals[table + (~buffer & low_bit_masks[sub])];
      }
      consume(e);
      window[p++] = std::uint8_t(e >> 8);
    } else {
      window[p++] = std::uint8_t(buffer);
      buffer >>= 8;
      count -= 8;
    }
    return true;
  };

  while (p < limit && next <= refill_end) {
    refill();
    if (buffer & 1) {
      // Up to three literals of at most 17 bits each per refill: 1 to 4 % fewer
      // instructions per output byte on mixed data than a refill per literal.
      if (!literal()) goto careful;
      if (p >= limit || (buffer & 1) == 0) continue;
      if (!literal()) goto careful;
      if (p >= limit || (buffer & 1) == 0) continue;
      if (!literal()) goto careful;
      continue;
    }
    symbol_buffer = buffer;
    symbol_count = count;
    {
      const unsigned low = unsigned(buffer >> 1) & low_mask;
      buffer >>= 1 + low_bits;
      count -= 1 + low_bits;
      std::uint32_t d = distances[~buffer & distance_mask];
      while (flat_op(d) > OP_LINK_BASE) {
        if (flat_op(d) == OP_INVALID) goto careful;
        const unsigned sub = flat_op(d) - OP_LINK_BASE;
        const unsigned table = flat_link(d);
        consume(d);
        d = distances[table + (~buffer & low_bit_masks[sub])];
      }
      consume(d);
      const unsigned distance = flat_value(d) + low;
      std::uint32_t e = lengths[~buffer & length_mask];
      while (flat_op(e) > OP_LINK_BASE) {
        if (flat_op(e) == OP_INVALID) goto careful;
        const unsigned sub = flat_op(e) - OP_LINK_BASE;
        const unsigned table = flat_link(e);
        consume(e);
        e = lengths[table + (~buffer & low_bit_masks[sub])];
      }
      // The length code and, after code 63, its 8 extra bits in one step.
      const std::uint64_t saved = buffer;
      consume(e);
      unsigned length = flat_value(e);
      if (flat_op(e) != 0) length += unsigned(saved >> (flat_bits(e) - LONG_LENGTH_BITS)) & 0xFF;
      if (distance <= p - known) {
        copy_match_forward(window + p, window + p - distance, length);
        p += length;
      } else {
        at = p;  // reaches before the member's first byte: no hand-over, as p + length < round_end
        copy(distance, length);
        p = at;
      }
    }
    continue;
  careful:
    buffer = symbol_buffer;
    count = symbol_count;
    break;
  }
  remaining -= std::int64_t(p - start);
  at = p;
  in.buffer = buffer;
  in.count = count & 63;
  in.next = next;
  in.slack = 0;
}

template <bool Coded, bool Dict8k>
DecodeResult explode_with(DecodeContext& context, const FlatTrees& t) {
  FastExploder<Coded, Dict8k> exploder(context, t);
  const int code = exploder.run();
  return exploder.result(code);
}

inline DecodeResult explode_fast(DecodeContext& context) {
  const bool large = context.in.compressed_remaining > LARGE_MEMBER;
  const std::uint16_t flags = context.in.general_flags;
  const bool coded = (flags & FLAG_IMPLODE_LITERALS) != 0;
  const bool dict8k = (flags & FLAG_IMPLODE_8K) != 0;

  FlatTrees& t = context.explode.trees;
  t.literal_bits = LITERAL_LOOKUP_BITS;
  t.length_bits = LENGTH_LOOKUP_BITS;
  t.distance_bits = large ? LARGE_DISTANCE_LOOKUP_BITS : DISTANCE_LOOKUP_BITS;
  t.widest_link = 0;
  int result = EXPLODE_OK;
  if (coded) {
    result = read_flat_tree(context, LITERAL_SYMBOLS, LITERAL_SYMBOLS, {}, {}, t.literals, t.literal_bits,
                            t.widest_link);
    if (result != EXPLODE_OK) return {result};
  }
  result = read_flat_tree(context, LENGTH_SYMBOLS, 0, coded ? implode_length_base_3 : implode_length_base_2,
                          implode_length_extra, t.lengths, t.length_bits, t.widest_link);
  if (result != EXPLODE_OK) return {result};
  result = read_flat_tree(context, DISTANCE_SYMBOLS, 0, dict8k ? implode_distance_base_8k : implode_distance_base_4k,
                          no_extra, t.distances, t.distance_bits, t.widest_link);
  if (result != EXPLODE_OK) return {result};

  if (coded) {
    return dict8k ? explode_with<true, true>(context, t) : explode_with<true, false>(context, t);
  }
  return dict8k ? explode_with<false, true>(context, t) : explode_with<false, false>(context, t);
}
}  // namespace explode_detail

}  // namespace corvune
