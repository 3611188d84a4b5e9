// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Explode: byte 0 picks the general flags (bit 0: 8 KB dictionary, bit 1: literal tree)
// and, with bit 2, claims 200001 compressed bytes (the distance table is then built 8
// bits wide; reads past the real data meet the end of the archive); bytes 1 to 3 are the
// uncompressed size (at most 256 KB); the rest is the member's compressed data.
// Check: the fast and the plain decoder agree in everything.
#include "corvune/archive/headers.hpp"
#include "corvune/decompress/decoders.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"

namespace pelmora_fuzz {

void fuzz_explode(std::span<const std::uint8_t> data) {
  InputReader in{data};
  const unsigned selector = in.take(1);
  CorvuneMember member;
  member.method = 6;
  member.general_flags = std::uint16_t(((selector & 1) ? corvune::FLAG_IMPLODE_8K : 0) |
                                       ((selector & 2) ? corvune::FLAG_IMPLODE_LITERALS : 0));
  member.uncompressed_size = in.take(3) & 0x3FFFF;
  if ((selector & 4) && in.rest().size() <= 200000) member.compressed_size = 200001;
  const CorvuneOutcome fast = run_corvune_decoder(in.rest(), member, corvune::explode_member);
  const CorvuneOutcome plain = run_corvune_decoder(in.rest(), member, corvune::explode_member_plain);
  expect_same(fast, plain, "explode fast/plain");
}

}  // namespace pelmora_fuzz
