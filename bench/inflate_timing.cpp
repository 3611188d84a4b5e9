// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Times Corvune's Inflate on the deflated members of a ZIP archive through the real
// input and output path (2048-byte input blocks, next_compressed_byte or
// take_compressed_run, the window, the output buffer and the CRC-32), as `corvune -t`
// does, without the rest of the program. Checks every member's CRC.
//
//   inflate_timing ARCHIVE [--plain] [--runs N] [--write FILE]
//
// --plain times the byte-at-a-time reference reader; --write sends the output to FILE
// (as extraction would) instead of only folding it into the CRC.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/extract/output.hpp"
#include "corvune/run/options.hpp"

namespace {

struct Member {
  std::int64_t data_offset;
  std::uint32_t compressed, uncompressed, crc;
};

// Walks the local headers from the start of the archive (zipfile writes sizes in them).
std::vector<Member> deflated_members(const std::vector<std::uint8_t>& zip) {
  std::vector<Member> members;
  std::size_t at = 0;
  while (at + 30 <= zip.size() && corvune::get_le32(&zip[at]) == corvune::SIG_LOCAL) {
    const std::uint8_t* h = &zip[at];
    const std::uint16_t method = corvune::get_le16(h + 8);
    Member m{};
    m.crc = corvune::get_le32(h + 14);
    m.compressed = corvune::get_le32(h + 18);
    m.uncompressed = corvune::get_le32(h + 22);
    m.data_offset = std::int64_t(at + 30 + corvune::get_le16(h + 26) + corvune::get_le16(h + 28));
    if (method == 8) members.push_back(m);
    at = std::size_t(m.data_offset) + m.compressed;
  }
  return members;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvune;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [--plain] [--runs N] [--write FILE]\n", argv[0]);
    return 2;
  }
  bool plain = false;
  int runs = 5;
  const char* write_to = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) plain = true;
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) write_to = argv[++i];
  }

  std::vector<std::uint8_t> zip;
  {
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) return 2;
    std::uint8_t chunk[65536];
    for (std::size_t k; (k = std::fread(chunk, 1, sizeof chunk, f)) > 0;) zip.insert(zip.end(), chunk, chunk + k);
    std::fclose(f);
  }
  const std::vector<Member> members = deflated_members(zip);

  run.input_buffer.reset(new std::uint8_t[INPUT_BUFFER_SIZE]());
  run.output_buffer.reset(new std::uint8_t[OUTPUT_BUFFER_SIZE]());
  input.buffer = run.input_buffer.get();
  output.buffer = run.output_buffer.get();
  input.archive_handle = ::open(argv[1], O_RDONLY);
  input.buffer_file_offset = -1;  // no block held yet: the first seek reads one
  options.test_mode = write_to == nullptr ? 1 : 0;

  double best = 1e30;
  std::uint64_t bytes = 0;
  int failures = 0;
  for (int r = 0; r < runs; ++r) {
    if (write_to != nullptr) output.output_handle = ::open(write_to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Member& m : members) {
      seek_archive(m.data_offset);
      decoder_input.compressed_remaining = std::int32_t(m.compressed);
      decoder_input.uncompressed_size = m.uncompressed;
      reset_member_output();
      const int result = (plain ? inflate_member_plain(main_decode_context()) : inflate_member(main_decode_context())).code;
      flush_output_buffer();
      if (result != 0 || ~output.running_crc != m.crc) ++failures;
      bytes += m.uncompressed;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (write_to != nullptr) ::close(output.output_handle);
    if (s < best) best = s;
  }
  std::printf("%s: %zu members, %.1f MB, best of %d: %.4f s, %.0f MB/s%s\n", plain ? "plain" : "fast",
              members.size(), double(bytes) / 1e6, runs, best, double(bytes) / 1e6 / best,
              failures ? "  (FAILURES)" : "");
  return failures ? 1 : 0;
}
