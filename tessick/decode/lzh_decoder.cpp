// ARJ methods 1, 2 and 3: one format, LZ77 over a 26624-byte window with static Huffman
// codes sent at the start of every block (the methods differ only in the packer's effort).
//
// Block:   16 bits  number of main-code symbols (0 stands for 65536)
//          length code   19 symbols, read_aux_lengths(19, 5 bits, zero run after index 3)
//          main code    510 symbols, read_symbol_lengths (lengths coded by the length code)
//          distance code 17 symbols, read_aux_lengths(17, 5 bits)
// Symbol:  main code; 0-255 a literal byte; 256-509 a match of length symbol - 253 (3-256),
//          then a distance slot j and j - 1 extra bits: distance 0 for j = 0, else
//          2^(j-1) + extra. The match copies from distance + 1 bytes back, a byte at a
//          time, so it may repeat bytes that it produces itself.
// Tables:  main code 4096 entries (12 bits), length and distance codes 256 entries (8 bits)
//          in turn, overflow trees in the shared tree links.
// Output:  the window is the output buffer: full windows are emitted at 26624 bytes, the
//          rest at the end. Decoding stops on the byte count; a match that passes the
//          unpacked size is still copied whole.
//
// Damaged data: a count of lengths above its array, a run of zero lengths past the end of
// the main code's lengths, a length above 16, a single-symbol code naming a symbol that the
// code does not have, an incomplete or over-full set of lengths, and a table that leads to
// no symbol are "Bad Huffman code". A distance beyond the window is taken round the window;
// the window starts cleared for every member, so a match reaching before the member's first
// byte copies zeros. Everything else decodes to some bytes that the CRC-32 check catches.
// A member whose data run out before its unpacked size (zero bits past packed_size, ones
// past the end of the file) stops after the first symbol that brings the bits used past
// the end of its data above OVERRUN_BITS: a few damaged bytes cannot make gigabytes. The
// fast loop never gets that far (see BitWindow); only the careful path tests it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "tessick/decode/bit_input.hpp"
#include "tessick/decode/decoders.hpp"

namespace tessick {

DecoderSelection decoder_selection;

namespace {

inline constexpr unsigned AUX_COUNT_BITS = 5;
inline constexpr unsigned MAIN_COUNT_BITS = 9;
inline constexpr unsigned LENGTH_CODE_ZERO_RUN_AFTER = 3;
inline constexpr unsigned NO_ZERO_RUN = ~0u;
inline constexpr unsigned MATCH_LENGTH_BIAS = 253;  // symbol 256 is a match of 3
static_assert(MAIN_SYMBOLS - 1 - MATCH_LENGTH_BIAS == 256);
static_assert(MAIN_SYMBOLS < (1u << MAIN_COUNT_BITS) && AUX_SYMBOLS < (1u << AUX_COUNT_BITS));
static_assert(HISTORY_SIZE <= 65536);

using History = std::unique_ptr<std::uint8_t[]>;

History allocate_history() { return History(new (std::nothrow) std::uint8_t[HISTORY_SIZE]()); }

// Lengths of the length code or the distance code into aux_len, then aux_table.
template <class Bits>
Status read_aux_lengths(Bits& in, unsigned count, unsigned width, unsigned zero_run_after) {
  auto& len = tables.aux_len;
  in.refill();
  const unsigned n = in.take(width);
  if (n == 0) {
    // One symbol, which every use gives without taking any bits.
    const unsigned only = in.take(width);
    if (only >= count) return fatal_error(MSG_BAD_HUFFMAN);
    std::fill_n(len.begin(), count, std::uint8_t(0));
    tables.aux_table.fill(std::uint16_t(only));
    return Status::OK;
  }
  if (n > count) return fatal_error(MSG_BAD_HUFFMAN);
  unsigned i = 0;
  while (i < n) {
    // 3 bits 0-6; 7 is followed by one more for each 1 bit, up to the first 0 bit.
    in.refill();
    const unsigned bits = in.peek16();
    unsigned length = bits >> 13;
    if (length == 7)
      for (unsigned mask = 1u << 12; (bits & mask) != 0; mask >>= 1) ++length;
    if (length > MAX_CODE_LENGTH) return fatal_error(MSG_BAD_HUFFMAN);
    in.drop(length < 7 ? 3 : length - 3);
    len[i++] = std::uint8_t(length);
    if (i == zero_run_after) {
      unsigned zeros = in.take(2);
      if (zeros > count - i) return fatal_error(MSG_BAD_HUFFMAN);
      while (zeros-- > 0) len[i++] = 0;
    }
  }
  std::fill(len.begin() + i, len.begin() + count, std::uint8_t(0));
  return build_code_table(count, len, AUX_TABLE_BITS, tables.aux_table);
}

// Lengths of the main code, coded with the length code, into symbol_len, then symbol_table.
template <class Bits>
Status read_symbol_lengths(Bits& in) {
  auto& len = tables.symbol_len;
  in.refill();
  const unsigned n = in.take(MAIN_COUNT_BITS);
  if (n == 0) {
    const unsigned only = in.take(MAIN_COUNT_BITS);
    if (only >= MAIN_SYMBOLS) return fatal_error(MSG_BAD_HUFFMAN);
    len.fill(0);
    tables.symbol_table.fill(std::uint16_t(only));
    return Status::OK;
  }
  if (n > MAIN_SYMBOLS) return fatal_error(MSG_BAD_HUFFMAN);
  unsigned i = 0;
  while (i < n) {
    in.refill();
    const unsigned t = lookup_symbol(tables.aux_table.data(), AUX_TABLE_BITS, LENGTH_SYMBOLS, in.peek16());
    if (t == NOT_A_SYMBOL) return fatal_error(MSG_BAD_HUFFMAN);
    in.drop(tables.aux_len[t]);
    if (t > 2) {  // a length of t - 2
      len[i++] = std::uint8_t(t - 2);
      continue;
    }
    // 0: one zero length; 1: 3-18 of them; 2: 20-531 of them.
    const unsigned zeros = t == 0 ? 1 : t == 1 ? in.take(4) + 3 : in.take(9) + 20;
    if (zeros > MAIN_SYMBOLS - i) return fatal_error(MSG_BAD_HUFFMAN);
    std::fill_n(len.begin() + i, zeros, std::uint8_t(0));
    i += zeros;
  }
  std::fill(len.begin() + i, len.end(), std::uint8_t(0));
  return build_code_table(MAIN_SYMBOLS, len, MAIN_TABLE_BITS, tables.symbol_table);
}

template <class Bits>
Status start_block(Bits& in, std::uint16_t& block_left) {
  in.refill();
  block_left = std::uint16_t(in.take(16));
  if (read_aux_lengths(in, LENGTH_SYMBOLS, AUX_COUNT_BITS, LENGTH_CODE_ZERO_RUN_AFTER) != Status::OK)
    return Status::FATAL;
  if (read_symbol_lengths(in) != Status::OK) return Status::FATAL;
  return read_aux_lengths(in, DISTANCE_SYMBOLS, AUX_COUNT_BITS, NO_ZERO_RUN);
}

// Copies a match that neither wraps its source nor its destination round the window,
// with the result of a forward byte-at-a-time copy.
inline void copy_match(std::uint8_t* ring, std::uint32_t to, std::uint32_t from, unsigned length) {
  if (from < to && to - from < length) {
    // The match overlaps the bytes it produces.
    if (to - from == 1) {
      std::memset(ring + to, ring[from], length);
    } else {
      for (unsigned k = 0; k < length; ++k) ring[to + k] = ring[from + k];
    }
  } else {
    std::memmove(ring + to, ring + from, length);  // no overlap, or reading ahead of writing
  }
}

}  // namespace

Status decode_methods_1_to_3_plain(ArchiveStream& archive, std::uint32_t packed_size,
                                   std::int32_t unpacked_size, MemberSink& sink) {
  History history = allocate_history();
  if (!history) return fatal_error(MSG_OUT_OF_MEMORY);
  std::uint8_t* const ring = history.get();
  PlainBitInput in(archive, packed_size);
  std::uint16_t block_left = 0;
  in.start_bit_input();
  std::uint32_t pos = 0;
  std::int64_t done = 0;
  if (unpacked_size > 0) {
    for (;;) {
      if (block_left == 0 && start_block(in, block_left) != Status::OK) return Status::FATAL;
      block_left = std::uint16_t(block_left - 1);
      const unsigned symbol = lookup_symbol(tables.symbol_table.data(), MAIN_TABLE_BITS, MAIN_SYMBOLS, in.bit_reg);
      if (symbol == NOT_A_SYMBOL) return fatal_error(MSG_BAD_HUFFMAN);
      in.refill_bits(tables.symbol_len[symbol]);
      if (symbol <= 255) {
        ring[pos] = std::uint8_t(symbol);
        ++done;
        if (++pos == HISTORY_SIZE) {
          if (sink.emit_block({ring, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
          pos = 0;
        }
      } else {
        const unsigned length = symbol - MATCH_LENGTH_BIAS;
        done += length;
        const unsigned slot = lookup_symbol(tables.aux_table.data(), AUX_TABLE_BITS, DISTANCE_SYMBOLS, in.bit_reg);
        if (slot == NOT_A_SYMBOL) return fatal_error(MSG_BAD_HUFFMAN);
        in.refill_bits(tables.aux_len[slot]);
        const std::uint32_t distance = slot == 0 ? 0 : (1u << (slot - 1)) + in.take_bits(slot - 1);
        if (copy_match_bytewise(ring, pos, match_source(pos, distance), length, sink) != Status::OK)
          return Status::FATAL;
      }
      if (run.progress_hwnd != 0) sink.report_progress(done);
      if (done >= unpacked_size || in.overrun()) break;
    }
  }
  if (pos > 0) return sink.emit_block({ring, pos});
  return Status::OK;
}

namespace {

// State of the fast loop between runs of decode_run.
struct LzhState {
  BitWindow w;
  std::uint32_t pos = 0;
  std::int64_t done = 0;
  std::uint32_t block_left = 0;  // symbols left in the block; a size field of 0 is 65536
  bool bad_code = false;  // a distance slot led nowhere (the symbol is taken)
};

// Decodes symbols for as long as nothing but decoding is needed: the block has symbols
// left, a match cannot reach the end of the window, 8 input bytes are at hand for each
// refill, no symbol can overrun the data (BitWindow::can_run_fast), and `done` stays below
// `stop` (the unpacked size or the next percentage's count). Calls nothing, so that its
// state stays in registers.
[[gnu::noinline]] LzhState decode_run(LzhState s, std::uint8_t* const ring, const std::int64_t stop) {
  BitWindow w = s.w;
  std::uint32_t pos = s.pos;
  std::int64_t done = s.done;
  unsigned left = s.block_left;
  constexpr std::uint32_t LAST_SAFE_POS = HISTORY_SIZE - 1 - 256;  // a match of 256 stays inside
  while (left != 0 && done < stop && pos <= LAST_SAFE_POS && w.can_run_fast()) {
    w.refill_fast();
    const unsigned symbol = lookup_symbol(tables.symbol_table.data(), MAIN_TABLE_BITS, MAIN_SYMBOLS, w.peek16());
    if (symbol == NOT_A_SYMBOL) [[unlikely]] break;  // left for the careful path to report
    --left;
    w.drop(tables.symbol_len[symbol]);
    if (symbol <= 255) {
      ring[pos++] = std::uint8_t(symbol);
      ++done;
      continue;
    }
    const unsigned length = symbol - MATCH_LENGTH_BIAS;
    done += length;
    const unsigned slot = lookup_symbol(tables.aux_table.data(), AUX_TABLE_BITS, DISTANCE_SYMBOLS, w.peek16());
    if (slot == NOT_A_SYMBOL) [[unlikely]] {
      s.bad_code = true;
      break;
    }
    w.drop(tables.aux_len[slot]);
    const std::uint32_t distance = slot == 0 ? 0 : (1u << (slot - 1)) + w.take(slot - 1);
    std::uint32_t from = match_source(pos, distance);
    if (from + length <= HISTORY_SIZE) [[likely]] {
      copy_match(ring, pos, from, length);
      pos += length;
    } else {
      for (unsigned k = 0; k < length; ++k) {
        ring[pos++] = ring[from];
        if (++from == HISTORY_SIZE) from = 0;
      }
    }
  }
  s.w = w;
  s.pos = pos;
  s.done = done;
  s.block_left = left;
  return s;
}

}  // namespace

Status decode_methods_1_to_3(ArchiveStream& archive, std::uint32_t packed_size,
                             std::int32_t unpacked_size, MemberSink& sink) {
  History history = allocate_history();
  FastBitInput source(archive, packed_size);
  if (!history || !source.allocated()) return fatal_error(MSG_OUT_OF_MEMORY);
  std::uint8_t* const ring = history.get();
  LzhState s;
  s.w = source.start();
  const std::int64_t target = unpacked_size;
  if (unpacked_size > 0) {
    for (;;) {
      if (s.block_left == 0) [[unlikely]] {
        FastBits bits{source, s.w};
        std::uint16_t block_size = 0;
        if (start_block(bits, block_size) != Status::OK) return Status::FATAL;
        s.w = bits.w;
        s.block_left = block_size == 0 ? 65536u : block_size;
      }
      s = decode_run(s, ring, std::min(target, sink.next_report));
      if (s.bad_code) return fatal_error(MSG_BAD_HUFFMAN);
      if (s.done >= target || s.done >= sink.next_report) {
        // The run stopped right after the symbol that reached the count.
        sink.note_progress(s.done);
        if (s.done >= target) break;
        continue;
      }
      if (s.block_left == 0) continue;
      // One symbol the careful way: near the end of the window or of the input chunk.
      s.w = source.refill(s.w);
      const unsigned symbol = lookup_symbol(tables.symbol_table.data(), MAIN_TABLE_BITS, MAIN_SYMBOLS, s.w.peek16());
      if (symbol == NOT_A_SYMBOL) return fatal_error(MSG_BAD_HUFFMAN);
      --s.block_left;
      s.w.drop(tables.symbol_len[symbol]);
      if (symbol <= 255) {
        ring[s.pos] = std::uint8_t(symbol);
        ++s.done;
        if (++s.pos == HISTORY_SIZE) {
          if (sink.emit_block({ring, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
          s.pos = 0;
        }
      } else {
        const unsigned length = symbol - MATCH_LENGTH_BIAS;
        s.done += length;
        const unsigned slot = lookup_symbol(tables.aux_table.data(), AUX_TABLE_BITS, DISTANCE_SYMBOLS, s.w.peek16());
        if (slot == NOT_A_SYMBOL) return fatal_error(MSG_BAD_HUFFMAN);
        s.w.drop(tables.aux_len[slot]);
        const std::uint32_t distance = slot == 0 ? 0 : (1u << (slot - 1)) + s.w.take(slot - 1);
        if (copy_match_bytewise(ring, s.pos, match_source(s.pos, distance), length, sink) != Status::OK)
          return Status::FATAL;
      }
      sink.note_progress(s.done);
      if (s.done >= target || source.overrun(s.w)) break;
    }
  }
  if (s.pos > 0 && sink.emit_block({ring, s.pos}) != Status::OK) return Status::FATAL;
  source.finish(source.bits_taken(s.w));
  return Status::OK;
}

}  // namespace tessick
