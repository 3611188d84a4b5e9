// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tools/reference/chunked_inflate.hpp"

#include <algorithm>
#include <array>

#include "shared/crc32.hpp"

namespace corvune {

// Decodes the first chunk from a known window, then lets a job try each later chunk from a block
// start it finds itself. `current` holds the output not yet handed on. It is extended to that
// start, and if it ends exactly there, the job's output replaces it; otherwise `current` simply
// carries on through that chunk.
ChunkedInflate chunked_inflate(std::span<const std::uint8_t> compressed, std::size_t chunk_size,
                               std::span<const std::uint8_t> window) {
  ChunkedInflate r;
  ChunkTablesPtr tables = make_chunk_tables();
  if (!tables) {
    r.result = INFLATE_NO_MEMORY;
    return r;
  }
  std::array<std::uint8_t, CHUNK_HISTORY> zeros{};
  // A window shorter than CHUNK_HISTORY is ignored whole, not padded.
  const std::uint8_t* const first_window = window.size() >= CHUNK_HISTORY ? window.data() : zeros.data();
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 chunks, from bits 0, 32 and 64; empty
  // input still counts as one.
  const std::size_t chunks = std::max<std::size_t>((compressed.size() + chunk_size - 1) / chunk_size, 1);
  r.chunks = chunks;
  // Where chunk k begins; past the last one, no stop.
  auto chunk_bit = [&](std::size_t k) { return k >= chunks ? NO_STOP : 8 * std::uint64_t(k) * chunk_size; };

  auto hand_on = [&](const ChunkOutput& c) {
    const std::span<const std::uint8_t> bytes = c.output();
    r.output.insert(r.output.end(), bytes.begin(), bytes.end());
    r.crc = pelmora::crc32_combine(r.crc, pelmora::crc32_of(bytes), bytes.size());
  };

  ChunkOutput current;
  decode_chunk(compressed, 0, chunk_bit(1), first_window, *tables, current);
  ChunkJob job;
  for (std::size_t k = 1; k < chunks && !current.done(); ++k) {
    job.from_bit = chunk_bit(k);
    job.to_bit = std::min<std::uint64_t>(chunk_bit(k + 1), 8 * std::uint64_t(compressed.size()));
    job.stop_bit = chunk_bit(k + 1);
    job.run(compressed, *tables);
    if (!job.found) continue;
    ++r.chunks_found;
    // The decode before the chunk goes on to the first boundary at or after its start.
    while (!current.done() && current.end_bit < job.output.start_bit)
      continue_chunk(compressed, job.output.start_bit, *tables, current);
    if (current.done()) break;
    if (!job.output.continues_at(current.end_bit)) continue;
    hand_on(current);
    // Needs the end window of `current`, so it must come before the move replaces it.
    resolve_markers(job.output, current.window_at_end());
    current = std::move(job.output);
    job.output = ChunkOutput{};
    ++r.chunks_accepted;
  }
  // Finishes the stream when the last chunks had no start or were not accepted.
  if (!current.done()) continue_chunk(compressed, NO_STOP, *tables, current);
  hand_on(current);
  r.result = current.result;
  r.note = current.note;
  r.end_bit = current.failed() ? current.failure_bit : current.end_bit;
  return r;
}

}  // namespace corvune
