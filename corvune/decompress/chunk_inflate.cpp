// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate in chunks: one Deflate stream (RFC 1951) decoded from several places at once,
// the two-stage scheme of Kerbiriou and Chikhi ("Parallel decompression of gzip-compressed
// files and random access to DNA sequences", 2019) and of Knespel and Brunst
// ("Rapidgzip", HPDC 2023).
//
// Format as read here: blocks of 3 header bits (BFINAL, then BTYPE: 0 stored, 1 fixed
// code, 2 dynamic code, 3 reserved), least significant bit first; a stored block goes on
// at the next byte boundary with LEN, NLEN = ~LEN and LEN bytes; a dynamic block with
// HLIT (5 bits, 257 + HLIT literal/length codes), HDIST (5, 1 + HDIST distance codes),
// HCLEN (4, 4 + HCLEN code-length code lengths of 3 bits in the order 16, 17, 18, 0, 8,
// ...), the code lengths in that code (16: the previous length 3-6 times, 17: 3-10 zeros,
// 18: 11-138 zeros), then the symbols. Matches reach at most 32768 bytes back, across
// blocks.
//
// The scheme. The compressed bytes are cut into chunks of a fixed size. Stage 1 finds in
// chunk k the first bit where a block plausibly starts: a stored block whose LEN and NLEN
// match and whose bytes are there, or a dynamic block (not the final one) whose header
// passes checks that real encoders always pass: HLIT and HDIST at most 29, a complete
// code-length code (or a single code of 1 bit), code lengths that do not start with a
// repeat of the previous one nor run a repeat past their end, an end-of-block code, a
// complete literal/length code and a complete distance code (or a single one of 1 bit).
// The cheap tests come first: at a random bit, 7 in 8 fail on the three header bits and
// most of the rest on the 3-bit lengths' Kraft sum, a few instructions each. A candidate
// is then decoded ahead (8 KiB of output, or 8 KiB of input for a run of small blocks, or
// to the end of a final block that ends in the last 16 bytes of the data; a stored
// candidate first to the end of its block) and kept if nothing fails. (A final block
// elsewhere is no evidence: the noise after a false stored block, one byte off the true
// header 00 FF FF 00 00 of zlib's level 0, read as a fixed final block of one byte.) Fixed-code blocks cannot be told from noise and are never taken.
// Stage 2 decodes from the start found until the first block boundary at or after the
// chunk's end with an unknown window: the output is 16-bit values, a literal its byte and
// a copy from before the chunk's first byte a marker, 256 + its place in the 32 KiB before
// the chunk (0 is 32768 bytes back); copies inside the chunk copy values, markers too.
// Once the last 32 KiB of output hold no marker no copy can reach one, and the rest is
// decoded as bytes. Stage 3 stitches in order: chunk k is taken only if the decode before
// it stopped exactly at its start (or, for a stored block, anywhere in the zero bits that
// lead to the same byte boundary); then its markers are replaced from the 32 KiB before it.
// Where a chunk is not taken (no start found, a false start, a start that is a block
// boundary but not the one the decode before it meets) the decode before it goes on, block
// by block, as the sequential decoder would. A false start therefore costs time, never a
// byte: every byte handed on comes from a decode that began at a boundary the sequential
// decode reached, with the window it had.
//
// Window: 32 KiB before the output (CHUNK_HISTORY bytes of room in front of the bytes);
// the first chunk's holds the window given (what the sequential decoder's shared window
// holds before the member: its copies from before the first byte read it).
// Tables: flat tables of huffman.hpp (build_flat_table, the sequential decoder's builder),
// first levels of 10 bits (literal/length) and 8 (distance) for dynamic blocks, 9 and 5
// for the fixed code (one level), 7 for the code-length code; one set per worker.
//
// Damaged data: every check of the sequential decoder (inflate_decoder.hpp) is made at the same
// point with the same result (1 for invalid data, 2 for a reserved block type or an
// over-subscribed code), with zero bits after the end of the data and a failure once a
// code or field used one of them; the incomplete-tree notes are recorded. A dynamic
// block's header is read and its tables built by the sequential decoder's own steps
// (dynamic_header.hpp). Nothing depends
// on the window but the values copied, so a decode from a verified boundary fails exactly
// where the sequential one does, after the same output. Not here: the member's output
// limit (result 4) and the notes' text.
//
// Speed: the byte output has a loop of its own (fast_bytes: three literals or a match
// per refill) for all but the ends of the data and of the buffer; elsewhere, and for the
// 16-bit values, one symbol per step with a refill when fewer than 32 bits are held.
// Stage 2 decodes at about 90 % of the sequential fast Inflate's speed, and stage 1 takes
// about 1.1 ms per 4 MiB chunk (docs/inflate.md has the measurements).
#include "corvune/decompress/chunk_inflate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include <sys/mman.h>

#include "corvune/decompress/deflate_format.hpp"
#include "corvune/decompress/dynamic_header.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "shared/crc32.hpp"
#include "shared/lz_copy.hpp"

namespace corvune {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;
constexpr std::size_t MAPPED_FROM = 2 * HUGE_PAGE;

// Anonymous memory of `bytes` (a multiple of HUGE_PAGE), or null.
void* map_huge(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE);  // a request: without it the pages are small
  return p;
}

}  // namespace

template <class T>
bool ChunkBuffer<T>::reserve(std::size_t n, std::size_t keep) {
  if (n <= capacity_) return true;
  if (n > SIZE_MAX / sizeof(T) - HUGE_PAGE) return false;
  const std::size_t bytes = n * sizeof(T);
  const std::size_t mapped = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  void* grown = nullptr;
  if (bytes >= MAPPED_FROM) {
    grown = map_huge(mapped);
    if (grown != nullptr && keep != 0) std::memcpy(grown, data_, keep * sizeof(T));
  } else {
    grown = std::malloc(bytes);
    if (grown != nullptr && keep != 0) std::memcpy(grown, data_, keep * sizeof(T));
  }
  if (grown == nullptr) return false;
  release();
  data_ = static_cast<T*>(grown);
  capacity_ = bytes >= MAPPED_FROM ? mapped / sizeof(T) : n;
  return true;
}

template <class T>
void ChunkBuffer<T>::release() {
  if (data_ != nullptr) {
    if (capacity_ * sizeof(T) >= MAPPED_FROM) ::munmap(data_, capacity_ * sizeof(T));
    else std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

template class ChunkBuffer<std::uint8_t>;
template class ChunkBuffer<std::uint16_t>;

namespace {

using deflate::distance_base;
using deflate::distance_extra;
using deflate::fixed_distance_lengths;
using deflate::fixed_literal_lengths;
using deflate::length_base;
using deflate::length_extra;
static_assert(distance_base[29] + (1 << 13) - 1 == CHUNK_HISTORY);

constexpr unsigned LITERAL_LOOKUP = 10;
constexpr unsigned DISTANCE_LOOKUP = 8;
constexpr unsigned FIXED_LITERAL_LOOKUP = 9;
constexpr unsigned FIXED_DISTANCE_LOOKUP = 5;
constexpr unsigned MAX_MATCH = 258;

// Room kept after the write position of the byte output: a whole match and what the
// match copy may write past it (lz_copy<15>: up to 15 bytes).
constexpr std::size_t BYTE_ROOM = MAX_MATCH + 64;
constexpr std::size_t MAX_STORED = 65535;  // a stored block's bytes
constexpr std::size_t FIRST_CAPACITY = std::size_t(1) << 20;

// Trial decodes of stage 1.
constexpr std::size_t TRIAL_OUTPUT = 8192;
constexpr std::uint64_t TRIAL_BITS = 8 * 8192;
constexpr std::uint64_t TRIAL_END_BITS = 8 * 16;  // a final block ends a trial this near the end

// Internal results besides INFLATE_*.
constexpr int OUTPUT_STOP = -1;  // the trial has produced what it asked for
constexpr int SWITCHED = -2;     // the wide output has gone over to bytes

}  // namespace

struct ChunkTables {
  std::array<std::uint32_t, FLAT_TABLE_SLOTS> literal;
  std::array<std::uint32_t, FLAT_TABLE_SLOTS> distance;
  std::array<std::uint32_t, 1u << FIXED_LITERAL_LOOKUP> fixed_literal;
  std::array<std::uint32_t, 1u << FIXED_DISTANCE_LOOKUP> fixed_distance;
  bool fixed_made = false;
  TableAllocationHook allocations;  // this worker's count (the builder counts tables)
  ChunkOutput trial;
};

void ChunkTablesDeleter::operator()(ChunkTables* tables) const { delete tables; }
ChunkTablesPtr make_chunk_tables() { return ChunkTablesPtr(new (std::nothrow) ChunkTables); }

namespace {

// ---------------------------------------------------------------------------------------
// Bit input: least significant bit first from any bit of the data, with zero bits after
// the end. `count` bits are held; the bits above them are zero or the bits that follow.

struct Bits {
  const std::uint8_t* begin;
  const std::uint8_t* next;
  const std::uint8_t* end;
  std::uint64_t buffer = 0;
  unsigned count = 0;
  std::uint64_t padding = 0;  // zero bits appended after the end

  Bits(std::span<const std::uint8_t> data, std::uint64_t bit) : begin(data.data()), end(data.data() + data.size()) {
    const std::uint64_t byte = bit >> 3;
    if (byte <= data.size()) {
      next = begin + byte;
    } else {
      next = end;
      padding = 8 * (byte - data.size());  // already passed: the first drop is past the end
    }
    refill();
    drop(unsigned(bit & 7));
  }

  // Leaves at least 56 bits.
  void refill() {
    if (end - next >= 8) {
      buffer |= load_le64(next) << count;
      next += (63 - count) >> 3;
      count |= 56;
    } else {
      refill_slowly();
    }
  }
  [[gnu::noinline]] void refill_slowly() {
    while (count <= 56) {
      std::uint64_t byte = 0;
      if (next != end) byte = *next++;
      else padding += 8;
      buffer |= byte << count;
      count += 8;
    }
  }
  // At least `n` bits held (at most 56).
  void need(unsigned n) {
    if (count < n) refill();
  }
  unsigned peek(unsigned n) const { return unsigned(buffer) & low_bit_masks[n]; }
  void drop(unsigned n) {
    buffer >>= n;
    count -= n;
  }
  // A dropped bit was one of the zero bits appended (they are on top).
  bool past_end() const { return count < padding; }
  std::uint64_t position() const { return 8 * std::uint64_t(next - begin) + padding - count; }
};

// 64 bits of the data from `bit` on, the first 57 of them valid, zeros after the end.
inline std::uint64_t bits_at(std::span<const std::uint8_t> data, std::uint64_t bit) {
  const std::uint64_t byte = bit >> 3;
  std::uint64_t v = 0;
  if (byte + 8 <= data.size()) {
    v = load_le64(data.data() + byte);
  } else {
    for (std::uint64_t i = 0; i < 8 && byte + i < data.size(); ++i) v |= std::uint64_t(data[byte + i]) << (8 * i);
  }
  return v >> (bit & 7);
}

// A stored block's header (BFINAL 0) at `bit`, its padding to the byte boundary zero:
// the last bit from which the same header, padding and LEN follow; else `bit` itself.
std::uint64_t stored_start_last(std::span<const std::uint8_t> data, std::uint64_t bit) {
  const std::uint64_t v = bits_at(data, bit);
  const std::uint64_t boundary = (bit + 3 + 7) & ~std::uint64_t(7);
  const unsigned zeros = unsigned(boundary - bit);  // 3 to 10
  if ((v & low_bit_masks[zeros]) != 0) return bit;
  return boundary - 3;
}

// ---------------------------------------------------------------------------------------
// Dynamic block headers

struct Code {
  const std::uint32_t* literal;
  const std::uint32_t* distance;
  unsigned literal_bits, distance_bits;
};

// Kraft sum of a code in units of 2^-15: 32768 for a complete code.
unsigned kraft_sum(std::span<const std::uint16_t> lengths, unsigned& codes) {
  unsigned sum = 0;
  codes = 0;
  for (auto l : lengths) {
    if (l == 0) continue;
    ++codes;
    sum += 32768u >> l;
  }
  return sum;
}

// The stage-1 header checks at `bit`: a plausible stored or dynamic block that is not the
// final one. Sets `stored`.
bool plausible_header(std::span<const std::uint8_t> data, std::uint64_t bit, TableAllocationHook& allocations,
                      bool& stored) {
  const std::uint64_t v = bits_at(data, bit);
  const unsigned header = unsigned(v & 7);
  if (header == 0) {
    // BFINAL 0, stored: zero padding up to the byte boundary, then LEN and NLEN.
    const std::uint64_t boundary = (bit + 3 + 7) & ~std::uint64_t(7);
    if (((v >> 3) & low_bit_masks[boundary - bit - 3]) != 0) return false;
    const std::uint64_t at = boundary >> 3;
    if (at + 4 > data.size()) return false;
    const unsigned len = data[at] | unsigned(data[at + 1]) << 8;
    const unsigned nlen = data[at + 2] | unsigned(data[at + 3]) << 8;
    if (nlen != (~len & 0xFFFFu)) return false;
    if (at + 4 + len > data.size()) return false;
    stored = true;
    return true;
  }
  if (header != 4) return false;  // BFINAL 0, BTYPE 2
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  const unsigned length_code_count = 4 + unsigned((v >> 13) & 15);
  // The code-length code's Kraft sum in units of 2^-7, from the 3-bit lengths.
  const std::uint64_t w = bits_at(data, bit + 17);
  unsigned sum = 0, ones = 0, codes = 0;
  for (unsigned i = 0; i < length_code_count; ++i) {
    const unsigned l = unsigned(w >> (3 * i)) & 7;
    if (l == 0) continue;
    sum += 128u >> l;
    ones += l == 1;
    ++codes;
  }
  if (sum != 128 && !(codes == 1 && ones == 1)) return false;

  Bits b(data, bit + 3);
  deflate::BlockLengths lengths;
  if (deflate::read_code_lengths<deflate::FlatLengthCode>(b, lengths, allocations, deflate::LengthChecks::PLAUSIBLE) !=
      INFLATE_OK)
    return false;
  if (lengths.lengths[256] == 0) return false;
  unsigned literal_codes = 0, distance_codes = 0;
  if (kraft_sum(lengths.literal(), literal_codes) != 32768) return false;
  const unsigned distance_sum = kraft_sum(lengths.distance(), distance_codes);
  if (distance_sum != 32768 && !(distance_codes == 1 && distance_sum == 16384)) return false;
  stored = false;
  return true;
}

// ---------------------------------------------------------------------------------------
// The decoder

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> data, ChunkTables& tables, ChunkOutput& out)
      : data_(data), tables_(tables), out_(out), bits_(data, out.end_bit) {}

  // A trial decode: passes when it has decoded `min_blocks` blocks and then TRIAL_OUTPUT
  // bytes or TRIAL_BITS bits, or the final block, without a failure.
  void make_trial(std::size_t min_blocks) {
    trial_ = true;
    min_blocks_ = min_blocks;
    if (min_blocks == 0) arm_trial();
  }
  bool trial_passed() const { return trial_passed_; }

  // Decodes blocks until the first boundary at or after `stop_bit`, the final block's end
  // or a failure.
  void run(std::uint64_t stop_bit);
  // Stops the decode once `cap` output positions are written, or `wide` while the output
  // is 16-bit values.
  void cap_output(std::size_t cap, std::size_t wide = SIZE_MAX) {
    output_stop_ = cap;
    wide_stop_ = wide;
  }
  void cancel_on(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 private:
  void arm_trial() {
    output_stop_ = out_.size + TRIAL_OUTPUT;
    trial_mark_ = bits_.position();
  }
  void run_blocks(std::uint64_t stop_bit);
  int block(bool& final);
  int stored_block();
  int dynamic_block();
  int fixed_block();
  int huffman_block(const Code& c);
  template <class Out>
  int symbols(const Code& c, Out& o);
  template <class Out>
  int fast_bytes(const Code& c, Out& o, Bits& b);
  struct ByteOut;
  struct WideOut;
  bool switch_to_bytes();
  void slide();
  bool maybe_switch() {
    if (out_.wide_active && out_.size - out_.last_marker >= CHUNK_HISTORY) return switch_to_bytes();
    return true;
  }
  // Room for `n` more output values (wide or bytes, whichever is active).
  bool room_for(std::size_t n);
  // When an output's buffer is full (its size stored): OUTPUT_STOP at the stop, else
  // room for a whole match, or INFLATE_NO_MEMORY.
  int after_full_output() {
    if (out_.size >= output_stop_ || (out_.wide_active && out_.size >= wide_stop_)) return OUTPUT_STOP;
    return room_for(MAX_MATCH) ? INFLATE_OK : INFLATE_NO_MEMORY;
  }

  std::span<const std::uint8_t> data_;
  ChunkTables& tables_;
  ChunkOutput& out_;
  Bits bits_;
  bool trial_ = false;
  bool trial_passed_ = false;
  std::size_t min_blocks_ = 0;
  std::size_t output_stop_ = SIZE_MAX;
  std::size_t wide_stop_ = SIZE_MAX;
  std::uint64_t trial_mark_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;  // set: stop at the next block boundary
};

// Buffers grow by doubling, but never past what the caps can fill (the caps bound a
// decode's memory): a stored block may run MAX_STORED past them.
bool Decoder::room_for(std::size_t n) {
  auto grown = [&](std::size_t want, std::size_t capacity, std::size_t least, std::size_t most) {
    return std::max(want, std::min(std::max(2 * capacity, least), most));
  };
  if (out_.wide_active) {
    const std::size_t want = out_.size + n;
    if (want <= out_.wide.capacity()) return true;
    const std::size_t stop = std::min(output_stop_, wide_stop_);
    const std::size_t most = stop > SIZE_MAX / 2 ? SIZE_MAX : stop + MAX_STORED + MAX_MATCH;
    return out_.wide.reserve(grown(want, out_.wide.capacity(), 65536, most), out_.size);
  }
  if (out_.slide_span != 0 && out_.size - out_.held_from > out_.slide_span) slide();
  const std::size_t end = out_.index_of(out_.size);
  const std::size_t want = end + n + BYTE_ROOM;
  if (want <= out_.bytes.capacity()) return true;
  if (out_.slide_span == 0 && output_stop_ <= SIZE_MAX / 2) {
    // Capped: at once all the cap can fill, so that a buffer used again never grows again
    // (growing in steps, the buffers of -p took 11 % of the workers' time in fresh pages).
    return out_.bytes.reserve(std::max(want, CHUNK_HISTORY + output_stop_ + MAX_STORED + BYTE_ROOM), end);
  }
  return out_.bytes.reserve(grown(want, out_.bytes.capacity(), FIRST_CAPACITY, SIZE_MAX), end);
}

// Drops the kept positions but the last SLIDE_KEEP (matches reach 32 KiB back, and the
// ends of the last blocks are wanted), their CRC-32 joining dropped_crc.
void Decoder::slide() {
  ChunkOutput& o = out_;
  const std::size_t drop_to = o.size - SLIDE_KEEP;
  std::uint8_t* const bytes = o.bytes.data();
  const std::size_t n = drop_to - o.held_from;
  o.dropped_crc = pelmora::crc32_combine(o.dropped_crc, pelmora::crc32_of({bytes + o.index_of(o.held_from), n}), n);
  std::memmove(bytes + CHUNK_HISTORY + o.keep_head, bytes + o.index_of(drop_to), SLIDE_KEEP);
  o.held_from = drop_to;
}

bool Decoder::switch_to_bytes() {
  const std::size_t n = out_.size;
  // Sized, where caps are set, for every decode they allow (see room_for).
  const std::size_t head = std::max({n, CHUNK_HISTORY, wide_stop_ <= SIZE_MAX / 2 ? wide_stop_ + MAX_STORED : 0});
  const std::size_t room =
      out_.slide_span != 0 ? CHUNK_HISTORY + head + out_.slide_span + MAX_STORED + BYTE_ROOM
      : output_stop_ <= SIZE_MAX / 2
          ? std::max(CHUNK_HISTORY + n + BYTE_ROOM, CHUNK_HISTORY + output_stop_ + MAX_STORED + BYTE_ROOM)
          : std::max(CHUNK_HISTORY + 2 * n + BYTE_ROOM, FIRST_CAPACITY);
  if (!out_.bytes.reserve(room, 0)) return false;
  std::uint8_t* const to = out_.bytes.data() + CHUNK_HISTORY;
  const std::uint16_t* const from = out_.wide.data();
  for (std::size_t i = 0; i < n; ++i) to[i] = std::uint8_t(from[i]);  // markers for now as any byte
  out_.wide_size = n;
  out_.wide_active = false;
  if (out_.slide_span != 0) out_.keep_head = out_.held_from = std::max(n, CHUNK_HISTORY);
  return true;
}

void Decoder::run(std::uint64_t stop_bit) {
  run_blocks(stop_bit);
  out_.reach_bit = out_.failed() ? out_.failure_bit : bits_.position();
}

void Decoder::run_blocks(std::uint64_t stop_bit) {
  while (!out_.done()) {
    if (bits_.position() >= stop_bit) break;
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) break;
    bool final = false;
    const int r = block(final);
    if (r == OUTPUT_STOP) {
      trial_passed_ = true;
      break;
    }
    if (r != INFLATE_OK) {
      out_.result = r;
      out_.failure_bit = bits_.position();
      break;
    }
    out_.end_bit = bits_.position();
    ++out_.blocks;
    std::copy_backward(out_.recent_ends.begin(), out_.recent_ends.end() - 1, out_.recent_ends.end());
    out_.recent_ends[0] = {out_.end_bit, out_.size};
    if (!maybe_switch()) {
      out_.result = INFLATE_NO_MEMORY;
      out_.failure_bit = out_.end_bit;
      break;
    }
    if (final) {
      out_.final_block = true;
      // A short final block inside the data is no evidence: noise after a false stored
      // block often reads as a fixed block with an early end of block.
      const std::uint64_t data_bits = 8 * std::uint64_t(data_.size());
      trial_passed_ = trial_ && data_bits - std::min(out_.end_bit, data_bits) < TRIAL_END_BITS;
      break;
    }
    if (trial_) {
      if (out_.blocks == min_blocks_ && min_blocks_ != 0) arm_trial();
      if (out_.blocks >= min_blocks_ &&
          (out_.size >= output_stop_ || bits_.position() - trial_mark_ >= TRIAL_BITS)) {
        trial_passed_ = true;
        break;
      }
    }
  }
}

int Decoder::block(bool& final) {
  Bits& b = bits_;
  if (b.count < 3) b.refill();
  final = b.peek(1) != 0;
  b.drop(1);
  const unsigned type = b.peek(2);
  b.drop(2);
  if (b.past_end()) return INFLATE_BAD_DATA;
  switch (type) {
    case 0: return stored_block();
    case 1: return fixed_block();
    case 2: return dynamic_block();
    default: return INFLATE_BAD_CODE;
  }
}

int Decoder::stored_block() {
  Bits& b = bits_;
  b.drop(b.count % 8);
  if (b.count < 32) b.refill();
  unsigned length = b.peek(16);
  b.drop(16);
  if (b.peek(16) != (~length & 0xFFFFu)) return INFLATE_BAD_DATA;
  b.drop(16);
  if (b.past_end()) return INFLATE_BAD_DATA;
  if (!room_for(length)) return INFLATE_NO_MEMORY;
  const bool wide = out_.wide_active;
  auto put = [&](const std::uint8_t* from, std::size_t n) {
    if (wide) {
      std::uint16_t* const to = out_.wide.data() + out_.size;
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(out_.bytes.data() + out_.index_of(out_.size), from, n);
    }
    out_.size += n;
  };
  while (length > 0) {
    if (b.count >= 8 || b.next == b.end) {
      // From the buffer, or past the end of the data (zero bytes).
      if (b.count < 8) b.refill();
      const std::uint8_t byte = std::uint8_t(b.peek(8));
      b.drop(8);
      if (b.past_end()) return INFLATE_BAD_DATA;
      put(&byte, 1);
      --length;
      continue;
    }
    // The buffer is empty: straight from the data.
    b.buffer = 0;
    const std::size_t n = std::min<std::size_t>(length, std::size_t(b.end - b.next));
    put(b.next, n);
    b.next += n;
    length -= unsigned(n);
  }
  return INFLATE_OK;
}

int Decoder::fixed_block() {
  ChunkTables& t = tables_;
  if (!t.fixed_made) {
    unsigned literal_bits = FIXED_LITERAL_LOOKUP, distance_bits = FIXED_DISTANCE_LOOKUP, widest = 0;
    int r = build_flat_table(fixed_literal_lengths, 257, length_base, length_extra, t.fixed_literal, literal_bits,
                             widest, t.allocations);
    if (r != TABLE_COMPLETE) return r;
    // Symbols 30 and 31 have no code: an incomplete code, accepted.
    r = build_flat_table(fixed_distance_lengths, 0, distance_base, distance_extra, t.fixed_distance, distance_bits,
                         widest, t.allocations);
    if (r > TABLE_INCOMPLETE) return r;
    t.fixed_made = true;
  }
  return huffman_block({t.fixed_literal.data(), t.fixed_distance.data(), FIXED_LITERAL_LOOKUP, FIXED_DISTANCE_LOOKUP});
}

// A dynamic block's tables for build_block_tables: flat, in the worker's arrays.
struct BlockTables {
  ChunkTables& t;
  unsigned literal_bits = LITERAL_LOOKUP, distance_bits = DISTANCE_LOOKUP;
  unsigned widest = 0;

  int literal(std::span<const std::uint16_t> lengths, unsigned& bits) {
    const int r =
        build_flat_table(lengths, 257, length_base, length_extra, t.literal, literal_bits, widest, t.allocations);
    bits = literal_bits;
    return r;
  }
  int distance(std::span<const std::uint16_t> lengths) {
    return build_flat_table(lengths, 0, distance_base, distance_extra, t.distance, distance_bits, widest,
                            t.allocations);
  }
};

int Decoder::dynamic_block() {
  ChunkTables& t = tables_;
  deflate::BlockLengths lengths;
  int r = deflate::read_code_lengths<deflate::FlatLengthCode>(bits_, lengths, t.allocations);
  if (r != INFLATE_OK) return r;
  BlockTables tables{t};
  r = deflate::build_block_tables(lengths, tables, [&](InflateNote note) { out_.note = note; });
  if (r != INFLATE_OK) return r;
  return huffman_block({t.literal.data(), t.distance.data(), tables.literal_bits, tables.distance_bits});
}

// Output into the bytes, through a pointer. From the write position on, a position's
// index in the buffer is the position plus `shift` (a sliding output moves the positions
// it keeps to lower indexes between reloads).
struct Decoder::ByteOut {
  Decoder& d;
  std::uint8_t* begin = nullptr;  // the buffer
  std::size_t shift = 0;
  std::uint8_t* at = nullptr;
  std::uint8_t* limit = nullptr;

  explicit ByteOut(Decoder& decoder) : d(decoder) { reload(); }
  void reload() {
    ChunkOutput& o = d.out_;
    begin = o.bytes.data();
    const std::size_t index = o.index_of(o.size);
    shift = index - o.size;
    at = begin + index;
    const std::size_t room_end = o.bytes.capacity() - BYTE_ROOM;
    const std::size_t stop = std::max(d.output_stop_, o.size);
    limit = begin + std::min(room_end, stop > SIZE_MAX - shift ? SIZE_MAX : stop + shift);
  }
  void store() { d.out_.size = std::size_t(at - begin) - shift; }
  bool room() const { return at < limit; }
  int make_room() {
    store();
    const int r = d.after_full_output();
    if (r == INFLATE_OK) reload();
    return r;
  }
  void literal(std::uint8_t byte) { *at++ = byte; }
  void match(unsigned length, unsigned distance) {
    pelmora::lz_copy<15>(at, distance, length);
    at += length;
  }
  bool switch_now() const { return false; }
};

// Output into the 16-bit values while the window is unknown.
struct Decoder::WideOut {
  Decoder& d;
  std::uint16_t* values = nullptr;
  std::size_t at = 0;
  std::size_t limit = 0;
  std::size_t last_marker = 0;

  explicit WideOut(Decoder& decoder) : d(decoder), last_marker(decoder.out_.last_marker) { reload(); }
  void reload() {
    ChunkOutput& o = d.out_;
    values = o.wide.data();
    at = o.size;
    const std::size_t room = o.wide.capacity() >= MAX_MATCH ? o.wide.capacity() - MAX_MATCH : 0;
    limit = std::min(room, std::max(std::min(d.output_stop_, d.wide_stop_), o.size));
  }
  void store() {
    d.out_.size = at;
    d.out_.last_marker = last_marker;
  }
  bool room() const { return at < limit; }
  int make_room() {
    store();
    const int r = d.after_full_output();
    if (r == INFLATE_OK) reload();
    return r;
  }
  void literal(std::uint8_t byte) { values[at++] = byte; }
  void match(unsigned length, unsigned distance) {
    std::uint16_t* const to = values + at;
    if (distance <= at) {
      const std::uint16_t* const from = to - distance;
      std::uint16_t seen = 0;
      for (unsigned i = 0; i < length; ++i) {
        to[i] = from[i];
        seen |= to[i];
      }
      // A marker copied: the last one lies somewhere in the copy; at its end is safe.
      if (seen >= 256) last_marker = at + length;
    } else {
      // Reaches before the chunk: markers for the positions there, 32768 - gap onwards.
      const std::size_t gap = distance - at;  // positions before the chunk's first
      const unsigned before = unsigned(std::min<std::size_t>(gap, length));
      for (unsigned i = 0; i < before; ++i) to[i] = std::uint16_t(256 + CHUNK_HISTORY - gap + i);
      for (unsigned i = before; i < length; ++i) to[i] = values[at + i - distance];
      last_marker = at + length;
    }
    at += length;
  }
  bool switch_now() const { return at - last_marker >= CHUNK_HISTORY; }
};

int Decoder::huffman_block(const Code& c) {
  if (out_.wide_active) {
    if (!room_for(0)) return INFLATE_NO_MEMORY;
    WideOut o(*this);
    const int r = symbols(c, o);
    if (r != SWITCHED) return r;
    if (!switch_to_bytes()) return INFLATE_NO_MEMORY;
  }
  if (!room_for(0)) return INFLATE_NO_MEMORY;
  ByteOut o(*this);
  return symbols(c, o);
}

// The byte output's symbol loop while the output has room and the data 16 bytes or more
// (so that every bit is real and a refill takes a word): up to three literals per refill,
// a length and its distance with one, and a link, an end of block or an unassigned
// pattern of the literal/length code left to the loop below at the symbol's first bit.
// An unassigned distance pattern is the failure it is there, at the same bit. It took
// stage 2 from 550 to 650 MB/s (the sequential fast Inflate: 713-731 MB/s).
template <class Out>
int Decoder::fast_bytes(const Code& c, Out& o, Bits& b) {
  if (b.padding != 0) return INFLATE_OK;
  const std::uint32_t* const literals = c.literal;
  const std::uint32_t* const distances = c.distance;
  const unsigned literal_mask = low_bit_masks[c.literal_bits];
  const unsigned distance_mask = low_bit_masks[c.distance_bits];
  std::uint64_t buffer = b.buffer;
  unsigned count = b.count;
  const std::uint8_t* next = b.next;
  const std::uint8_t* const next_limit = b.end - 16;
  std::uint8_t* at = o.at;
  std::uint8_t* const limit = o.limit;
  auto refill = [&] {
    buffer |= load_le64(next) << count;
    next += (63 - count) >> 3;
    count |= 56;
  };
  auto drop = [&](unsigned n) {
    buffer >>= n;
    count -= n;
  };
  int r = INFLATE_OK;
  while (at < limit && next <= next_limit) {
    refill();
    std::uint32_t e = literals[buffer & literal_mask];
    if (flat_is_literal(e)) {
      // A code takes at most 15 bits: three of them fit in the 56.
      drop(flat_bits(e));
      *at++ = std::uint8_t(e >> 8);
      e = literals[buffer & literal_mask];
      if (flat_is_literal(e)) {
        drop(flat_bits(e));
        *at++ = std::uint8_t(e >> 8);
        e = literals[buffer & literal_mask];
        if (flat_is_literal(e)) {
          drop(flat_bits(e));
          *at++ = std::uint8_t(e >> 8);
          continue;
        }
      }
      refill();
    }
    const unsigned op = flat_op(e);
    if (op >= OP_END_OF_BLOCK) break;  // the loop below takes it from its first bit
    // A length (15 + 5 bits) and its distance (15 + 13): 48 of the 56.
    const unsigned length = flat_value(e) + (unsigned(buffer >> (flat_bits(e) - op)) & low_bit_masks[op]);
    drop(flat_bits(e));
    std::uint32_t d = distances[buffer & distance_mask];
    if (flat_op(d) > OP_LINK_BASE) {
      if (flat_op(d) == OP_INVALID) {
        r = INFLATE_BAD_DATA;
        break;
      }
      const unsigned sub = flat_op(d) - OP_LINK_BASE;
      drop(flat_bits(d));
      d = distances[flat_link(d) + (buffer & low_bit_masks[sub])];
    }
    const unsigned dop = flat_op(d);
    if (dop == OP_INVALID) {
      r = INFLATE_BAD_DATA;
      break;
    }
    const unsigned distance = flat_value(d) + (unsigned(buffer >> (flat_bits(d) - dop)) & low_bit_masks[dop]);
    drop(flat_bits(d));
    pelmora::lz_copy<15>(at, distance, length);
    at += length;
  }
  b.buffer = buffer;
  b.count = count;
  b.next = next;
  o.at = at;
  return r;
}

// The symbols of a block up to its end: the sequential decoder's checks in its order (an
// unassigned pattern; a code that used bits past the end of the data, checked once the
// literal, the end of block or the match with its distance is read).
template <class Out>
int Decoder::symbols(const Code& c, Out& o) {
  Bits b = bits_;
  const std::uint32_t* const literals = c.literal;
  const std::uint32_t* const distances = c.distance;
  const unsigned literal_mask = low_bit_masks[c.literal_bits];
  const unsigned distance_mask = low_bit_masks[c.distance_bits];
  int r = INFLATE_OK;
  for (;;) {
    if (!o.room()) {
      r = o.make_room();
      if (r != INFLATE_OK) break;
    }
    if constexpr (std::is_same_v<Out, ByteOut>) {
      r = fast_bytes(c, o, b);
      if (r != INFLATE_OK) break;
      if (!o.room()) continue;
    }
    if (b.count < 32) b.refill();
    std::uint32_t e = literals[b.buffer & literal_mask];
    if (!flat_is_literal(e) && flat_op(e) > OP_LINK_BASE) {
      if (flat_op(e) == OP_INVALID) {
        r = INFLATE_BAD_DATA;
        break;
      }
      const unsigned sub = flat_op(e) - OP_LINK_BASE;
      b.drop(flat_bits(e));
      e = literals[flat_link(e) + (b.buffer & low_bit_masks[sub])];
    }
    if (flat_is_literal(e)) {
      b.drop(flat_bits(e));
      if (b.past_end()) {
        r = INFLATE_BAD_DATA;
        break;
      }
      o.literal(std::uint8_t(e >> 8));
      if (o.switch_now()) {
        r = SWITCHED;
        break;
      }
      continue;
    }
    unsigned op = flat_op(e);
    if (op == OP_END_OF_BLOCK) {
      b.drop(flat_bits(e));
      r = b.past_end() ? INFLATE_BAD_DATA : INFLATE_OK;
      break;
    }
    if (op == OP_INVALID) {
      r = INFLATE_BAD_DATA;
      break;
    }
    const unsigned length = flat_value(e) + (unsigned(b.buffer >> (flat_bits(e) - op)) & low_bit_masks[op]);
    b.drop(flat_bits(e));
    if (b.count < 32) b.refill();
    std::uint32_t d = distances[b.buffer & distance_mask];
    if (flat_op(d) > OP_LINK_BASE) {
      if (flat_op(d) == OP_INVALID) {
        r = INFLATE_BAD_DATA;
        break;
      }
      const unsigned sub = flat_op(d) - OP_LINK_BASE;
      b.drop(flat_bits(d));
      d = distances[flat_link(d) + (b.buffer & low_bit_masks[sub])];
    }
    op = flat_op(d);
    if (op == OP_INVALID) {
      r = INFLATE_BAD_DATA;
      break;
    }
    const unsigned distance = flat_value(d) + (unsigned(b.buffer >> (flat_bits(d) - op)) & low_bit_masks[op]);
    b.drop(flat_bits(d));
    if (b.past_end()) {
      r = INFLATE_BAD_DATA;
      break;
    }
    o.match(length, distance);
    if (o.switch_now()) {
      r = SWITCHED;
      break;
    }
  }
  o.store();
  bits_ = b;
  return r;
}

void reset_output(ChunkOutput& out, std::uint64_t start_bit) {
  out.start_bit = out.start_bit_last = out.end_bit = start_bit;
  out.final_block = false;
  out.result = INFLATE_OK;
  out.failure_bit = 0;
  out.note = InflateNote::NONE;
  out.blocks = 0;
  out.recent_ends = {};
  out.reach_bit = start_bit;
  out.slide_span = 0;
  out.keep_head = out.held_from = 0;
  out.dropped_crc = 0;
  out.size = 0;
  out.wide_size = 0;
  out.wide_active = false;
  out.last_marker = 0;
}

bool trial_decode(std::span<const std::uint8_t> data, std::uint64_t bit, bool stored, ChunkTables& tables) {
  ChunkOutput& out = tables.trial;
  reset_output(out, bit);
  out.wide_active = true;
  Decoder d(data, tables, out);
  d.make_trial(stored ? 1 : 0);
  d.run(NO_STOP);
  return d.trial_passed();
}

}  // namespace

std::uint64_t find_block_start(std::span<const std::uint8_t> data, std::uint64_t from_bit, std::uint64_t to_bit,
                               ChunkTables& tables) {
  to_bit = std::min<std::uint64_t>(to_bit, 8 * std::uint64_t(data.size()));
  for (std::uint64_t bit = from_bit; bit < to_bit; ++bit) {
    bool stored = false;
    if (!plausible_header(data, bit, tables.allocations, stored)) continue;
    if (trial_decode(data, bit, stored, tables)) return bit;
  }
  return NO_BLOCK_START;
}

void decode_chunk(std::span<const std::uint8_t> data, std::uint64_t start_bit, std::uint64_t stop_bit,
                  const std::uint8_t* window, ChunkTables& tables, ChunkOutput& out, std::size_t output_cap,
                  std::size_t slide_span, std::size_t wide_cap, const std::atomic<bool>* cancel) {
  reset_output(out, start_bit);
  if (window == nullptr && slide_span != 0) out.slide_span = std::max(slide_span, 2 * SLIDE_KEEP);
  if (window != nullptr) {
    const std::uint64_t range = stop_bit == NO_STOP ? 8 * data.size() : stop_bit - std::min(stop_bit, start_bit);
    const std::size_t guess = std::size_t(std::min<std::uint64_t>(range / 2, std::uint64_t(1) << 30));
    const std::size_t most =
        output_cap <= SIZE_MAX / 2 ? CHUNK_HISTORY + output_cap + MAX_STORED + BYTE_ROOM : SIZE_MAX;
    if (!out.bytes.reserve(std::min(std::max(CHUNK_HISTORY + guess + BYTE_ROOM, FIRST_CAPACITY), most), 0)) {
      out.result = INFLATE_NO_MEMORY;
      return;
    }
    std::memcpy(out.bytes.data(), window, CHUNK_HISTORY);
  } else {
    out.wide_active = true;
  }
  Decoder d(data, tables, out);
  d.cap_output(output_cap, wide_cap);
  d.cancel_on(cancel);
  d.run(stop_bit);
}

void continue_chunk(std::span<const std::uint8_t> data, std::uint64_t stop_bit, ChunkTables& tables,
                    ChunkOutput& out) {
  if (out.done() || !out.resolved()) return;
  Decoder d(data, tables, out);
  d.run(stop_bit);
}

void resolve_markers(ChunkOutput& out, std::span<const std::uint8_t, CHUNK_HISTORY> window) {
  if (out.wide_active) {
    // Never went over to bytes: every position is still a value.
    if (!out.bytes.reserve(std::max(CHUNK_HISTORY + out.size + BYTE_ROOM, FIRST_CAPACITY), 0)) {
      out.result = INFLATE_NO_MEMORY;
      return;
    }
    out.wide_size = out.size;
    out.wide_active = false;
  }
  std::uint8_t* const bytes = out.bytes.data();
  if (bytes == nullptr) return;  // nothing decoded, nothing allocated
  std::memcpy(bytes, window.data(), CHUNK_HISTORY);
  // Every value through one table, the bytes and then the window: a loop without branches
  // (with a branch per value, 1.4 ns a position on mixed data; through the table, 16-21 %
  // less time for the whole).
  std::array<std::uint8_t, 256 + CHUNK_HISTORY> table;
  for (unsigned i = 0; i < 256; ++i) table[i] = std::uint8_t(i);
  std::memcpy(table.data() + 256, window.data(), CHUNK_HISTORY);
  const std::uint16_t* const values = out.wide.data();
  std::uint8_t* const to = bytes + CHUNK_HISTORY;
  for (std::size_t i = 0; i < out.wide_size; ++i) to[i] = table[values[i]];
  out.wide_size = 0;  // the values' buffer stays, for the next decode into it
}

void ChunkJob::run(std::span<const std::uint8_t> data, ChunkTables& tables) {
  // The search in steps, so that a cancel is seen between them.
  constexpr std::uint64_t SEARCH_STEP = 8 * 4096;
  std::uint64_t start = NO_BLOCK_START;
  found = false;
  for (std::uint64_t from = from_bit; from < to_bit && start == NO_BLOCK_START; from += SEARCH_STEP) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
    start = find_block_start(data, from, std::min(to_bit, from + SEARCH_STEP), tables);
  }
  found = start != NO_BLOCK_START;
  if (!found) return;
  decode_chunk(data, start, stop_bit, nullptr, tables, output, output_cap, slide_span, wide_cap, cancel);
  output.start_bit_last = stored_start_last(data, start);
}

}  // namespace corvune
