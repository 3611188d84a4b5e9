// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "fuzz/support/corvune_bench.hpp"

#include <cstdio>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/extract/output.hpp"
#include "corvune/run/options.hpp"
#include "fuzz/support/sandbox.hpp"

namespace pelmora_fuzz {

namespace {

// Created on first use and kept for later runs, which replace its contents rather than open
// another file.
MemoryFile& archive_file() {
  static MemoryFile file("fuzz-archive");
  return file;
}

// Outlives the run on purpose: last_corvune_output reads it afterwards, and the next run clears
// it.
MemoryFile& output_file() {
  static MemoryFile file("fuzz-output");
  return file;
}

constexpr pelmora::Hwnd PROGRESS_WINDOW = 9;

}  // namespace

CorvuneOutcome run_corvune_decoder(std::span<const std::uint8_t> compressed, const CorvuneMember& member,
                                   CorvuneDecoder decoder) {
  using namespace corvune;
  reset_all_state();
  // The trailing parentheses zero the buffers, so a decoder that reads bytes it was not given gets
  // the same values in both runs. The run state owns them; input and output hold plain pointers,
  // valid until the reset at the end.
  run.input_buffer.reset(new std::uint8_t[INPUT_BUFFER_SIZE]());
  run.output_buffer.reset(new std::uint8_t[OUTPUT_BUFFER_SIZE]());
  input.buffer = run.input_buffer.get();
  output.buffer = run.output_buffer.get();
  options.progress_hwnd = PROGRESS_WINDOW;

  archive_file().assign(compressed);
  output_file().clear();
  input.archive_handle = archive_file().fd();
  seek_archive(0);
  output.output_handle = output_file().fd();

  headers.local_header.general_flags = member.general_flags;
  headers.local_header.method = member.method;
  headers.local_header.uncompressed_size = member.uncompressed_size;
  headers.local_header.compressed_size = std::uint32_t(compressed.size());
  decoder_input.uncompressed_size = member.uncompressed_size;
  decoder_input.method = member.method;
  decoder_input.general_flags = member.general_flags;
  // Only a negative size means the stream's length: for a 10-byte stream, -1 gives 10, while 0 and
  // 4 are passed on as they are, even though they disagree with the data.
  decoder_input.compressed_remaining =
      std::int32_t(member.compressed_size >= 0 ? member.compressed_size : std::int64_t(compressed.size()));
  reset_member_output();
  decoder_input.output_limit = member.output_limit;

  CorvuneOutcome outcome;
  {
    // Both captures last for this block, so the text and the records have to be taken before it
    // closes.
    QuietStreams quiet;
    CapturedChannel channel;
    outcome.result = decoder(main_decode_context()).code;
    // Bytes still in the output buffer must reach the file before the size and the CRC are read
    // below.
    flush_output_buffer();
    outcome.err = quiet.text();
    outcome.records = channel.take();
  }
  // Read before reset_all_state, which would discard the state these values come from.
  outcome.crc = ~output.running_crc;
  outcome.compressed_remaining = decoder_input.compressed_remaining;
  outcome.size = output_file().size();
  reset_all_state();
  return outcome;
}

std::vector<std::uint8_t> last_corvune_output() { return output_file().contents(); }

void expect_same(const CorvuneOutcome& fast, const CorvuneOutcome& plain, const char* what,
                 bool with_remaining) {
  auto differ = [&](const char* field, long long a, long long b) {
    char line[200];
    std::snprintf(line, sizeof line, "%s: %s differs (fast %lld, plain %lld)", what, field, a, b);
    fail_property(line);
  };
  if (fast.result != plain.result) differ("result", fast.result, plain.result);
  if (fast.size != plain.size) differ("output size", (long long)fast.size, (long long)plain.size);
  if (fast.crc != plain.crc) differ("output CRC-32", fast.crc, plain.crc);
  if (with_remaining && fast.compressed_remaining != plain.compressed_remaining)
    differ("compressed_remaining", fast.compressed_remaining, plain.compressed_remaining);
  if (fast.err != plain.err) fail_property(std::string(what) + ": standard error differs (fast \"" + fast.err +
                                           "\", plain \"" + plain.err + "\")");
  // The records are compared in full but reported by count, so the two numbers in the message can
  // be equal.
  if (fast.records != plain.records)
    differ("progress records", (long long)fast.records.size(), (long long)plain.records.size());
}

std::vector<std::uint8_t> archive_with_bounded_sizes(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  constexpr std::size_t SIZE_FIELD = 22;  // uncompressed size in a local header
  // The bound keeps the whole 4-byte size field inside the data: 26 bytes allow just i = 0, and
  // shorter input is left alone. The scan goes byte by byte, so it also changes a signature found
  // inside a member's data.
  for (std::size_t i = 0; i + SIZE_FIELD + 4 <= bytes.size(); ++i) {
    if (bytes[i] != 'P' || bytes[i + 1] != 'K' || bytes[i + 2] != 3 || bytes[i + 3] != 4) continue;
    std::uint8_t* field = bytes.data() + i + SIZE_FIELD;
    const std::uint32_t size = std::uint32_t(field[0]) | std::uint32_t(field[1]) << 8 |
                               std::uint32_t(field[2]) << 16 | std::uint32_t(field[3]) << 24;
    // A size of exactly 1 MiB stays. Above it, 20 bits remain: 0x12345678 becomes 0x00045678, or
    // 284280.
    if (size > (1u << 20)) {
      field[2] &= 0x0F;
      field[3] = 0;
    }
  }
  return bytes;
}


}  // namespace pelmora_fuzz
