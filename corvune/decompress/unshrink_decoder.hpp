// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unshrink: ZIP method 1, PKWARE's Shrink format (LZW with partial clearing).
//
// Format: codes of 9 to 13 bits, least significant bit first, 9 bits at the start.
// Codes 0 to 255 are bytes; 256 is a control code followed by a sub-code of the same
// width: 1 widens every later code by one bit, 2 is a partial clear (every string code in
// use that is no other code's prefix becomes free, wherever it lies in the table). String
// codes from 257 on: every code after the first defines one new string (previous code's
// string + the first byte of this code's string) in the lowest free code. A code that is
// still free (the one about to be defined) stands for the previous string plus that
// string's first byte. There is no end code: decoding ends when the data run out; the
// uncompressed size is not used.
//
// Tables: prefix (8192 signed 16-bit codes, -1 for a free code), suffix (8192 bytes) and
// the 8192-byte expansion stack, laid one after another over the shared work area and set
// up afresh for every member. A string is built on the stack from its last byte back and
// then handed to the output buffer, in one block when it fits (the plain form). No
// window, no progress.
//
// Damaged data: a widen command at 13 bits leaves the width at 13, so no code is ever
// wider than the tables. A string that would not fit the stack (a chain of free codes, or
// prefixes that loop, which only damaged data make) ends decoding of the member; its CRC
// check then reports it. Sub-codes other than 1 and 2 are read and ignored. A partial clear
// looks only at codes in use, so a free code is never taken for a prefix nor brought back.
//
// The plain form reads codes through the context's bit buffer and top_up_bit_buffer, builds
// each string on the stack by walking its prefixes, and clears by marking every code; it
// is the reference. The fast form keeps the bit buffer in locals and fills it by the same
// rule (to at least 25 bits, only when a code needs more), so both see the same codes and
// the same end and leave the same compressed_remaining. It decodes into a history buffer
// of its own, copying each string from an earlier place in the output where it was
// written (walking only the strings that can still change), and hands the output on in
// large blocks: the same bytes in the same order. Its clear looks only at the codes that
// can have become leaves, in time proportional to the codes defined since the last one,
// and a bitmap of free codes gives the next free code. Against strings walked into the
// output buffer and a leaf set kept up to date on every definition, this takes 60 % less
// time. Tests hold the two forms to the same bytes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"

namespace corvune {

namespace unshrink_detail {

constexpr unsigned FIRST_WIDTH = 9;
constexpr unsigned LAST_WIDTH = 13;
constexpr unsigned CODE_LIMIT = 8192;
constexpr unsigned CONTROL_CODE = 256;
constexpr unsigned FIRST_STRING = 257;
constexpr unsigned SUB_WIDEN = 1;
constexpr unsigned SUB_PARTIAL_CLEAR = 2;
constexpr std::int16_t FREE = -1;
constexpr std::uint16_t UNUSED_MARK = 0x8000;  // temporary mark during a partial clear
constexpr std::size_t STACK_SIZE = 8192;
constexpr int TOP_UP_BITS = 25;  // top_up_bit_buffer fills to at least this many bits

struct ShrinkTables {
  std::array<std::int16_t, CODE_LIMIT> prefix;
  std::array<std::uint8_t, CODE_LIMIT> suffix;
  std::array<std::uint8_t, STACK_SIZE> stack;
};
static_assert(CODE_LIMIT == 1u << LAST_WIDTH, "a 13-bit code indexes the tables");
static_assert(sizeof(ShrinkTables) <= WORK_AREA_SIZE);
static_assert(CODE_LIMIT <= 1u << 15, "codes fit below the mark bit");

// ---------------------------------------------------------------------------------------
// Code readers

struct SharedCodes {
  DecodeContext& context;
  unsigned read(unsigned width) {
    DecoderInput& in = context.in;
    if (in.bit_count < int(width)) top_up_bit_buffer(context);
    const unsigned code = in.bit_buffer & low_bit_masks[width];
    in.bit_buffer >>= width;
    in.bit_count = std::int16_t(in.bit_count - int(width));
    return code;
  }
  bool exhausted() const { return context.in.input_exhausted; }
  void finish() const {}
};

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

struct LocalCodes {
  DecodeContext* context;
  // Above `count` it holds zeros or the input bits that follow (a word load brings in a
  // few bytes early; they are ORed in again, unchanged, when they are taken).
  std::uint32_t buffer;
  int count;                           // below 0 once codes ran past the end
  bool ran_out;                        // the last top-up added no byte
  const std::uint8_t* next = nullptr;  // the rest of the current input run
  const std::uint8_t* end = nullptr;

  explicit LocalCodes(DecodeContext& c)
      : context(&c), buffer(c.in.bit_buffer), count(c.in.bit_count), ran_out(c.in.input_exhausted) {}

  unsigned read(unsigned width) {
    if (count < int(width)) top_up();
    const unsigned code = buffer & low_bit_masks[width];
    buffer >>= width;
    count -= int(width);
    return code;
  }
  bool exhausted() const { return ran_out; }

  // top_up_bit_buffer on the local copy: bytes until at least 25 bits are held.
  void top_up() {
    if (count >= 0 && end - next >= 4) [[likely]] {
      buffer |= load_le32(next) << count;
      const unsigned bytes = unsigned(32 - count) >> 3;
      next += bytes;
      count += int(8 * bytes);
      ran_out = false;
      return;
    }
    *this = topped_up_bytewise(*this);
  }
  [[gnu::noinline]] static LocalCodes topped_up_bytewise(LocalCodes in) {
    in.ran_out = true;
    while (in.count < TOP_UP_BITS) {
      if (in.next == in.end) {
        // An empty run is one failed byte request, as next_compressed_byte counts it.
        const std::span<const std::uint8_t> run =
            in.context->source.take_run(std::numeric_limits<std::size_t>::max());
        if (run.empty()) break;
        in.next = run.data();
        in.end = in.next + run.size();
      }
      const std::uint32_t byte = *in.next++;
      // Bytes follow a negative count only if the input delivered again after failing.
      in.buffer |= in.count >= 0 ? byte << in.count : byte >> -in.count;
      in.ran_out = false;
      in.count += 8;
    }
    return in;
  }

  // Stores the state back, zeros above the count; bytes of the run not taken into the
  // buffer count as never asked for.
  void finish() const {
    DecoderInput& in = context->in;
    in.compressed_remaining += std::int32_t(end - next);
    in.bit_buffer = count <= 0 ? 0 : count >= 32 ? buffer : buffer & ((1u << count) - 1);
    in.bit_count = std::int16_t(count);
    in.input_exhausted = ran_out;
  }
};

// ---------------------------------------------------------------------------------------

// Partial clear: every string code in use that is no other code's prefix becomes free;
// the next string goes to the lowest free code. Codes are marked in place with bit 15 of
// their prefix; a free code (prefix -1) is neither marked nor taken for anyone's prefix.
inline void clear_unused_codes(ShrinkTables& t, unsigned& next_free) {
  auto& prefix = t.prefix;
  for (unsigned c = FIRST_STRING; c < CODE_LIMIT; ++c)
    if (prefix[c] != FREE) prefix[c] = std::int16_t(std::uint16_t(prefix[c]) | UNUSED_MARK);
  for (unsigned c = FIRST_STRING; c < CODE_LIMIT; ++c) {
    if (prefix[c] == FREE) continue;
    const unsigned p = std::uint16_t(prefix[c]) & ~UNUSED_MARK & 0xFFFFu;
    if (p >= FIRST_STRING && prefix[p] != FREE) prefix[p] = std::int16_t(std::uint16_t(prefix[p]) & ~UNUSED_MARK);
  }
  for (unsigned c = FIRST_STRING; c < CODE_LIMIT; ++c)
    if (prefix[c] != FREE && (std::uint16_t(prefix[c]) & UNUSED_MARK) != 0) prefix[c] = FREE;
  next_free = FIRST_STRING;
  while (next_free < CODE_LIMIT && prefix[next_free] != FREE) ++next_free;
}

// The tables laid over the work area as a member starts: codes 0 to 255 stand for their
// byte, every other code is free.
inline ShrinkTables& fresh_tables(WorkArea& area) {
  ShrinkTables& t = *new (area.bytes.data()) ShrinkTables;
  for (unsigned c = 0; c < 256; ++c) {
    t.prefix[c] = 0;
    t.suffix[c] = std::uint8_t(c);
  }
  std::fill(t.prefix.begin() + CONTROL_CODE, t.prefix.end(), FREE);
  std::fill(t.suffix.begin() + CONTROL_CODE, t.suffix.end(), std::uint8_t(0));
  return t;
}

// The walk of `code`, as the plain form makes it, into the stack; the string's bytes (stack top on), or
// empty when it would not fit the stack.
[[gnu::noinline]] inline std::span<const std::uint8_t> walk_string(ShrinkTables& t, unsigned code, unsigned old,
                                                             std::uint8_t first_byte) {
  std::size_t top = STACK_SIZE;
  if (t.prefix[code] == FREE) {
    t.stack[--top] = first_byte;
    code = old;
  }
  while (code >= FIRST_STRING) {
    if (top == 0) return {};
    if (t.prefix[code] == FREE) {
      t.stack[--top] = first_byte;
      code = old;
    } else {
      t.stack[--top] = t.suffix[code];
      code = unsigned(t.prefix[code]);
    }
  }
  if (top == 0) return {};
  t.stack[--top] = t.suffix[code];
  return {t.stack.data() + top, STACK_SIZE - top};
}

// Output gathered into pieces of up to 2048 bytes for the sink; the rest goes on when it
// is destroyed. (Unshrink's output has no progress, so how it is cut up changes nothing.)
struct GatheredOutput {
  DecodeSink& sink;
  std::array<std::uint8_t, 2048> bytes{};
  std::size_t held = 0;

  void put(std::span<const std::uint8_t> piece) {
    if (piece.size() > bytes.size() - held) send();
    if (piece.size() > bytes.size()) return sink.write(piece);
    std::memcpy(bytes.data() + held, piece.data(), piece.size());
    held += piece.size();
  }
  void send() {
    if (held != 0) sink.write({bytes.data(), held});
    held = 0;
  }
  ~GatheredOutput() { send(); }
};

// The reference decoder: each string is built on the stack by walking its prefixes.
inline void unshrink_plain(DecodeContext& context) {
  GatheredOutput out{context.sink};
  ShrinkTables& t = fresh_tables(context.shared);
  unsigned width = FIRST_WIDTH;
  unsigned next_free = FIRST_STRING;

  SharedCodes in{context};
  unsigned code = in.read(width);
  if (in.exhausted()) return in.finish();
  const std::uint8_t first = std::uint8_t(code);
  out.put({&first, 1});
  unsigned old = code;
  std::uint8_t first_byte = std::uint8_t(code);

  for (;;) {
    code = in.read(width);
    if (in.exhausted()) break;
    while (code == CONTROL_CODE) {
      const unsigned sub_code = in.read(width);
      if (sub_code == SUB_WIDEN) {
        if (width < LAST_WIDTH) ++width;
      } else if (sub_code == SUB_PARTIAL_CLEAR) {
        clear_unused_codes(t, next_free);
      }
      code = in.read(width);
      if (in.exhausted()) return in.finish();
    }

    const unsigned incoming = code;
    // No valid string is longer than the stack.
    const std::span<const std::uint8_t> string = walk_string(t, code, old, first_byte);
    if (string.empty()) return in.finish();
    first_byte = string[0];
    out.put(string);

    if (next_free < CODE_LIMIT) {
      t.prefix[next_free] = std::int16_t(old);
      t.suffix[next_free] = first_byte;
      do ++next_free;
      while (next_free < CODE_LIMIT && t.prefix[next_free] != FREE);
    }
    old = incoming;
  }
  in.finish();
}

// ---------------------------------------------------------------------------------------
// Fast form

// Every string in the table is a run of bytes already written: a code defined after `old`
// stands for old's string and the byte after it, so its string starts where old's was
// written. The fast form writes into a history buffer of its own and records for each
// code where one copy of its string lies and how long it is; a code is then one block
// copy instead of a walk through its prefixes.
//
// A recorded copy stays right only while the code's string cannot change. A code in use
// keeps every code of its prefix chain in use (each has a child in use, so no clear frees
// it), so its string is fixed when its whole chain was in use as it was defined: such a
// code is `stable`. The others (defined on a prefix that a clear had just freed, on a free
// code that damaged data used, or on one of these) are walked as the plain form walks
// them; their string follows whatever their prefix becomes. A stable string has one byte
// for each string code of its chain and one more, so no recorded length reaches the
// stack size.
constexpr unsigned LENGTH_BITS = 13;
constexpr std::uint32_t LENGTH_MASK = (1u << LENGTH_BITS) - 1;
static_assert(CODE_LIMIT - FIRST_STRING + 2 <= LENGTH_MASK, "a stable string's length fits its field");

// History: the 256 byte values at its start (the copy of each byte code), then the
// output. When the write position passes SLIDE_AT, the output so far is sent on and the
// last HISTORY_KEEP bytes are moved down; copies recorded before them are dropped and the
// next use of such a code walks it and records it again. With 512 KB and 64 KB kept, fewer
// than one code in 100 is walked on shrunk text and records; 256 and 128 KB cost 1.4 and
// 5 % more instructions. (512 KB is the most a position in the 19 bits beside the length
// can address.)
constexpr std::size_t HISTORY_START = 256;
constexpr std::size_t HISTORY_SIZE = std::size_t(1) << (32 - LENGTH_BITS);
constexpr std::size_t HISTORY_KEEP = 65536;
constexpr std::size_t COPY_SLACK = 16;  // a copy may write up to 15 bytes past its end
constexpr std::size_t SLIDE_AT = HISTORY_SIZE - STACK_SIZE - COPY_SLACK;
static_assert(HISTORY_KEEP > STACK_SIZE && HISTORY_START + HISTORY_KEEP < SLIDE_AT);

// A source of 0 makes the code walked: free, not stable, or the control code. A stable
// code whose copy was dropped has STALE (no length), so that it is recorded again.
constexpr std::uint32_t STALE = 1u << LENGTH_BITS;

struct FastShrink {
  // Where a copy of the code's string lies: position << LENGTH_BITS | length.
  std::array<std::uint32_t, CODE_LIMIT> source;
  // Codes in use whose prefix this code is (counted for free codes too).
  std::array<std::uint16_t, CODE_LIMIT> children;
  // The codes that can be leaves at the next clear: those defined since the last clear
  // and those that lost their last child in it. Any other code in use had a child at the
  // last clear and has gained none it could lose since, so it is no leaf.
  std::array<std::uint16_t, CODE_LIMIT> candidates;
  // Bit c set: string code c is free, except in the word of the next free code, whose
  // bits the decoder keeps in a register (FreeCursor). One more word holds the bit of
  // CODE_LIMIT, where the search for a free code stops.
  std::array<std::uint64_t, CODE_LIMIT / 64 + 1> free_codes;
  alignas(16) std::array<std::uint8_t, HISTORY_SIZE> history;
};
}  // namespace unshrink_detail

struct ShrinkBuffers {
  unshrink_detail::FastShrink fast;
};

namespace unshrink_detail {

// The next free code and the free codes after it in its word; the words before are all in
// use. The plain form finds the next free code by looking at each code in turn, which cost
// 17 instructions per definition here, as codes kept by a clear lie between the free ones.
struct FreeCursor {
  unsigned next;       // the code the next string goes to, or CODE_LIMIT
  std::uint64_t rest;  // free codes above `next` in its word

  // The lowest free code at or above word `from`.
  static FreeCursor find(const FastShrink& f, unsigned from) {
    unsigned i = from;
    while (f.free_codes[i] == 0) ++i;
    const std::uint64_t word = f.free_codes[i];
    return {64 * i + unsigned(std::countr_zero(word)), word & (word - 1)};
  }
  // `next` is taken: on to the following free code.
  void advance(FastShrink& f) {
    if (rest == 0) [[unlikely]] {
      f.free_codes[next >> 6] = 0;  // all taken
      *this = find(f, (next >> 6) + 1);
      return;
    }
    next = (next & ~63u) + unsigned(std::countr_zero(rest));
    rest &= rest - 1;
  }
  // Brings the bitmap up to date before a clear changes it.
  void store(FastShrink& f) const { f.free_codes[next >> 6] = rest | std::uint64_t(1) << (next & 63); }
};

// The plain partial clear in time proportional to the codes defined since the last one:
// the leaves among the candidates become free, and a prefix left without children becomes
// a candidate for the next clear. (The plain clear looks at all 8192 codes each time, so a
// stream of nothing but clears would cost 8192 steps per 18 bits. A set of the current
// leaves, kept up to date on every definition, cost 15 % more instructions in all: each
// definition then moves codes in and out of it.)
struct ClearResult {
  unsigned candidate_count;
  FreeCursor free;
};
[[gnu::noinline]] inline ClearResult clear_unused_codes_fast(ShrinkTables& t, FastShrink& f, unsigned candidate_count,
                                                      FreeCursor free) {
  // First the leaves as they are before the clear: freeing one must not make its prefix
  // a leaf of this clear. (Every candidate is in use: it was defined, or kept by the last
  // clear, and no clear came in between.)
  unsigned leaves = 0;
  for (unsigned i = 0; i < candidate_count; ++i) {
    const unsigned c = f.candidates[i];
    f.candidates[leaves] = std::uint16_t(c);
    leaves += f.children[c] == 0;
  }
  free.store(f);
  // The next candidates are written behind the leaves being read: at most one per leaf.
  unsigned kept = 0;
  for (unsigned i = 0; i < leaves; ++i) {
    const unsigned c = f.candidates[i];
    const unsigned p = unsigned(t.prefix[c]);
    t.prefix[c] = FREE;
    f.source[c] = 0;
    f.free_codes[c >> 6] |= std::uint64_t(1) << (c & 63);
    if (--f.children[p] == 0 && p >= FIRST_STRING && t.prefix[p] != FREE) f.candidates[kept++] = std::uint16_t(p);
  }
  if (leaves != 0) free = FreeCursor::find(f, FIRST_STRING / 64);
  return {kept, free};
}

// Writes `n` bytes from `from` to `to`, where from + n <= to, 16 at a time: up to 15
// bytes past to + n are overwritten with whatever lies behind the source. Not the shared
// lz_copy: its test of the distance, needless here, made Unshrink 2-3 % slower.
inline void copy_string(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  std::uint8_t piece[16];
  std::memcpy(piece, from, 16);
  std::memcpy(to, piece, 16);
  for (std::size_t i = 16; i < n; i += 16) {
    std::memcpy(piece, from + i, 16);
    std::memcpy(to + i, piece, 16);
  }
}


// How much of the shared window the fast form wrote: the prefix and suffix tables whole,
// and its stack from `stack_low` on (walk_string fills it from the top down).
inline DecodeResult written_by_tables(std::size_t stack_low) {
  DecodeResult r;
  r.shared_written = offsetof(ShrinkTables, stack);
  r.shared_written_at_end = STACK_SIZE - stack_low;
  return r;
}
static_assert(offsetof(ShrinkTables, stack) + STACK_SIZE == WINDOW_SIZE, "the tables cover the shared window");

inline DecodeResult unshrink_fast(DecodeContext& context) {
  ShrinkTables& t = fresh_tables(context.shared);
  unsigned width = FIRST_WIDTH;

  FastShrink& f = context.shrink.fast;
  std::uint8_t* const h = f.history.data();
  for (unsigned c = 0; c < 256; ++c) {
    h[c] = std::uint8_t(c);
    f.source[c] = c << LENGTH_BITS | 1;
  }
  std::fill(f.source.begin() + CONTROL_CODE, f.source.end(), 0u);
  f.children.fill(0);
  f.free_codes.fill(~std::uint64_t(0));
  std::fill_n(f.free_codes.begin(), FIRST_STRING / 64, 0);
  f.free_codes[FIRST_STRING / 64] &= ~std::uint64_t(0) << (FIRST_STRING % 64);
  f.free_codes.back() = 1;  // CODE_LIMIT
  FreeCursor free = FreeCursor::find(f, FIRST_STRING / 64);
  unsigned candidate_count = 0;
  std::size_t w = HISTORY_START;       // next byte of the history
  std::size_t unsent = HISTORY_START;  // first byte not yet handed to the output buffer

  LocalCodes in(context);
  std::size_t stack_low = STACK_SIZE;  // the lowest stack byte walk_string wrote
  const auto finish = [&] {
    context.sink.write({h + unsent, w - unsent});
    in.finish();
    return written_by_tables(stack_low);
  };
  unsigned code = in.read(width);
  if (in.exhausted()) {
    in.finish();
    return written_by_tables(stack_low);
  }
  h[w] = std::uint8_t(code);
  unsigned old = code;
  // The length of old's string, which ends at w, when old is in use and stable (a code
  // defined on old copies it and the byte after it), else 0.
  std::size_t old_length = code < CONTROL_CODE ? 1 : 0;
  std::uint8_t first_byte = std::uint8_t(code);  // of old's string
  ++w;

  std::uint32_t mask = low_bit_masks[width];
  for (;;) {
    // in.read(width) and the end test: ran_out can only have changed in a top-up (it is
    // false here, or the last code would have ended decoding).
    if (in.count < int(width)) {
      in.top_up();
      if (in.ran_out) break;
    }
    code = in.buffer & mask;
    in.buffer >>= width;
    in.count -= int(width);

    std::uint32_t source = f.source[code];
    std::size_t n = source & LENGTH_MASK;
    std::size_t n_if_stable;  // old_length once this code is old
    if (n != 0) [[likely]] {
      const std::uint8_t* const from = h + (source >> LENGTH_BITS);
      copy_string(h + w, from, n);
      first_byte = *from;
      n_if_stable = n;
    } else {
      if (code == CONTROL_CODE) {
        do {
          const unsigned sub_code = in.read(width);
          if (sub_code == SUB_WIDEN) {
            if (width < LAST_WIDTH) ++width;
          } else if (sub_code == SUB_PARTIAL_CLEAR) {
            const ClearResult cleared = clear_unused_codes_fast(t, f, candidate_count, free);
            candidate_count = cleared.candidate_count;
            free = cleared.free;
            if (t.prefix[old] == FREE) old_length = 0;
          }
          code = in.read(width);
          if (in.exhausted()) return finish();
        } while (code == CONTROL_CODE);
        mask = low_bit_masks[width];
        source = f.source[code];
        n = source & LENGTH_MASK;
      }
      bool stable = true;  // this code is in use and stable once defined below
      if (n != 0) {
        const std::uint8_t* const from = h + (source >> LENGTH_BITS);
        copy_string(h + w, from, n);
        first_byte = *from;
      } else if (old_length != 0 && t.prefix[code] == FREE) {
        // A free code: old's string and its first byte (old's string is what a walk
        // gives). Defined now if it is the next free code, as stable as old; any other
        // free code stays free.
        copy_string(h + w, h + w - old_length, old_length);
        h[w + old_length] = first_byte;
        n = old_length + 1;
        stable = code == free.next;
      } else {
        const std::span<const std::uint8_t> string = walk_string(t, code, old, first_byte);
        if (string.empty()) {
          stack_low = 0;  // the walk filled the stack
          return finish();  // no valid string is that long
        }
        stack_low = std::min(stack_low, std::size_t(string.data() - t.stack.data()));
        n = string.size();
        std::memcpy(h + w, string.data(), n);
        first_byte = string[0];
        stable = source == STALE;
        if (stable) f.source[code] = std::uint32_t(w << LENGTH_BITS | n);  // its copy again
      }
      n_if_stable = stable ? n : 0;
    }

    if (free.next < CODE_LIMIT) {
      t.prefix[free.next] = std::int16_t(old);
      t.suffix[free.next] = first_byte;
      f.source[free.next] = old_length != 0 ? std::uint32_t((w - old_length) << LENGTH_BITS | (old_length + 1)) : 0;
      ++f.children[old];
      f.candidates[candidate_count++] = std::uint16_t(free.next);
      free.advance(f);
    }
    old_length = n_if_stable;
    old = code;
    w += n;

    if (w > SLIDE_AT) [[unlikely]] {
      context.sink.write({h + unsent, w - unsent});
      const std::size_t shift = w - HISTORY_KEEP - HISTORY_START;
      std::memmove(h + HISTORY_START, h + w - HISTORY_KEEP, HISTORY_KEEP);
      const std::uint32_t kept_from = std::uint32_t((HISTORY_START + shift) << LENGTH_BITS);
      const std::uint32_t moved = std::uint32_t(shift << LENGTH_BITS);
      for (unsigned c = FIRST_STRING; c < CODE_LIMIT; ++c) {
        const std::uint32_t s = f.source[c];
        f.source[c] = s >= kept_from ? s - moved : s != 0 ? STALE : 0;
      }
      w -= shift;
      unsent = w;
    }
  }
  return finish();
}

}  // namespace unshrink_detail

}  // namespace corvune
