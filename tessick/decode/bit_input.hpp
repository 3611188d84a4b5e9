// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ bit input and prefix-code tables.
//
// A member's compressed data are one stream of bits, most significant bit of each byte
// first. The stream is the member's packed_size bytes; a byte that lies beyond the end of
// the archive file reads as 0xFF, and every byte after packed_size as 0, so the decoders
// never read into the next header.
//
// Two readers deliver the same bits:
//   PlainBitInput  the 16-bit register `bit_reg` with `pending_byte` / `pending_count`,
//                  fetching one byte at a time from the archive stream;
//   FastBitInput   a 64-bit window over a 32 KB chunk of the member's bytes, refilled
//                  8 bytes at a time, kept in the decode loop's locals as a BitWindow.
// Both leave the archive where the plain reader stops fetching: ceil((16 + C) / 8) bytes
// into the data for C bits taken from the register, at most packed_size, at most the
// end of the file. The next header is read from there.
//
// Exhausted input: the member's data are its packed_size bytes, or fewer when the file
// ends first. Valid data never use a bit past their end (a decoder may only look ahead
// past it), so both readers count the bits the decoder has used, and once more than
// OVERRUN_BITS past the end have been used the member is damaged: the decoders stop at
// the next symbol boundary, the output ends short and the CRC-32 check reports it. Bits
// fetched ahead (the register's 16, the fast window's 64) do not count.
//
// Code tables: a lookup table of 2^table_bits entries indexed by the next table_bits
// bits; an entry below the symbol count is a symbol, one at or above it the root of an
// overflow tree in `tree_left` / `tree_right` that the following bits walk, one per level.
// Codes are canonical, 1 to 16 bits. A set of lengths is accepted only when it is a
// complete prefix code; all lengths 0 leave the table as it was (what it holds then was
// left by an earlier code, perhaps of an earlier member); any other set, and any length
// above 16, is "Bad Huffman code".
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "tessick/decode/archive_stream.hpp"
#include "tessick/decode/status.hpp"

namespace tessick {

inline constexpr unsigned MAIN_SYMBOLS = 510;     // 256 literals + 254 match lengths (3-256)
inline constexpr unsigned MAIN_TABLE_BITS = 12;
inline constexpr unsigned LENGTH_SYMBOLS = 19;    // the code of the main code's lengths
inline constexpr unsigned DISTANCE_SYMBOLS = 17;  // distance slots 0 to 16
inline constexpr unsigned AUX_SYMBOLS = 19;       // room for the larger of the two
inline constexpr unsigned AUX_TABLE_BITS = 8;
inline constexpr unsigned MAX_CODE_LENGTH = 16;
// A complete code of n symbols has n - 1 inner nodes; node numbers start at the symbol
// count, so 2 * 510 - 1 links cover the main code and the small codes never reach it.
inline constexpr unsigned TREE_SIZE = 2 * MAIN_SYMBOLS - 1;
inline constexpr unsigned NOT_A_SYMBOL = 0xFFFF;
static_assert(LENGTH_SYMBOLS <= AUX_SYMBOLS && DISTANCE_SYMBOLS <= AUX_SYMBOLS);
static_assert(2 * AUX_SYMBOLS - 1 <= MAIN_SYMBOLS, "small-code nodes stay below the main code's");
static_assert(TREE_SIZE <= NOT_A_SYMBOL);

struct DecodeTables {
  std::array<std::uint8_t, MAIN_SYMBOLS> symbol_len{};
  std::array<std::uint16_t, 1u << MAIN_TABLE_BITS> symbol_table{};
  std::array<std::uint8_t, AUX_SYMBOLS> aux_len{};
  std::array<std::uint16_t, 1u << AUX_TABLE_BITS> aux_table{};
  std::array<std::uint16_t, TREE_SIZE> tree_left{};
  std::array<std::uint16_t, TREE_SIZE> tree_right{};
};

inline constexpr std::uint64_t OVERRUN_BITS = 512;
static_assert(OVERRUN_BITS % 8 == 0 && OVERRUN_BITS >= 128, "the fast loops keep a margin of 16 whole bytes");

// Bytes of the member's data that the file holds, from the archive's current position.
inline std::uint64_t member_data_bytes(const ArchiveStream& archive, std::uint32_t packed_size) {
  const std::uint64_t in_file = archive.size() > archive.tell() ? archive.size() - archive.tell() : 0;
  return std::min<std::uint64_t>(packed_size, in_file);
}

// Fills `table` (2^table_bits entries) and the tree links for `lengths` (one per symbol).
enum class CodeBuild { BUILT, NO_CODE, BAD };
// Builds `table` (and the overflow trees of `t`) for `lengths`: BUILT; NO_CODE when every
// length is 0 (the table is left as it was); BAD for a set that is not a complete code,
// a length above 16, or arguments outside the tables.
CodeBuild build_code_table(unsigned symbol_count, std::span<const std::uint8_t> lengths, unsigned table_bits,
                           std::span<std::uint16_t> table, DecodeTables& t);

inline unsigned lookup_symbol(const DecodeTables& t, const std::uint16_t* table, unsigned table_bits, unsigned symbol_count,
                              unsigned bits) {
  unsigned j = table[bits >> (16 - table_bits)];
  if (j >= symbol_count) [[unlikely]] {
    unsigned mask = 1u << (15 - table_bits);
    do {
      if (mask == 0) return NOT_A_SYMBOL;
      j = (bits & mask) ? t.tree_right[j] : t.tree_left[j];
      mask >>= 1;
    } while (j >= symbol_count);
  }
  return j;
}

// ---------------------------------------------------------------------------------------
// Plain reader.

struct PlainBitInput {
  static constexpr bool FAST = false;

  ArchiveStream& archive;
  std::uint32_t remaining;        // packed bytes not yet fetched
  std::uint16_t bit_reg = 0;      // the next 16 bits; top bit next
  std::uint8_t pending_byte = 0;  // its low pending_count bits are not yet in bit_reg
  unsigned pending_count = 0;
  std::uint64_t bits_used = 0;    // bits taken out of bit_reg since start_bit_input
  const std::uint64_t bit_limit;  // bits of data, plus OVERRUN_BITS

  PlainBitInput(ArchiveStream& stream, std::uint32_t packed_size)
      : archive(stream), remaining(packed_size), bit_limit(8 * member_data_bytes(stream, packed_size) + OVERRUN_BITS) {}

  std::uint8_t fetch_byte() {
    if (remaining == 0) return 0;
    --remaining;
    const int c = archive.get();
    return c < 0 ? 0xFF : std::uint8_t(c);
  }

  // Discards the top n (0 to 16) bits of bit_reg and shifts in the next n.
  void refill_bits(unsigned n) {
    bits_used += n;
    bit_reg = std::uint16_t(bit_reg << n);
    while (n > pending_count) {
      n -= pending_count;
      bit_reg = std::uint16_t(bit_reg | (pending_byte << n));
      pending_byte = fetch_byte();
      pending_count = 8;
    }
    pending_count -= n;
    bit_reg = std::uint16_t(bit_reg | (pending_byte >> pending_count));
  }

  unsigned take_bits(unsigned n) {
    const unsigned value = n == 0 ? 0 : unsigned(bit_reg >> (16 - n));
    refill_bits(n);
    return value;
  }

  void start_bit_input() {
    bit_reg = 0;
    pending_byte = 0;
    pending_count = 0;
    refill_bits(16);
    bits_used = 0;
  }

  // More bits past the end of the data used than valid data ever use; `held` of the bits
  // taken out of bit_reg are still unused (method 4's fast_reg).
  bool overrun(unsigned held = 0) const { return bits_used - held > bit_limit; }

  // The interface that the table readers share with FastBits.
  void refill() {}
  unsigned peek16() const { return bit_reg; }
  void drop(unsigned n) { refill_bits(n); }
  unsigned take(unsigned n) { return take_bits(n); }
};

// ---------------------------------------------------------------------------------------
// Fast reader.

inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The decode loops' copy of the reader's state. After refill_fast() at least 56 bits are
// held; bits below `count` are zero or already the right next bits.
//
// The fast loops run while p is below `run_end`: 8 bytes are at hand for each of up to
// FAST_REFILLS calls of refill_fast (each moves p on by at most 7 bytes), and p lies more
// than 8 * FAST_REFILLS - 1 bytes before the point OVERRUN_BITS / 8 bytes past the end of
// the data. The refills then hold no bit beyond that point, and a symbol uses only bits
// that they hold, so no symbol taken there can pass the overrun limit: the loops need no
// test of it.
inline constexpr unsigned FAST_REFILLS = 2;
struct BitWindow {
  std::uint64_t buf = 0;  // next bits, most significant first
  unsigned count = 0;     // bits of buf that are valid
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  const std::uint8_t* run_end = nullptr;  // set with every load of the chunk

  bool can_refill_fast() const { return end - p >= 8; }
  bool can_run_fast() const { return p < run_end; }
  void refill_fast() {
    buf |= load_be64(p) >> count;
    p += (63 - count) >> 3;
    count |= 56;
  }
  unsigned peek16() const { return unsigned(buf >> 48); }
  unsigned peek8() const { return unsigned(buf >> 56); }
  void drop(unsigned n) {
    buf <<= n;
    count -= n;
  }
  unsigned take(unsigned n) {  // n from 0 to 32
    const unsigned value = unsigned((buf >> 1) >> (63 - n));
    drop(n);
    return value;
  }
};

class FastBitInput {
 public:
  static constexpr std::size_t CHUNK_SIZE = 32 * 1024;

  FastBitInput(ArchiveStream& stream, std::uint32_t packed_size);
  bool allocated() const { return chunk_ != nullptr; }

  // The window after start_bit_input: nothing taken yet, 56 bits or more held.
  BitWindow start();

  // At least 56 bits in the window.
  BitWindow refill(BitWindow w) {
    if (!w.can_refill_fast()) [[unlikely]] w = load_more(w);
    w.refill_fast();
    return w;
  }

  // Bits taken from the stream so far.
  std::uint64_t bits_taken(const BitWindow& w) const {
    return (loaded_ - std::uint64_t(w.end - w.p)) * 8 - w.count;
  }

  // More bits past the end of the data used than valid data ever use.
  bool overrun(const BitWindow& w) const { return bits_taken(w) > 8 * data_bytes_ + OVERRUN_BITS; }

  // Leaves the archive where the plain reader would stand after `register_bits` bits had
  // gone through bit_reg.
  void finish(std::uint64_t register_bits);

 private:
  BitWindow load_more(BitWindow w);

  ArchiveStream& archive_;
  std::uint64_t data_start_;
  std::uint32_t packed_size_;
  std::uint64_t data_bytes_;  // the member's bytes that the file holds
  std::uint32_t unloaded_;   // packed bytes not yet loaded into the chunk
  std::uint64_t loaded_ = 0; // stream bytes loaded so far (zeros past packed_size included)
  std::unique_ptr<std::uint8_t[]> chunk_;
};

// FastBitInput with the PlainBitInput interface, for the code-length readers.
struct FastBits {
  static constexpr bool FAST = true;
  FastBitInput& source;
  BitWindow w;

  void refill() { w = source.refill(w); }
  unsigned peek16() const { return w.peek16(); }
  void drop(unsigned n) { w.drop(n); }
  unsigned take(unsigned n) { return w.take(n); }
};

}  // namespace tessick
