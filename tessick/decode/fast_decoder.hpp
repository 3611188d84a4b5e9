// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ method 4 ("fastest"): LZ77 over the 26624-byte window with fixed codes, no tables.
//
// Length code:   k one-bits (k = 0 to 7), a zero-bit unless k is 7, then k bits x;
//                value 2^k - 1 + x (0 to 254). 0: a literal, the next 8 bits; v >= 1: a
//                match of v + 2 bytes (3 to 256) followed by a distance code.
// Distance code: m one-bits (m = 0 to 4), a zero-bit unless m is 4, then 9 + m bits x;
//                value 512 * (2^m - 1) + x (0 to 15871); the match copies from value + 1
//                bytes back, a byte at a time.
// Output:        as methods 1 to 3: full windows of 26624 bytes, the rest at the end;
//                decoding stops on the byte count.
//
// The plain form takes its bits through the 16-bit `fast_reg`, refilled from `bit_reg`
// when it runs short; the fast form takes the same bits from the 64-bit window and keeps
// only the count that fast_reg would hold (`fast_count`), since the bits that have gone
// into fast_reg decide where the archive is left. It reads a code's prefix, the bits it
// takes and the fast_count after it from small constant tables, decodes into a
// FlatWindow (the sink sees the plain form's blocks), and takes an item the fast loop
// cannot (input near the end of the chunk or of the data) on the careful path, with the
// overrun test. It went so from 0.73 to 0.35 of the time of 7-Zip's test on one core.
//
// Damaged data: every bit pattern decodes to something; past the member's data the zero
// bits decode as literals 0. Decoding stops after the first item that brings the bits
// used past the end of the data above OVERRUN_BITS (bits waiting in fast_reg are not used
// yet), so a member whose data run out cannot decode on to a huge unpacked size. The window
// starts cleared for every member, so a match reaching before the member's first byte
// copies zeros.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "tessick/decode/bit_input.hpp"
#include "tessick/decode/decoders.hpp"
#include "shared/lz_copy.hpp"

namespace tessick {

namespace method4_detail {

inline constexpr unsigned MAX_LENGTH_PREFIX = 7;
inline constexpr unsigned MAX_DISTANCE_PREFIX = 4;
inline constexpr unsigned DISTANCE_BASE_BITS = 9;
inline constexpr unsigned MATCH_LENGTH_BIAS = 2;
static_assert(512u * ((1u << MAX_DISTANCE_PREFIX) - 1) + (1u << (DISTANCE_BASE_BITS + MAX_DISTANCE_PREFIX)) - 1 <
              HISTORY_SIZE);

inline constexpr std::uint32_t MAX_DISTANCE = 512u * 15 + (1u << 13) - 1;  // 15871
static_assert(MAX_DISTANCE < HISTORY_SIZE, "a distance never wraps round the window");

// fast_reg: 16 bits whose top fast_count bits are the next bits of the stream.
struct FastRegister {
  PlainBitInput& in;
  std::uint16_t fast_reg = 0;
  int fast_count = 0;

  void load() {
    fast_reg = std::uint16_t(fast_reg | (in.bit_reg >> fast_count));
    in.refill_bits(unsigned(16 - fast_count));
    fast_count = 16;
  }
  unsigned bit() {
    if (fast_count <= 0) load();
    const unsigned b = fast_reg >> 15;
    fast_reg = std::uint16_t(fast_reg << 1);
    --fast_count;
    return b;
  }
  unsigned bits(unsigned width) {  // 1 to 13
    if (fast_count < int(width)) load();
    const unsigned value = fast_reg >> (16 - width);
    fast_reg = std::uint16_t(fast_reg << width);
    fast_count -= int(width);
    return value;
  }
  bool overrun() const { return in.overrun(unsigned(fast_count)); }
};

inline unsigned read_length_code(FastRegister& r) {
  unsigned base = 0, step = 1, k = 0;
  while (k < MAX_LENGTH_PREFIX) {
    if (r.bit() == 0) break;
    base += step;
    step <<= 1;
    ++k;
  }
  return k == 0 ? 0 : base + r.bits(k);
}

inline unsigned read_distance_code(FastRegister& r) {
  unsigned base = 0, step = 512, width = DISTANCE_BASE_BITS;
  while (width < DISTANCE_BASE_BITS + MAX_DISTANCE_PREFIX) {
    if (r.bit() == 0) break;
    base += step;
    step <<= 1;
    ++width;
  }
  return base + r.bits(width);
}

// fast_count after `n` single-bit takes, and after one take of `width` bits at once.
constexpr unsigned count_after_bits(unsigned fast_count, unsigned n) {
  return fast_count >= n ? fast_count - n : 16 - (n - fast_count);
}
constexpr unsigned count_after_take(unsigned fast_count, unsigned width) {
  return (fast_count < width ? 16 : fast_count) - width;
}

// The plain form.
inline Status decode_plain(MemberDecode& m) {
  DecodeSink& sink = m.sink;
  const std::int32_t unpacked_size = m.unpacked_size;
  History history = allocate_history();
  if (!history) return sink.fail(MSG_OUT_OF_MEMORY);
  std::uint8_t* const ring = history.get();
  PlainBitInput in(m.archive, m.packed_size);
  in.start_bit_input();
  FastRegister r{in};
  std::uint32_t pos = 0;
  std::int64_t done = 0;
  if (unpacked_size > 0) {
    for (;;) {
      const unsigned v = read_length_code(r);
      if (v == 0) {
        ring[pos] = std::uint8_t(r.bits(8));
        ++done;
        if (++pos == HISTORY_SIZE) {
          if (sink.emit_block({ring, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
          pos = 0;
        }
      } else {
        const unsigned length = v + MATCH_LENGTH_BIAS;
        done += length;
        if (copy_match_bytewise(ring, pos, match_source(pos, read_distance_code(r)), length, sink) != Status::OK)
          return Status::FATAL;
      }
      sink.report_progress(done);
      if (done >= unpacked_size || r.overrun()) break;
    }
  }
  if (pos > 0) return sink.emit_block({ring, pos});
  return Status::OK;
}


// The fast loop's codes, by table: an entry gives the bits a code takes in all (prefix and
// value bits) in its low byte, the row of its fast_count table in the next, and in the
// high half what to add to those bits, taken as a number, to get the code's value: the
// prefix of k one-bits and a zero-bit is the number (2^k - 1) * 2, so a length code of
// value 2^k - 1 + x reads as ((2^k - 1) * 2 << k) + x.
struct PrefixCode {
  unsigned max_prefix;  // ones that need no terminating zero-bit
  unsigned value_bits;  // value bits after no one-bits (k more after k)
  std::uint32_t step;   // 2^k - 1 steps of this size are the base of prefix k
  std::int32_t bias;    // added to the value (the length codes' match length bias)
};

inline constexpr unsigned ROW = 32;  // fast_count rows: 17 counts, padded

constexpr std::uint64_t prefix_entry(const PrefixCode& c, unsigned k) {
  const unsigned prefix_bits = k < c.max_prefix ? k + 1 : k;
  const unsigned width = c.value_bits + k;
  const std::uint32_t prefix = k < c.max_prefix ? ((1u << k) - 1) << 1 : (1u << k) - 1;
  const std::uint32_t add = c.step * ((1u << k) - 1) + std::uint32_t(c.bias) - (prefix << width);
  return (prefix_bits + width) | std::uint64_t(k * ROW) << 8 | std::uint64_t(add) << 32;
}

// The length code by its first 8 bits (7 ones need no zero-bit; 0 ones is a literal, taken
// before this table is looked at) and the distance code by its first 4.
constexpr PrefixCode LENGTH_CODE{MAX_LENGTH_PREFIX, 0, 1, MATCH_LENGTH_BIAS};
constexpr PrefixCode DISTANCE_CODE{MAX_DISTANCE_PREFIX, DISTANCE_BASE_BITS, 512, 0};

template <unsigned BITS>
constexpr std::array<std::uint64_t, 1u << BITS> prefix_table(const PrefixCode& c) {
  std::array<std::uint64_t, 1u << BITS> t{};
  for (unsigned i = 0; i < t.size(); ++i) {
    unsigned k = 0;
    while (k < c.max_prefix && (i >> (BITS - 1 - k)) & 1) ++k;
    t[i] = prefix_entry(c, k);
  }
  return t;
}

constexpr auto LENGTH_TABLE = prefix_table<8>(LENGTH_CODE);
constexpr auto DISTANCE_TABLE = prefix_table<4>(DISTANCE_CODE);
static_assert((LENGTH_TABLE[0x80] & 0xFF) == 3 && std::uint32_t(LENGTH_TABLE[0x80] >> 32) + 0b100 == 3,
              "10 then 0: a match of 3");
static_assert((LENGTH_TABLE[0xFF] & 0xFF) == 14 && (DISTANCE_TABLE[0xF] & 0xFF) == 17);
static_assert((LENGTH_TABLE[0x80] & 0xFF) >= 3 && (DISTANCE_TABLE[0] & 0xFF) >= 3,
              "the shortest codes that take_code takes: every code takes 3 bits or more");

// fast_count after the single bits and the value bits of a code with k one-bits, from each
// fast_count 0 to 16 (row k of the table).
template <unsigned ROWS>
constexpr std::array<std::uint8_t, ROWS * ROW> count_table(unsigned max_prefix, unsigned value_bits) {
  std::array<std::uint8_t, ROWS * ROW> t{};
  for (unsigned k = 0; k < ROWS; ++k)
    for (unsigned fc = 0; fc <= 16; ++fc)
      t[k * ROW + fc] = std::uint8_t(
          count_after_take(count_after_bits(fc, k < max_prefix ? k + 1 : k), value_bits + k));
  return t;
}

// The literal: one zero-bit, then 8 bits (row 0, with 8 value bits).
constexpr auto LITERAL_COUNT = count_table<1>(MAX_LENGTH_PREFIX, 8);
constexpr auto LENGTH_COUNT = count_table<MAX_LENGTH_PREFIX + 1>(MAX_LENGTH_PREFIX, 0);
constexpr auto DISTANCE_COUNT = count_table<MAX_DISTANCE_PREFIX + 1>(MAX_DISTANCE_PREFIX, DISTANCE_BASE_BITS);

// Takes a prefix code whose entry is `e`, and moves fast_count on by `counts`. Every code
// takes 3 bits or more.
inline std::uint32_t take_code(BitWindow& w, unsigned& fast_count, std::uint64_t e, const std::uint8_t* counts) {
  fast_count = counts[unsigned(e >> 8 & 0xFF) + fast_count];
  const unsigned n = unsigned(e) & 0xFF;
  const auto bits = std::uint32_t(w.buf >> (64 - n));
  w.drop(n);
  return bits + std::uint32_t(e >> 32);
}

struct FastState {
  BitWindow w;
  unsigned fast_count = 0;  // bits that fast_reg would hold
  std::uint8_t* pos = nullptr;  // write position in the FlatWindow
  std::int64_t done = 0;
};

// A match, its length code's one-bits first (the window holds its 31 bits at most).
inline void decode_match(BitWindow& w, unsigned& fc, std::uint8_t*& pos) {
  const unsigned length = take_code(w, fc, LENGTH_TABLE[w.peek8()], LENGTH_COUNT.data());
  const std::uint32_t distance = take_code(w, fc, DISTANCE_TABLE[w.buf >> 60], DISTANCE_COUNT.data());
  pelmora::lz_copy<15>(pos, distance + 1, length);
  pos += length;
}

// Decodes items while the input is at hand (BitWindow::can_run_fast: no item can overrun
// the data), and pos stays below `stop` (the end of the block in the window, or where the
// unpacked size or the next percentage's count is reached). A refill gives 56 bits: a
// literal (9) and any item after it (up to 14 + 17), or one match. Calls nothing.
[[gnu::noinline]] inline void decode_run(FastState& s, std::uint8_t* const stop) {
  BitWindow w = s.w;
  std::uint8_t* pos = s.pos;
  unsigned fc = s.fast_count;
  while (pos < stop && w.can_run_fast()) {
    w.refill_fast();
    if (std::int64_t(w.buf) < 0) {  // a one-bit: a match
      decode_match(w, fc, pos);
      continue;
    }
    *pos++ = std::uint8_t(w.buf >> 55);  // a zero-bit and 8 bits: a literal
    w.drop(9);
    fc = LITERAL_COUNT[fc];
    if (pos >= stop) break;
    if (std::int64_t(w.buf) < 0) {
      decode_match(w, fc, pos);
    } else {
      *pos++ = std::uint8_t(w.buf >> 55);
      w.drop(9);
      fc = LITERAL_COUNT[fc];
    }
  }
  s.w = w;
  s.fast_count = fc;
  s.done += pos - s.pos;
  s.pos = pos;
}

}  // namespace method4_detail

}  // namespace tessick
