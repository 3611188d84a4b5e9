// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unshrink: the input is the member's whole compressed data (the uncompressed size is
// not used by the format). Check: the fast and the plain decoder agree in everything.
#include "corvune/decompress/decoders.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"

namespace pelmora_fuzz {

void fuzz_unshrink(std::span<const std::uint8_t> data) {
  CorvuneMember member;
  member.method = 1;
  member.uncompressed_size = 65536;
  const auto fast = run_corvune_decoder(data, member, corvune::unshrink_member);
  const auto plain = run_corvune_decoder(data, member, corvune::unshrink_member_plain);
  expect_same(fast, plain, "unshrink fast/plain");
}

}  // namespace pelmora_fuzz
