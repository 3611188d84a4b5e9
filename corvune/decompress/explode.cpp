// Explode: ZIP method 6, PKWARE's Implode format.
//
// Format: the data start with the descriptions of two or three Shannon-Fano code trees
// (literal tree only with general flag bit 2, then length and distance), each a count byte
// (bytes that follow - 1) and bytes of (symbols - 1) << 4 | (bit length - 1) for runs of
// consecutive symbols: 256 literal symbols, 64 length and 64 distance codes. Then, least
// significant bit first, until the uncompressed size is reached: 1 and a literal (its code,
// or 8 plain bits without a literal tree), or 0 and a copy: the low 6 (4 KB dictionary) or
// 7 (8 KB, flag bit 1) distance bits, the distance code for the high bits, the length code,
// and 8 more length bits after length code 63. Shortest copy 3 with a literal tree, else
// 2; lengths up to 321, distances up to 8192. The codes are the complements of the
// canonical codes of the lengths, so every lookup complements the input bits first.
//
// Window: the 32 KB window of the shared work area with its full size: positions wrap and
// it is flushed at 32768 whatever the dictionary size. Until the first flush a copy whose
// source lies at or beyond the write position (before the member's first byte) writes
// zeros. Tables: literal 9, length 7 and distance 7 bits wide at the first level (8 for
// the distance table when the member's compressed data exceed 200000 bytes), built for the
// member and released before it returns.
//
// Damaged data: a description that overruns or underfills its symbols gives 4, an
// incomplete code 1, an over-subscribed one 2, and an unassigned bit pattern 1 (impossible
// with complete codes). Bits past the end of the member's data read as zeros; the loop
// ends once the uncompressed size is produced (a last copy is completed in full, so the
// output may be longer), and compressed_remaining then tells apart data left over or
// missing (result 5). A valid stream never uses a bit past its end (its last lookup may
// only look ahead), so once more than 512 missing bits have been used decoding stops
// before the next symbol: a few damaged bytes cannot make gigabytes of output. Every copy
// stays inside the window.
//
// The loop is one template over the dictionary size and the literal tree, instantiated
// twice more for the plain and the fast form. The plain form is the reference: a 32-bit
// buffer filled a byte at a time through next_compressed_byte, only when a need is not
// met, a progress report before every symbol, and copies as the format rules state them.
// The fast form reads 64 bits at a time from input runs, reports progress only when the
// percentage can grow, and copies a word at a time. It keeps track of how far the plain
// reader's needs would have reached, so that both leave the same compressed_remaining
// and so the same result; tests hold the two to the same bytes, results and messages.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "corvune/archive/headers.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/extract/output.hpp"

namespace corvune {

namespace {

constexpr unsigned LITERAL_SYMBOLS = 256;
constexpr unsigned LENGTH_SYMBOLS = 64;
constexpr unsigned DISTANCE_SYMBOLS = 64;
constexpr unsigned LITERAL_LOOKUP_BITS = 9;
constexpr unsigned LENGTH_LOOKUP_BITS = 7;
constexpr unsigned DISTANCE_LOOKUP_BITS = 7;
constexpr unsigned LARGE_DISTANCE_LOOKUP_BITS = 8;
constexpr std::int32_t LARGE_MEMBER = 200000;  // compressed bytes above which distances get 8 bits
constexpr unsigned LONG_LENGTH_BITS = 8;       // extra length bits after length code 63
constexpr unsigned MAX_MATCH = 3 + 63 + 255;   // 321
constexpr unsigned MAX_DISTANCE = 8192;
// Valid data never use a bit past their end (a lookup may only look ahead), so once this
// many missing bits have been used the member is damaged and decoding stops.
constexpr unsigned OVERRUN_BITS = 512;

template <unsigned First, unsigned Step>
constexpr std::array<std::uint16_t, 64> linear_table() {
  std::array<std::uint16_t, 64> t{};
  for (unsigned code = 0; code < t.size(); ++code) t[code] = std::uint16_t(First + Step * code);
  return t;
}
constexpr auto implode_length_base_2 = linear_table<2, 1>();
constexpr auto implode_length_base_3 = linear_table<3, 1>();
constexpr auto implode_distance_base_4k = linear_table<1, 64>();
constexpr auto implode_distance_base_8k = linear_table<1, 128>();
constexpr auto implode_length_extra = [] {
  std::array<std::uint16_t, 64> t{};
  t[63] = LONG_LENGTH_BITS;
  return t;
}();

static_assert(implode_length_base_3[63] + 255 == MAX_MATCH);
static_assert(implode_distance_base_8k[63] + 127 == MAX_DISTANCE);
static_assert(implode_distance_base_4k[63] + 63 == MAX_DISTANCE / 2);
static_assert(MAX_DISTANCE < WINDOW_SIZE && (WINDOW_SIZE & (WINDOW_SIZE - 1)) == 0 && WINDOW_SIZE <= 65536);
static_assert(MAX_MATCH < WINDOW_SIZE);
// Table results pass through as the decoder's results.
static_assert(TABLE_INCOMPLETE == EXPLODE_BAD_DATA && TABLE_OVERSUBSCRIBED == EXPLODE_BAD_CODE &&
              TABLE_NO_MEMORY == EXPLODE_NO_MEMORY);

// One byte of the member's data through next_compressed_byte; zero once they are used up.
std::uint8_t compressed_byte() {
  std::uint16_t byte = 0;
  next_compressed_byte(byte);
  return std::uint8_t(byte);
}

// Reads a tree description into `lengths` (its size is the number of symbols expected).
int read_tree_description(std::span<std::uint16_t> lengths) {
  const unsigned following = compressed_byte() + 1u;
  std::size_t filled = 0;
  for (unsigned i = 0; i < following; ++i) {
    const std::uint8_t byte = compressed_byte();
    const std::uint16_t bit_length = std::uint16_t((byte & 0x0F) + 1);
    const std::size_t symbols = (byte >> 4) + 1u;
    if (symbols > lengths.size() - filled) return EXPLODE_BAD_TREE;
    std::fill_n(lengths.begin() + std::ptrdiff_t(filled), symbols, bit_length);
    filled += symbols;
  }
  return filled == lengths.size() ? EXPLODE_OK : EXPLODE_BAD_TREE;
}

// Reads one description and builds its table; `lookup_bits` is the requested width on
// entry and the width built on return.
int read_tree(unsigned symbols, unsigned direct, std::span<const std::uint16_t> base, DecodeTable& table,
              unsigned& lookup_bits) {
  std::array<std::uint16_t, LITERAL_SYMBOLS> lengths{};
  const std::span<std::uint16_t> used(lengths.data(), symbols);
  if (read_tree_description(used) != EXPLODE_OK) return EXPLODE_BAD_TREE;
  const std::span<const std::uint16_t> extra = direct == symbols ? std::span<const std::uint16_t>{}
                                                                 : std::span<const std::uint16_t>(implode_length_extra);
  const int result = build_decode_table(used, direct, base, extra, table, lookup_bits);
  if (result != TABLE_COMPLETE) return result;
  // Every symbol has a code of 1 to 16 bits, so a complete build always has a table.
  return table ? EXPLODE_OK : EXPLODE_BAD_DATA;
}

// ---------------------------------------------------------------------------------------
// Bit readers: least significant bit first, zero bits past the end of the data.

struct PlainBits : ByteBits {
  // More missing bits used than valid data ever use (the unused ones are on top).
  bool overrun() const { return missing_bits > std::int64_t(count) + OVERRUN_BITS; }
  void refill() {}
};

struct FastBits : TrackedRunBits {
  void need(unsigned n) {
    slack = std::max(slack, int(n));
    if (count < n) [[unlikely]] refill();
  }
  bool overrun() const { return missing_bits_used() > OVERRUN_BITS; }
};

// Decodes one code: complemented input bits index the table, following links.
template <class Bits>
[[gnu::always_inline]] inline const DecodeEntry* decode(Bits& in, const DecodeEntry* table, unsigned width) {
  in.need(width);
  const DecodeEntry* e = table + (~in.peek(16) & low_bit_masks[width]);
  while (e->op > OP_LITERAL) {
    if (e->op == OP_INVALID) return nullptr;
    in.drop(e->bits);
    const unsigned w = e->op - 16u;
    in.need(w);
    e = e->link + (~in.peek(16) & low_bit_masks[w]);
  }
  in.drop(e->bits);
  return e;
}

// ---------------------------------------------------------------------------------------
// Progress: the plain form reports before every symbol; the fast one only once the
// percentage could grow, which report_progress shows by nothing else.

std::int32_t as_progress(std::int64_t done) {
  return std::int32_t(std::min<std::int64_t>(done, std::numeric_limits<std::int32_t>::max()));
}

struct EverySymbol {
  void before_symbol(std::int64_t done) { report_progress(as_progress(done)); }
  void after_flush() {}
};

struct WhenGrowing {
  std::int64_t next = 0;  // the first count whose percentage exceeds last_percent
  void before_symbol(std::int64_t done) {
    if (as_progress(done) >= next) [[unlikely]] {
      report_progress(as_progress(done));
      after_flush();
    }
  }
  // percent(x) = x * 100 / size + 1 exceeds last_percent L exactly when x >= L * size / 100,
  // rounded up; from 100 on it never does (the percentage is capped there).
  void after_flush() {
    const std::int64_t last = progress.last_percent;
    const std::int64_t size = decoder_input.uncompressed_size;
    next = last >= 100 || size == 0 ? std::numeric_limits<std::int64_t>::max() : (last * size + 99) / 100;
  }
};

// The 32 KB window of the work area, with zeros for a copy from before the member's first
// byte until the first flush.
using Window = HistoryWindow<WINDOW_SIZE, BeforeFirstFlush::ZEROS>;

// ---------------------------------------------------------------------------------------
// The decoding loop, for every flag combination.

struct Trees {
  const DecodeEntry* literals = nullptr;  // only with a literal tree
  unsigned literal_bits = 0;
  const DecodeEntry* lengths = nullptr;
  unsigned length_bits = 0;
  const DecodeEntry* distances = nullptr;
  unsigned distance_bits = 0;
};

template <class Bits, bool Coded, bool Dict8k>
int explode_loop(const Trees& trees) {
  constexpr unsigned low_bits = Dict8k ? 7 : 6;
  using Progress = std::conditional_t<Bits::fast, WhenGrowing, EverySymbol>;
  Bits in;
  Progress progress;
  Window w;
  const auto after_flush = [&progress] { progress.after_flush(); };
  const std::int64_t size = decoder_input.uncompressed_size;
  std::int64_t remaining = size;

  while (remaining > 0) {
    if (in.overrun()) [[unlikely]] break;
    progress.before_symbol(size - remaining);
    // A symbol takes at most 1 + 7 + 16 + 16 + 8 = 48 bits: one refill covers it.
    if (in.count < 48) in.refill();
    in.need(1);
    const bool literal = in.peek(1) != 0;
    in.drop(1);
    if (literal) {
      --remaining;
      std::uint8_t byte;
      if constexpr (Coded) {
        const DecodeEntry* e = decode(in, trees.literals, trees.literal_bits);
        if (e == nullptr) {
          in.finish();
          return EXPLODE_BAD_DATA;
        }
        byte = std::uint8_t(e->value);
      } else {
        in.need(8);
        byte = std::uint8_t(in.peek(8));
        in.drop(8);
      }
      w.put(byte, after_flush);
      continue;
    }
    in.need(low_bits);
    const unsigned low = in.peek(low_bits);
    in.drop(low_bits);
    const DecodeEntry* e = decode(in, trees.distances, trees.distance_bits);
    if (e == nullptr) {
      in.finish();
      return EXPLODE_BAD_DATA;
    }
    const unsigned distance = e->value + low;
    e = decode(in, trees.lengths, trees.length_bits);
    if (e == nullptr) {
      in.finish();
      return EXPLODE_BAD_DATA;
    }
    unsigned length = e->value;
    if (e->op != 0) {
      in.need(LONG_LENGTH_BITS);
      length += in.peek(LONG_LENGTH_BITS);
      in.drop(LONG_LENGTH_BITS);
    }
    // A last copy may run past the size: it is completed in full.
    remaining -= length;
    copy_match<Bits::fast>(w, distance, length, after_flush);
  }
  flush_window(w.pos);
  in.finish();
  return decoder_input.compressed_remaining != 0 ? EXPLODE_SIZE_MISMATCH : EXPLODE_OK;
}

template <class Bits>
int explode_with() {
  const bool large = decoder_input.compressed_remaining > LARGE_MEMBER;
  const std::uint16_t flags = headers.local_header.general_flags;
  const bool coded = (flags & FLAG_IMPLODE_LITERALS) != 0;
  const bool dict8k = (flags & FLAG_IMPLODE_8K) != 0;

  // Released on every path, the tables built so far included.
  DecodeTable literal_table, length_table, distance_table;
  Trees trees;
  trees.literal_bits = LITERAL_LOOKUP_BITS;
  trees.length_bits = LENGTH_LOOKUP_BITS;
  trees.distance_bits = large ? LARGE_DISTANCE_LOOKUP_BITS : DISTANCE_LOOKUP_BITS;
  int result = EXPLODE_OK;
  if (coded) {
    result = read_tree(LITERAL_SYMBOLS, LITERAL_SYMBOLS, {}, literal_table, trees.literal_bits);
    if (result != EXPLODE_OK) return result;
  }
  result = read_tree(LENGTH_SYMBOLS, 0, coded ? implode_length_base_3 : implode_length_base_2, length_table,
                     trees.length_bits);
  if (result != EXPLODE_OK) return result;
  result = read_tree(DISTANCE_SYMBOLS, 0, dict8k ? implode_distance_base_8k : implode_distance_base_4k,
                     distance_table, trees.distance_bits);
  if (result != EXPLODE_OK) return result;
  trees.literals = literal_table.get();
  trees.lengths = length_table.get();
  trees.distances = distance_table.get();

  if (coded) {
    return dict8k ? explode_loop<Bits, true, true>(trees) : explode_loop<Bits, true, false>(trees);
  }
  return dict8k ? explode_loop<Bits, false, true>(trees) : explode_loop<Bits, false, false>(trees);
}

}  // namespace

int explode_member() { return explode_with<FastBits>(); }

int explode_member_plain() { return explode_with<PlainBits>(); }

}  // namespace corvune
