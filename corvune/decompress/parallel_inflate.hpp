// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate of one large member on several threads: worker threads decode chunks of its
// compressed data ahead (chunk_inflate.hpp: a block start found in each chunk, a decode
// with an unknown window), and the fast sequential Inflate on the calling thread takes
// each chunk's output where its own decode reaches the block the chunk started at. The
// sequential decoder decides everything: it decodes the first chunk, the last block of
// every chunk taken, every chunk whose start was false, missed or damaged, and the final
// block; it hands every round on and writes every note. So the output, the hand-overs
// (and with them the percentages and writes), the notes, the result, the counts and the
// shared window are those of inflate_member.
//
// Memory: the jobs' buffers, kept from chunk to chunk and member to member, stay within
// JOB_MEMORY_TEST for a test and JOB_MEMORY_WRITE otherwise: no more jobs are in flight
// than slots of at least SLOT_MEMORY_MIN fit (and at most one per worker and two more),
// and each job's chunk, output cap and cap on 16-bit values are sized to its slot's
// share. A decode runs on to the end of the block it is in; a block that ends past its
// bytes or caps is left to the sequential decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "corvune/decompress/decode_io.hpp"

namespace corvune {

// Chunks of an eighth of the member, at least 512 KiB and at most 4 MiB, and members of
// four chunks or more. A chunk costs a block-start search, a trial decode and, in a run's
// first large member, fresh memory for its worker: on 15 CPUs chunks of about an eighth
// took 21-35 % off tests of members of 3 to 15 MB, smaller ones less, and a member of
// 1.6 MB gained nothing.
inline constexpr std::size_t PARALLEL_CHUNK_SIZE = std::size_t(4) << 20;
inline constexpr std::size_t PARALLEL_CHUNK_MIN = std::size_t(512) << 10;
inline constexpr std::size_t CHUNK_OUTPUT_CAP = std::size_t(64) << 20;
// Bound: the jobs' buffers take at most 104 MiB in a test and 168 MiB otherwise (a run: 128 / 192 MiB).
inline constexpr std::size_t JOB_MEMORY_TEST = std::size_t(104) << 20;
inline constexpr std::size_t JOB_MEMORY_WRITE = std::size_t(168) << 20;
inline constexpr std::size_t SLOT_MEMORY_MIN = std::size_t(4) << 20;
// Smaller members are decoded on the calling thread alone.
inline constexpr std::uint64_t PARALLEL_INFLATE_MIN_SIZE = 4 * PARALLEL_CHUNK_MIN;

// Positioned reads of one member's compressed bytes: up to to.size() bytes from `offset`
// (counted from the member's first byte), fewer only where the data end. Called from
// several threads at once.
class MemberBytes {
 public:
  virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> to) const = 0;

 protected:
  ~MemberBytes() = default;
};

class ParallelInflate {
 public:
  // Starts `workers` threads; `chunk_size` compressed bytes per chunk (0: by the member's
  // size, as above). With a chunk size set, every job is waited for unless adaptive.
  explicit ParallelInflate(unsigned workers, std::size_t chunk_size = 0);
  // Whether the sequential decoder goes on alone where that is faster (no job waited for
  // longer than it would take to decode the chunk, no more jobs once all of them together
  // are slower than it).
  void set_adaptive(bool adaptive);
  ~ParallelInflate();
  ParallelInflate(const ParallelInflate&) = delete;
  ParallelInflate& operator=(const ParallelInflate&) = delete;

  // inflate_member(context) for the member whose `size` compressed bytes (its
  // compressed_remaining) `bytes` reads: the context's sink, windows and tables are used,
  // its source is not.
  DecodeResult inflate(DecodeContext& context, const MemberBytes& bytes, std::uint64_t size);

  // What the last member's decode made of its chunks (after the first): how many jobs
  // ran, whose output the sequential decoder took, how many of those kept only the ends of
  // their output (for a sink that takes CRCs) and how many came with their markers
  // replaced.
  struct Stats {
    std::size_t chunks = 0;
    std::size_t taken = 0;
    std::size_t taken_slid = 0;
    std::size_t resolved_ahead = 0;  // taken with their markers replaced on a worker
    std::size_t given_up = 0;        // jobs the sequential decoder went on without
  };
  Stats last_stats() const;

  struct Shared;  // the workers' and the caller's (parallel_inflate.cpp)

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace corvune
