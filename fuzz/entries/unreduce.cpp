// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unreduce: byte 0 picks the compression factor (low 2 bits + 1, so methods 2 to 5);
// bytes 1 to 3 are the uncompressed size (at most 256 KB); the rest is the member's
// compressed data. Check: the fast and the plain decoder agree in the bytes written and the
// percentages sent.
#include "corvune/decompress/decoders.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"

namespace pelmora_fuzz {

void fuzz_unreduce(std::span<const std::uint8_t> data) {
  InputReader in{data};
  CorvuneMember member;
  member.method = std::uint16_t(2 + (in.take(1) & 3));
  member.uncompressed_size = in.take(3) & 0x3FFFF;
  const auto fast = run_corvune_decoder(in.rest(), member, corvune::unreduce_member);
  const auto plain = run_corvune_decoder(in.rest(), member, corvune::unreduce_member_plain);
  expect_same(fast, plain, "unreduce fast/plain", false);
}

}  // namespace pelmora_fuzz
