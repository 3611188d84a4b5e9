// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Sample data for the Inflate tests: text-like, binary-like and random bytes, made the
// same way for every seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace inflate_test {

using Bytes = std::vector<std::uint8_t>;

// Text-like: words from a small vocabulary with punctuation and line breaks.
inline Bytes text_data(std::size_t n, unsigned seed) {
  static const char* words[] = {"the", "window", "of", "a", "decoder", "holds", "thirty-two", "kilobytes",
                                "and", "every", "match", "copies", "bytes", "from", "behind", "it,", "Deflate."};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % std::size(words)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}
inline Bytes random_data(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}
// Binary-like: little-endian counters, short runs, small alphabets, occasional noise.
inline Bytes binary_data(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  std::uint32_t counter = 0;
  while (out.size() < n) {
    switch (rng() % 4) {
      case 0:
        for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(counter >> (8 * k)));
        counter += 1 + rng() % 3;
        break;
      case 1: out.insert(out.end(), 1 + rng() % 300, std::uint8_t(rng() % 4)); break;
      case 2:
        for (int k = 0; k < 16; ++k) out.push_back(std::uint8_t("0123"[rng() % 4]));
        break;
      default: out.push_back(std::uint8_t(rng())); break;
    }
  }
  out.resize(n);
  return out;
}

}  // namespace inflate_test
