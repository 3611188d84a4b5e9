// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Seed inputs for each fuzz target, made from the test-side writers and encoders: small
// sound members and archives of every method and flag combination, laid out the way the
// target reads its input (fuzz/targets.hpp and the entry files say how).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_fuzz {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Empty for an unknown target.
std::vector<Seed> seeds_for(std::string_view target);

}  // namespace pelmora_fuzz
