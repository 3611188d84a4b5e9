// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inputs for the encoder tests: deterministic text and random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace encoder_samples {

using Bytes = std::vector<std::uint8_t>;

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform. The
// last word is cut to reach the exact size.
inline Bytes text(std::size_t size, std::uint32_t seed = 1) {
  static constexpr std::array<std::string_view, 16> words{"the", "quick", "brown", "fox", "jumps", "over",
                                                          "lazy", "dog", "archive", "member", "window", "code",
                                                          "table", "\n", "zip", "of"};
  std::mt19937 random(seed);
  Bytes out;
  while (out.size() < size) {
    const std::string_view w = words[random() % words.size()];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(' ');
  }
  out.resize(size);
  return out;
}

// Bytes below `modulo`, so small moduli give long repeats.
inline Bytes random(std::size_t size, std::uint32_t seed = 1, unsigned modulo = 256) {
  std::mt19937 random(seed);
  Bytes out(size);
  // modulo must not be 0, which would divide by zero; above 256 the cast would wrap the values.
  for (auto& b : out) b = std::uint8_t(random() % modulo);
  return out;
}

// The parentheses matter: braces would ask for a list of two elements, size and byte.
inline Bytes repeated(std::size_t size, std::uint8_t byte) { return Bytes(size, byte); }

}  // namespace encoder_samples
