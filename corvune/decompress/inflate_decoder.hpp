// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate: ZIP method 8, the Deflate format of RFC 1951.
//
// Window: the 32 KB history window of the shared work area, written circularly and
// handed on to the context's sink with flush_window each time it fills and once after the
// final block. Distances are taken modulo 32768 and read whatever the window holds, so a
// distance reaching before the member's first byte stays inside the window.
// Tables: per Huffman-coded block, first-level widths 7 and 5 for the fixed code, 9 and
// 6 (raised to the shortest, lowered to the longest code length) for dynamic blocks, 7
// for the code-length code. Dynamic blocks build theirs when the block starts and
// release them when it ends; the fixed code's are built once per run and kept.
//
// Damaged data: a reserved block type or an over-subscribed code gives 2; a stored
// length whose complement is wrong, too many literal/length or distance codes, a
// code-length repeat past the end, an incomplete code (the fixed distance code excepted),
// a literal/length code without any symbol, a length symbol when the distance code has
// none, an unassigned bit pattern, and any symbol, field or stored byte that reaches past
// the member's compressed data give 1. Look-ahead past the end of the data reads zero
// bits, so a stream whose last code ends in its last byte decodes; acting on a bit that
// is not there is invalid data. Every path releases the block's tables; bytes flushed
// before a failure stay in the output.
//
// Size: output past the member's output limit (the size the directory records) is
// dropped when the window is handed on, and decoding stops at that hand-over with 4.
// Output that ends at the limit or short of it decodes to the end as usual.
//
// Two forms. The plain form is the reference: a 32-bit bit buffer filled a byte at a
// time through next_compressed_byte, only when a need is not met, DecodeEntry tables and
// the circular window. The fast form holds 64 bits, takes the input a run at a time,
// decodes from flat tables (one 32-bit entry per look-up, built straight from the code
// lengths with the plain tables' layout; its symbol loop looks up from wider first levels
// taken from them), writes into a linear window whose rounds are handed on at the same
// bytes as the circular one, and runs a symbol loop that takes a whole match with one
// refill and copies it 16 bytes at a time (at least 32, so that most matches take no
// branch on their length; a distance of 1 is stored as a run of its byte). It leaves in
// compressed_remaining what the plain form's byte requests would have left, and in the
// shared window what the plain form would have left there; tests and a fuzz target hold
// the two to the same output, results, messages and counts. docs/inflate.md records the
// measurements behind the fast form's choices.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/deflate_format.hpp"
#include "corvune/decompress/dynamic_header.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "shared/crc32.hpp"
#include "shared/lz_copy.hpp"

namespace corvune {

namespace inflate_detail {

using deflate::fixed_distance_lengths;
using deflate::fixed_literal_lengths;
inline constexpr const auto& deflate_length_base = deflate::length_base;
inline constexpr const auto& deflate_length_extra = deflate::length_extra;
inline constexpr const auto& deflate_distance_base = deflate::distance_base;
inline constexpr const auto& deflate_distance_extra = deflate::distance_extra;

constexpr unsigned literal_lookup_bits = 9;
constexpr unsigned distance_lookup_bits = 6;
constexpr unsigned fixed_literal_bits = 7;
constexpr unsigned fixed_distance_bits = 5;

constexpr unsigned MAX_MATCH = 258;
static_assert((WINDOW_SIZE & (WINDOW_SIZE - 1)) == 0 && WINDOW_SIZE <= 65536);

// Stands for a distance code without symbols: every pattern is unassigned, width 0.
constexpr DecodeEntry no_distance_code[1] = {{OP_INVALID, 0, 0, nullptr}};

// ---------------------------------------------------------------------------------------
// Bit readers. Both read the member's bits least significant first, append missing
// bytes as zero bits, and report `past_end` once a dropped bit was one of those.
//
// Local to each file that includes this one, and with them every part of the decoder made
// for them: the compiler then inlines the parts called once, the dynamic block's header
// among them (else the tree's test takes 0.5 % more instructions).
namespace {

struct PlainBits : ByteBits {
  using ByteBits::ByteBits;
  bool past_end() const { return std::int64_t(count) < missing_bits; }
};

struct FastBits : TrackedRunBits {
  using TrackedRunBits::TrackedRunBits;
  // A need is met a byte at a time up to 56 to 63 bits (never RunBits::refill, which may
  // leave 64): the fast loop's word refill expects at most 63.
  void need(unsigned n) {
    slack = std::max(slack, int(n));
    if (count < n) fill_bytes<REFILL_TO>();
  }
  // A dropped bit was one of the zero bits appended (they are on top).
  bool past_end() const { return std::int64_t(count) < 8 * zero_bytes; }

  // The bit position in the member's data.
  std::uint64_t position() const { return 8 * std::uint64_t(taken() + zero_bytes) - count; }
  // Goes on at bit `target` (at or after the position) as if the bits before it had been
  // read and dropped, with no need of the plain reader reaching past it. A source that
  // cannot pass over the bytes has ended: zero bits follow.
  void skip_to(std::uint64_t target) {
    const std::uint64_t at = position();
    if (target - at <= count) {
      drop(unsigned(target - at));
    } else {
      std::uint64_t pass = target / 8 - std::uint64_t(taken());
      buffer = 0;
      count = 0;
      if (pass <= std::uint64_t(end - next)) {
        next += pass;
      } else {
        pass -= std::uint64_t(end - next);
        next = end;
        if (!context->source.skip(pass)) ended = true;
        taken_before += std::int64_t(pass);
      }
      fill_bytes<REFILL_TO>();
      drop(unsigned(target % 8));
    }
    slack = 0;
  }

  // Stored data: copies whole bytes of the buffer and then of the input run into `to`,
  // at most `max`; 0 when the byte-at-a-time path must take over (a new run is needed,
  // or the data have ended).
  std::size_t take_stored(std::uint8_t* to, std::size_t max) {
    if (zero_bytes != 0) return 0;
    std::size_t n = 0;
    while (n < max && count >= 8) {
      to[n++] = std::uint8_t(buffer);
      buffer >>= 8;
      count -= 8;
    }
    if (count == 0) {
      buffer = 0;  // the bytes it may hold above `count` are copied from the run now
      const std::size_t k = std::min(max - n, std::size_t(end - next));
      if (k != 0) std::memcpy(to + n, next, k);
      next += k;
      n += k;
    }
    // The plain reader needs and drops 8 bits per byte.
    if (n != 0) slack = std::max(slack - 8 * int(std::min<std::size_t>(n, 8)), 0);
    return n;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Copies

// A match from `distance` back with the plain copy rules (a distance reaching before the
// member's first byte reads what the window holds there). Returns the new window
// position; a window that fills is handed on to the context's sink.
inline std::size_t copy_match_at(DecodeContext& context, std::size_t pos, unsigned distance, unsigned length) {
  HistoryWindow<WINDOW_SIZE, BeforeFirstFlush::WINDOW_BYTES> w{context.shared.window(), pos, false, &context};
  copy_match<false>(w, distance, length);
  return w.pos;
}

// ---------------------------------------------------------------------------------------
// Fast tables

// A symbol as the careful path sees it: op and value as a DecodeEntry's (OP_INVALID for
// an unassigned pattern); a length's or distance's extra bits are still to be taken.
struct Symbol {
  unsigned op;
  unsigned value;
};

// The fast form decodes from flat tables (huffman.hpp), built straight from the code
// lengths with the plain tables' layout and widths: one 32-bit load per look-up, and no
// heap block, no second pass. (Building DecodeEntry tables and flattening them cost a
// sixth of the test time of a tree of small members.) The fast loop looks up from wider
// first levels of its own, in the same arrays at a fixed place (LOOP_LEVEL_AT); the
// careful path keeps to the plain ones, whose widths its account of the plain reader's
// byte requests rests on.
struct FlatCode {
  std::array<std::uint32_t, FLAT_TABLE_SLOTS> literal;
  std::array<std::uint32_t, FLAT_TABLE_SLOTS> distance;
  unsigned literal_bits = 0, distance_bits = 0;
  // The fast loop may take the block (loop_may_take).
  bool fast_loop = false;

  template <class Bits>
  Symbol literal_symbol(Bits& b) const;
  template <class Bits>
  Symbol distance_symbol(Bits& b) const;
};

// The tables of the fixed code, built once per run and kept (built again only after a
// build ran out of memory): DecodeEntry tables for the plain form, flat ones for the
// fast form.
struct FixedTables {
  DecodeTable literal, distance;
  unsigned literal_bits = fixed_literal_bits, distance_bits = fixed_distance_bits;
  bool flat_made = false;
  FlatCode flat;
};

}  // namespace inflate_detail

// A context's tables: the fixed code's, kept from their first use, and the fast form's
// tables of the current dynamic block.
struct InflateTables {
  inflate_detail::FixedTables fixed;
  inflate_detail::FlatCode block;
};

namespace inflate_detail {

inline int fixed_code_tables(FixedTables& f, TableAllocationHook& allocations) {
  if (f.literal && f.distance) return TABLE_COMPLETE;
  f.literal_bits = fixed_literal_bits;
  int r = build_decode_table(fixed_literal_lengths, 257, deflate_length_base, deflate_length_extra, f.literal,
                             f.literal_bits, allocations);
  if (r != TABLE_COMPLETE) return r;
  // Symbols 30 and 31 are unassigned: an incomplete code, accepted here.
  f.distance_bits = fixed_distance_bits;
  r = build_decode_table(fixed_distance_lengths, 0, deflate_distance_base, deflate_distance_extra, f.distance,
                         f.distance_bits, allocations);
  if (r > TABLE_INCOMPLETE) {
    f.literal.reset();
    return r;
  }
  return TABLE_COMPLETE;
}

// The fast loop's first levels, taken from the plain tables by widen_flat_table (a second
// build from the code lengths made a test of small members 5 % slower). The literal/length
// one is 11 bits wide, and a length whose extra bits fit in it with its code is one entry
// per value of them (op 0, the length itself); a distance code of up to 8 bits takes one
// look-up. These widths leave a link walk to one literal/length symbol in two hundred at
// level 6 (one in eleven at the plain width) and took 7-10 % off the time; 10 bits did no
// better for distances, and worse for literals and lengths.
constexpr unsigned LOOP_LITERAL_BITS = 11;
constexpr unsigned LOOP_DISTANCE_BITS = 8;
// The input the fast loop needs ahead: three refills of 8 bytes (see fast_loop).
constexpr std::ptrdiff_t LOOP_INPUT_MARGIN = 24;
// The plain build takes fewer than 2^16 + 2^14 + 2^7 slots (huffman.hpp); the loop's
// levels go after that in both arrays, at a fixed place, so that the loop reaches its
// levels and the plain ones from one address, the FlatCode's: four table addresses, two
// of them spilled to the stack, cost the loop 2-4 % of its time.
constexpr std::uint32_t LOOP_LEVEL_AT = 65536 + 16384 + 128;
static_assert(LOOP_LEVEL_AT + (1u << std::max(LOOP_LITERAL_BITS, LOOP_DISTANCE_BITS)) <= FLAT_TABLE_SLOTS);
// Both levels always have these widths, so that the loop masks with constants (two
// registers and three loads fewer: 1-3 % off the time): the literal/length first level is
// never wider than 11 bits when the loop may take the block, nor the distance one wider
// than 8 (real codes' are at most 6; see loop_may_take). Widening a distance level that
// has no links only repeats it, 256 slots.
inline void set_loop_tables(FlatCode& c, const FlatExtraCodes& length_codes) {
  constexpr std::size_t literal_slots = std::size_t(1) << LOOP_LITERAL_BITS;
  constexpr std::size_t distance_slots = std::size_t(1) << LOOP_DISTANCE_BITS;
  if (c.literal_bits < LOOP_LITERAL_BITS)
    widen_flat_table(c.literal, c.literal_bits, LOOP_LITERAL_BITS, LOOP_LEVEL_AT, &length_codes);
  else
    std::copy_n(c.literal.begin(), literal_slots, c.literal.begin() + LOOP_LEVEL_AT);
  if (c.distance_bits == 0) {
    // No distance code: every pattern is the one unassigned entry.
    std::fill_n(c.distance.begin() + LOOP_LEVEL_AT, distance_slots, c.distance[0]);
  } else if (c.distance_bits < LOOP_DISTANCE_BITS) {
    widen_flat_table(c.distance, c.distance_bits, LOOP_DISTANCE_BITS, LOOP_LEVEL_AT);
  } else {
    std::copy_n(c.distance.begin(), distance_slots, c.distance.begin() + LOOP_LEVEL_AT);
  }
}

// The fast loop may take a block whose first levels are no wider than its own and whose
// look-ups reach at most one bit past the plain literal/length look-up (else the plain
// reader's byte requests could reach past where the loop accounts for them). Real
// encoders' codes always qualify.
inline bool loop_may_take(const FlatCode& c, unsigned widest_literal_link, unsigned widest_distance_link) {
  return c.literal_bits <= LOOP_LITERAL_BITS && c.distance_bits <= LOOP_DISTANCE_BITS &&
         std::max({c.distance_bits, widest_literal_link, widest_distance_link}) <= c.literal_bits + 1;
}

inline int fixed_flat_code(FixedTables& f, TableAllocationHook& allocations) {
  if (f.flat_made) return TABLE_COMPLETE;
  int distance_result = TABLE_COMPLETE;
  f.flat.literal_bits = fixed_literal_bits;
  f.flat.distance_bits = fixed_distance_bits;
  unsigned widest_literal_link = 0, widest_distance_link = 0;
  FlatExtraCodes length_codes;
  int r = build_flat_table(fixed_literal_lengths, 257, deflate_length_base, deflate_length_extra, f.flat.literal,
                           f.flat.literal_bits, widest_literal_link, allocations, nullptr, &length_codes);
  if (r != TABLE_COMPLETE) return r;
  distance_result = build_flat_table(fixed_distance_lengths, 0, deflate_distance_base, deflate_distance_extra,
                                     f.flat.distance, f.flat.distance_bits, widest_distance_link, allocations);
  if (distance_result > TABLE_INCOMPLETE) return distance_result;
  f.flat.fast_loop = loop_may_take(f.flat, widest_literal_link, widest_distance_link);
  if (f.flat.fast_loop) set_loop_tables(f.flat, length_codes);
  f.flat_made = true;
  return TABLE_COMPLETE;
}

// Looks up the symbol at the front of the bit buffer: needs `width` bits, follows links;
// nullptr for an unassigned pattern. Drops the entry's bits.
template <class Bits>
inline const DecodeEntry* decode_symbol(Bits& b, const DecodeEntry* table, unsigned width) {
  b.need(width);
  const DecodeEntry* e = &table[b.peek(width)];
  while (e->op > OP_LINK_BASE) {
    if (e->op == OP_INVALID) return nullptr;
    b.drop(e->bits);
    const unsigned sub = e->op - OP_LINK_BASE;
    b.need(sub);
    e = &e->link[b.peek(sub)];
  }
  b.drop(e->bits);
  return e;
}

// The plain form's tables.
struct EntryCode {
  const DecodeEntry* literal;
  const DecodeEntry* distance;
  unsigned literal_bits, distance_bits;

  template <class Bits>
  static Symbol decode(Bits& b, const DecodeEntry* table, unsigned width) {
    const DecodeEntry* e = decode_symbol(b, table, width);
    return e == nullptr ? Symbol{OP_INVALID, 0} : Symbol{e->op, e->value};
  }
  template <class Bits>
  Symbol literal_symbol(Bits& b) const { return decode(b, literal, literal_bits); }
  template <class Bits>
  Symbol distance_symbol(Bits& b) const { return decode(b, distance, distance_bits); }
};

// A symbol from a flat table, with the plain reader's needs and drops: needs `width`
// bits, follows links, drops the code's bits (a length's or distance's extra bits stay
// for the caller).
template <class Bits>
Symbol decode_flat_symbol(Bits& b, const std::uint32_t* table, unsigned width) {
  b.need(width);
  std::uint32_t e = table[b.peek(width)];
  while (!flat_is_literal(e) && flat_op(e) > OP_LINK_BASE) {
    if (flat_op(e) == OP_INVALID) return {OP_INVALID, 0};
    b.drop(flat_bits(e));
    const unsigned sub = flat_op(e) - OP_LINK_BASE;
    b.need(sub);
    e = table[flat_link(e) + b.peek(sub)];
  }
  if (flat_is_literal(e)) {
    b.drop(flat_bits(e));
    return {OP_LITERAL, (e >> 8) & 0xFF};
  }
  const unsigned extra = flat_op(e) < OP_END_OF_BLOCK ? flat_op(e) : 0;
  b.drop(flat_bits(e) - extra);
  return {flat_op(e), flat_value(e)};
}

template <class Bits>
Symbol FlatCode::literal_symbol(Bits& b) const { return decode_flat_symbol(b, literal.data(), literal_bits); }
template <class Bits>
Symbol FlatCode::distance_symbol(Bits& b) const { return decode_flat_symbol(b, distance.data(), distance_bits); }

// ---------------------------------------------------------------------------------------
// The decoder

template <class Bits>
struct Inflater {
  static constexpr bool fast = Bits::fast;
  DecodeContext& context;
  Bits bits;
  // Write position between symbols: in the shared window 0 to 32767 (plain), in the
  // linear window (fast; `rounds` holds it across hand-overs).
  std::size_t pos = fast ? LinearWindow::HISTORY : 0;
  LinearRounds rounds;  // fast form only

  explicit Inflater(DecodeContext& c) : context(c), bits(c), rounds(c) {}

  std::uint8_t* window() { return fast ? rounds.window() : context.shared.window(); }
  std::size_t window_end() const { return fast ? rounds.round_end : WINDOW_SIZE; }

  // Hands on the round that has just filled and starts the next.
  void hand_on_full() {
    if constexpr (fast) {
      rounds.at = pos;
      rounds.hand_on_full();
      pos = rounds.at;
    } else {
      flush_window(context, WINDOW_SIZE);
      pos = 0;
    }
  }
  void put_byte(std::uint8_t* w, std::size_t& at, std::uint8_t byte) {
    w[at++] = byte;
    if (at == window_end()) {
      pos = at;
      hand_on_full();
      at = pos;
    }
  }
  // A match the careful way; before the member's first byte it reads what the shared
  // window holds there.
  std::size_t copy_match(std::size_t at, unsigned distance, unsigned length) {
    if constexpr (!fast) {
      return copy_match_at(context, at, distance, length);
    } else {
      rounds.at = at;
      rounds.copy<BeforeFirstFlush::WINDOW_BYTES>(distance, length);
      return rounds.at;
    }
  }
  // After the last block or a failure: the last round's bytes so far are handed on (at
  // the end only) and the shared window left as the plain form leaves it.
  void finish(bool hand_on_rest) {
    if constexpr (!fast) {
      if (hand_on_rest) flush_window(context, pos);
    } else {
      rounds.at = pos;
      rounds.finish(hand_on_rest);
    }
  }

  DecodeResult result(int code) const {
    if constexpr (fast) return rounds.result(code);
    return {code};
  }

  bool take_decoded_blocks();
  int decode_deflate_block(bool& last_flag);
  int copy_stored_block();
  int decode_fixed_block();
  int decode_dynamic_block();
  template <class Code>
  int decode_symbols(const Code& c);
  // Fast form only. Kept out of decode_symbols, whose careful path would otherwise
  // share the registers with it. `FROM_START`: the member has not yet filled a round, so
  // a match may reach before its first byte.
  template <bool FROM_START>
  [[gnu::noinline]] void fast_loop(Bits& b, std::size_t& at, const FlatCode& c);
};

// Between blocks (fast form): the output of the blocks that start here, decoded
// elsewhere (context.blocks), taken as if they had been decoded here. The current round
// is filled and handed on, the whole rounds after it are handed on straight from the
// bytes offered (to a sink that takes rounds together, with their CRC worked out from the
// whole output's and those of its ends; to one that only checks them, as that CRC alone),
// and the rest starts the next round, behind the 32 KiB
// before it; the bit reader goes on after the blocks. Only with a round handed on (the
// window holds the member's own bytes), real bits at the reader, and room under the
// output limit for all the bytes (no round among them is cut). The plain reader's needs
// at the new position are not known; they are set to reach no further than it, which
// leaves the same byte requests as long as the decode goes on 16 bits or more past the
// last blocks taken (the widest need), and the offers guarantee 64.
template <class Bits>
bool Inflater<Bits>::take_decoded_blocks() {
  if constexpr (fast) {
    if (rounds.known_from != 0 || bits.zero_bytes != 0 || bits.ended) return false;
    std::uint8_t* const w = window();
    const std::uint64_t produced = context.in.output_produced + (pos - (rounds.round_end - WINDOW_SIZE));
    const DecodedBlocks d =
        context.blocks->blocks_at(bits.position(), {w + pos - WINDOW_SIZE, WINDOW_SIZE});
    const std::uint64_t limit = context.in.output_limit;
    if (d.size == 0 || produced > limit || d.size > limit - produced) return false;
    RoundSink* const round_sink = context.rounds;
    const bool crc_only = round_sink != nullptr && round_sink->checks_only();
    if (d.bytes.empty() && !crc_only) return false;
    bits.skip_to(d.end_bit);

    // Positions of the blocks' output: [0, first) fills the round, [first, first + whole)
    // are whole rounds, the rest starts the next round.
    const std::size_t first = std::size_t(std::min<std::uint64_t>(d.size, rounds.round_end - pos));
    std::memcpy(w + pos, d.head.data(), first);
    pos += first;
    if (pos < rounds.round_end) return true;
    hand_on_full();
    const std::uint64_t whole = (d.size - first) / WINDOW_SIZE * WINDOW_SIZE;
    const std::size_t left = std::size_t(d.size - first - whole);
    // The tail holds the last 64 KiB: the rest and the 32 KiB before it.
    const std::uint8_t* const tail_end = d.tail.data() + d.tail.size();
    if (whole != 0) {
      if (round_sink != nullptr) {
        const std::uint32_t without_rest =
            pelmora::crc32_without_suffix(d.crc, pelmora::crc32_of({tail_end - left, left}), left);
        const std::uint32_t crc =
            pelmora::crc32_without_prefix(pelmora::crc32_of(d.head.first(first)), without_rest, whole);
        context.in.output_produced += whole;
        const std::span<const std::uint8_t> bytes =
            crc_only ? std::span<const std::uint8_t>{} : d.bytes.subspan(first, std::size_t(whole));
        round_sink->write_rounds(bytes, whole, WINDOW_SIZE, crc);
      } else {
        for (std::uint64_t at = 0; at < whole; at += WINDOW_SIZE)
          hand_on(context, d.bytes.subspan(first + std::size_t(at), WINDOW_SIZE));
      }
      std::memcpy(w + pos - WINDOW_SIZE, tail_end - left - WINDOW_SIZE, WINDOW_SIZE);
    }
    std::memcpy(w + pos, tail_end - left, left);
    pos += left;
    return true;
  }
  return false;
}

template <class Bits>
int Inflater<Bits>::decode_deflate_block(bool& last_flag) {
  bits.need(1);
  last_flag = bits.peek(1) != 0;
  bits.drop(1);
  bits.need(2);
  const unsigned type = bits.peek(2);
  bits.drop(2);
  if (bits.past_end()) return INFLATE_BAD_DATA;
  switch (type) {
    case 0: return copy_stored_block();
    case 1: return decode_fixed_block();
    case 2: return decode_dynamic_block();
    default: return INFLATE_BAD_CODE;
  }
}

template <class Bits>
int Inflater<Bits>::copy_stored_block() {
  bits.drop(bits.count % 8);
  bits.need(16);
  unsigned length = bits.peek(16);
  bits.drop(16);
  bits.need(16);
  if (bits.peek(16) != (~length & 0xFFFFu)) return INFLATE_BAD_DATA;
  bits.drop(16);
  if (bits.past_end()) return INFLATE_BAD_DATA;

  std::uint8_t* const w = window();
  while (length > 0) {
    if constexpr (fast) {
      const std::size_t n = bits.take_stored(w + pos, std::min<std::size_t>(length, window_end() - pos));
      if (n != 0) {
        pos += n;
        length -= unsigned(n);
        if (pos == window_end()) {
          hand_on_full();
          if (context.in.output_cut) return INFLATE_SIZE_REACHED;
        }
        continue;
      }
    }
    bits.need(8);
    const std::uint8_t byte = std::uint8_t(bits.peek(8));
    bits.drop(8);
    if (bits.past_end()) return INFLATE_BAD_DATA;
    put_byte(w, pos, byte);
    if (context.in.output_cut) return INFLATE_SIZE_REACHED;
    --length;
  }
  return INFLATE_OK;
}

template <class Bits>
int Inflater<Bits>::decode_fixed_block() {
  if constexpr (fast) {
    FixedTables& f = context.inflate.fixed;
    const int r = fixed_flat_code(f, context.allocations);
    if (r != TABLE_COMPLETE) return r;
    return decode_symbols(f.flat);
  } else {
    FixedTables& f = context.inflate.fixed;
    const int r = fixed_code_tables(f, context.allocations);
    if (r != TABLE_COMPLETE) return r;
    return decode_symbols(EntryCode{f.literal.get(), f.distance.get(), f.literal_bits, f.distance_bits});
  }
}

// A dynamic block's tables for build_block_tables, in each form: the plain form's
// DecodeEntry tables, and the fast form's flat ones in the context's FlatCode, with the
// links' widths and the length codes its loop's tables are made from.
struct EntryBlockTables {
  TableAllocationHook& allocations;
  DecodeTable literal_table, distance_table;
  unsigned literal_bits = literal_lookup_bits, distance_bits = distance_lookup_bits;

  explicit EntryBlockTables(TableAllocationHook& hook) : allocations(hook) {}

  int literal(std::span<const std::uint16_t> lengths, unsigned& bits) {
    const int r = build_decode_table(lengths, 257, deflate_length_base, deflate_length_extra, literal_table,
                                     literal_bits, allocations);
    bits = literal_bits;
    return r;
  }
  int distance(std::span<const std::uint16_t> lengths) {
    return build_decode_table(lengths, 0, deflate_distance_base, deflate_distance_extra, distance_table,
                              distance_bits, allocations);
  }
};

struct FlatBlockTables {
  FlatCode& code;
  TableAllocationHook& allocations;
  unsigned widest_literal_link = 0, widest_distance_link = 0;
  FlatExtraCodes length_codes;  // written by the literal/length build

  FlatBlockTables(FlatCode& c, TableAllocationHook& hook) : code(c), allocations(hook) {}
  int literal(std::span<const std::uint16_t> lengths, unsigned& bits) {
    code.literal_bits = literal_lookup_bits;
    const int r = build_flat_table(lengths, 257, deflate_length_base, deflate_length_extra, code.literal,
                                   code.literal_bits, widest_literal_link, allocations, nullptr, &length_codes);
    bits = code.literal_bits;
    return r;
  }
  int distance(std::span<const std::uint16_t> lengths) {
    code.distance_bits = distance_lookup_bits;
    return build_flat_table(lengths, 0, deflate_distance_base, deflate_distance_extra, code.distance,
                            code.distance_bits, widest_distance_link, allocations);
  }
};

template <class Bits>
int Inflater<Bits>::decode_dynamic_block() {
  deflate::BlockLengths lengths;
  using LengthCode = std::conditional_t<fast, deflate::FlatLengthCode, deflate::EntryLengthCode>;
  int r = deflate::read_code_lengths<LengthCode>(bits, lengths, context.allocations);
  if (r != INFLATE_OK) return r;
  auto note = [&](InflateNote n) {
    if (n == InflateNote::INCOMPLETE_LITERAL_TREE) context.sink.note(" incomplete literal tree\n");
    else context.sink.note(" incomplete distance tree\n");
  };
  if constexpr (fast) {
    FlatBlockTables t(context.inflate.block, context.allocations);
    r = deflate::build_block_tables(lengths, t, note);
    if (r != INFLATE_OK) return r;
    FlatCode& c = t.code;
    c.fast_loop = loop_may_take(c, t.widest_literal_link, t.widest_distance_link);
    if (c.fast_loop) set_loop_tables(c, t.length_codes);
    return decode_symbols(c);
  } else {
    EntryBlockTables t(context.allocations);
    r = deflate::build_block_tables(lengths, t, note);
    if (r != INFLATE_OK) return r;
    // Without distance symbols, a table whose every pattern is unassigned.
    const DecodeEntry* distances = t.distance_table ? t.distance_table.get() : no_distance_code;
    return decode_symbols(EntryCode{t.literal_table.get(), distances, t.literal_bits, t.distance_bits});
  }
}

// A block's symbols, one at a time as the plain form decodes them; in the fast form the
// fast loop takes them wherever it can (all but those near the end of a member's first
// round, of the linear window or of an input run).
template <class Bits>
template <class Code>
int Inflater<Bits>::decode_symbols(const Code& c) {
  Bits b = bits;
  std::size_t at = pos;
  std::uint8_t* const w = window();
  int result = INFLATE_OK;
  for (;;) {
    if constexpr (std::is_same_v<Code, FlatCode>) {
      // At a symbol's first bit the plain reader's needs reach at most one bit less
      // than the widest look-up so far; the literal look-up covers that when it is that
      // wide. Otherwise this symbol goes the careful way, which settles it.
      // Near the end of an input run the loop would return at once: it is not entered,
      // which spares the symbols there its set-up (a 64-bit division among it).
      if (c.fast_loop && b.slack <= int(c.literal_bits) && b.end - b.next >= LOOP_INPUT_MARGIN) {
        if (rounds.known_from == 0) fast_loop<false>(b, at, c);
        else fast_loop<true>(b, at, c);
        if (at >= rounds.round_end) {
          rounds.at = at;
          rounds.hand_on_passed();
        }
      }
    }
    const Symbol e = c.literal_symbol(b);
    if (e.op == OP_INVALID) {
      result = INFLATE_BAD_DATA;
      break;
    }
    if (e.op == OP_LITERAL) {
      if (b.past_end()) {
        result = INFLATE_BAD_DATA;
        break;
      }
      put_byte(w, at, std::uint8_t(e.value));
      if (context.in.output_cut) {
        result = INFLATE_SIZE_REACHED;
        break;
      }
      continue;
    }
    if (e.op == OP_END_OF_BLOCK) {
      result = b.past_end() ? INFLATE_BAD_DATA : INFLATE_OK;
      break;
    }
    b.need(e.op);
    const unsigned length = e.value + b.peek(e.op);
    b.drop(e.op);
    const Symbol d = c.distance_symbol(b);
    if (d.op == OP_INVALID) {
      result = INFLATE_BAD_DATA;
      break;
    }
    b.need(d.op);
    const unsigned distance = d.value + b.peek(d.op);
    b.drop(d.op);
    if (b.past_end()) {
      result = INFLATE_BAD_DATA;
      break;
    }
    at = copy_match(at, distance, length);
    // The window is handed on only here and at a literal above (the fast loop hands on
    // only rounds that stay within the limit), so these are the places where the limit
    // can be passed.
    if (context.in.output_cut) {
      result = INFLATE_SIZE_REACHED;
      break;
    }
  }
  bits = b;
  pos = at;
  return result;
}

// ---------------------------------------------------------------------------------------
// Fast symbol loop

// The symbol loop while the window has room before `loop_end` for four literals and a
// whole match (with the 32 bytes a copy may write past it) and the input run has 24 bytes
// for three refills. A refill leaves at least 56 bits: enough for four literal/length
// look-ups of up to 11 bits followed by a fifth, or for a literal/length code with its
// extra bits and a distance code with its extra bits (15 + 5 + 15 + 13), after which the
// next look-up refills first if fewer than 11 bits are left. It returns at the symbol the
// careful path must take next.
//
// The plain reader's byte requests: its furthest need lies `slack` bits beyond the
// current bit. The block's look-ups are never more than one bit wider than the plain
// literal/length look-up (FlatCode::fast_loop), and the loop is entered only with a slack
// no wider than that look-up, so every need of a symbol lies within the literal/length
// look-up that follows it. The loop leaves only before such a look-up (the end of the
// block and invalid patterns go back to their symbol's first bit for the careful path),
// and there the plain reader's slack is exactly the literal/length width. So the loop
// keeps no account of it (a subtraction per look-up and an addition per refill).
//
// After a match the refill at the top still comes: it runs beside the look-ups that
// follow it. One refill per match, after the distance with the one at the top skipped,
// saved instructions but made the time 7-8 % worse.
template <class Bits>
template <bool FROM_START>
void Inflater<Bits>::fast_loop(Bits& b, std::size_t& at, const FlatCode& c) {
  static_assert(Bits::REFILL_TO == 56 && 5 * LOOP_LITERAL_BITS <= 56 && 15 + 5 + 15 + 13 <= 56);
  // Where the loop stops writing. It goes on across the ends of rounds, up to the end of
  // the linear window, and the rounds it fills are handed on when it returns
  // (hand_on_passed); no message or other effect comes between. It stops short of the
  // end of the first round whose hand-over would pass the member's output limit, so the
  // careful path meets that cut where the plain form does. In a member's first round, a
  // match that reaches before the member's first byte is copied the careful way, which
  // hands the round on at its last byte if the match runs past it; past that end, 32 KiB
  // of the member lie behind every position and no match reaches before it. (Stopping at
  // every round's end left some 300 bytes of each 32 KiB to the careful path, at several
  // times the cost: 1-2 % of the time.)
  std::size_t loop_end = rounds.round_end;
  {
    const std::uint64_t whole = (context.in.output_limit - context.in.output_produced) / WINDOW_SIZE;
    const std::size_t window_rounds = (LinearWindow::END - loop_end) / WINDOW_SIZE;
    loop_end += WINDOW_SIZE * std::size_t(std::min<std::uint64_t>(whole, window_rounds));
  }
  const std::size_t limit = loop_end - MAX_MATCH - 4 - 32;
  std::uint8_t* const window = rounds.window();
  const std::uint32_t* const literals = c.literal.data();
  const std::uint32_t* const distances = c.distance.data();
  constexpr unsigned literal_mask = low_bit_masks[LOOP_LITERAL_BITS];
  constexpr unsigned distance_mask = low_bit_masks[LOOP_DISTANCE_BITS];
  std::uint64_t buffer = b.buffer;
  std::uint32_t count = b.count;
  const std::uint8_t* next = b.next;
  const std::uint8_t* const end = b.end;
  // Positions as pointers into the window: fewer registers for the loop to keep.
  std::uint8_t* out = window + at;
  std::uint8_t* const out_limit = window + limit;
  const std::uint8_t* const known = window + rounds.known_from;  // this member's bytes from here

  auto refill = [&] { refill_loop_bits(buffer, count, next); };
  auto consume = [&](std::uint32_t entry) { consume_loop_bits(buffer, count, entry); };
  // The levels are indexed from the FlatCode itself, a constant offset each: pointers to
  // them held in locals were kept in registers and spilled (about 2 % more instructions).
  auto literal_lookup = [&] { return c.literal[LOOP_LEVEL_AT + (buffer & literal_mask)]; };

  // Zero bits appended after the end of the data only once the input has ended, and
  // then `end - next` is 0: inside this loop every bit is real.
  if (out >= out_limit || end - next < LOOP_INPUT_MARGIN) return;
  const std::uint8_t* const next_limit = end - LOOP_INPUT_MARGIN;  // within the run: checked just above
  refill();
  std::uint32_t e = literal_lookup();
  // Here `e` is the entry at the front of the buffer, and the buffer holds at least
  // literal_bits bits. Leaving the loop drops the look-up: the careful path repeats it
  // at the same bit, which reaches no further.
  // One test per symbol for both limits (two, each a compare and a load from the stack,
  // took 3 % more instructions). A symbol takes at most 16 bits for each byte it writes (a
  // literal up to 15, a match of 3 bytes or more up to 48 with its extra bits), and `next`
  // lies at most 63 bits past the bits taken, at least 56 when the loop starts: while the
  // output stays below `bound`, `next` stays below next_limit. Near the end of the run the
  // bound is one symbol at a time, with both tests.
  for (;;) {
    if (out >= out_limit || next > next_limit) break;
    const std::ptrdiff_t input_room = std::max<std::ptrdiff_t>((next_limit - next - 2) / 2, 1);
    std::uint8_t* const bound = out + std::min<std::ptrdiff_t>(out_limit - out, input_room);
    while (out < bound) {
      refill();
      if (flat_is_literal(e)) {
        consume(e);
        *out++ = std::uint8_t(e >> 8);
        e = literal_lookup();
        if (flat_is_literal(e)) {
          consume(e);
          *out++ = std::uint8_t(e >> 8);
          e = literal_lookup();
          if (flat_is_literal(e)) {
            consume(e);
            *out++ = std::uint8_t(e >> 8);
            e = literal_lookup();
            if (flat_is_literal(e)) {
              consume(e);
              *out++ = std::uint8_t(e >> 8);
              e = literal_lookup();
              continue;
            }
          }
        }
        refill();
      }
      // An invalid pattern (a code for symbol 286 or 287, or no distance code) goes back to
      // the symbol's first bit and leaves it to the careful path, which reports it with the
      // plain reader's byte requests; so does the end of the block.
      const std::uint64_t symbol_buffer = buffer;
      const std::uint32_t symbol_count = count;
      const std::uint8_t* const symbol_next = next;
      // Here `e` is not a literal. Op 0 is a length whose extra bits, if any, the wide
      // look-up has decoded: most lengths.
      unsigned length;
      if (flat_op(e) == 0) [[likely]] {
        consume(e);
        length = flat_value(e);
      } else {
        while (!flat_is_literal(e) && flat_op(e) > OP_LINK_BASE) {
          if (flat_op(e) == OP_INVALID) goto careful;
          const unsigned sub = flat_op(e) - OP_LINK_BASE;
          const unsigned table = flat_link(e);
          consume(e);
          e = literals[table + (buffer & low_bit_masks[sub])];
        }
        // (A literal entry's op bits hold a literal, so the flag is tested first.)
        if (flat_is_literal(e)) {
          consume(e);
          *out++ = std::uint8_t(e >> 8);
          e = literal_lookup();
          continue;
        }
        // When its code continues in a plain sub-table, the plain reader's last need for
        // the end of the block reaches past its code, and no later look-up covers it.
        if (flat_op(e) == OP_END_OF_BLOCK) goto careful;
        // A length with its extra bits still in the buffer: both in one step.
        const std::uint64_t saved = buffer;
        consume(e);
        length = flat_value(e) + (unsigned(saved >> (flat_bits(e) - flat_op(e))) & low_bit_masks[flat_op(e)]);
      }
      {
        std::uint64_t saved;
        std::uint32_t d = c.distance[LOOP_LEVEL_AT + (buffer & distance_mask)];
        // The link walk and the extra-bit step are written out for each table: sharing
        // them through a lambda made the whole test of a level-9 member 7-8 % slower.
        while (flat_op(d) > OP_LINK_BASE) {
          if (flat_op(d) == OP_INVALID) goto careful;
          const unsigned sub = flat_op(d) - OP_LINK_BASE;
          const unsigned table = flat_link(d);
          consume(d);
          d = distances[table + (buffer & low_bit_masks[sub])];
        }
        saved = buffer;
        consume(d);
        const unsigned distance =
            flat_value(d) + (unsigned(saved >> (flat_bits(d) - flat_op(d))) & low_bit_masks[flat_op(d)]);
        // A refill came just before the length: its 56 bits or more hold the length and
        // the distance with their extra bits (at most 20 and 28), and almost always the
        // next look-up's 11 bits too: a refill only when they do not (one every match cost
        // 4 % more instructions and about 1 % of the time).
        if ((count & 63) < LOOP_LITERAL_BITS) refill();
        e = literal_lookup();
        // Once a round is full, 32 KiB of the member lie behind every position (the window
        // slides with that much history), and no distance reaches further: after the
        // first round the test is left out (about 1 % of the time).
        if (!FROM_START || distance <= std::size_t(out - known)) {
          pelmora::lz_copy<31>(out, distance, length);
          out += length;
        } else {
          // It reaches before the member's first byte.
          out = window + copy_match(std::size_t(out - window), distance, length);
        }
      }
      continue;
    careful:
      buffer = symbol_buffer;
      count = symbol_count;
      next = symbol_next;
      goto done;
    }
  }
done:
  b.buffer = buffer;
  b.count = count & 63;
  b.next = next;
  b.slack = int(c.literal_bits);
  at = std::size_t(out - window);
}

template <class Bits>
DecodeResult inflate_with(DecodeContext& context) {
  Inflater<Bits> inflater(context);
  bool last = false;
  do {
    if (context.blocks != nullptr)
      while (inflater.take_decoded_blocks()) {
      }
    const int r = inflater.decode_deflate_block(last);
    if (r != INFLATE_OK) {
      inflater.finish(false);
      inflater.bits.finish();
      return inflater.result(r);
    }
  } while (!last);
  inflater.finish(true);
  inflater.bits.finish();
  return inflater.result(INFLATE_OK);
}

}  // namespace inflate_detail

}  // namespace corvune
