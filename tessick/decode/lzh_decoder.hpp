// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ methods 1, 2 and 3: one format, LZ77 over a 26624-byte window with static Huffman
// codes sent at the start of every block (the methods differ only in the packer's effort).
//
// Block:   16 bits  number of main-code symbols (0 stands for 65536)
//          length code   19 symbols, read_aux_lengths(19, 5 bits, zero run after index 3)
//          main code    510 symbols, read_symbol_lengths (lengths coded by the length code)
//          distance code 17 symbols, read_aux_lengths(17, 5 bits)
// Symbol:  main code; 0-255 a literal byte; 256-509 a match of length symbol - 253 (3-256),
//          then a distance slot j and j - 1 extra bits: distance 0 for j = 0, else
//          2^(j-1) + extra. The match copies from distance + 1 bytes back, a byte at a
//          time, so it may repeat bytes that it produces itself.
// Tables:  main code 4096 entries (12 bits), length and distance codes 256 entries (8 bits)
//          in turn, overflow trees in the shared tree links.
// Output:  the window is the output buffer: full windows are emitted at 26624 bytes, the
//          rest at the end. Decoding stops on the byte count; a match that passes the
//          unpacked size is still copied whole.
//
// Damaged data: a count of lengths above its array, a run of zero lengths past the end of
// the main code's lengths, a length above 16, a single-symbol code naming a symbol that the
// code does not have, an incomplete or over-full set of lengths, and a table that leads to
// no symbol are "Bad Huffman code". A distance beyond the window is taken round the window;
// the window starts cleared for every member, so a match reaching before the member's first
// byte copies zeros. Everything else decodes to some bytes that the CRC-32 check catches.
// A member whose data run out before its unpacked size (zero bits past packed_size, ones
// past the end of the file) stops after the first symbol that brings the bits used past
// the end of its data above OVERRUN_BITS: a few damaged bytes cannot make gigabytes. The
// fast loop never gets that far (see BitWindow); only the careful path tests it.
//
// Fast form: the same symbols from the same tables, read differently. For every block,
// FastLzhTables are made from `tables` (whatever they hold, damaged leftovers included):
// an entry per 12 bits (main code) or 10 bits (distance code) that gives the symbol and
// the bits it takes in one load, the distance's extra bits folded in; entries the index
// bits do not decide send the loop to lookup_symbol. The window is a FlatWindow (the sink
// sees the plain form's blocks), and a symbol the fast loop cannot take (input near the
// end of the chunk or of the data, a table that leads nowhere) is taken by the careful
// path, one at a time, with the overrun test. The fast form went so from 0.69 to 0.39 of
// the time of 7-Zip's test on one core.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "tessick/decode/bit_input.hpp"
#include "tessick/decode/decoders.hpp"
#include "shared/lz_copy.hpp"

namespace tessick {

namespace lzh_detail {

inline constexpr unsigned AUX_COUNT_BITS = 5;
inline constexpr unsigned MAIN_COUNT_BITS = 9;
inline constexpr unsigned LENGTH_CODE_ZERO_RUN_AFTER = 3;
inline constexpr unsigned NO_ZERO_RUN = ~0u;
inline constexpr unsigned MATCH_LENGTH_BIAS = 253;  // symbol 256 is a match of 3
static_assert(MAIN_SYMBOLS - 1 - MATCH_LENGTH_BIAS == 256);
static_assert(MAIN_SYMBOLS < (1u << MAIN_COUNT_BITS) && AUX_SYMBOLS < (1u << AUX_COUNT_BITS));
static_assert(HISTORY_SIZE <= 65536);

// Lengths of the length code or the distance code into aux_len, then aux_table.
// A code built, or none: the table kept what it held (noted in the member's decode).
inline Status code_built(MemberDecode& m, CodeBuild built) {
  if (built == CodeBuild::BAD) return m.sink.fail(MSG_BAD_HUFFMAN);
  if (built == CodeBuild::NO_CODE) m.kept_table = true;
  return Status::OK;
}

template <class Bits>
Status read_aux_lengths(MemberDecode& m, Bits& in, unsigned count, unsigned width, unsigned zero_run_after) {
  DecodeTables& tables = m.tables;
  auto& len = tables.aux_len;
  in.refill();
  const unsigned n = in.take(width);
  if (n == 0) {
    // One symbol, which every use gives without taking any bits.
    const unsigned only = in.take(width);
    if (only >= count) return m.sink.fail(MSG_BAD_HUFFMAN);
    std::fill_n(len.begin(), count, std::uint8_t(0));
    tables.aux_table.fill(std::uint16_t(only));
    return Status::OK;
  }
  if (n > count) return m.sink.fail(MSG_BAD_HUFFMAN);
  unsigned i = 0;
  while (i < n) {
    // 3 bits 0-6; 7 is followed by one more for each 1 bit, up to the first 0 bit.
    in.refill();
    const unsigned bits = in.peek16();
    unsigned length = bits >> 13;
    if (length == 7)
      for (unsigned mask = 1u << 12; (bits & mask) != 0; mask >>= 1) ++length;
    if (length > MAX_CODE_LENGTH) return m.sink.fail(MSG_BAD_HUFFMAN);
    in.drop(length < 7 ? 3 : length - 3);
    len[i++] = std::uint8_t(length);
    if (i == zero_run_after) {
      unsigned zeros = in.take(2);
      if (zeros > count - i) return m.sink.fail(MSG_BAD_HUFFMAN);
      while (zeros-- > 0) len[i++] = 0;
    }
  }
  std::fill(len.begin() + i, len.begin() + count, std::uint8_t(0));
  return code_built(m, build_code_table(count, len, AUX_TABLE_BITS, tables.aux_table, tables));
}

// Lengths of the main code, coded with the length code, into symbol_len, then symbol_table.
template <class Bits>
Status read_symbol_lengths(MemberDecode& m, Bits& in) {
  DecodeTables& tables = m.tables;
  auto& len = tables.symbol_len;
  in.refill();
  const unsigned n = in.take(MAIN_COUNT_BITS);
  if (n == 0) {
    const unsigned only = in.take(MAIN_COUNT_BITS);
    if (only >= MAIN_SYMBOLS) return m.sink.fail(MSG_BAD_HUFFMAN);
    len.fill(0);
    tables.symbol_table.fill(std::uint16_t(only));
    return Status::OK;
  }
  if (n > MAIN_SYMBOLS) return m.sink.fail(MSG_BAD_HUFFMAN);
  unsigned i = 0;
  while (i < n) {
    in.refill();
    const unsigned t = lookup_symbol(tables, tables.aux_table.data(), AUX_TABLE_BITS, LENGTH_SYMBOLS, in.peek16());
    if (t == NOT_A_SYMBOL) return m.sink.fail(MSG_BAD_HUFFMAN);
    in.drop(tables.aux_len[t]);
    if (t > 2) {  // a length of t - 2
      len[i++] = std::uint8_t(t - 2);
      continue;
    }
    // 0: one zero length; 1: 3-18 of them; 2: 20-531 of them.
    const unsigned zeros = t == 0 ? 1 : t == 1 ? in.take(4) + 3 : in.take(9) + 20;
    if (zeros > MAIN_SYMBOLS - i) return m.sink.fail(MSG_BAD_HUFFMAN);
    std::fill_n(len.begin() + i, zeros, std::uint8_t(0));
    i += zeros;
  }
  std::fill(len.begin() + i, len.end(), std::uint8_t(0));
  return code_built(m, build_code_table(MAIN_SYMBOLS, len, MAIN_TABLE_BITS, tables.symbol_table, tables));
}

template <class Bits>
Status start_block(MemberDecode& m, Bits& in, std::uint16_t& block_left) {
  ++m.blocks;
  in.refill();
  block_left = std::uint16_t(in.take(16));
  if (read_aux_lengths(m, in, LENGTH_SYMBOLS, AUX_COUNT_BITS, LENGTH_CODE_ZERO_RUN_AFTER) != Status::OK)
    return Status::FATAL;
  if (read_symbol_lengths(m, in) != Status::OK) return Status::FATAL;
  return read_aux_lengths(m, in, DISTANCE_SYMBOLS, AUX_COUNT_BITS, NO_ZERO_RUN);
}

// The plain form.
inline Status decode_plain(MemberDecode& m) {
  DecodeSink& sink = m.sink;
  const DecodeTables& tables = m.tables;
  const std::int32_t unpacked_size = m.unpacked_size;
  History history = allocate_history();
  if (!history) return m.sink.fail(MSG_OUT_OF_MEMORY);
  std::uint8_t* const ring = history.get();
  PlainBitInput in(m.archive, m.packed_size);
  std::uint16_t block_left = 0;
  in.start_bit_input();
  std::uint32_t pos = 0;
  std::int64_t done = 0;
  if (unpacked_size > 0) {
    for (;;) {
      if (block_left == 0 && start_block(m, in, block_left) != Status::OK) return Status::FATAL;
      block_left = std::uint16_t(block_left - 1);
      const unsigned symbol = lookup_symbol(tables, tables.symbol_table.data(), MAIN_TABLE_BITS, MAIN_SYMBOLS, in.bit_reg);
      if (symbol == NOT_A_SYMBOL) return m.sink.fail(MSG_BAD_HUFFMAN);
      in.refill_bits(tables.symbol_len[symbol]);
      if (symbol <= 255) {
        ring[pos] = std::uint8_t(symbol);
        ++done;
        if (++pos == HISTORY_SIZE) {
          if (sink.emit_block({ring, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
          pos = 0;
        }
      } else {
        const unsigned length = symbol - MATCH_LENGTH_BIAS;
        done += length;
        const unsigned slot = lookup_symbol(tables, tables.aux_table.data(), AUX_TABLE_BITS, DISTANCE_SYMBOLS, in.bit_reg);
        if (slot == NOT_A_SYMBOL) return m.sink.fail(MSG_BAD_HUFFMAN);
        in.refill_bits(tables.aux_len[slot]);
        const std::uint32_t distance = slot == 0 ? 0 : (1u << (slot - 1)) + in.take_bits(slot - 1);
        if (copy_match_bytewise(ring, pos, match_source(pos, distance), length, sink) != Status::OK)
          return Status::FATAL;
      }
      sink.report_progress(done);
      if (done >= unpacked_size || in.overrun()) break;
    }
  }
  if (pos > 0) return sink.emit_block({ring, pos});
  return Status::OK;
}


// The fast loop's tables, made afresh from `tables` for every block: each entry gives in
// one load what the plain lookup gives for every 16 bits that begin with its index, and the
// bits to take, whenever those FAST_MAIN_BITS (FAST_DISTANCE_BITS) bits decide it; the
// other entries are SLOW and send the loop to the plain lookup.
inline constexpr unsigned FAST_MAIN_BITS = 12;
inline constexpr unsigned FAST_DISTANCE_BITS = 10;
// Main entry: bits to take | symbol << 6. The shift by an entry takes its low 6 bits, and
// literals are exactly the entries below LITERAL_ENTRY_END.
inline constexpr unsigned MAIN_SYMBOL_SHIFT = 6;
inline constexpr std::uint16_t LITERAL_ENTRY_END = 256u << MAIN_SYMBOL_SHIFT;
inline constexpr std::uint16_t SLOW_MAIN = 0x8000;
static_assert((MAIN_SYMBOLS - 1u) << MAIN_SYMBOL_SHIFT < SLOW_MAIN && MAX_CODE_LENGTH < (1u << MAIN_SYMBOL_SHIFT));
// Distance entry: bits to take (code and extra bits) | (distance - those bits as a
// number) << 32, modulo 2^32: the distance is the bits taken plus the high half.
inline constexpr std::uint64_t SLOW_DISTANCE = 0x80;
inline constexpr unsigned TAKE_MASK = 63;

struct FastLzhTables {
  std::array<std::uint16_t, 1u << FAST_MAIN_BITS> main;
  std::array<std::uint64_t, 1u << FAST_DISTANCE_BITS> distance;
};

// What lookup_symbol gives for any 16 bits that begin with the `width` bits `prefix`, if
// those bits alone decide it (NOT_A_SYMBOL otherwise). width >= table_bits.
inline unsigned symbol_for_prefix(const DecodeTables& tables, const std::uint16_t* table, unsigned table_bits,
                           unsigned symbol_count, unsigned prefix, unsigned width) {
  const unsigned bits = prefix << (16 - width);
  const unsigned lowest = 1u << (16 - width);  // the prefix's last bit
  unsigned j = table[bits >> (16 - table_bits)];
  for (unsigned mask = 1u << (15 - table_bits); j >= symbol_count; mask >>= 1) {
    if (mask < lowest) return NOT_A_SYMBOL;
    j = (bits & mask) ? tables.tree_right[j] : tables.tree_left[j];
  }
  return j;
}

// The entry at index i for distance slot `slot`, whose code of at most FAST_DISTANCE_BITS
// bits begins the index.
inline std::uint64_t distance_entry(const DecodeTables& tables, unsigned slot, unsigned i) {
  const unsigned code_bits = tables.aux_len[slot];
  const unsigned extra = slot == 0 ? 0 : slot - 1;
  const std::uint32_t base = slot == 0 ? 0 : 1u << extra;
  const std::uint32_t code = i >> (FAST_DISTANCE_BITS - code_bits);
  return (code_bits + extra) | std::uint64_t(base - (code << extra)) << 32;
}

inline void build_fast_tables(FastLzhTables& t, const DecodeTables& tables) {
  static_assert(FAST_MAIN_BITS == MAIN_TABLE_BITS, "a main table entry is a symbol or a tree root");
  for (unsigned i = 0; i < t.main.size(); ++i) {
    const unsigned j = tables.symbol_table[i];
    const bool fast = j < MAIN_SYMBOLS && tables.symbol_len[j] <= FAST_MAIN_BITS;  // always, but relied on
    t.main[i] = fast ? std::uint16_t(tables.symbol_len[j] | j << MAIN_SYMBOL_SHIFT) : SLOW_MAIN;
  }
  // Distance entries four at a time: an entry of the plain table that is a slot of a code
  // of 8 bits or less gives the same entry for each of its four 10-bit indexes.
  constexpr unsigned SPREAD = 1u << (FAST_DISTANCE_BITS - AUX_TABLE_BITS);
  for (unsigned a = 0; a < tables.aux_table.size(); ++a) {
    const unsigned j = tables.aux_table[a];
    if (j < DISTANCE_SYMBOLS && tables.aux_len[j] <= AUX_TABLE_BITS) {
      std::fill_n(t.distance.begin() + a * SPREAD, SPREAD, distance_entry(tables, j, a * SPREAD));
      continue;
    }
    for (unsigned i = a * SPREAD; i < (a + 1) * SPREAD; ++i) {
      const unsigned slot =
          symbol_for_prefix(tables, tables.aux_table.data(), AUX_TABLE_BITS, DISTANCE_SYMBOLS, i, FAST_DISTANCE_BITS);
      // A length from another code (left by damaged data) may reach past the index.
      t.distance[i] = slot == NOT_A_SYMBOL || tables.aux_len[slot] > FAST_DISTANCE_BITS ? SLOW_DISTANCE
                                                                                         : distance_entry(tables, slot, i);
    }
  }
}

// State of the fast loop between runs of decode_run.
struct LzhState {
  BitWindow w;
  std::uint8_t* pos = nullptr;  // write position in the FlatWindow
  std::int64_t done = 0;
  std::uint32_t block_left = 0;  // symbols left in the block; a size field of 0 is 65536
  bool bad_code = false;  // a distance slot led nowhere (the symbol is taken)
};

// Decodes symbols for as long as nothing but decoding is needed: the block has symbols
// left, the input is at hand (BitWindow::can_run_fast: no symbol can overrun the data),
// and pos stays below `stop` (the end of the block in the window, or where the unpacked
// size or the next percentage's count is reached). Calls nothing but the tree walk of a
// long code, so that its state stays in registers.
//
// One refill serves a symbol from the fast tables: 56 bits hold 12 + 10 + 15, and leave
// the 12 bits that find the next symbol's entry, which is looked up before the next
// refill (the refill only fills bits below those). Only a symbol with a long main code
// and a long distance code (16 + 16 + 15 bits) needs the second refill.
[[gnu::noinline]] inline void decode_run(LzhState& s, const FastLzhTables& t, const DecodeTables& tables,
                                  std::uint8_t* const stop) {
  BitWindow w = s.w;
  std::uint8_t* pos = s.pos;
  unsigned left = s.block_left;
  if (pos < stop && left != 0 && w.can_run_fast()) {
    w.refill_fast();
    unsigned e = t.main[w.buf >> (64 - FAST_MAIN_BITS)];
    for (;;) {
      w.refill_fast();
      if (e < LITERAL_ENTRY_END) [[likely]] {
        w.drop(e & TAKE_MASK);
        *pos++ = std::uint8_t(e >> MAIN_SYMBOL_SHIFT);
        e = t.main[w.buf >> (64 - FAST_MAIN_BITS)];
        if (--left == 0 || pos >= stop) break;
        // A second literal from the same refill: two take at most 24 of the 56 bits.
        if (e < LITERAL_ENTRY_END) {
          w.drop(e & TAKE_MASK);
          *pos++ = std::uint8_t(e >> MAIN_SYMBOL_SHIFT);
          e = t.main[w.buf >> (64 - FAST_MAIN_BITS)];
          if (--left == 0 || pos >= stop) break;
        }
        if (!w.can_run_fast()) break;
        continue;
      }
      unsigned symbol;
      bool long_code = false;
      if (e < SLOW_MAIN) [[likely]] {
        symbol = e >> MAIN_SYMBOL_SHIFT;
        w.drop(e & TAKE_MASK);
      } else {
        symbol = lookup_symbol(tables, tables.symbol_table.data(), MAIN_TABLE_BITS, MAIN_SYMBOLS, w.peek16());
        if (symbol == NOT_A_SYMBOL) break;  // left for the careful path to report
        w.drop(tables.symbol_len[symbol]);
        if (symbol <= 255) {
          *pos++ = std::uint8_t(symbol);
          e = t.main[w.buf >> (64 - FAST_MAIN_BITS)];
          if (--left == 0 || pos >= stop || !w.can_run_fast()) break;
          continue;
        }
        long_code = true;
      }
      const unsigned length = symbol - MATCH_LENGTH_BIAS;
      std::uint32_t distance;
      const std::uint64_t d = t.distance[w.buf >> (64 - FAST_DISTANCE_BITS)];
      if (!(d & SLOW_DISTANCE)) [[likely]] {
        distance = w.take(unsigned(d) & TAKE_MASK) + std::uint32_t(d >> 32);
      } else {
        const unsigned slot = lookup_symbol(tables, tables.aux_table.data(), AUX_TABLE_BITS, DISTANCE_SYMBOLS, w.peek16());
        if (slot == NOT_A_SYMBOL) [[unlikely]] {
          s.bad_code = true;
          break;
        }
        w.drop(tables.aux_len[slot]);
        distance = slot == 0 ? 0 : (1u << (slot - 1)) + w.take(slot - 1);
        if (long_code) w.refill_fast();
      }
      pelmora::lz_copy<15>(pos, match_back(distance), length);
      pos += length;
      e = t.main[w.buf >> (64 - FAST_MAIN_BITS)];
      if (--left == 0 || pos >= stop || !w.can_run_fast()) break;
    }
  }
  s.w = w;
  s.done += pos - s.pos;
  s.pos = pos;
  s.block_left = left;
}

struct LzhBuffers {
  FlatWindow window;
  FastLzhTables tables;
};

}  // namespace lzh_detail

}  // namespace tessick
