// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate of one Deflate stream in chunks that can be decoded independently, the
// two-stage scheme of Kerbiriou and Chikhi (pugz, 2019) and of Knespel and Brunst
// (rapidgzip, 2023): find a block start inside each chunk of the compressed bytes, decode
// from there with an unknown window, then stitch the chunks in order and put the window's
// bytes in. chunk_inflate.cpp describes the format as it is read here and the rules.
//
// Nothing here is shared between jobs: a ChunkTables is one worker's scratch (its tables
// and the output of its trial decodes), a ChunkOutput one chunk's record. The compressed
// bytes are only read. The scheme's sequential reference driver, which runs the jobs one
// after another and returns exactly what one sequential decode gives, is test code
// (tools/reference/chunked_inflate.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "corvune/decompress/decoders.hpp"

namespace corvune {

inline constexpr std::uint64_t NO_BLOCK_START = UINT64_MAX;
inline constexpr std::uint64_t NO_STOP = UINT64_MAX;
inline constexpr std::size_t CHUNK_HISTORY = 32768;  // Deflate's window
inline constexpr std::size_t SLIDE_KEEP = std::size_t(128) << 10;  // see ChunkOutput

// A growable array of trivially copyable values, left uninitialised (64 MiB of output
// would otherwise be written twice). Large ones are mapped with transparent huge pages
// asked for: a chunk's output of 12 MiB otherwise takes 3000 page faults, which on many
// threads at once contend in the kernel.
template <class T>
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(ChunkBuffer&& other) noexcept { swap(other); }
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
    ChunkBuffer moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~ChunkBuffer() { release(); }
  T* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Room for `n` values, keeping the first `keep`; false when out of memory.
  bool reserve(std::size_t n, std::size_t keep);
  void release();

 private:
  void swap(ChunkBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
  }
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// One chunk's decode: where it started and stopped, how, and its output. The output's
// first `wide_size` positions are 16-bit values (a byte, or 256 + its position in the
// unknown window before the chunk: 0 is the byte 32768 back); after resolve_markers, and
// for a decode that started with a known window, every position is a byte. Bytes are
// kept behind CHUNK_HISTORY bytes of room that then hold the window.
struct ChunkOutput {
  std::uint64_t start_bit = 0;
  // Any bit from start_bit to here starts the same decode (a stored block's header may
  // lie anywhere in the zero bits before its byte boundary).
  std::uint64_t start_bit_last = 0;
  std::uint64_t end_bit = 0;  // the last block boundary reached
  bool final_block = false;   // the final block ended there
  int result = INFLATE_OK;    // or the sequential decoder's result for the failure
  std::uint64_t failure_bit = 0;  // where the reader stood when the failure was found
  InflateNote note = InflateNote::NONE;
  std::size_t blocks = 0;  // blocks ended
  // The last blocks' ends (newest first; `blocks` of them are valid, at most 4): where
  // each ended and the output positions before it.
  struct BlockEnd {
    std::uint64_t bit = 0;
    std::size_t size = 0;
  };
  std::array<BlockEnd, 4> recent_ends{};
  std::uint64_t reach_bit = 0;  // where the reader stood when the decode stopped, for any reason

  std::size_t size = 0;  // output positions
  std::size_t wide_size = 0;
  bool wide_active = false;     // still decoding into `wide`
  std::size_t last_marker = 0;  // one past the last marker written (while wide_active)
  ChunkBuffer<std::uint16_t> wide;
  ChunkBuffer<std::uint8_t> bytes;  // CHUNK_HISTORY bytes of window, then the output

  // A sliding output, for a decode of which only the CRC-32 and the ends are wanted: once
  // it has gone over to bytes, positions [0, keep_head) stay where they are and only the
  // latest ones after them are kept, positions [held_from, size); once more than
  // `slide_span` are kept after the head, all but the last SLIDE_KEEP are dropped, their
  // CRC-32 (complemented) joining `dropped_crc`, that of [keep_head, held_from). Without
  // sliding (span 0), keep_head = held_from and every position is kept.
  std::size_t slide_span = 0;
  std::size_t keep_head = 0;
  std::size_t held_from = 0;
  std::uint32_t dropped_crc = 0;
  bool slid() const { return held_from != keep_head; }
  // Where position `p` (kept, and decoded as a byte) is in `bytes`.
  std::size_t index_of(std::size_t p) const {
    return CHUNK_HISTORY + (p >= held_from ? keep_head + (p - held_from) : p);
  }

  bool failed() const { return result != INFLATE_OK; }
  bool done() const { return failed() || final_block; }
  bool resolved() const { return wide_size == 0 && !wide_active; }
  // The output (resolved only, and not slid).
  std::span<const std::uint8_t> output() const {
    if (bytes.data() == nullptr) return {};
    return {bytes.data() + CHUNK_HISTORY, size};
  }
  // The 32 KiB before the end of the output: what a chunk that follows it needs (resolved
  // only).
  std::span<const std::uint8_t, CHUNK_HISTORY> window_at_end() const {
    return std::span<const std::uint8_t, CHUNK_HISTORY>(bytes.data() + index_of(size) - CHUNK_HISTORY,
                                                        CHUNK_HISTORY);
  }
  // Whether a decode that reached `bit` continues with this chunk.
  bool continues_at(std::uint64_t bit) const { return bit >= start_bit && bit <= start_bit_last; }
};

// A worker's scratch: flat tables for the blocks it decodes, the fixed code's, and the
// output of the trial decodes of stage 1. About 1.1 MiB, mostly untouched pages.
struct ChunkTables;
struct ChunkTablesDeleter {
  void operator()(ChunkTables* tables) const;
};
using ChunkTablesPtr = std::unique_ptr<ChunkTables, ChunkTablesDeleter>;
ChunkTablesPtr make_chunk_tables();  // null when out of memory

// Stage 1: the first bit in [from_bit, to_bit) where a stored or dynamic block (not the
// final one) starts whose header passes the plausibility checks and whose decode goes on
// without error for a while; NO_BLOCK_START when there is none.
std::uint64_t find_block_start(std::span<const std::uint8_t> data, std::uint64_t from_bit, std::uint64_t to_bit,
                               ChunkTables& tables);

// Stage 2: decodes blocks from `start_bit` until the first block boundary at or after
// `stop_bit`, the end of the final block, or a failure. With `window` (32768 bytes, the
// output that comes before) the output is bytes from the start; without, copies from
// before the chunk yield markers. `out` is reset first. Decoding also stops, in the
// middle of a block, once `output_cap` positions are written, or `wide_cap` while they
// are still 16-bit values (then neither a failure nor a boundary is recorded there). A
// `slide_span` (at least 2 SLIDE_KEEP; without a window only) makes the output a sliding
// one (ChunkOutput). The output's buffers are used again when large enough. Once `cancel`
// is set the decode stops at the next block boundary.
void decode_chunk(std::span<const std::uint8_t> data, std::uint64_t start_bit, std::uint64_t stop_bit,
                  const std::uint8_t* window, ChunkTables& tables, ChunkOutput& out,
                  std::size_t output_cap = SIZE_MAX, std::size_t slide_span = 0,
                  std::size_t wide_cap = SIZE_MAX, const std::atomic<bool>* cancel = nullptr);
// Decodes more blocks of a resolved chunk from its end_bit, until the first boundary at or
// after `stop_bit` (NO_STOP: to the end), appending to its output.
void continue_chunk(std::span<const std::uint8_t> data, std::uint64_t stop_bit, ChunkTables& tables,
                    ChunkOutput& out);
// Stage 3: puts the bytes of `window` (the 32768 bytes of output before the chunk) in
// place of the markers; then the chunk is resolved (its values' buffer is kept).
void resolve_markers(ChunkOutput& out, std::span<const std::uint8_t, CHUNK_HISTORY> window);

// One chunk's job, stages 1 and 2, as a worker would run it: a start in [from_bit,
// to_bit), then the decode from there to the first boundary at or after stop_bit.
struct ChunkJob {
  std::uint64_t from_bit = 0;
  std::uint64_t to_bit = 0;
  std::uint64_t stop_bit = 0;
  std::size_t output_cap = SIZE_MAX;
  std::size_t slide_span = 0;
  std::size_t wide_cap = SIZE_MAX;
  const std::atomic<bool>* cancel = nullptr;  // set: the job stops soon, its outcome unused
  bool found = false;
  ChunkOutput output;

  void run(std::span<const std::uint8_t> data, ChunkTables& tables);
};

}  // namespace corvune
