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
// form reads bits through the shared bit buffer and top_up_bit_buffer and copies as the rules
// state them; the fast form reads 64 bits at a time from input runs and copies a word at a
// time. Both give the same bits (zeros past the end) and so the same bytes. Between
// commands, while the input run holds a word for the next refill, the fast form decodes
// whole commands in one loop (unreduce_commands): each byte from one look at the next bits
// through a per-byte table of how its follower is coded, no state switch, no overrun test
// (no missing bit can be used there) and copies 16 bytes at a time. The steps one byte at
// a time take over near the end of each input run and of the data. This cut instructions
// per output byte from 32 to 19.5 and the time by 40 % on reduced text and records.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"

namespace corvune {

namespace {

constexpr std::size_t REDUCE_WINDOW = 16384;
constexpr std::size_t SLOT_SIZE = 64;
constexpr unsigned SET_SIZE_BITS = 6;
constexpr std::uint8_t ESCAPE = 144;
constexpr unsigned MIN_MATCH = 3;
// Valid data never use a bit past their end, so once this many missing bits have been used
// the member is damaged and decoding stops.
constexpr int OVERRUN_BITS = 512;

static_assert(REDUCE_WINDOW + 256 * SLOT_SIZE <= WORK_AREA_SIZE);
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
  std::int64_t missing_used = 0;  // bits read past the end of the data (all zero)

  unsigned read(unsigned n) {
    if (decoder_input.bit_count < int(n)) top_up_bit_buffer();
    const unsigned value = decoder_input.bit_buffer & low_bit_masks[n];
    decoder_input.bit_buffer >>= n;
    // The count stays at 0 instead of going below it (a 16-bit count would wrap after
    // 32768 missing bits); the bits read are zeros either way.
    const int left = decoder_input.bit_count - int(n);
    if (left < 0) missing_used -= left;
    decoder_input.bit_count = std::int16_t(std::max(left, 0));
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

template <class Bits>
Bits make_bits(DecodeContext& c) {
  if constexpr (Bits::fast) return Bits(c);
  else return Bits{};
}

// ---------------------------------------------------------------------------------------
// Fast form: whole commands at a time

// How a byte is coded after a given byte, so that it is decoded from one look at the
// next 9 bits. Each byte waits for the one before it, so the decoding time is mostly the
// chain of this table and the slot lookup: a 64 KB table of all 128 values of the next 7
// bits after each byte took fewer instructions but ran 25 % slower (it does not stay in
// the first-level cache), and choosing between plain byte and follower by masks instead
// of a branch ran 20 % slower.
struct FollowerCode {
  std::uint8_t index_mask;     // (1 << index bits) - 1; 0 for an empty set
  std::uint8_t follower_bits;  // the flag bit and the index
  std::uint8_t literal_shift;  // past the flag bit: 1; 0 for an empty set (8 plain bits)
  std::uint8_t no_set;         // 1 for an empty set: always a plain byte
};
using FollowerCodes = std::array<FollowerCode, 256>;

FollowerCodes follower_codes(const std::array<std::uint8_t, 256>& set_sizes) {
  FollowerCodes codes;
  for (unsigned x = 0; x < 256; ++x) {
    const unsigned n = set_sizes[x];
    const unsigned bits = follower_index_bits[n];
    codes[x] = n == 0 ? FollowerCode{0, 0, 0, 1}
                      : FollowerCode{std::uint8_t((1u << bits) - 1), std::uint8_t(1 + bits), 1, 0};
  }
  return codes;
}

// The most bits a command takes: 144, V, E and D of at most 9 bits each.
constexpr unsigned COMMAND_BITS = 4 * 9;
// A copy at least this far behind its destination is moved 16 bytes at a time, and may
// write up to 15 bytes past its end.
constexpr unsigned COPY_SLACK = 16;

// Writes `length` bytes from `distance` back (1 or more) front to back, as one byte at a
// time would; may write up to 15 bytes past the end.
inline void copy_back(std::uint8_t* to, std::size_t distance, unsigned length) {
  const std::uint8_t* from = to - distance;
  std::uint8_t piece[16];
  if (distance >= 16) {
    for (unsigned i = 0; i < length; i += 16) {
      std::memcpy(piece, from + i, 16);
      std::memcpy(to + i, piece, 16);
    }
  } else if (distance >= 8) {
    for (unsigned i = 0; i < length; i += 8) {
      std::memcpy(piece, from + i, 8);
      std::memcpy(to + i, piece, 8);
    }
  } else if (distance == 1) {
    std::memset(to, from[0], length);
  } else {
    for (unsigned i = 0; i < length; ++i) to[i] = from[i];
  }
}

// Decodes whole commands, from a command boundary on, while each refill finds a word in
// the input run (so no missing bit is used, and no overrun test is needed) and the member
// wants more. Bits come from the same buffer the steps one byte at a time use. A refill
// before each command leaves enough bits for all of it. Made for each factor, so that its
// masks and shift are constants.
template <unsigned Factor>
void unreduce_commands(FastBits& in, Window& w, const std::uint8_t* follower_sets, const FollowerCodes& codes,
                       std::int64_t& remaining, std::uint8_t& previous) {
  constexpr ReduceFactor factor = reduce_factors[Factor];
  std::uint64_t buffer = in.buffer;
  unsigned count = in.count;
  const std::uint8_t* next = in.next;
  const std::uint8_t* const end = in.end;
  unsigned prev = previous;
  // Output goes to `out`; `left` is what the member still wants at `mark`, and the loop
  // looks at it again only at `stop`: the end of the window or where `left` runs out.
  std::uint8_t* const window = w.bytes;
  std::uint8_t* out = window + w.pos;
  std::uint8_t* mark = out;
  std::int64_t left = remaining;
  std::uint8_t* stop = window + std::min<std::int64_t>(REDUCE_WINDOW, std::int64_t(w.pos) + left);
  const auto settle = [&] {
    left -= out - mark;
    mark = out;
  };

  const auto decode = [&] {
    const unsigned bits = unsigned(buffer);
    const FollowerCode c = codes[prev];
    const bool literal = ((bits | c.no_set) & 1) != 0;
    const unsigned plain = (bits >> c.literal_shift) & 0xFF;
    const unsigned follower = follower_sets[SLOT_SIZE * prev + ((bits >> 1) & c.index_mask)];
    const unsigned used = literal ? 8u + c.literal_shift : c.follower_bits;
    prev = literal ? plain : follower;
    buffer >>= used;
    count -= used;
    return prev;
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
    if (count < COMMAND_BITS) {
      if (end - next < 8) break;
      buffer |= load_le64(next) << count;
      next += (63 - count) >> 3;
      count |= RunBits::REFILL_TO;
    }
    const unsigned byte = decode();
    if (byte != ESCAPE) {
      *out++ = std::uint8_t(byte);
      continue;
    }
    const unsigned command = decode();
    if (command == 0) {
      *out++ = ESCAPE;
      continue;
    }
    unsigned length = command & factor.length_mask;
    if (length == factor.length_mask) length += decode();
    const unsigned distance = ((command >> factor.distance_shift) & factor.distance_mask) * 256 + decode() + 1;
    length += MIN_MATCH;
    const std::size_t pos = std::size_t(out - window);
    if (pos >= distance && pos + length + COPY_SLACK <= REDUCE_WINDOW) {
      copy_back(out, distance, length);
      out += length;
    } else {
      settle();
      w.pos = pos;
      copy_match_pieces<true>(w, distance, length);
      left -= length;
      out = mark = window + w.pos;
      stop = window + std::min<std::int64_t>(REDUCE_WINDOW, std::int64_t(w.pos) + std::max<std::int64_t>(left, 0));
    }
  }
  settle();
  in.buffer = buffer;
  in.count = count;
  in.next = next;
  w.pos = std::size_t(out - window);
  previous = std::uint8_t(prev);
  remaining = left;
}

// The plain form reads the run's shared bit buffer: its context is the run's.
template <class Bits>
void unreduce_with(DecodeContext& c) {
  const unsigned reduction_factor = c.in.method - 1u;
  if (reduction_factor < 1 || reduction_factor >= reduce_factors.size()) return;  // not a Reduce member
  const ReduceFactor factor = reduce_factors[reduction_factor];
  Bits in = make_bits<Bits>(c);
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
  unsigned state = 0;
  unsigned command_byte = 0;
  unsigned length = 0;
  [[maybe_unused]] FollowerCodes codes;
  if constexpr (Bits::fast) codes = follower_codes(follower_set_size);
  while (remaining > 0 && !in.overrun()) {
    if constexpr (Bits::fast) {
      if (state == 0 && in.end - in.next >= 8) {
        switch (reduction_factor) {
          case 1: unreduce_commands<1>(in, w, follower_sets, codes, remaining, previous); break;
          case 2: unreduce_commands<2>(in, w, follower_sets, codes, remaining, previous); break;
          case 3: unreduce_commands<3>(in, w, follower_sets, codes, remaining, previous); break;
          default: unreduce_commands<4>(in, w, follower_sets, codes, remaining, previous); break;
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
    switch (state) {
      case 0:
        if (byte != ESCAPE) {
          w.put(byte);
          --remaining;
        } else {
          state = 1;
        }
        break;
      case 1:
        if (byte == 0) {
          w.put(ESCAPE);
          --remaining;
          state = 0;
        } else {
          command_byte = byte;
          length = byte & factor.length_mask;
          state = length == factor.length_mask ? 2 : 3;
        }
        break;
      case 2:
        length += byte;
        state = 3;
        break;
      default: {
        const unsigned copy_length = length + MIN_MATCH;
        const unsigned distance = ((command_byte >> factor.distance_shift) & factor.distance_mask) * 256 + byte + 1;
        remaining -= copy_length;
        copy_match<Bits::fast>(w, distance, copy_length);
        state = 0;
        break;
      }
    }
    previous = byte;
  }
  w.hand_on_bytes(w.pos);
  in.finish();
}

}  // namespace

void unreduce_member(DecodeContext& context) { unreduce_with<FastBits>(context); }
void unreduce_member() { unreduce_member(main_decode_context()); }
void unreduce_member_plain() { unreduce_with<SharedBits>(main_decode_context()); }

}  // namespace corvune
