// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate in chunks: byte 0 picks the chunk sizes (bits 0-5: 1 to 64 bytes; bit 6 adds a
// run at 1 KiB, bit 7 one at 7 bytes), the rest is a raw Deflate stream. Checks: for every
// chunk size chunked_inflate gives the sequential fast Inflate's result and note, and its
// bytes: all of them after a sound stream, the whole 32 KiB rounds the sequential decoder
// hands on before a failure; its CRC-32 is that of its bytes. And ParallelInflate, at
// chunks of a few hundred bytes, into a sink that hands every round on (or, for odd
// selectors, one that takes known CRCs), and with an output limit when bit 5 is set,
// gives everything the fast Inflate gives: the hand-overs, the notes and where they
// came, the result, compressed_remaining and the shared window.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvune/decompress/chunk_inflate.hpp"
#include "corvune/decompress/decoders.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/inflate_contexts.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"
#include "shared/crc32.hpp"
#include "tools/reference/chunked_inflate.hpp"

namespace pelmora_fuzz {

namespace {

// Two workers per chunk size, kept from input to input.
corvune::ParallelInflate& parallel_for(std::size_t chunk_size) {
  static std::map<std::size_t, std::unique_ptr<corvune::ParallelInflate>> instances;
  std::unique_ptr<corvune::ParallelInflate>& p = instances[chunk_size];
  if (!p) p = std::make_unique<corvune::ParallelInflate>(2, chunk_size);
  return *p;
}

}  // namespace

void fuzz_chunk_inflate(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const unsigned selector = data[0];
  const std::span<const std::uint8_t> stream = data.subspan(1);
  CorvuneMember member;
  member.method = 8;
  member.uncompressed_size = 65536;
  const CorvuneOutcome sequential = run_corvune_decoder(stream, member, corvune::inflate_member);

  std::vector<std::size_t> sizes = {1 + (selector & 63)};
  if (selector & 64) sizes.push_back(1024);
  if (selector & 128) sizes.push_back(7);
  InflateWindow before{};
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = std::uint8_t(i * 7 + selector);
  // Chunks of 256 to 1216 bytes (a job per byte would cost seconds an input), the output
  // limit reached by some.
  const std::uint64_t limit = (selector & 32) != 0 ? 40000 + stream.size() : corvune::NO_OUTPUT_LIMIT;
  const InflateRun direct = run_inflate(stream, before, limit, nullptr);
  for (const std::size_t chunk_size : {std::size_t(256 + 64 * (selector & 15)), std::size_t(1024)}) {
    const RoundsTaken rounds = std::array{RoundsTaken::ONE_BY_ONE, RoundsTaken::TOGETHER, RoundsTaken::CRC_ONLY,
                                          RoundsTaken::TOGETHER}[selector & 3];
    const InflateRun run = run_inflate(stream, before, limit, &parallel_for(chunk_size), rounds);
    check(inflate_difference(run, direct).empty(), "chunk_inflate: the parallel decode differs from the fast Inflate's");
  }
  for (const std::size_t chunk_size : sizes) {
    const corvune::ChunkedInflate c = corvune::chunked_inflate(stream, chunk_size);
    check(c.result == sequential.result, "chunk_inflate: result differs from the sequential decoder's");
    check(c.crc == pelmora::crc32_of(c.output), "chunk_inflate: combined CRC-32 differs from the bytes'");
    const std::string note = c.note == corvune::InflateNote::INCOMPLETE_LITERAL_TREE    ? " incomplete literal tree\n"
                             : c.note == corvune::InflateNote::INCOMPLETE_DISTANCE_TREE ? " incomplete distance tree\n"
                                                                                        : "";
    check(note == sequential.err, "chunk_inflate: note differs from the sequential decoder's");
    if (c.result == corvune::INFLATE_OK) {
      check(c.output.size() == sequential.size && c.crc == sequential.crc,
            "chunk_inflate: output differs from the sequential decoder's");
    } else {
      const std::size_t rounds = c.output.size() / corvune::CHUNK_HISTORY * corvune::CHUNK_HISTORY;
      check(rounds == sequential.size &&
                pelmora::crc32_of(std::span<const std::uint8_t>(c.output).first(rounds)) == sequential.crc,
            "chunk_inflate: output before the failure differs from the sequential decoder's");
    }
  }
}

}  // namespace pelmora_fuzz
