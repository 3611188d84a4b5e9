// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The shared window kept as the pieces the members handed on left in it: applied, it
// holds what copying each piece in at its member would have left.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "corvune/extract/ahead.hpp"

namespace {

using Window = std::array<std::uint8_t, 64>;

TEST(PendingWindow, AppliedAsEachPieceCopiedInAtOnce) {
  const std::vector<std::vector<std::size_t>> cases = {
      {},                          // nothing handed on
      {40},                        // one piece
      {40, 10},                    // a shorter one on top
      {10, 40},                    // a longer one hides the first
      {40, 40},                    // as long: hidden too
      {64, 50, 30, 60, 5, 0, 20},  // mixed, a member that left nothing among them
      {60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41},  // more than are kept
  };
  for (const std::vector<std::size_t>& sizes : cases) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    Window expected{};
    Window got{};
    expected.fill(0xEE);
    got.fill(0xEE);
    corvune::PendingWindow pending(got.data());
    std::uint8_t fill = 1;
    for (const std::size_t size : sizes) {
      auto record = std::make_unique<corvune::AheadRecord>();
      record->shared_written.assign(size, fill++);
      if (size != 0) std::memcpy(expected.data(), record->shared_written.data(), size);
      pending.add(std::move(record), nullptr);
    }
    pending.apply(nullptr);
    EXPECT_EQ(got, expected);
    got.fill(0xEE);
    pending.apply(nullptr);  // nothing is left to copy
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0xEE; }));
  }
}

}  // namespace
