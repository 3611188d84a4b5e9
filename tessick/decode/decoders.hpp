// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The ARJ decoders. Each decodes one member (a MemberDecode: the archive at the start of
// the member's data, its sizes, its sink and its tables) up to its unpacked size, handing
// every decoded run to sink.emit_block and the count of decoded bytes to the sink's
// progress; a member that cannot be decoded ends the run through sink.fail. A member
// whose decoder has used more than 512 bits past the end of its data is damaged:
// decoding stops there and the CRC check reports it.
//
// Each comes as the plain form, which follows the format's description step by step
// through PlainBitInput, and the fast form used by the program. Both produce the same
// bytes, the same CRC-32, the same percentages and messages, and leave the archive at
// the same place.
//
// A decoder keeps nothing of its own from one call to the next: the codes that methods
// 1-3 leave for the next block, perhaps of the next member, are in the caller's tables
// (the run's, or a worker's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <limits>
#include <span>

#include "tessick/decode/archive_stream.hpp"
#include "tessick/decode/bit_input.hpp"
#include "tessick/decode/status.hpp"

namespace tessick {

// Where a member's decoded bytes go. The program's sink (MemberSink) checks and writes
// them and sends the percentages; a worker's keeps them for the program to hand on.
class DecodeSink {
 public:
  // The next decoded bytes, in order; FATAL ends the run.
  virtual Status emit_block(std::span<const std::uint8_t> bytes) = 0;
  // The count of bytes decoded so far.
  virtual void report_progress(std::int64_t done) = 0;
  // The member cannot be decoded: the run ends with this text (returns FATAL).
  virtual Status fail(FatalFormat format) = 0;

  // Decoded-byte count at which the next percentage is due; never when no percentage
  // can be sent.
  std::int64_t next_report = std::numeric_limits<std::int64_t>::max();
  // report_progress for hot loops: only when a new percentage is due.
  void note_progress(std::int64_t done) {
    if (done >= next_report) [[unlikely]] report_progress(done);
  }

 protected:
  ~DecodeSink() = default;
};

// One member's decode.
struct MemberDecode {
  ArchiveStream& archive;  // at the start of the member's data
  std::uint32_t packed_size;
  std::int32_t unpacked_size;
  DecodeSink& sink;
  DecodeTables& tables;  // methods 1-3: the codes, as each block leaves them for the next
  // Methods 1-3: blocks started, and whether a block's code had no symbol at all, so that
  // its table kept what an earlier block (perhaps of an earlier member) had left there.
  unsigned blocks = 0;
  bool kept_table = false;
};

// The 26624-byte window of both decoders: the history for matches and the output buffer.
inline constexpr std::size_t HISTORY_SIZE = 26624;
// The plain forms' window, cleared: a match reaching before the member's first byte copies
// zeros. Null when out of memory.
using History = std::unique_ptr<std::uint8_t[]>;
inline History allocate_history() { return History(new (std::nothrow) std::uint8_t[HISTORY_SIZE]()); }

// Window index of the byte distance + 1 back from `pos`, taken round the window (a
// distance beyond the window, from damaged data, wraps and stays inside it).
inline std::uint32_t match_source(std::uint32_t pos, std::uint32_t distance) {
  std::uint32_t back = distance + 1;
  if (back > HISTORY_SIZE) [[unlikely]] back = distance % HISTORY_SIZE + 1;
  return pos >= back ? pos - back : pos + std::uint32_t(HISTORY_SIZE) - back;
}

// The plain forms' match copy: byte by byte from front to back (so a distance shorter
// than the length repeats the last bytes), handing the window to the sink each time it
// fills.
inline Status copy_match_bytewise(std::uint8_t* ring, std::uint32_t& pos, std::uint32_t from, unsigned length,
                                  DecodeSink& sink) {
  for (unsigned k = 0; k < length; ++k) {
    ring[pos] = ring[from];
    if (++pos == HISTORY_SIZE) {
      if (sink.emit_block({ring, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
      pos = 0;
    }
    if (++from == HISTORY_SIZE) from = 0;
  }
  return Status::OK;
}

// The fast forms' window: one straight buffer in which the HISTORY_SIZE bytes before the
// write position are always the history (zeros before the member's first byte, as in a
// cleared window), so that neither a match's source nor its destination wraps, and a copy
// may write a few bytes past its end: those are not output yet. The sink gets the same
// blocks as from the plain forms' window: each 26624 bytes as soon as the symbol that
// completes them is decoded, before its progress, and the rest at the end. After the
// last of FLAT_BLOCKS blocks the history (and what a match wrote past it) moves back to
// the front: 26624 bytes moved per 106496 decoded. Four blocks timed as fast as one (whose
// 53 KB stay closer in the caches) and count 0.75 fewer instructions per output byte.
class FlatWindow {
 public:
  static constexpr std::size_t FLAT_BLOCKS = 4;
  // A match of up to 256 begun before the last block's end, plus the over-copy of the
  // fast copies (at most 15 bytes past a match's end).
  static constexpr std::size_t SLACK = 256 + 16;
  static constexpr std::size_t SIZE = HISTORY_SIZE * (1 + FLAT_BLOCKS) + SLACK;

  bool allocate() {
    buffer_.reset(new (std::nothrow) std::uint8_t[SIZE]);
    if (!buffer_) return false;
    std::memset(buffer_.get(), 0, HISTORY_SIZE);
    block_end_ = start() + HISTORY_SIZE;
    return true;
  }
  std::uint8_t* start() const { return buffer_.get() + HISTORY_SIZE; }
  // End of the block being filled: the fast loops stop on reaching it.
  std::uint8_t* block_end() const { return block_end_; }

  // Hands the block that `pos` has completed to the sink, if it has, and keeps `pos`
  // where it is in the output (the buffer may move under it).
  Status emit_full(std::uint8_t*& pos, DecodeSink& sink) {
    if (pos < block_end_) return Status::OK;
    if (sink.emit_block({block_end_ - HISTORY_SIZE, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
    block_end_ += HISTORY_SIZE;
    constexpr std::size_t SHIFT = HISTORY_SIZE * FLAT_BLOCKS;
    if (block_end_ > start() + SHIFT) {
      std::uint8_t* const base = buffer_.get();
      std::memmove(base, base + SHIFT, std::size_t(pos - (base + SHIFT)));
      pos -= SHIFT;
      block_end_ -= SHIFT;
    }
    return Status::OK;
  }

  // The bytes of the last, incomplete block.
  Status emit_rest(const std::uint8_t* pos, DecodeSink& sink) const {
    const std::uint8_t* const from = block_end_ - HISTORY_SIZE;
    if (pos == from) return Status::OK;
    return sink.emit_block({from, std::size_t(pos - from)});
  }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint8_t* block_end_ = nullptr;
};

// The byte distance + 1 back, as match_source takes it round the window.
inline std::uint32_t match_back(std::uint32_t distance) {
  return distance < HISTORY_SIZE ? distance + 1 : distance % HISTORY_SIZE + 1;
}

// Methods 1 to 3: LZ77 with static Huffman codes sent per block.
Status decode_methods_1_to_3(MemberDecode& member);
Status decode_methods_1_to_3_plain(MemberDecode& member);

// Method 4: LZ77 with fixed unary-prefixed codes.
Status decode_method_4(MemberDecode& member);
Status decode_method_4_plain(MemberDecode& member);

// Any of the four.
using Decoder = Status (*)(MemberDecode& member);

}  // namespace tessick
