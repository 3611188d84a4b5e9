// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The 32 KB work area shared by the decoders (only one member is decoded at a time):
// Inflate and Explode use it whole as their history window, Unreduce its first 16 KB as
// the window and the next 16 KB for the follower sets, and Unshrink lays its code tables
// over it.
//
// Also what the window decoders (Inflate, Explode, Unreduce) have in common: the circular
// history window with its match copy, plain and fast, and the run-at-a-time input of
// their fast bit readers.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/huffman.hpp"

namespace corvune {

inline constexpr std::size_t WINDOW_SIZE = 32768;
inline constexpr std::size_t WORK_AREA_SIZE = 32776;

struct WorkArea {
  alignas(16) std::array<std::uint8_t, WORK_AREA_SIZE> bytes{};
  std::uint8_t* window() { return bytes.data(); }
};

// Hands the first `count` bytes (0 to 32768) of the context's shared window on (hand_on
// in decode_io.hpp).
inline void flush_window(DecodeContext& c, std::size_t count) { hand_on(c, {c.shared.window(), count}); }

// ---------------------------------------------------------------------------------------
// History window and match copy

// What a match copy writes for a piece whose source lies at or beyond its destination
// while the window has not been flushed yet (a match reaching back before the member's
// first byte): what the window holds there (Inflate), or zeros (Explode, Unreduce).
enum class BeforeFirstFlush { WINDOW_BYTES, ZEROS };

// Does nothing after a flush.
struct NoFlushHook {
  void operator()() const {}
};

// A decoder's history window at the start of the work area: `Size` bytes written
// circularly and handed on with flush_window each time the write position reaches the
// end. Sizes are powers of two up to 65536, so positions wrap with a mask and a 16-bit
// difference of two positions tells a source behind the destination from one beyond it.
template <std::size_t Size, BeforeFirstFlush Unflushed>
struct HistoryWindow {
  static_assert(std::has_single_bit(Size) && Size <= 65536 && Size <= WORK_AREA_SIZE);
  static constexpr std::size_t SIZE = Size;
  static constexpr bool zeros_before_flush = Unflushed == BeforeFirstFlush::ZEROS;

  std::uint8_t* bytes = nullptr;
  std::size_t pos = 0;    // write position, 0 to Size - 1 between steps
  bool unflushed = true;  // no flush yet: positions at or past `pos` hold no byte of this member
  DecodeContext* context = nullptr;  // whose sink gets the window

  // Hands on the first `count` bytes of the window.
  void hand_on_bytes(std::size_t count) { hand_on(*context, {bytes, count}); }
  // Hands on the full window and starts it again; then `after_flush()`.
  template <class Hook = NoFlushHook>
  void flush(Hook after_flush = {}) {
    hand_on_bytes(Size);
    pos = 0;
    unflushed = false;
    after_flush();
  }
  // Stores one byte and moves on, flushing at the end of the window.
  template <class Hook = NoFlushHook>
  void put(std::uint8_t byte, Hook after_flush = {}) {
    bytes[pos] = byte;
    if (++pos == Size) flush(after_flush);
  }
};

// Moves `n` bytes from `from` to `to = from + gap` front to back, as one byte at a time
// would (so a gap shorter than `n` repeats the last `gap` bytes), without writing past
// to[n - 1].
inline void copy_forward(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::size_t gap) {
  if (gap >= 8 && n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(to + i, from + i, 8);
    // The last 8 bytes again: their sources are final by now (gap >= 8).
    if (i != n) std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (gap == 1) {
    std::memset(to, from[0], n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Copies a match of `length` bytes from `distance` back (1 to the window size) in
// pieces. Before each piece the source is taken modulo the window size; a piece stops
// where the source or the destination reaches the end of the window. A piece is moved as
// a block when the destination lies at least its length past the source, taken as a
// 16-bit difference (so a source beyond the destination qualifies), else byte by byte
// front to back, which repeats the last `distance` bytes. In a window with zeros before
// the first flush, a piece whose source lies at or beyond the destination is written as
// zeros while the window is unflushed. After each piece a destination at the end of the
// window is flushed, and `after_flush()` called. `Fast` moves every piece with
// copy_forward, which writes the same bytes as long as the distance stays 8 or more
// below the window size (a source beyond the destination then lies 8 or more ahead).
template <bool Fast, class Window, class Hook = NoFlushHook>
void copy_match_pieces(Window& w, std::size_t distance, unsigned length, Hook after_flush = {}) {
  constexpr std::size_t size = Window::SIZE;
  std::size_t source = w.pos + size - distance;
  while (length > 0) {
    source &= size - 1;
    const std::size_t piece = std::min<std::size_t>(length, size - std::max(source, w.pos));
    std::uint8_t* const to = w.bytes + w.pos;
    const std::size_t gap = std::uint16_t(w.pos - source);
    if (Window::zeros_before_flush && w.unflushed && source >= w.pos) {
      std::memset(to, 0, piece);
    } else if constexpr (Fast) {
      copy_forward(to, w.bytes + source, piece, gap);
    } else if (gap >= piece) {
      std::memmove(to, w.bytes + source, piece);
    } else {
      for (std::size_t i = 0; i < piece; ++i) to[i] = w.bytes[source + i];
    }
    w.pos += piece;
    source += piece;
    length -= unsigned(piece);
    if (w.pos == size) w.flush(after_flush);
  }
}

// The match copy: copy_match_pieces, where `Fast` first takes a match that needs no wrap
// and no flush in one step.
template <bool Fast, class Window, class Hook = NoFlushHook>
inline void copy_match(Window& w, std::size_t distance, unsigned length, Hook after_flush = {}) {
  if constexpr (Fast) {
    // The usual case in one piece: no wrap, no zeros, no flush.
    if (w.pos >= distance && w.pos + length < Window::SIZE) {
      copy_forward(w.bytes + w.pos, w.bytes + w.pos - distance, length, distance);
      w.pos += length;
      return;
    }
  }
  copy_match_pieces<Fast>(w, distance, length, after_flush);
}

// ---------------------------------------------------------------------------------------
// The fast forms' linear window (Inflate, Explode)

// A linear buffer: 32768 bytes of history below HISTORY, then room for four rounds. A
// round ends, as the circular window's does, after 32768 bytes, and is handed on; after
// the fourth, the last round is moved down to become the history. So the output is
// handed on at the same bytes as the circular window's, copies never wrap, the history
// moves once per 131072 bytes, and a fast loop may write past its position (up to SLACK
// bytes) where no history lies. Until the first hand-over, positions below HISTORY hold
// no byte of the member: what a copy from there reads is the decoder's rule (the
// circular window's old bytes, or zeros). When the member ends the shared window is
// given the state the circular window would have. Each context has one: the run's
// decoders share the run's.
struct LinearWindow {
  static constexpr std::size_t HISTORY = WINDOW_SIZE;
  static constexpr std::size_t ROUNDS = 4;
  static constexpr std::size_t END = HISTORY + ROUNDS * WINDOW_SIZE;
  static constexpr std::size_t SLACK = 64;
  alignas(64) std::array<std::uint8_t, END + SLACK> bytes;
};

// One member's place in its context's linear window.
struct LinearRounds {
  DecodeContext& context;
  std::size_t at = LinearWindow::HISTORY;                     // write position
  std::size_t round_end = LinearWindow::HISTORY + WINDOW_SIZE;  // where the current round ends
  std::size_t known_from = LinearWindow::HISTORY;  // lowest position holding a byte of the member

  bool read_before_member = false;  // see DecodeResult

  explicit LinearRounds(DecodeContext& c) : context(c) {}
  std::uint8_t* window() const;

  // Hands on the round that has just filled and starts the next; then `after_flush()`.
  template <class Hook = NoFlushHook>
  void hand_on_full(Hook after_flush = {}) {
    std::uint8_t* const w = window();
    hand_on(context, {w + round_end - WINDOW_SIZE, WINDOW_SIZE});
    known_from = 0;
    if (round_end == LinearWindow::END) {
      std::memcpy(w, w + LinearWindow::END - LinearWindow::HISTORY, LinearWindow::HISTORY);
      round_end = LinearWindow::HISTORY;
    }
    at = round_end;
    round_end += WINDOW_SIZE;
    after_flush();
  }
  // After a fast loop that wrote past the end of the round (never up to the window's
  // end): hands on each round it filled, in order, as the byte-at-a-time steps would
  // have at its last byte.
  void hand_on_passed() {
    std::uint8_t* const w = window();
    while (at >= round_end) {
      assert(round_end < LinearWindow::END);
      hand_on(context, {w + round_end - WINDOW_SIZE, WINDOW_SIZE});
      known_from = 0;
      round_end += WINDOW_SIZE;
    }
  }
  template <class Hook = NoFlushHook>
  void put(std::uint8_t byte, Hook after_flush = {}) {
    window()[at] = byte;
    if (++at == round_end) hand_on_full(after_flush);
  }
  // A copy the careful way, byte by byte; from before the member's first byte it reads
  // what the shared window holds at the same place of the round, or zeros.
  template <BeforeFirstFlush Unflushed, class Hook = NoFlushHook>
  void copy(std::size_t distance, unsigned length, Hook after_flush = {}) {
    std::uint8_t* const w = window();
    const std::uint8_t* const shared = context.shared.window();
    for (; length > 0; --length) {
      const std::size_t from = at - distance;
      if (from >= known_from) {
        w[at] = w[from];
      } else if constexpr (Unflushed == BeforeFirstFlush::ZEROS) {
        w[at] = 0;
      } else {
        w[at] = shared[from];
        read_before_member = true;
      }
      if (++at == round_end) hand_on_full(after_flush);
    }
  }
  // At the end, for better or worse: the current round's bytes so far are handed on (at
  // the end only) and the shared window left as the circular window would be.
  void finish(bool hand_on_rest) {
    const std::uint8_t* const w = window();
    const std::size_t start = round_end - WINDOW_SIZE;
    const std::size_t round = at - start;
    if (hand_on_rest) hand_on(context, {w + start, round});
    std::uint8_t* const shared = context.shared.window();
    std::memcpy(shared, w + start, round);
    if (known_from == 0) std::memcpy(shared + round, w + start - WINDOW_SIZE + round, WINDOW_SIZE - round);
  }
  // The decode's result with how it used the shared window (after finish): the round so
  // far, or the whole window once a round was handed on.
  DecodeResult result(int code) const {
    return {code, read_before_member, known_from == 0 ? WINDOW_SIZE : at - (round_end - WINDOW_SIZE)};
  }
};

// ---------------------------------------------------------------------------------------
// Bit input, least significant bit first, with zero bits for bytes the input does not
// deliver

// The reference reader of Inflate and Explode: a 32-bit buffer filled a byte at a time
// through next_compressed_byte, only when a need is not met (next_compressed_byte counts
// every byte asked for).
struct ByteBits {
  static constexpr bool fast = false;
  std::uint32_t buffer = 0;
  unsigned count = 0;
  std::int64_t missing_bits = 0;  // zero bits appended for bytes the input did not deliver

  DecodeContext* context;

  explicit ByteBits(DecodeContext& c) : context(&c) {}

  void need(unsigned n) {
    while (count < n) {
      std::uint16_t byte = 0;
      if (next_compressed_byte(*context, byte) != 8) {
        byte = 0;
        missing_bits += 8;
      }
      buffer |= std::uint32_t(byte) << count;
      count += 8;
    }
  }
  unsigned peek(unsigned n) const { return buffer & low_bit_masks[n]; }
  void drop(unsigned n) {
    buffer >>= n;
    count -= n;
  }
  void finish() const {}
};

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The bit state of a fast symbol loop (Inflate's, Explode's), kept in the loop's locals.
// `count` holds the number of bits in its low 6 bits only: flat entries are subtracted
// whole (their bits field is their low 5 bits, bits 5 and 6 are clear), and shifts take
// their count modulo 64, which spares masking the entry at every symbol. A refill leaves
// 56 to 63 bits, taking the whole bytes that fit; at least 8 bytes must be at `next`.
inline void refill_loop_bits(std::uint64_t& buffer, std::uint32_t& count, const std::uint8_t*& next) {
  buffer |= load_le64(next) << (count & 63);
  next += 7 - ((count >> 3) & 7);
  count |= 56;
}
inline void consume_loop_bits(std::uint64_t& buffer, std::uint32_t& count, std::uint32_t entry) {
  buffer >>= (entry & 63);
  count -= entry;
}


// The member's compressed bytes as the context's source hands them out.
struct CompressedRuns {
  DecodeContext* context = nullptr;
  const std::uint8_t* next = nullptr;  // the rest of the current run
  const std::uint8_t* end = nullptr;
  const std::uint8_t* run_start = nullptr;
  std::int64_t taken_before = 0;  // bytes of earlier runs
  bool ended = false;             // an empty run came: the data have ended

  CompressedRuns() = default;
  explicit CompressedRuns(DecodeContext& c) : context(&c) {}

  // Moves on to the next run once the current one is used up; false, from then on
  // without asking again, once the data have ended.
  bool next_run() {
    if (ended) return false;
    const std::span<const std::uint8_t> run = context->source.take_run(std::numeric_limits<std::size_t>::max());
    taken_before += next - run_start;
    if (run.empty()) {
      ended = true;
      next = end = run_start = nullptr;
      return false;
    }
    next = run_start = run.data();
    end = next + run.size();
    return true;
  }
  // Bytes taken out of the runs so far.
  std::int64_t taken() const { return taken_before + (next - run_start); }
};

// A 64-bit bit buffer over the runs, least significant bit first, with zero bytes after
// the end of the data.
struct RunBits : CompressedRuns {
  using CompressedRuns::CompressedRuns;
  static constexpr unsigned REFILL_TO = 56;
  std::uint64_t buffer = 0;  // bits above `count` are zero or the bits that follow
  unsigned count = 0;
  std::int64_t zero_bytes = 0;  // appended after the end of the data

  // Leaves REFILL_TO bits or more: a word from the run where it has one (56 to 63 bits),
  // else a byte at a time until `Below` bits are held (by default more than REFILL_TO,
  // at most 64). Asked for with fewer than 56 bits held.
  template <unsigned Below = REFILL_TO + 1>
  void refill() {
    if (end - next >= 8) {
      buffer |= load_le64(next) << count;
      next += (63 - count) >> 3;
      count |= REFILL_TO;
      return;
    }
    fill_bytes<Below>();
  }
  // Appends bytes, across runs and then zero bytes, while fewer than `Below` bits are held.
  template <unsigned Below>
  [[gnu::noinline]] void fill_bytes() {
    while (count < Below) {
      if (next != end) {
        buffer |= std::uint64_t(*next++) << count;
      } else if (next_run()) {
        continue;
      } else {
        ++zero_bytes;
      }
      count += 8;
    }
  }
  // Zero bits used so far: those appended less those still held (they are on top).
  std::int64_t missing_bits_used() const { return 8 * zero_bytes - std::int64_t(count); }
};

// The fast stand-in for ByteBits: it keeps track of how far ByteBits' needs would have
// reached, `slack` bits beyond the current bit position (ByteBits asks for bytes exactly
// up to the furthest bit needed so far), and so leaves the same compressed_remaining.
// The readers built on it add `need`.
struct TrackedRunBits : RunBits {
  static constexpr bool fast = true;
  int slack = 0;
  std::int32_t remaining_at_start = 0;

  explicit TrackedRunBits(DecodeContext& c) : RunBits(c), remaining_at_start(c.in.compressed_remaining) {}

  unsigned peek(unsigned n) const { return unsigned(buffer) & low_bit_masks[n]; }
  void drop(unsigned n) {
    buffer >>= n;
    count -= n;
    slack -= int(n);
  }
  // Leaves in compressed_remaining what ByteBits would have left.
  void finish() const {
    const std::int64_t position = 8 * (taken() + zero_bytes) - count;
    const std::int64_t asked = (std::max<std::int64_t>(position + slack, 0) + 7) / 8;
    // The byte-wise count stops at the 32-bit minimum; so does this one.
    context->in.compressed_remaining =
        std::int32_t(std::max<std::int64_t>(std::int64_t(remaining_at_start) - asked, INT32_MIN));
  }
};

}  // namespace corvune

namespace corvune {
inline std::uint8_t* LinearRounds::window() const { return context.linear.bytes.data(); }
}  // namespace corvune
