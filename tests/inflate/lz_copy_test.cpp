// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The shared LZ77 match copy (shared/lz_copy.hpp) against a copy one byte at a time, for
// every overrun it knows: each case of distance and length gives the same bytes up to the
// match's end, leaves the history in front of it alone, and writes nothing further than
// the overrun allowed past the match.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "shared/lz_copy.hpp"

namespace {

struct CopyCase {
  std::size_t distance, length;
};

// Every distance below two pieces and the lengths around the piece sizes, then the far
// ones: Deflate's longest match and distance, Explode's longest length, ARJ's longest
// distance.
std::vector<CopyCase> copy_cases() {
  std::vector<CopyCase> cases;
  for (std::size_t distance = 1; distance <= 34; ++distance)
    for (std::size_t length : {1, 2, 3, 4, 7, 8, 9, 13, 14, 15, 16, 17, 31, 32, 33, 48, 64, 100, 258})
      cases.push_back({distance, length});
  for (CopyCase c : {CopyCase{48, 3}, {63, 258}, {64, 64}, {100, 1}, {255, 321}, {1000, 258}, {26624, 256},
                     {32768, 258}, {32768, 1}})
    cases.push_back(c);
  return cases;
}

constexpr std::size_t GUARD = 64;  // bytes checked past the overrun

template <std::size_t Overrun>
void expect_copies() {
  std::mt19937 rng(static_cast<unsigned>(Overrun) + 1);
  for (const CopyCase c : copy_cases()) {
    // History in front of the match, then the match, the overrun and the guard.
    std::vector<std::uint8_t> before(c.distance + c.length + Overrun + GUARD);
    for (auto& b : before) b = std::uint8_t(rng());
    std::vector<std::uint8_t> expected = before;
    std::uint8_t* const at = expected.data() + c.distance;
    for (std::size_t i = 0; i < c.length; ++i) at[i] = at[i - c.distance];

    std::vector<std::uint8_t> copied = before;
    pelmora::lz_copy<Overrun>(copied.data() + c.distance, c.distance, c.length);
    const std::size_t end = c.distance + c.length;
    for (std::size_t i = 0; i < end; ++i)
      ASSERT_EQ(copied[i], expected[i]) << "overrun " << Overrun << ", distance " << c.distance << ", length "
                                        << c.length << ": byte " << i;
    for (std::size_t i = end + Overrun; i < copied.size(); ++i)
      ASSERT_EQ(copied[i], before[i]) << "overrun " << Overrun << ", distance " << c.distance << ", length "
                                      << c.length << ": written " << i - end << " bytes past the match";
  }
}

TEST(LzCopy, EveryOverrunCopiesAsByteByByteAndWritesNoFurther) {
  expect_copies<0>();
  expect_copies<7>();
  expect_copies<15>();
  expect_copies<31>();
}

}  // namespace
