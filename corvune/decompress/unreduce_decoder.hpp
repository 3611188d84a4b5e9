// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unreduce: ZIP methods 2 to 5, PKWARE's Reduce format with compression factors 1 to 4.
//
// Format, least significant bit first: follower sets first, for each byte value from 255
// down to 0 a 6-bit size (0 to 63) and that many 8-bit followers. Then each byte, in the
// context of the byte decoded before it (0 at the start): 8 plain bits when that byte's set
// is empty; else a bit 1 and 8 plain bits, or a bit 0 and an index into the set in as many
// bits as the set size - 1 needs (at least 1). The bytes so decoded carry copies: 144, 0 is
// a byte 144; 144, V [, E], D copies (V & mask) + 3 bytes, or mask + E + 3 when
// V & mask == mask, from ((V >> shift) & distance mask) * 256 + D + 1 bytes back, with the
// mask, shift and distance mask of the factor. Decoding ends when the uncompressed size is
// reached (a last copy is completed in full); there is no end code.
//
// Window: the first 16 KB of the shared work area, written circularly and handed on with
// flush_window each time it fills and once at the end. Until the first flush a copy whose
// source lies at or beyond the write position (before the member's first byte) writes
// zeros. Follower sets: 256 slots of 64 bytes in the next 16 KB, sizes in a 256-byte table.
//
// Damaged data: bits past the end of the member's data read as zeros, and decoding goes on
// towards the uncompressed size (each step produces output within four decoded bytes),
// but stops once more than 512 missing bits have been used, which no valid stream does, so
// a few damaged bytes cannot make gigabytes of output. Every slot is cleared before its
// set is read, so an index beyond a set's size picks a zero, never a byte left from an
// earlier member.
// Indices and copies stay inside the slots and the window.
//
// One decoder for the four factors, parameterised by the factor's masks and shift. The plain
// form reads bits through the context's bit buffer and top_up_bit_buffer and copies as the rules
// state them; the fast form reads 64 bits at a time from input runs and copies a word at a
// time. Both give the same bits (zeros past the end) and so the same bytes, and leave the
// same work area. While the input run holds enough for a batch, the fast form takes the
// two layers one after the other (unreduce_chunks): up to 4096 bytes of the first decoded
// without a branch on the data (decode_bytes: follower or plain byte chosen by a
// conditional move from look-ups that run side by side, a refill every 6 bytes, no
// overrun test as no missing bit can be used there), then expanded (expand_bytes: plain
// bytes 8 at a time up to the next 144, copies 16 bytes at a time, also from the round
// before at the window's end). When the member ends inside a batch the bytes it used are
// decoded again, to leave the bit position where the byte-at-a-time steps would. Those
// steps take over near the end of each input run and of the data. Two layers run
// 35-45 % faster than one loop over whole commands with a branch per byte, whose branches
// (plain byte or follower, and at each 144) were mispredicted about every other time.
// After a member's first batch, while the run and the member are long enough, a batch is
// decoded as three chains side by side, each later one started further on in the bits
// and kept from where the one before meets it (decode_chains): one chain left the core
// waiting on its look-ups, and three take 21-25 % off the time.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "shared/lz_copy.hpp"

namespace corvune {

namespace unreduce_detail {

constexpr std::size_t REDUCE_WINDOW = 16384;
constexpr std::size_t SLOT_SIZE = 64;
constexpr unsigned SET_SIZE_BITS = 6;
constexpr std::uint8_t ESCAPE = 144;
constexpr unsigned MIN_MATCH = 3;
// Valid data never use a bit past their end, so once this many missing bits have been used
// the member is damaged and decoding stops.
constexpr int OVERRUN_BITS = 512;

static_assert(REDUCE_WINDOW + 256 * SLOT_SIZE == WINDOW_SIZE, "the follower sets end the shared window");
static_assert((1u << SET_SIZE_BITS) <= SLOT_SIZE, "every index of a set lies in its slot");
static_assert((REDUCE_WINDOW & (REDUCE_WINDOW - 1)) == 0 && REDUCE_WINDOW <= 65536);

struct ReduceFactor {
  unsigned length_mask;
  unsigned distance_shift;
  unsigned distance_mask;
};
// Indexed by the factor, the member's method - 1; entry 0 is not used.
constexpr std::array<ReduceFactor, 5> reduce_factors = {{
    {0, 0, 0},
    {0x7f, 7, 1},
    {0x3f, 6, 3},
    {0x1f, 5, 7},
    {0x0f, 4, 15},
}};
static_assert(0x7f + 255 + MIN_MATCH < REDUCE_WINDOW && 15 * 256 + 256 < REDUCE_WINDOW,
              "no copy is longer or reaches further back than the window");

// Bits of an index into a set of n followers: those of n - 1, at least 1; 8 for an empty
// set (not used: an empty set takes plain bytes).
constexpr std::array<std::uint8_t, 64> follower_index_bits = [] {
  std::array<std::uint8_t, 64> t{};
  t[0] = 8;
  for (unsigned n = 1; n < t.size(); ++n) t[n] = std::uint8_t(std::max(1u, unsigned(std::bit_width(n - 1))));
  return t;
}();
static_assert(follower_index_bits[1] == 1 && follower_index_bits[2] == 1 && follower_index_bits[3] == 2 &&
              follower_index_bits[5] == 3 && follower_index_bits[33] == 6 && follower_index_bits[63] == 6);

// ---------------------------------------------------------------------------------------
// Bit readers: least significant bit first, zero bits past the end of the data.

struct SharedBits {
  static constexpr bool fast = false;
  DecodeContext& context;
  std::int64_t missing_used = 0;  // bits read past the end of the data (all zero)

  explicit SharedBits(DecodeContext& c) : context(c) {}

  unsigned read(unsigned n) {
    DecoderInput& in = context.in;
    if (in.bit_count < int(n)) top_up_bit_buffer(context);
    const unsigned value = in.bit_buffer & low_bit_masks[n];
    in.bit_buffer >>= n;
    // The count stays at 0 instead of going below it (a 16-bit count would wrap after
    // 32768 missing bits); the bits read are zeros either way.
    const int left = in.bit_count - int(n);
    if (left < 0) missing_used -= left;
    in.bit_count = std::int16_t(std::max(left, 0));
    return value;
  }
  bool overrun() const { return missing_used > OVERRUN_BITS; }
  void finish() const {}
};

struct FastBits : RunBits {
  static constexpr bool fast = true;

  // The shared buffer holds whole bytes with zeros above its count, so it can be taken
  // over as it is.
  explicit FastBits(DecodeContext& c) : RunBits(c) {
    if (c.in.bit_count > 0) {
      buffer = c.in.bit_buffer;
      count = unsigned(c.in.bit_count);
    }
  }
  unsigned read(unsigned n) {
    if (count < n) refill();
    const unsigned value = unsigned(buffer) & low_bit_masks[n];
    buffer >>= n;
    count -= n;
    return value;
  }
  bool overrun() const { return missing_bits_used() > OVERRUN_BITS; }
  // Bytes of the run not taken into the buffer count as never asked for. (The shared
  // buffer's rule would have asked for up to seven bytes fewer; nothing reads the count
  // after this decoder.)
  void finish() const {
    DecoderInput& in = context->in;
    in.compressed_remaining += std::int32_t(end - next);
    in.bit_buffer = 0;
    in.bit_count = 0;
  }
};

// The first 16 KB of the work area, with zeros for a copy from before the member's first
// byte until the first flush.
using Window = HistoryWindow<REDUCE_WINDOW, BeforeFirstFlush::ZEROS>;

// ---------------------------------------------------------------------------------------
// The second layer, one decoded byte at a time

// Where the second layer stands between two decoded bytes: 0 before a byte, 1 after a 144,
// 2 before the extra length byte E, 3 before the distance byte D.
struct Expansion {
  unsigned state = 0;
  unsigned command_byte = 0;
  unsigned length = 0;
};

// Takes one decoded byte, as the format's rules state them.
template <bool Fast>
void expand_byte(Window& w, const ReduceFactor& factor, Expansion& x, std::int64_t& remaining, std::uint8_t byte) {
  switch (x.state) {
    case 0:
      if (byte != ESCAPE) {
        w.put(byte);
        --remaining;
      } else {
        x.state = 1;
      }
      break;
    case 1:
      if (byte == 0) {
        w.put(ESCAPE);
        --remaining;
        x.state = 0;
      } else {
        x.command_byte = byte;
        x.length = byte & factor.length_mask;
        x.state = x.length == factor.length_mask ? 2 : 3;
      }
      break;
    case 2:
      x.length += byte;
      x.state = 3;
      break;
    default: {
      const unsigned copy_length = x.length + MIN_MATCH;
      const unsigned distance = ((x.command_byte >> factor.distance_shift) & factor.distance_mask) * 256 + byte + 1;
      remaining -= copy_length;
      copy_match<Fast>(w, distance, copy_length);
      x.state = 0;
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Fast form: the two layers one after the other, a chunk of decoded bytes at a time
//
// The first layer (follower sets) does not depend on the second (144 escapes and copies),
// so a chunk of bytes is decoded first, in a loop without a data-dependent branch, and
// then expanded. Decoding is a chain, each byte waiting for the one before it; a branch
// between plain byte and follower, taken either way about equally often and in no
// pattern, broke that chain only to be mispredicted at one byte in two or three.

// How a byte is coded after a given byte, for each value of the next bit (`steps`): the
// bits it takes (a flag 1: 9 for the flag and a plain byte; a flag 0: the flag and an
// index; an empty set: 8 plain bits), whether it is a plain byte and whether that starts
// at the next bit (an empty set) or the one after; and each slot's followers repeated to
// fill its 64 bytes: byte j of a slot is the follower of index j & ((1 << index bits) - 1),
// which is what the plain form reads at index j's low bits (zeros past the set's size).
// So both are found from the previous byte and the next 7 bits, side by side, without
// waiting for one another.
// The bits taken are the low 6 bits; the flags lie above them, in multiples of 64, so
// that the count modulo 64 and the shift by the low 6 bits ignore them.
constexpr unsigned STEP_PLAIN = 0x100, STEP_AT_NEXT_BIT = 0x200;
static_assert(STEP_PLAIN % 64 == 0 && STEP_AT_NEXT_BIT % 64 == 0);
struct FollowerTables {
  std::array<std::uint16_t, 2 * 256> steps;  // [2 * previous byte + next bit]
  alignas(64) std::array<std::uint8_t, 256 * SLOT_SIZE> followers;
};

inline void make_follower_tables(FollowerTables& t, const std::uint8_t* follower_sets,
                          const std::array<std::uint8_t, 256>& set_sizes) {
  for (unsigned x = 0; x < 256; ++x) {
    const unsigned n = set_sizes[x];
    const unsigned bits = follower_index_bits[n];
    t.steps[2 * x] = std::uint16_t(n == 0 ? 8 | STEP_PLAIN | STEP_AT_NEXT_BIT : 1 + bits);
    t.steps[2 * x + 1] = std::uint16_t(n == 0 ? 8 | STEP_PLAIN | STEP_AT_NEXT_BIT : 9 | STEP_PLAIN);
    std::uint8_t* const slot = t.followers.data() + SLOT_SIZE * x;
    const std::size_t indices = n == 0 ? SLOT_SIZE : std::size_t(1) << bits;
    std::memcpy(slot, follower_sets + SLOT_SIZE * x, indices);
    for (std::size_t filled = indices; filled < SLOT_SIZE; filled *= 2) std::memcpy(slot + filled, slot, filled);
  }
}

// `if_set` when `Bit` of `flag` is set, else `if_clear`, without a branch. Compilers make
// the plain form of this choice a branch, which the decoding pays for with a mispredict
// at about every other byte; on x86-64 it is a conditional move.
template <unsigned Bit>
inline unsigned choose_by_bit(unsigned flag, unsigned if_set, unsigned if_clear) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm("testl %[bit], %[flag]\n\tcmovnzl %[if_set], %[result]"
      : [result] "+r"(if_clear)
      : [flag] "r"(flag), [if_set] "r"(if_set), [bit] "i"(Bit)
      : "cc");
  return if_clear;
#else
  return flag & Bit ? if_set : if_clear;
#endif
}

// One byte of the first layer after `prev`: the plain byte or the follower, chosen by
// the flag bit (always plain after an empty set).
// `count` is kept modulo 64, as refill_loop_bits takes it.
inline unsigned decode_byte(std::uint64_t& buffer, std::uint32_t& count, unsigned prev, const FollowerTables& t) {
  const unsigned bits = unsigned(buffer);
  const unsigned follower = t.followers[SLOT_SIZE * prev + ((bits >> 1) & (SLOT_SIZE - 1))];
  const unsigned step = t.steps[2 * prev + (bits & 1)];
  const unsigned plain = choose_by_bit<STEP_AT_NEXT_BIT>(step, bits & 0xFF, (bits >> 1) & 0xFF);
  consume_loop_bits(buffer, count, step);
  return choose_by_bit<STEP_PLAIN>(step, plain, follower);
}

// A byte takes at most 9 bits, so the 56 or more bits a refill leaves hold 6 bytes.
constexpr std::size_t BYTES_PER_REFILL = 6;
constexpr unsigned MAX_BYTE_BITS = 9;

// Decodes `n` bytes of the first layer into `to` and returns the last. Refills without a
// test: the run must hold a word at each of them, which (n * 9 + 64) / 8 + 8 bytes ensure,
// as do bytes already decoded once from the same bit (their refills reach no further than
// the bits those bytes take and a word).
// Kept out of line, as expand_bytes is: inlined into one loop they ran 7-19 % slower (the
// two compete for registers).
[[gnu::noinline]] inline unsigned decode_bytes(FastBits& in, unsigned prev, const FollowerTables& t, std::uint8_t* to, std::size_t n) {
  std::uint64_t buffer = in.buffer;
  std::uint32_t count = in.count;
  const std::uint8_t* next = in.next;
  const auto refill = [&] { refill_loop_bits(buffer, count, next); };
  std::size_t i = 0;
  for (; i + BYTES_PER_REFILL <= n; i += BYTES_PER_REFILL) {
    refill();
    for (std::size_t j = 0; j < BYTES_PER_REFILL; ++j) to[i + j] = std::uint8_t(prev = decode_byte(buffer, count, prev, t));
  }
  if (i < n) {
    refill();
    for (; i < n; ++i) to[i] = std::uint8_t(prev = decode_byte(buffer, count, prev, t));
  }
  in.buffer = buffer;
  in.count = count & 63;
  in.next = next;
  return prev;
}

// Several chains at once. One chain waits about 8 cycles a byte on its own look-ups and
// leaves most of the core idle, so further chains start further on in the chunk's bits,
// each at a whole byte guessed from the bits per byte so far, with a guessed previous
// byte. Where a chain comes to the same bit with the same byte just decoded as the chain
// after it, the two decode alike from there on (the bits and the context are all a byte's
// decoding depends on), and the later chain's bytes after that point are the ones the
// earlier would have decoded. Chains meet soon: once two stand at one bit, a plain byte
// after a non-empty set in both contexts gives both the same byte (on the benchmark's
// members about 14 bytes after a chain reaches the next one's start).
//
// Only the first CHAIN_RECORDED states of each later chain keep their bit positions, and
// the chain before is compared with them only at its end: once the two have met, that
// state is one of the later chain's. A chain that has not met the next by then goes on
// alone, a byte at a time, until it does or has decoded its share and CHAIN_BYTES more;
// the chunk's bytes end with the first chain that does not meet the next.
constexpr std::size_t CHAINS = 3;
constexpr std::size_t CHAIN_BYTES = 2046;     // a multiple of BYTES_PER_REFILL
constexpr std::size_t CHAIN_RECORDED = 384;  // as well
static_assert(CHAIN_BYTES % BYTES_PER_REFILL == 0 && CHAIN_RECORDED % BYTES_PER_REFILL == 0 &&
              CHAIN_RECORDED < CHAIN_BYTES);
// Bit positions, from the chunk's first bit, stay below 65536: no chain goes on beyond
// CHAINS * CHAIN_BYTES bytes from the chunk's first, nor starts beyond as many bits as
// (CHAINS - 1) * CHAIN_BYTES bytes may take.
static_assert(64 + CHAINS * CHAIN_BYTES * MAX_BYTE_BITS < 65536);
// The most bytes a split chunk decodes, and the run it needs (each chain reads a word at
// most 8 bytes past its bit position).
constexpr std::size_t SPLIT_MAX_BYTES = (CHAINS + 1) * CHAIN_BYTES;
constexpr std::size_t SPLIT_MIN_INPUT = (CHAINS * CHAIN_BYTES * MAX_BYTE_BITS + 7) / 8 + 16;

// A later chain's bytes, and the bit position after its first ones. Entry 0 is its
// state before its first byte.
struct LaterChain {
  std::array<std::uint8_t, CHAIN_BYTES + 1> bytes;
  std::array<std::uint16_t, CHAIN_RECORDED + 1> after;
};
using LaterChains = std::array<LaterChain, CHAINS - 1>;

// A chain's bit reader (the count modulo 64) and its last byte.
struct Chain {
  std::uint64_t buffer;
  std::uint32_t count;
  const std::uint8_t* next;
  unsigned prev;
};

// Decodes into `to` as decode_bytes(in, prev, t, to, n) would, for an n the chains
// settle (at least CHAIN_BYTES, at most SPLIT_MAX_BYTES), and returns n.
// `bits_per_byte` (in 1/256 bits, at most 9 * 256) guesses where each chain's
// CHAIN_BYTES end. The run must hold SPLIT_MIN_INPUT bytes.
inline std::size_t decode_chains(FastBits& in, unsigned prev, const FollowerTables& t, std::uint8_t* to,
                         unsigned bits_per_byte, LaterChains& later) {
  constexpr std::size_t m = CHAIN_BYTES;
  // Each later chain starts this many bytes short of the chain before's guessed end, so
  // that the two usually meet before that end.
  constexpr std::size_t overlap = m / 32 + 16;
  const std::uint8_t* const origin = in.next;
  const unsigned held = in.count;  // bits before `origin`
  const std::size_t guess_bits = std::size_t(bits_per_byte) * (m - overlap) / 256;
  // Bit positions from the chunk's first bit: of `next`, and after a chain's last byte.
  const auto bits_before = [&](const std::uint8_t* next) { return held + 8 * unsigned(next - origin); };
  const auto position = [&](const Chain& c) { return bits_before(c.next) - (c.count & 63); };

  std::array<Chain, CHAINS> chains;
  chains[0] = {in.buffer, in.count, in.next, prev};
  for (std::size_t k = 1; k < CHAINS; ++k) {
    const std::size_t bits = k * guess_bits;
    const std::size_t skip = bits > held ? (bits - held) / 8 : 0;
    chains[k] = {0, 0, origin + skip, 0};
    later[k - 1].bytes[0] = std::uint8_t(chains[k].prev);
    later[k - 1].after[0] = std::uint16_t(bits_before(chains[k].next));
  }
  // The chains side by side, a refill's bytes at a time, the later ones recording their
  // bit positions (`Record`) or not.
  const auto decode_groups = [&](std::size_t from, std::size_t end, auto record) {
    constexpr bool Record = decltype(record)::value;
    for (std::size_t i = from; i < end; i += BYTES_PER_REFILL) {
      std::array<unsigned, CHAINS> base;
#pragma GCC unroll 4
      for (std::size_t k = 0; k < CHAINS; ++k) {
        refill_loop_bits(chains[k].buffer, chains[k].count, chains[k].next);
        if constexpr (Record) base[k] = bits_before(chains[k].next);
      }
#pragma GCC unroll 6
      for (std::size_t j = 0; j < BYTES_PER_REFILL; ++j) {
        Chain& a = chains[0];
        to[i + j] = std::uint8_t(a.prev = decode_byte(a.buffer, a.count, a.prev, t));
#pragma GCC unroll 4
        for (std::size_t k = 1; k < CHAINS; ++k) {
          Chain& c = chains[k];
          later[k - 1].bytes[i + j + 1] = std::uint8_t(c.prev = decode_byte(c.buffer, c.count, c.prev, t));
          if constexpr (Record) later[k - 1].after[i + j + 1] = std::uint16_t(base[k] - (c.count & 63));
        }
      }
    }
  };
  decode_groups(0, CHAIN_RECORDED, std::true_type{});
  decode_groups(CHAIN_RECORDED, m, std::false_type{});

  // Chain by chain: the state reached so far (`current`, after `decoded` bytes in `to`)
  // after each of its bytes from here on, against the next chain's recorded states at or
  // beyond its bit position.
  Chain current = chains[0];
  std::size_t decoded = m;
  std::size_t before_refill = 0;  // bytes `current` may decode before it needs a refill
  for (std::size_t k = 1; k < CHAINS; ++k) {
    const LaterChain& next_chain = later[k - 1];
    const std::size_t limit = (k + 1) * m;
    std::size_t b = 0;
    bool met = false;
    for (;;) {
      const unsigned position_now = position(current);
      while (b <= CHAIN_RECORDED && next_chain.after[b] < position_now) ++b;
      if (b > CHAIN_RECORDED) break;
      if (next_chain.after[b] == position_now && next_chain.bytes[b] == current.prev) {
        met = true;
        break;
      }
      if (decoded == limit) break;
      if (before_refill == 0) {
        refill_loop_bits(current.buffer, current.count, current.next);
        before_refill = BYTES_PER_REFILL;
      }
      --before_refill;
      to[decoded++] = std::uint8_t(current.prev = decode_byte(current.buffer, current.count, current.prev, t));
    }
    if (!met) break;
    std::memcpy(to + decoded, next_chain.bytes.data() + b + 1, m - b);
    decoded += m - b;
    current = chains[k];
    before_refill = 0;
  }
  in.buffer = current.buffer;
  in.count = current.count & 63;
  in.next = current.next;
  return decoded;
}

// The room a fast copy needs past its end: lz_copy may write up to 15 bytes there.
constexpr unsigned COPY_SLACK = 16;

// The index of the first byte 144 among the 8 of `word` (first the least significant),
// 8 when there is none.
inline std::size_t first_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  const std::uint64_t x = word ^ (ones * ESCAPE);  // zero where a byte is 144
  // The lowest bit set marks the first zero byte (borrows only run above it).
  return std::size_t(std::countr_zero((x - ones) & ~x & (ones << 7))) >> 3;
}

// Expands the `n` decoded bytes at `bytes` into the window, from where `x` stands, until
// they are used up or the member has all its bytes; returns how many were used. After
// them, `bytes` holds 8 bytes 144 that stop a run of plain bytes. Whole
// commands in one loop while four bytes are left (the longest command); the rest, and a
// command begun in the chunk before, one byte at a time. Made for each factor, so that
// its masks and shift are constants.
template <unsigned Factor>
[[gnu::noinline]] std::size_t expand_bytes(const std::uint8_t* bytes, std::size_t n, Window& w, Expansion& x, std::int64_t& remaining) {
  constexpr ReduceFactor factor = reduce_factors[Factor];
  std::size_t i = 0;
  while (x.state != 0 && i < n) expand_byte<true>(w, factor, x, remaining, bytes[i++]);
  if (remaining <= 0) return i;

  // Output goes to `out`; `left` is what the member still wants at `mark`, and the loop
  // looks at it again only at `stop`: the end of the window or where `left` runs out.
  // Nothing is written past `stop` (a copy's slack neither), so the window keeps what the
  // plain form leaves after the member's last byte.
  std::uint8_t* const window = w.bytes;
  std::uint8_t* out = window + w.pos;
  std::uint8_t* mark = out;
  std::int64_t left = remaining;
  std::uint8_t* stop = window + std::min<std::int64_t>(REDUCE_WINDOW, std::int64_t(w.pos) + left);
  const auto settle = [&] {
    left -= out - mark;
    mark = out;
  };
  for (;;) {
    if (out >= stop) {
      settle();
      if (left <= 0) break;
      // The window is full: flushed before the next byte, as the plain form flushes
      // right after the last.
      w.pos = REDUCE_WINDOW;
      w.flush();
      out = mark = window;
      stop = window + std::min<std::int64_t>(REDUCE_WINDOW, left);
    }
    if (stop - out >= 8) {
      // Plain bytes 8 at a time up to the next 144: all 8 are stored, as many as come
      // before it kept.
      std::memcpy(out, bytes + i, 8);
      const std::size_t plain = first_escape(load_le64(bytes + i));
      out += plain;
      i += plain;
      if (plain == 8) continue;
    } else if (bytes[i] != ESCAPE) {
      *out++ = bytes[i++];
      continue;
    }
    // At a 144 (the one after the chunk's end too): a command, if all of it is here.
    if (i + 4 > n) break;
    const unsigned command = bytes[i + 1];
    i += 2;
    if (command == 0) {
      *out++ = ESCAPE;
      continue;
    }
    unsigned length = command & factor.length_mask;
    if (length == factor.length_mask) length += bytes[i++];
    const unsigned distance = ((command >> factor.distance_shift) & factor.distance_mask) * 256 + bytes[i++] + 1;
    length += MIN_MATCH;
    const std::size_t pos = std::size_t(out - window);
    if (out + length + COPY_SLACK <= stop) {
      if (pos >= distance) {
        pelmora::lz_copy<COPY_SLACK - 1>(out, distance, length);
        out += length;
        continue;
      }
      if (!w.unflushed && pos + REDUCE_WINDOW - distance + length <= REDUCE_WINDOW) {
        // From the end of the window, the round before: at least 12 KB ahead of the
        // destination, so 16 bytes at a time. (A distance of up to 4 KB starts a quarter
        // of each round this way: this took the careful copy's 5 % of the time away.)
        const std::uint8_t* const from = out + REDUCE_WINDOW - distance;
        for (unsigned k = 0; k < length; k += 16) std::memcpy(out + k, from + k, 16);
        out += length;
        continue;
      }
    }
    // Near the end of the window or of the member, or across the window's end: piece by
    // piece, flushing where the window fills.
    settle();
    w.pos = pos;
    copy_match_pieces<true>(w, distance, length);
    left -= length;
    out = mark = window + w.pos;
    stop = window + std::min<std::int64_t>(REDUCE_WINDOW, std::int64_t(w.pos) + std::max<std::int64_t>(left, 0));
  }
  settle();
  w.pos = std::size_t(out - window);
  remaining = left;
  if (remaining <= 0) return i;
  while (i < n && remaining > 0) expand_byte<true>(w, factor, x, remaining, bytes[i++]);
  return i;
}

// Decoded bytes per chunk.
constexpr std::size_t CHUNK_BYTES = 4096;
// A chunk is started when the input run holds at least this much: room for 42 bytes.
constexpr std::ptrdiff_t CHUNK_MIN_INPUT = 64;

// Decodes and expands chunks while the input run holds enough for one (so no missing bit
// is used, and no overrun test is needed) and the member wants more. A chunk decoded by
// one chain is no longer than the member can use (a byte of output takes at most 2
// decoded bytes, and a command begun may take 3 more), and several chains are used only
// while the member wants CHAINS * CHAIN_BYTES bytes more; when the member ends within a chunk, the
// bytes it used are decoded again by one chain to leave the bit position where the plain
// form has it.
template <unsigned Factor>
void unreduce_chunks(FastBits& in, Window& w, const FollowerTables& t, Expansion& x, std::int64_t& remaining,
                     std::uint8_t& previous) {
  std::array<std::uint8_t, std::max(CHUNK_BYTES, SPLIT_MAX_BYTES) + 8> bytes;
  LaterChains later;
  // Bits per decoded byte in the chunk before, in 1/256 bits; 0 before the first.
  unsigned bits_per_byte = 0;
  while (remaining > 0) {
    const std::ptrdiff_t input = in.end - in.next;
    if (input < CHUNK_MIN_INPUT) return;
    std::size_t n = std::min<std::size_t>(
        {CHUNK_BYTES, std::size_t(input - 16) * 8 / MAX_BYTE_BITS, std::size_t(2 * remaining + 3)});
    const std::uint64_t buffer = in.buffer;
    const unsigned count = in.count;
    const std::uint8_t* const next = in.next;
    const unsigned before = previous;
    if (bits_per_byte != 0 && input >= std::ptrdiff_t(SPLIT_MIN_INPUT) && remaining >= std::int64_t(CHAINS * CHAIN_BYTES)) {
      n = decode_chains(in, before, t, bytes.data(), bits_per_byte, later);
      previous = bytes[n - 1];
    } else {
      previous = std::uint8_t(decode_bytes(in, before, t, bytes.data(), n));
    }
    const std::size_t bits = count + 8 * std::size_t(in.next - next) - in.count;
    bits_per_byte = unsigned(std::clamp<std::size_t>(bits * 256 / n, 256, MAX_BYTE_BITS * 256));
    std::memset(bytes.data() + n, ESCAPE, 8);
    const std::size_t used = expand_bytes<Factor>(bytes.data(), n, w, x, remaining);
    if (used < n) {
      in.buffer = buffer;
      in.count = count;
      in.next = next;
      previous = std::uint8_t(decode_bytes(in, before, t, bytes.data(), used));
      return;
    }
  }
}

// The plain form reads through the context's bit buffer, a byte request at a time. The
// shared window's parts written: the window from its start (all of it once it has
// flushed or filled) and the follower sets after it. (A fast copy's slack past the
// output lies below the last output byte: more output always follows within the window,
// at least 30 bytes after the last chunk, which leaves 16 bytes of data and then takes
// more than 512 missing bits before the overrun stop.)
template <class Bits>
DecodeResult unreduce_with(DecodeContext& c) {
  const unsigned reduction_factor = c.in.method - 1u;
  if (reduction_factor < 1 || reduction_factor >= reduce_factors.size()) return {};  // not a Reduce member
  const ReduceFactor factor = reduce_factors[reduction_factor];
  Bits in(c);
  Window w{c.shared.window(), 0, true, &c};

  // Follower sets, from byte value 255 down to 0.
  std::uint8_t* const follower_sets = w.bytes + REDUCE_WINDOW;
  std::array<std::uint8_t, 256> follower_set_size{};
  for (unsigned x = 256; x-- > 0;) {
    std::uint8_t* const slot = follower_sets + SLOT_SIZE * x;
    std::memset(slot, 0, SLOT_SIZE);
    const unsigned size = in.read(SET_SIZE_BITS);
    follower_set_size[x] = std::uint8_t(size);
    for (unsigned i = 0; i < size; ++i) slot[i] = std::uint8_t(in.read(8));
  }

  const std::int64_t size = c.in.uncompressed_size;
  std::int64_t remaining = size;
  std::uint8_t previous = 0;
  Expansion x;
  // The fast form's tables, on its stack: 17 KB, made anew for each member.
  [[maybe_unused]] std::conditional_t<Bits::fast, FollowerTables, char> tables;
  if constexpr (Bits::fast) make_follower_tables(tables, follower_sets, follower_set_size);
  while (remaining > 0 && !in.overrun()) {
    if constexpr (Bits::fast) {
      if (in.end - in.next >= CHUNK_MIN_INPUT) {
        switch (reduction_factor) {
          case 1: unreduce_chunks<1>(in, w, tables, x, remaining, previous); break;
          case 2: unreduce_chunks<2>(in, w, tables, x, remaining, previous); break;
          case 3: unreduce_chunks<3>(in, w, tables, x, remaining, previous); break;
          default: unreduce_chunks<4>(in, w, tables, x, remaining, previous); break;
        }
        if (remaining <= 0) break;
      }
    }
    const unsigned set_size = follower_set_size[previous];
    std::uint8_t byte;
    if (set_size == 0 || in.read(1) != 0) {
      byte = std::uint8_t(in.read(8));
    } else {
      byte = follower_sets[SLOT_SIZE * previous + in.read(follower_index_bits[set_size])];
    }
    expand_byte<Bits::fast>(w, factor, x, remaining, byte);
    previous = byte;
  }
  w.hand_on_bytes(w.pos);
  in.finish();
  DecodeResult r;
  if constexpr (Bits::fast) {
    const bool whole = !w.unflushed || w.pos == REDUCE_WINDOW;
    r.shared_written = whole ? WINDOW_SIZE : w.pos;
    r.shared_written_at_end = whole ? 0 : WINDOW_SIZE - REDUCE_WINDOW;
  }
  return r;
}

}  // namespace unreduce_detail

}  // namespace corvune
