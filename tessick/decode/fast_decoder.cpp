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
// into fast_reg decide where the archive is left.
//
// Damaged data: every bit pattern decodes to something; past the member's data the zero
// bits decode as literals 0. Decoding stops after the first item that brings the bits
// used past the end of the data above OVERRUN_BITS (bits waiting in fast_reg are not used
// yet), so a member whose data run out cannot decode on to a huge unpacked size. The window
// starts cleared for every member, so a match reaching before the member's first byte
// copies zeros.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "tessick/decode/bit_input.hpp"
#include "tessick/decode/decoders.hpp"

namespace tessick {

namespace {

inline constexpr unsigned MAX_LENGTH_PREFIX = 7;
inline constexpr unsigned MAX_DISTANCE_PREFIX = 4;
inline constexpr unsigned DISTANCE_BASE_BITS = 9;
inline constexpr unsigned MATCH_LENGTH_BIAS = 2;
static_assert(512u * ((1u << MAX_DISTANCE_PREFIX) - 1) + (1u << (DISTANCE_BASE_BITS + MAX_DISTANCE_PREFIX)) - 1 <
              HISTORY_SIZE);

using History = std::unique_ptr<std::uint8_t[]>;

// The fast form copies matches 8 bytes at a time and may write up to 7 bytes past a
// match's end. Those window bytes are history no match can reach any more: the farthest
// match reads 15872 bytes back, and they are rewritten within the next 7 bytes, long
// before 26624 - 15872 bytes have passed. The slack keeps the over-copy inside the block.
inline constexpr std::size_t COPY_SLACK = 8;
inline constexpr std::uint32_t MAX_BACK = 512u * 15 + (1u << 13);  // distance 15871, plus one
static_assert(MAX_BACK + 256 + COPY_SLACK < HISTORY_SIZE);

History allocate_history() { return History(new (std::nothrow) std::uint8_t[HISTORY_SIZE + COPY_SLACK]()); }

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

unsigned read_length_code(FastRegister& r) {
  unsigned base = 0, step = 1, k = 0;
  while (k < MAX_LENGTH_PREFIX) {
    if (r.bit() == 0) break;
    base += step;
    step <<= 1;
    ++k;
  }
  return k == 0 ? 0 : base + r.bits(k);
}

unsigned read_distance_code(FastRegister& r) {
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
inline unsigned count_after_bits(unsigned fast_count, unsigned n) {
  return fast_count >= n ? fast_count - n : 16 - (n - fast_count);
}
inline unsigned count_after_take(unsigned fast_count, unsigned width) {
  return (fast_count < width ? 16 : fast_count) - width;
}

}  // namespace

Status decode_method_4_plain(ArchiveStream& archive, std::uint32_t packed_size,
                             std::int32_t unpacked_size, MemberSink& sink) {
  History history = allocate_history();
  if (!history) return fatal_error(MSG_OUT_OF_MEMORY);
  std::uint8_t* const ring = history.get();
  PlainBitInput in(archive, packed_size);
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
      if (run.progress_hwnd != 0) sink.report_progress(done);
      if (done >= unpacked_size || r.overrun()) break;
    }
  }
  if (pos > 0) return sink.emit_block({ring, pos});
  return Status::OK;
}

namespace {

struct FastState {
  BitWindow w;
  unsigned fast_count = 0;  // bits that fast_reg would hold
  std::uint32_t pos = 0;
  std::int64_t done = 0;
};

// One literal or match from the window (refilled, at least 56 bits), without wrap tests:
// the caller makes sure that a match of 256 cannot reach the end of the window. False
// for a match whose source wraps round the window, which is left half done.
inline bool decode_item(FastState& s, std::uint8_t* const ring) {
  BitWindow& w = s.w;
  // Length code: up to 7 one-bits, the 0 that ends them unless there are 7, k value bits.
  const unsigned k = std::min<unsigned>(std::countl_one(std::uint8_t(w.peek8())), MAX_LENGTH_PREFIX);
  const unsigned k_bits = k < MAX_LENGTH_PREFIX ? k + 1 : k;
  w.drop(k_bits);
  s.fast_count = count_after_bits(s.fast_count, k_bits);
  if (k == 0) {
    ring[s.pos] = std::uint8_t(w.take(8));
    s.fast_count = count_after_take(s.fast_count, 8);
    ++s.done;
    ++s.pos;
    return true;
  }
  const unsigned length = (1u << k) - 1 + w.take(k) + MATCH_LENGTH_BIAS;
  s.fast_count = count_after_take(s.fast_count, k);
  s.done += length;
  // Distance code: up to 4 one-bits, the 0 that ends them unless there are 4, 9 + m bits.
  const unsigned m = std::min<unsigned>(std::countl_one(std::uint8_t(w.peek8())), MAX_DISTANCE_PREFIX);
  const unsigned m_bits = m < MAX_DISTANCE_PREFIX ? m + 1 : m;
  w.drop(m_bits);
  s.fast_count = count_after_bits(s.fast_count, m_bits);
  const unsigned width = DISTANCE_BASE_BITS + m;
  const std::uint32_t distance = 512u * ((1u << m) - 1) + w.take(width);
  s.fast_count = count_after_take(s.fast_count, width);
  std::uint32_t from = match_source(s.pos, distance);
  if (from + length <= HISTORY_SIZE) [[likely]] {
    std::uint8_t* const to = ring + s.pos;
    const std::uint8_t* const src = ring + from;
    if (from > s.pos || s.pos - from >= 8) {
      // Each 8-byte step reads bytes that are final: written before this match, or by
      // an earlier step of it. A source ahead of the position is at least 10752 ahead.
      for (unsigned i = 0; i < length; i += 8) std::memcpy(to + i, src + i, 8);
    } else if (s.pos - from == 1) {
      std::memset(to, *src, length);
    } else {
      for (unsigned i = 0; i < length; ++i) to[i] = src[i];  // a short repeated pattern
    }
    s.pos += length;
    return true;
  }
  return false;
}

// Decodes items while a match cannot reach the end of the window, 8 input bytes are at
// hand for each refill, no item can overrun the data (BitWindow::can_run_fast), and
// `done` stays below `stop`. Calls nothing but memmove.
[[gnu::noinline]] FastState decode_run(FastState s, std::uint8_t* const ring, const std::int64_t stop) {
  constexpr std::uint32_t LAST_SAFE_POS = HISTORY_SIZE - 1 - 256;
  while (s.done < stop && s.pos <= LAST_SAFE_POS && s.w.can_run_fast()) {
    s.w.refill_fast();
    const FastState before = s;
    if (!decode_item(s, ring)) [[unlikely]] {
      // A match whose source wraps round the window: the careful path takes it again.
      return before;
    }
  }
  return s;
}

}  // namespace

Status decode_method_4(ArchiveStream& archive, std::uint32_t packed_size, std::int32_t unpacked_size,
                       MemberSink& sink) {
  History history = allocate_history();
  FastBitInput source(archive, packed_size);
  if (!history || !source.allocated()) return fatal_error(MSG_OUT_OF_MEMORY);
  std::uint8_t* const ring = history.get();
  FastState s;
  s.w = source.start();
  const std::int64_t target = unpacked_size;
  if (unpacked_size > 0) {
    for (;;) {
      s = decode_run(s, ring, std::min(target, sink.next_report));
      if (s.done >= target || s.done >= sink.next_report) {
        sink.note_progress(s.done);
        if (s.done >= target) break;
        continue;
      }
      // One item the careful way: near the end of the window or of the input chunk, or a
      // match whose source wraps round the window.
      s.w = source.refill(s.w);
      const unsigned k = std::min<unsigned>(std::countl_one(std::uint8_t(s.w.peek8())), MAX_LENGTH_PREFIX);
      const unsigned k_bits = k < MAX_LENGTH_PREFIX ? k + 1 : k;
      s.w.drop(k_bits);
      s.fast_count = count_after_bits(s.fast_count, k_bits);
      if (k == 0) {
        ring[s.pos] = std::uint8_t(s.w.take(8));
        s.fast_count = count_after_take(s.fast_count, 8);
        ++s.done;
        if (++s.pos == HISTORY_SIZE) {
          if (sink.emit_block({ring, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
          s.pos = 0;
        }
      } else {
        const unsigned length = (1u << k) - 1 + s.w.take(k) + MATCH_LENGTH_BIAS;
        s.fast_count = count_after_take(s.fast_count, k);
        s.done += length;
        const unsigned m = std::min<unsigned>(std::countl_one(std::uint8_t(s.w.peek8())), MAX_DISTANCE_PREFIX);
        const unsigned m_bits = m < MAX_DISTANCE_PREFIX ? m + 1 : m;
        s.w.drop(m_bits);
        s.fast_count = count_after_bits(s.fast_count, m_bits);
        const unsigned width = DISTANCE_BASE_BITS + m;
        const std::uint32_t distance = 512u * ((1u << m) - 1) + s.w.take(width);
        s.fast_count = count_after_take(s.fast_count, width);
        if (copy_match_bytewise(ring, s.pos, match_source(s.pos, distance), length, sink) != Status::OK)
          return Status::FATAL;
      }
      sink.note_progress(s.done);
      if (s.done >= target || source.overrun(s.w)) break;
    }
  }
  if (s.pos > 0 && sink.emit_block({ring, s.pos}) != Status::OK) return Status::FATAL;
  // What went into fast_reg, used or not, came out of bit_reg.
  source.finish(source.bits_taken(s.w) + s.fast_count);
  return Status::OK;
}

}  // namespace tessick
