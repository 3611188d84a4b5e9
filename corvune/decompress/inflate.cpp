// Inflate: ZIP method 8, the Deflate format of RFC 1951.
//
// Window: the 32 KB history window of the shared work area, written circularly and
// handed to the output buffer with flush_window each time it fills and once after the
// final block. Distances are taken modulo 32768 and read whatever the window holds, so a
// distance reaching before the member's first byte stays inside the window.
// Tables: per Huffman-coded block, first-level widths 7 and 5 for the fixed code, 9 and
// 6 (raised to the shortest, lowered to the longest code length) for dynamic blocks, 7
// for the code-length code; built when the block starts and released when it ends.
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
// Two bit readers drive the same block routines. `PlainBits` is the reference form: a
// 32-bit buffer filled a byte at a time through next_compressed_byte, only when a need is
// not met. `FastBits` holds 64 bits, takes the input a run at a time, and lets the
// symbol loop decode whole matches with one refill and copy them a word at a time. The
// fast reader keeps track of the bytes the plain one would have asked for, so both leave
// the same count in compressed_remaining; tests hold them to the same output, results
// and messages.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/extract/output.hpp"
#include "platform/channel.hpp"

namespace corvune {

namespace {

// RFC 1951 section 3.2.5, lengths for symbols 257 to 285, then the invalid symbols 286
// and 287 (extra 99, so they decode as op 99).
constexpr std::array<std::uint16_t, 31> deflate_length_base = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
constexpr std::array<std::uint16_t, 31> deflate_length_extra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, OP_INVALID, OP_INVALID};
constexpr std::array<std::uint16_t, 30> deflate_distance_base = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint16_t, 30> deflate_distance_extra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static_assert(deflate_length_base[28] + 0 == 258 && deflate_length_base[27] + (1 << 5) - 1 == 258);
static_assert(deflate_distance_base[29] + (1 << 13) - 1 == WINDOW_SIZE);

constexpr std::array<std::uint8_t, 19> code_length_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                            11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned literal_lookup_bits = 9;
constexpr unsigned distance_lookup_bits = 6;
constexpr unsigned fixed_literal_bits = 7;
constexpr unsigned fixed_distance_bits = 5;
constexpr unsigned code_length_bits = 7;

constexpr std::size_t MAX_LITERAL_CODES = 286;
constexpr std::size_t MAX_DISTANCE_CODES = 30;
constexpr unsigned MAX_MATCH = 258;
static_assert(MAX_LITERAL_CODES + MAX_DISTANCE_CODES == 316);
static_assert(MAX_LITERAL_CODES - 257 == deflate_length_base.size() - 2);
static_assert((WINDOW_SIZE & (WINDOW_SIZE - 1)) == 0 && WINDOW_SIZE <= 65536);

// Table results pass through as the decoder's results.
static_assert(TABLE_INCOMPLETE == INFLATE_BAD_DATA && TABLE_OVERSUBSCRIBED == INFLATE_BAD_CODE &&
              TABLE_NO_MEMORY == INFLATE_NO_MEMORY);

// Stands for a distance code without symbols: every pattern is unassigned, width 0.
constexpr DecodeEntry no_distance_code[1] = {{OP_INVALID, 0, 0, nullptr}};

// ---------------------------------------------------------------------------------------
// Bit readers. Both read the member's bits least significant first, append missing
// bytes as zero bits, and report `past_end` once a dropped bit was one of those.

struct PlainBits : ByteBits {
  bool past_end() const { return std::int64_t(count) < missing_bits; }
};

struct FastBits : TrackedRunBits {
  // A need is met a byte at a time up to 56 to 63 bits (never RunBits::refill, which may
  // leave 64): the fast loop's word refill expects at most 63.
  void need(unsigned n) {
    slack = std::max(slack, int(n));
    if (count < n) fill_bytes<REFILL_TO>();
  }
  // A dropped bit was one of the zero bits appended (they are on top).
  bool past_end() const { return std::int64_t(count) < 8 * zero_bytes; }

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

// ---------------------------------------------------------------------------------------
// Copies

// A match from `distance` back with the plain copy rules (a distance reaching before the
// member's first byte reads what the window holds there). Returns the new window
// position.
std::size_t copy_match_at(std::uint8_t* window, std::size_t pos, unsigned distance, unsigned length) {
  HistoryWindow<WINDOW_SIZE, BeforeFirstFlush::WINDOW_BYTES> w{window, pos, false};
  copy_match<false>(w, distance, length);
  return w.pos;
}

// ---------------------------------------------------------------------------------------
// The decoder

template <class Bits>
struct Inflater {
  Bits bits;
  std::size_t pos = 0;  // window write position, 0 to 32767 between symbols

  void put_byte(std::uint8_t* window, std::size_t& at, std::uint8_t byte) {
    window[at++] = byte;
    if (at == WINDOW_SIZE) {
      flush_window(WINDOW_SIZE);
      at = 0;
    }
  }

  int decode_deflate_block(bool& last_flag);
  int copy_stored_block();
  int decode_fixed_block();
  int decode_dynamic_block();
  int decode_block_symbols(const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                           unsigned literal_bits, unsigned distance_bits);
  // Fast path only.
  static constexpr int CAREFUL = -1;
  static constexpr unsigned FAST_LITERAL_BITS = 11;  // widest first level the fast loop takes
  bool flatten_tables(const DecodeEntry* literal_table, unsigned literal_bits, const DecodeEntry* distance_table,
                      unsigned distance_bits);
  int fast_symbols(Bits& b, std::size_t& at, unsigned literal_bits, unsigned distance_bits);
  template <bool LiteralWidest>
  [[gnu::noinline]] int fast_loop(Bits& b, std::size_t& at, unsigned literal_bits, unsigned distance_bits);
};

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

  std::uint8_t* const window = work_area.window();
  while (length > 0) {
    if constexpr (Bits::fast) {
      const std::size_t n = bits.take_stored(window + pos, std::min<std::size_t>(length, WINDOW_SIZE - pos));
      if (n != 0) {
        pos += n;
        length -= unsigned(n);
        if (pos == WINDOW_SIZE) {
          flush_window(WINDOW_SIZE);
          pos = 0;
          if (decoder_input.output_cut) return INFLATE_SIZE_REACHED;
        }
        continue;
      }
    }
    bits.need(8);
    const std::uint8_t byte = std::uint8_t(bits.peek(8));
    bits.drop(8);
    if (bits.past_end()) return INFLATE_BAD_DATA;
    put_byte(window, pos, byte);
    if (decoder_input.output_cut) return INFLATE_SIZE_REACHED;
    --length;
  }
  return INFLATE_OK;
}

template <class Bits>
int Inflater<Bits>::decode_fixed_block() {
  std::array<std::uint16_t, 288> lengths;
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.end(), 8);
  DecodeTable literal_table;
  unsigned literal_bits = fixed_literal_bits;
  int r = build_decode_table(lengths, 257, deflate_length_base, deflate_length_extra, literal_table, literal_bits);
  if (r != TABLE_COMPLETE) return r;

  // Symbols 30 and 31 are unassigned: an incomplete code, accepted here.
  std::array<std::uint16_t, 30> distance_lengths;
  distance_lengths.fill(5);
  DecodeTable distance_table;
  unsigned distance_bits = fixed_distance_bits;
  r = build_decode_table(distance_lengths, 0, deflate_distance_base, deflate_distance_extra, distance_table,
                         distance_bits);
  if (r > TABLE_INCOMPLETE) return r;

  return decode_block_symbols(literal_table.get(), distance_table.get(), literal_bits, distance_bits);
}

template <class Bits>
int Inflater<Bits>::decode_dynamic_block() {
  bits.need(5);
  const unsigned literal_count = 257 + bits.peek(5);
  bits.drop(5);
  bits.need(5);
  const unsigned distance_count = 1 + bits.peek(5);
  bits.drop(5);
  bits.need(4);
  const unsigned length_code_count = 4 + bits.peek(4);
  bits.drop(4);
  if (bits.past_end()) return INFLATE_BAD_DATA;
  if (literal_count > MAX_LITERAL_CODES || distance_count > MAX_DISTANCE_CODES) return INFLATE_BAD_DATA;

  // Code lengths of the literal/length and distance codes; the first 19 slots serve
  // the code-length code first.
  std::array<std::uint16_t, MAX_LITERAL_CODES + MAX_DISTANCE_CODES> lengths{};
  for (unsigned i = 0; i < length_code_count; ++i) {
    bits.need(3);
    lengths[code_length_order[i]] = std::uint16_t(bits.peek(3));
    bits.drop(3);
  }
  if (bits.past_end()) return INFLATE_BAD_DATA;

  const unsigned total = literal_count + distance_count;
  {
    DecodeTable length_table;
    unsigned length_bits = code_length_bits;
    const int r = build_decode_table(std::span(lengths).first(19), 19, {}, {}, length_table, length_bits);
    if (r != TABLE_COMPLETE) return r;
    // No code-length code at all: no length can be read.
    if (!length_table) return INFLATE_BAD_DATA;

    unsigned previous = 0;
    for (unsigned i = 0; i < total;) {
      // This table is never deeper than its first level: its codes have at most 7 bits.
      bits.need(length_bits);
      const DecodeEntry& e = length_table.get()[bits.peek(length_bits)];
      // An unassigned pattern: only a single code of 1 bit leaves one and is accepted.
      if (e.op == OP_INVALID) return INFLATE_BAD_DATA;
      bits.drop(e.bits);
      unsigned value = e.value;
      unsigned repeat = 1;
      if (value == 16) {
        bits.need(2);
        repeat = 3 + bits.peek(2);
        bits.drop(2);
        value = previous;
      } else if (value == 17) {
        bits.need(3);
        repeat = 3 + bits.peek(3);
        bits.drop(3);
        value = 0;
      } else if (value == 18) {
        bits.need(7);
        repeat = 11 + bits.peek(7);
        bits.drop(7);
        value = 0;
      }
      if (bits.past_end()) return INFLATE_BAD_DATA;
      if (repeat > total - i) return INFLATE_BAD_DATA;
      std::fill_n(lengths.begin() + i, repeat, std::uint16_t(value));
      i += repeat;
      previous = value;
    }
  }

  DecodeTable literal_table;
  unsigned literal_bits = literal_lookup_bits;
  int r = build_decode_table(std::span(lengths).first(literal_count), 257, deflate_length_base,
                              deflate_length_extra, literal_table, literal_bits);
  if (r == TABLE_INCOMPLETE) {
    platform::end_console_progress();
    std::fputs(" incomplete literal tree\n", stderr);
    return INFLATE_BAD_DATA;
  }
  if (r != TABLE_COMPLETE) return r;
  // A literal/length code without symbols cannot even end the block.
  if (!literal_table) return INFLATE_BAD_DATA;

  DecodeTable distance_table;
  unsigned distance_bits = distance_lookup_bits;
  r = build_decode_table(std::span(lengths).subspan(literal_count, distance_count), 0, deflate_distance_base,
                          deflate_distance_extra, distance_table, distance_bits);
  if (r == TABLE_INCOMPLETE) {
    platform::end_console_progress();
    std::fputs(" incomplete distance tree\n", stderr);
  }
  if (r != TABLE_COMPLETE) return r;
  // Without distance symbols the block may hold literals only: a length symbol then
  // meets a table whose every pattern is unassigned.
  const DecodeEntry* distances = distance_table ? distance_table.get() : no_distance_code;
  return decode_block_symbols(literal_table.get(), distances, literal_bits, distance_bits);
}

template <class Bits>
int Inflater<Bits>::decode_block_symbols(const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                                         unsigned literal_bits, unsigned distance_bits) {
  Bits b = bits;
  std::size_t at = pos;
  std::uint8_t* const window = work_area.window();
  int result = INFLATE_OK;
  bool fast = false;
  if constexpr (Bits::fast) {
    fast = flatten_tables(literal_table, literal_bits, distance_table, distance_bits);
  }
  for (;;) {
    if constexpr (Bits::fast) {
      if (fast) {
        result = fast_symbols(b, at, literal_bits, distance_bits);
        if (result != CAREFUL) break;
      }
    }
    // One symbol the careful way: near the end of the window or of an input run.
    const DecodeEntry* e = decode_symbol(b, literal_table, literal_bits);
    if (e == nullptr) {
      result = INFLATE_BAD_DATA;
      break;
    }
    if (e->op == OP_LITERAL) {
      if (b.past_end()) {
        result = INFLATE_BAD_DATA;
        break;
      }
      put_byte(window, at, std::uint8_t(e->value));
      if (decoder_input.output_cut) {
        result = INFLATE_SIZE_REACHED;
        break;
      }
      continue;
    }
    if (e->op == OP_END_OF_BLOCK) {
      result = b.past_end() ? INFLATE_BAD_DATA : INFLATE_OK;
      break;
    }
    b.need(e->op);
    const unsigned length = e->value + b.peek(e->op);
    b.drop(e->op);
    const DecodeEntry* d = decode_symbol(b, distance_table, distance_bits);
    if (d == nullptr) {
      result = INFLATE_BAD_DATA;
      break;
    }
    b.need(d->op);
    const unsigned distance = d->value + b.peek(d->op);
    b.drop(d->op);
    if (b.past_end()) {
      result = INFLATE_BAD_DATA;
      break;
    }
    at = copy_match_at(window, at, distance, length);
    // The window is handed on only here and at a literal above (the fast loop stops short
    // of its end), so these are the places where the limit can be passed.
    if (decoder_input.output_cut) {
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

// The block's tables flattened into 32-bit entries for the fast loop: bits 0-7 the
// input bits the entry accounts for (for a length or distance: its code and its extra
// bits together), bits 8-15 the op, bits 16-30 the value (for a link: the index of the
// sub-table in the same array), bit 31 set for a literal.
struct FlatTables {
  static constexpr std::size_t LITERAL_SLOTS = 20480;   // 512 + 286 sub-tables of 64 fit
  static constexpr std::size_t DISTANCE_SLOTS = 8192;   // 64 + 60 sub-tables of 64 fit
  std::array<std::uint32_t, LITERAL_SLOTS> literal;
  std::array<std::uint32_t, DISTANCE_SLOTS> distance;
  unsigned widest_link = 0;  // the widest sub-table of the block
};
FlatTables flat_tables;
// Values (bases, literals, sub-table indexes) fit below the literal flag.
static_assert(FlatTables::LITERAL_SLOTS <= 0x8000 && FlatTables::DISTANCE_SLOTS <= 0x8000 &&
              deflate_distance_base[29] < 0x8000);

constexpr std::uint32_t FLAT_LITERAL = 0x80000000u;
constexpr unsigned entry_bits(std::uint32_t e) { return e & 0xFF; }
constexpr unsigned entry_op(std::uint32_t e) { return (e >> 8) & 0xFF; }
constexpr unsigned entry_value(std::uint32_t e) { return (e >> 16) & 0x7FFF; }
constexpr bool is_literal(std::uint32_t e) { return (e & FLAT_LITERAL) != 0; }

// Appends `table` (2^width slots) and its sub-tables to `out` from `used` on; false
// when they do not fit.
bool flatten(const DecodeEntry* table, unsigned width, std::span<std::uint32_t> out, std::size_t& used) {
  const std::size_t start = used;
  const std::size_t size = std::size_t(1) << width;
  if (size > out.size() - used) return false;
  used += size;
  for (std::size_t i = 0; i < size; ++i) {
    const DecodeEntry& e = table[i];
    std::uint32_t value = e.value;
    unsigned consumed = e.bits;
    std::uint32_t flag = 0;
    if (e.op > OP_LINK_BASE && e.op != OP_INVALID) {
      value = std::uint32_t(used);
      const unsigned sub = e.op - OP_LINK_BASE;
      flat_tables.widest_link = std::max(flat_tables.widest_link, sub);
      if (!flatten(e.link, sub, out, used)) return false;
    } else if (e.op < OP_END_OF_BLOCK) {
      consumed += e.op;  // the extra bits follow the code
    } else if (e.op == OP_LITERAL) {
      flag = FLAT_LITERAL;
    }
    out[start + i] = flag | value << 16 | std::uint32_t(e.op) << 8 | consumed;
  }
  return true;
}

template <class Bits>
bool Inflater<Bits>::flatten_tables(const DecodeEntry* literal_table, unsigned literal_bits,
                                    const DecodeEntry* distance_table, unsigned distance_bits) {
  if (literal_bits > FAST_LITERAL_BITS) return false;
  std::size_t used = 0;
  flat_tables.widest_link = 0;
  if (!flatten(literal_table, literal_bits, flat_tables.literal, used)) return false;
  used = 0;
  return flatten(distance_table, distance_bits, flat_tables.distance, used);
}

// Copies a match that needs no wrap (source and destination inside the window, and 16
// bytes of window after the destination's end), as copying byte by byte front to back
// would. It moves 16 or 8 bytes at a time and may write up to 15 bytes past the match;
// those bytes are history that later matches may still read, so they are saved first
// and put back.
inline void copy_match_inside(std::uint8_t* to, const std::uint8_t* from, unsigned length) {
  std::uint8_t after[16];
  std::memcpy(after, to + length, 16);
  // A source at or beyond the destination (a distance into the window's previous
  // round; at 32768 the byte itself) is read ahead of every write, like one at least 16
  // bytes before it.
  const std::size_t distance = from >= to ? 16 : std::size_t(to - from);
  if (distance >= 16) {
    // Each 16-byte source lies before its destination: final by the time it is read.
    unsigned i = 0;
    do {
      std::uint8_t piece[16];
      std::memcpy(piece, from + i, 16);
      std::memcpy(to + i, piece, 16);
      i += 16;
    } while (i < length);
  } else if (distance >= 8) {
    unsigned i = 0;
    do {
      std::memcpy(to + i, from + i, 8);
      i += 8;
    } while (i < length);
  } else if (distance == 1) {
    std::memset(to, from[0], 16);
    if (length > 16) std::memset(to + 16, from[0], length - 16);
  } else {
    // A short period: the first repeats byte by byte up to a multiple of the distance
    // of at least 8, then 8 bytes at a time from that far back.
    const unsigned step = distance * ((8 + distance - 1) / distance);
    const unsigned first = std::min(step, length);
    for (unsigned i = 0; i < first; ++i) to[i] = from[i];
    for (unsigned i = step; i < length; i += 8) std::memcpy(to + i, to + i - step, 8);
  }
  std::memcpy(to + length, after, 16);
}

// The symbol loop while the window has room for four literals and a whole match and
// the input run has 24 bytes for three refills. A refill leaves at least 56 bits: enough
// for four literal codes and the look-up after them (5 x 11 bits), or for a
// literal/length code with its extra bits (15 + 5) and, after a second refill, a
// distance code with its extra bits and the next look-up (15 + 13 + 11). Each symbol's
// entry is looked up as soon as the bits before it are dropped, before the refill and
// the copy that follow. Returns CAREFUL when the careful path must take the next
// symbol, else the block's result.
//
// The plain reader's furthest need is kept as `reach` = count - slack, which dropping
// bits leaves alone: a table look-up of w bits lowers it to count - w, a refill raises
// it with count. When no distance or sub-table look-up is more than one bit wider than
// the literal/length look-up (`LiteralWidest`), no need can reach past the literal
// look-up that follows it, so that look-up sets `reach` without comparing.
template <class Bits>
template <bool LiteralWidest>
int Inflater<Bits>::fast_loop(Bits& b, std::size_t& at, unsigned literal_bits, unsigned distance_bits) {
  static_assert(Bits::REFILL_TO >= 56 && 5 * FAST_LITERAL_BITS <= 56 && 15 + 13 + FAST_LITERAL_BITS <= 56);
  constexpr std::size_t FAST_LIMIT = WINDOW_SIZE - MAX_MATCH - 4 - 16;
  std::uint8_t* const window = work_area.window();
  const std::uint32_t* const literals = flat_tables.literal.data();
  const std::uint32_t* const distances = flat_tables.distance.data();
  std::uint64_t buffer = b.buffer;
  unsigned count = b.count;
  const std::uint8_t* next = b.next;
  const std::uint8_t* const end = b.end;
  int reach = int(count) - b.slack;
  std::size_t p = at;
  const unsigned literal_mask = low_bit_masks[literal_bits];
  const unsigned distance_mask = low_bit_masks[distance_bits];
  const int lb = int(literal_bits);
  const int db = int(distance_bits);
  int result = CAREFUL;

  auto refill = [&] {
    buffer |= load_le64(next) << count;
    const unsigned added = (63 - count) & ~7u;
    next += added >> 3;
    count += added;
    reach += int(added);
  };
  auto consume = [&](unsigned n) {
    buffer >>= n;
    count -= n;
  };
  auto literal_lookup = [&] {
    if constexpr (LiteralWidest) reach = int(count) - lb;
    else reach = std::min(reach, int(count) - lb);
    return literals[buffer & literal_mask];
  };

  // Zero bits appended after the end of the data only once the input has ended, and
  // then `end - next` is 0: inside this loop every bit is real.
  if (p >= FAST_LIMIT || end - next < 24) return CAREFUL;
  refill();
  std::uint32_t e = literal_lookup();
  // Here `e` is the entry at the front of the buffer, and the buffer holds at least
  // literal_bits bits. Leaving the loop drops the look-up: the careful path repeats it
  // at the same bit, which reaches no further.
  while (p < FAST_LIMIT && end - next >= 24) {
    refill();
    if (is_literal(e)) {
      consume(entry_bits(e));
      window[p++] = std::uint8_t(entry_value(e));
      e = literal_lookup();
      if (is_literal(e)) {
        consume(entry_bits(e));
        window[p++] = std::uint8_t(entry_value(e));
        e = literal_lookup();
        if (is_literal(e)) {
          consume(entry_bits(e));
          window[p++] = std::uint8_t(entry_value(e));
          e = literal_lookup();
          if (is_literal(e)) {
            consume(entry_bits(e));
            window[p++] = std::uint8_t(entry_value(e));
            e = literal_lookup();
            continue;
          }
        }
      }
      refill();
    }
    while (entry_op(e) > OP_LINK_BASE) {
      if (entry_op(e) == OP_INVALID) {
        result = INFLATE_BAD_DATA;
        goto done;
      }
      consume(entry_bits(e));
      const unsigned sub = entry_op(e) - OP_LINK_BASE;
      reach = std::min(reach, int(count) - int(sub));
      e = literals[entry_value(e) + (buffer & low_bit_masks[sub])];
    }
    if (is_literal(e)) {
      consume(entry_bits(e));
      window[p++] = std::uint8_t(entry_value(e));
      e = literal_lookup();
      continue;
    }
    if (entry_op(e) == OP_END_OF_BLOCK) {
      consume(entry_bits(e));
      result = INFLATE_OK;
      goto done;
    }
    {
      // A length: its code and extra bits in one step.
      std::uint64_t saved = buffer;
      consume(entry_bits(e));
      const unsigned length =
          entry_value(e) + (unsigned(saved >> (entry_bits(e) - entry_op(e))) & low_bit_masks[entry_op(e)]);
      // At least 36 bits are left for the distance look-up; the refill follows it.
      reach = std::min(reach, int(count) - db);
      std::uint32_t d = distances[buffer & distance_mask];
      refill();
      // The link walk and the extra-bit step are written out for each table: sharing
      // them through a lambda made the whole test of a level-9 member 7-8 % slower.
      while (entry_op(d) > OP_LINK_BASE) {
        if (entry_op(d) == OP_INVALID) {
          result = INFLATE_BAD_DATA;
          goto done;
        }
        consume(entry_bits(d));
        const unsigned sub = entry_op(d) - OP_LINK_BASE;
        reach = std::min(reach, int(count) - int(sub));
        d = distances[entry_value(d) + (buffer & low_bit_masks[sub])];
      }
      saved = buffer;
      consume(entry_bits(d));
      const unsigned distance =
          entry_value(d) + (unsigned(saved >> (entry_bits(d) - entry_op(d))) & low_bit_masks[entry_op(d)]);
      e = literal_lookup();

      if (distance <= p) {
        copy_match_inside(window + p, window + p - distance, length);
        p += length;
      } else if (distance - p >= length + 16) {
        // From the window's previous round, without reaching its end.
        copy_match_inside(window + p, window + (WINDOW_SIZE - (distance - p)), length);
        p += length;
      } else {
        p = copy_match_at(window, p, distance, length);
      }
    }
  }
done:
  b.buffer = buffer;
  b.count = count;
  b.next = next;
  b.slack = int(count) - reach;
  at = p;
  return result;
}

template <class Bits>
int Inflater<Bits>::fast_symbols(Bits& b, std::size_t& at, unsigned literal_bits, unsigned distance_bits) {
  const unsigned widest_other = std::max(distance_bits, flat_tables.widest_link);
  // At a symbol's first bit the plain reader's needs reach at most one bit less than
  // the widest look-up so far; the literal look-up covers that when it is that wide.
  if (widest_other <= literal_bits + 1 && b.slack <= int(literal_bits))
    return fast_loop<true>(b, at, literal_bits, distance_bits);
  return fast_loop<false>(b, at, literal_bits, distance_bits);
}

template <class Bits>
int inflate_with() {
  Inflater<Bits> inflater;
  bool last = false;
  do {
    const int r = inflater.decode_deflate_block(last);
    if (r != INFLATE_OK) {
      inflater.bits.finish();
      return r;
    }
  } while (!last);
  flush_window(inflater.pos);
  inflater.bits.finish();
  return INFLATE_OK;
}

}  // namespace

int inflate_member() { return inflate_with<FastBits>(); }
int inflate_member_plain() { return inflate_with<PlainBits>(); }

}  // namespace corvune
