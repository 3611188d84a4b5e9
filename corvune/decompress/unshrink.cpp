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
// then handed to the output buffer, in one block when it fits. No window, no progress.
//
// Damaged data: a widen command at 13 bits leaves the width at 13, so no code is ever
// wider than the tables. A string that would not fit the stack (a chain of free codes, or
// prefixes that loop, which only damaged data make) ends decoding of the member; its CRC
// check then reports it. Sub-codes other than 1 and 2 are read and ignored. A partial clear
// looks only at codes in use, so a free code is never taken for a prefix nor brought back.
//
// The plain form reads codes through the shared bit buffer and top_up_bit_buffer and
// clears by marking every code; it is the reference. The fast form keeps the bit buffer in
// locals and fills it by the same rule (to at least 25 bits, only when a code needs more),
// so both see the same codes and the same end and leave the same compressed_remaining. It
// writes each string straight into the output buffer from a recorded length, and clears
// through a set of the current leaves, in time proportional to the codes freed. Tests
// hold the two forms to the same bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/extract/output.hpp"

namespace corvune {

namespace {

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
  unsigned read(unsigned width) {
    if (decoder_input.bit_count < int(width)) top_up_bit_buffer();
    const unsigned code = decoder_input.bit_buffer & low_bit_masks[width];
    decoder_input.bit_buffer >>= width;
    decoder_input.bit_count = std::int16_t(decoder_input.bit_count - int(width));
    return code;
  }
  bool exhausted() const { return decoder_input.input_exhausted; }
  void finish() const {}
};

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

struct LocalCodes {
  std::uint32_t buffer = decoder_input.bit_buffer;  // zero above `count`
  int count = decoder_input.bit_count;              // below 0 once codes ran past the end
  bool ran_out = decoder_input.input_exhausted;     // the last top-up added no byte
  const std::uint8_t* next = nullptr;               // the rest of the current input run
  const std::uint8_t* end = nullptr;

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
    if (count >= 0 && end - next >= 4) {
      const unsigned bytes = unsigned(32 - count) >> 3;
      const std::uint32_t mask = std::uint32_t((std::uint64_t(1) << (8 * bytes)) - 1);
      buffer |= (load_le32(next) & mask) << count;
      next += bytes;
      count += int(8 * bytes);
      ran_out = false;
      return;
    }
    ran_out = true;
    while (count < TOP_UP_BITS) {
      if (next == end) {
        // An empty run is one failed byte request, as next_compressed_byte counts it.
        const std::span<const std::uint8_t> run = take_compressed_run(std::numeric_limits<std::size_t>::max());
        if (run.empty()) break;
        next = run.data();
        end = next + run.size();
      }
      const std::uint32_t byte = *next++;
      // Bytes follow a negative count only if the input delivered again after failing.
      buffer |= count >= 0 ? byte << count : byte >> -count;
      ran_out = false;
      count += 8;
    }
  }

  // Stores the state back; bytes of the run not taken into the buffer count as never
  // asked for.
  void finish() const {
    decoder_input.compressed_remaining += std::int32_t(end - next);
    decoder_input.bit_buffer = buffer;
    decoder_input.bit_count = std::int16_t(count);
    decoder_input.input_exhausted = ran_out;
  }
};

// ---------------------------------------------------------------------------------------

// Partial clear: every string code in use that is no other code's prefix becomes free;
// the next string goes to the lowest free code. Codes are marked in place with bit 15 of
// their prefix; a free code (prefix -1) is neither marked nor taken for anyone's prefix.
void clear_unused_codes(ShrinkTables& t, unsigned& next_free) {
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

// Fast form only: the same clear in time proportional to the codes it frees. Each code
// counts the codes in use whose prefix it is, and the codes in use without any form the
// leaf set; a clear frees exactly the leaves, and a prefix left without children becomes a
// leaf for the next clear. (The plain clear looks at all 8192 codes each time, so a stream
// of nothing but clears would cost 8192 steps per 18 bits.)
struct LeafSet {
  std::array<std::uint16_t, CODE_LIMIT> children;  // codes in use whose prefix this code is
  std::array<std::int16_t, CODE_LIMIT> slot;       // index in `leaves`, or -1
  std::array<std::uint16_t, CODE_LIMIT> leaves;    // string codes in use without children
  unsigned count;

  void reset() {
    children.fill(0);
    slot.fill(-1);
    count = 0;
  }
  void add(unsigned c) {
    slot[c] = std::int16_t(count);
    leaves[count++] = std::uint16_t(c);
  }
  void remove(unsigned c) {
    const unsigned i = unsigned(slot[c]);
    const unsigned last = leaves[--count];
    leaves[i] = std::uint16_t(last);
    slot[last] = std::int16_t(i);
    slot[c] = -1;
  }
  // String code `c` is now in use, with prefix `p`.
  void defined(unsigned c, unsigned p) {
    if (p >= FIRST_STRING && children[p]++ == 0 && slot[p] >= 0) remove(p);
    if (children[c] == 0) add(c);
  }
};
LeafSet leaf_set;
static_assert(CODE_LIMIT <= std::numeric_limits<std::int16_t>::max());

void clear_unused_codes_fast(ShrinkTables& t, unsigned& next_free) {
  LeafSet& set = leaf_set;
  std::array<std::uint16_t, CODE_LIMIT> freed;
  const unsigned n = set.count;
  std::copy_n(set.leaves.begin(), n, freed.begin());
  for (unsigned i = 0; i < n; ++i) set.slot[freed[i]] = -1;
  set.count = 0;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned c = freed[i];
    const int p = t.prefix[c];
    t.prefix[c] = FREE;
    next_free = std::min(next_free, c);
    if (p >= int(FIRST_STRING) && --set.children[unsigned(p)] == 0 && t.prefix[unsigned(p)] != FREE) set.add(unsigned(p));
  }
}

// Fast form only: the length of each code's string as it was defined (its previous
// code's string plus one byte), so that a string can be written straight into the output
// buffer from its end back. Only damaged data make a string differ from its recorded
// length; the walk notices that and the stack takes over.
struct StringLengths {
  std::array<std::uint16_t, CODE_LIMIT> length;
};
StringLengths string_lengths;
static_assert(STACK_SIZE + 1 <= std::numeric_limits<std::uint16_t>::max());

template <class Codes, bool Fast>
void unshrink_with() {
  ShrinkTables& t = *new (work_area.bytes.data()) ShrinkTables;
  for (unsigned c = 0; c < 256; ++c) {
    t.prefix[c] = 0;
    t.suffix[c] = std::uint8_t(c);
  }
  std::fill(t.prefix.begin() + CONTROL_CODE, t.prefix.end(), FREE);
  std::fill(t.suffix.begin() + CONTROL_CODE, t.suffix.end(), std::uint8_t(0));
  unsigned width = FIRST_WIDTH;
  unsigned next_free = FIRST_STRING;

  auto& length = string_lengths.length;
  if constexpr (Fast) {
    length.fill(1);
    leaf_set.reset();
  }

  Codes in;
  unsigned code = in.read(width);
  if (in.exhausted()) return in.finish();
  emit_byte(std::uint8_t(code));
  unsigned old = code;
  std::uint8_t first_byte = std::uint8_t(code);
  std::size_t old_length = 1;  // bytes written for `old`

  for (;;) {
    code = in.read(width);
    if (in.exhausted()) break;
    while (code == CONTROL_CODE) {
      const unsigned sub_code = in.read(width);
      if (sub_code == SUB_WIDEN) {
        if (width < LAST_WIDTH) ++width;
      } else if (sub_code == SUB_PARTIAL_CLEAR) {
        if constexpr (Fast) clear_unused_codes_fast(t, next_free);
        else clear_unused_codes(t, next_free);
      }
      code = in.read(width);
      if (in.exhausted()) return in.finish();
    }

    const unsigned incoming = code;
    std::size_t n = 0;  // bytes of this code's string
    if constexpr (Fast) {
      // Straight into the output buffer when the string fits before the drain. A free
      // code inside the chain (only damaged data have one) ends the walk with c = -1,
      // and the stack takes over.
      n = t.prefix[code] == FREE ? old_length + 1 : length[code];
      const std::size_t fill = output.output_fill;
      if (n < OUTPUT_DRAIN_SIZE - fill) {
        std::uint8_t* const start = output.buffer + fill;
        std::uint8_t* p = start + n;
        int c = int(code);
        if (t.prefix[c] == FREE) {
          *--p = first_byte;
          c = int(old);
        }
        while (c >= int(FIRST_STRING) && p != start + 1) {
          *--p = t.suffix[unsigned(c)];
          c = t.prefix[unsigned(c)];
        }
        if (unsigned(c) < FIRST_STRING && p == start + 1) {
          first_byte = t.suffix[unsigned(c)];
          *start = first_byte;
          output.output_fill = fill + n;
        } else {
          n = 0;
        }
      } else {
        n = 0;
      }
    }
    if (n == 0) {
      std::size_t top = STACK_SIZE;  // the stack fills from its end down
      if (t.prefix[code] == FREE) {
        t.stack[--top] = first_byte;
        code = old;
      }
      while (code >= FIRST_STRING) {
        if (top == 0) return in.finish();  // no valid string is that long
        if (t.prefix[code] == FREE) {
          t.stack[--top] = first_byte;
          code = old;
        } else {
          t.stack[--top] = t.suffix[code];
          code = unsigned(t.prefix[code]);
        }
      }
      if (top == 0) return in.finish();
      first_byte = t.suffix[code];
      t.stack[--top] = first_byte;

      n = STACK_SIZE - top;
      if constexpr (Fast) {
        emit_bytes({t.stack.data() + top, n});
      } else if (n + output.output_fill < OUTPUT_DRAIN_SIZE) {
        std::memcpy(output.buffer + output.output_fill, t.stack.data() + top, n);
        output.output_fill += n;
      } else {
        for (std::size_t i = top; i < STACK_SIZE; ++i) emit_byte(t.stack[i]);
      }
    }

    if (next_free < CODE_LIMIT) {
      t.prefix[next_free] = std::int16_t(old);
      t.suffix[next_free] = first_byte;
      if constexpr (Fast) {
        length[next_free] = std::uint16_t(old_length + 1);
        leaf_set.defined(next_free, old);
      }
      do ++next_free;
      while (next_free < CODE_LIMIT && t.prefix[next_free] != FREE);
    }
    old = incoming;
    old_length = n;
  }
  in.finish();
}

}  // namespace

void unshrink_member() { unshrink_with<LocalCodes, true>(); }
void unshrink_member_plain() { unshrink_with<SharedCodes, false>(); }

}  // namespace corvune
