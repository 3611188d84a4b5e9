// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Helpers for Tessick's unit tests: running a decoder on packed bytes placed in a scratch
// archive, running the whole program in-process with the channel captured, and reading
// the captured texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/channel.hpp"
#include "tessick/decode/archive_stream.hpp"
#include "tessick/frontend/output.hpp"

namespace tessick_test {

using Decoder = tessick::Decoder;

struct DecodeSetup {
  std::int32_t unpacked_size = 0;
  std::int64_t packed_size = -1;          // -1: the stream's length
  std::size_t file_bytes = SIZE_MAX;      // bytes of the stream put in the file (truncation)
  std::vector<std::uint8_t> leading{};    // archive bytes in front of the data
  std::vector<std::uint8_t> trailing{};   // archive bytes after the data
  bool keep_output = true;                // false: test only (no output file)
  std::int16_t progress_hwnd = 0;
  bool keep_state = false;                // true: do not reset Tessick's state first
};

struct DecodeOutcome {
  tessick::Status status = tessick::Status::OK;
  std::vector<std::uint8_t> output;   // bytes written (keep_output)
  std::uint32_t crc = 0;              // complemented CRC-32 of the decoded bytes
  std::uint64_t end_offset = 0;       // archive position after decoding, from the data start
  std::vector<platform::ChannelRecord> records;
  unsigned blocks = 0;      // methods 1-3: blocks started
  bool kept_table = false;  // a block's code had no symbol and its table kept what it held
};

DecodeOutcome run_decoder(Decoder decoder, const std::vector<std::uint8_t>& stream, const DecodeSetup& setup);

// The plain (reference) and fast form of one decoder.
struct DecoderPair {
  const char* name;
  Decoder plain;
  Decoder fast;
};
extern const DecoderPair LZH;   // methods 1 to 3
extern const DecoderPair FAST;  // method 4

// Runs both forms and requires the same status, output, CRC and messages, and the same
// place in the archive afterwards (after a fatal error only with `end_even_after_error`;
// the run ends there, so where the archive stands no longer matters). Returns the fast
// form's outcome.
DecodeOutcome decode_both(const DecoderPair& d, const std::vector<std::uint8_t>& stream, const DecodeSetup& setup,
                          bool end_even_after_error = false);

// Runs tessick_main(args) in-process after reset_all_state, with the channel captured.
struct ProgramRun {
  int exit_code = -1;
  std::vector<platform::ChannelRecord> records;
  std::vector<std::string> lines() const;  // texts of the SEND records to the shell window 7
};
ProgramRun run_program(const std::vector<std::string>& args, bool plain_decoders = false);

// A file of `bytes` in a fresh scratch folder that lives until the process ends.
std::string scratch_file(const std::string& name, const std::vector<std::uint8_t>& bytes);

std::vector<std::uint8_t> read_whole_file(const std::string& path);

}  // namespace tessick_test
