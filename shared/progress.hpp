// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// A member's progress percentages, as both programs count them: after `done` of `size`
// bytes (size above 0) the percentage is done * 100 / size + 1, at most 100, and each
// percentage up to it is sent once, in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pelmora {

constexpr std::int64_t progress_percent(std::int64_t done, std::int64_t size) {
  return std::min<std::int64_t>(100, done * 100 / size + 1);
}

// The smallest count whose percentage passes `last`: percent(x) > last exactly when
// x * 100 >= last * size, so x is last * size / 100 rounded up; from 100 on none does.
constexpr std::int64_t first_count_past(std::int64_t last, std::int64_t size) {
  if (last >= 100 || size <= 0) return std::numeric_limits<std::int64_t>::max();
  return (last * size + 99) / 100;
}

static_assert(progress_percent(0, 200) == 1 && progress_percent(199, 200) == 100 && progress_percent(400, 200) == 100);
static_assert(first_count_past(0, 200) == 0 && first_count_past(1, 200) == 2 && first_count_past(1, 150) == 2 &&
              progress_percent(first_count_past(7, 333), 333) == 8 && progress_percent(first_count_past(7, 333) - 1, 333) == 7);

}  // namespace pelmora
