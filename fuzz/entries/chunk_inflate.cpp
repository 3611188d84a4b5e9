// Inflate in chunks: byte 0 picks the chunk sizes (bits 0-5: 1 to 64 bytes; bit 6 adds a
// run at 1 KiB, bit 7 one at 7 bytes), the rest is a raw Deflate stream. Checks: for every
// chunk size chunked_inflate gives the sequential fast Inflate's result and note, and its
// bytes: all of them after a sound stream, the whole 32 KiB rounds the sequential decoder
// hands on before a failure; its CRC-32 is that of its bytes.
#include <string>
#include <vector>

#include "corvune/decompress/chunk_inflate.hpp"
#include "corvune/decompress/decoders.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"
#include "shared/crc32.hpp"

namespace pelmora_fuzz {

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
