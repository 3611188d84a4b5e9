// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Runs one of Corvune's decoders on an in-memory compressed stream through the real
// input and output paths (block input, next_compressed_byte, output buffer, CRC-32),
// and returns what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

struct DecodeOutcome {
  int result = 0;                    // the decoder's result (0 for decoders without one)
  std::vector<std::uint8_t> output;  // bytes written
  std::uint32_t crc = 0;             // complemented running CRC-32
  std::int32_t compressed_remaining = 0;
  std::string err;                   // what the decoder wrote to standard error
};

struct DecodeSetup {
  std::uint32_t uncompressed_size = 0;
  std::uint16_t general_flags = 0;
  std::uint16_t method = 8;
  // Bytes of the archive in front of the member's data (the data start after them).
  std::size_t leading_bytes = 0;
  // Compressed size given to the decoder; by default the stream's length.
  std::int64_t compressed_size = -1;
  // The most bytes the member may produce (stored and Inflate); by default no limit.
  std::uint64_t output_limit = UINT64_MAX;
};

// Resets all Corvune state, places `compressed` in a scratch archive, runs `decoder`
// and drains the output buffer the way the driver does.
DecodeOutcome run_decoder(std::span<const std::uint8_t> compressed, const DecodeSetup& setup,
                          const std::function<int()>& decoder);

}  // namespace testing_support
