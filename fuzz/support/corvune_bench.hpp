// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Runs one of Corvune's decoders on an in-memory member through the real input and output
// path: the archive block buffer over an in-memory file, next_compressed_byte and the bit
// buffer, the window, the output buffer, the CRC-32 and the output file (another
// in-memory file). Every run starts from reset state and a cleared work area (the window
// keeps earlier members' bytes by design, which would make a run depend on the one
// before), and leaves the state reset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/channel.hpp"
#include "corvune/decompress/decode_io.hpp"

namespace pelmora_fuzz {

struct CorvuneMember {
  std::uint16_t method = 8;
  std::uint16_t general_flags = 0;
  std::uint32_t uncompressed_size = 0;
  std::int64_t compressed_size = -1;  // given to the decoder; -1: the stream's length
  std::uint64_t output_limit = UINT64_MAX;  // the most bytes it may produce (stored, Inflate)
};

struct CorvuneOutcome {
  int result = 0;
  std::uint32_t crc = 0;  // complemented CRC-32 of the bytes written
  std::uint64_t size = 0;  // bytes written
  std::int32_t compressed_remaining = 0;
  std::string err;  // the decoder's standard-error text
  std::vector<platform::ChannelRecord> records;  // progress percentages
};

// A decoder form, run with the run's context.
using CorvuneDecoder = corvune::DecodeResult (*)(corvune::DecodeContext& context);

CorvuneOutcome run_corvune_decoder(std::span<const std::uint8_t> compressed, const CorvuneMember& member,
                                   CorvuneDecoder decoder);

// The bytes the last run wrote.
std::vector<std::uint8_t> last_corvune_output();

// Fails the property when the two outcomes differ; `what` names the pair. Unreduce's
// compressed_remaining is not compared (`with_remaining` false): nothing reads it after
// that decoder, and its fast form takes input a run at a time.
void expect_same(const CorvuneOutcome& fast, const CorvuneOutcome& plain, const char* what,
                 bool with_remaining = true);

// The input as an archive for a whole run, with every local header's uncompressed size
// above 1 MiB cut to its low 20 bits: Explode and Unreduce decode until that size whatever
// the data hold, and a few bytes with a size of gigabytes would keep a run busy for minutes.
std::vector<std::uint8_t> archive_with_bounded_sizes(std::span<const std::uint8_t> data);

}  // namespace pelmora_fuzz
