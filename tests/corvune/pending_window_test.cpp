// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The shared window kept as the pieces the members handed on left in it (at its start
// and its end): applied, it holds what copying each piece in at its member would have left.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "corvune/extract/ahead.hpp"

namespace {

using Window = std::array<std::uint8_t, 64>;

TEST(PendingWindow, AppliedAsEachPieceCopiedInAtOnce) {
  // Each piece: the bytes a member left at the window's start and at its end.
  using Piece = std::pair<std::size_t, std::size_t>;
  const std::vector<std::vector<Piece>> cases = {
      {},                                                          // nothing handed on
      {{40, 0}},                                                   // one piece
      {{40, 0}, {10, 0}},                                          // a shorter one on top
      {{10, 0}, {40, 0}},                                          // a longer one hides the first
      {{40, 0}, {40, 0}},                                          // as long: hidden too
      {{64, 0}, {50, 0}, {30, 0}, {60, 0}, {5, 0}, {0, 0}, {20, 0}},  // mixed, a member that left nothing among them
      {{60, 0}, {59, 0}, {58, 0}, {57, 0}, {56, 0}, {55, 0}, {54, 0}, {53, 0}, {52, 0}, {51, 0},
       {50, 0}, {49, 0}, {48, 0}, {47, 0}, {46, 0}, {45, 0}, {44, 0}, {43, 0}, {42, 0}, {41, 0}},  // more than are kept
      // Pieces at the end as well (Unreduce's follower sets, Unshrink's stack).
      {{10, 32}, {20, 0}},      // longer at the start only: both stay
      {{20, 0}, {10, 32}},      // longer at the end only: both stay
      {{10, 32}, {10, 32}},     // as long at both: hidden
      {{30, 32}, {5, 10}, {40, 20}, {0, 0}, {8, 32}, {2, 40}},
      {{5, 50}, {6, 49}, {7, 48}, {8, 47}, {9, 46}, {10, 45}, {11, 44}, {12, 43}, {13, 42}, {14, 41},
       {15, 40}, {16, 39}, {17, 38}, {18, 37}, {19, 36}, {20, 35}, {21, 34}},  // more than are kept, none hidden
  };
  for (const std::vector<Piece>& pieces : cases) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    Window expected{};
    Window got{};
    expected.fill(0xEE);
    got.fill(0xEE);
    corvune::PendingWindow pending(got.data(), got.size());
    std::uint8_t fill = 1;
    for (const auto& [front, end] : pieces) {
      auto record = std::make_unique<corvune::AheadRecord>();
      record->shared_written.assign(front, fill);
      record->shared_end.assign(end, std::uint8_t(fill + 100));
      ++fill;
      std::copy(record->shared_written.begin(), record->shared_written.end(), expected.begin());
      std::copy(record->shared_end.begin(), record->shared_end.end(), expected.end() - std::ptrdiff_t(end));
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
