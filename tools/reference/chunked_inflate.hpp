// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The sequential reference driver of Inflate in chunks (corvune/decompress/chunk_inflate.hpp),
// for the tests, the fuzz targets and the benchmarks: the jobs one after another on the
// calling thread, their output stitched as the parallel decode does it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvune/decompress/chunk_inflate.hpp"
#include "corvune/decompress/decoders.hpp"

namespace corvune {

// What the stream decodes to.
struct ChunkedInflate {
  int result = INFLATE_OK;
  std::vector<std::uint8_t> output;  // everything decoded before the failure, if any
  std::uint32_t crc = 0;             // CRC-32 of `output`, combined from the pieces'
  std::uint64_t end_bit = 0;         // after the final block; at a failure, failure_bit
  InflateNote note = InflateNote::NONE;
  std::size_t chunks = 0;            // chunks of the input
  std::size_t chunks_found = 0;      // with a block start found
  std::size_t chunks_accepted = 0;   // whose own decode was used
};

// The reference driver: chunks of `chunk_size` compressed bytes; chunk 0 decoded from bit
// 0 with `window` (32768 bytes; empty: zeros), each later one from the start its job
// found, taken only where the decode before it ends exactly there; elsewhere the decode
// before it goes on. The result is the sequential decoder's.
ChunkedInflate chunked_inflate(std::span<const std::uint8_t> compressed, std::size_t chunk_size,
                               std::span<const std::uint8_t> window = {});

}  // namespace corvune
