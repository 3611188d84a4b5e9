// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The constant tables of the Deflate format (RFC 1951), shared by the sequential Inflate
// and the chunked one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "corvune/decompress/huffman.hpp"

namespace corvune::deflate {

// Section 3.2.5: lengths for symbols 257 to 285, then the invalid symbols 286 and 287
// (extra OP_INVALID, so they decode as an invalid entry).
inline constexpr std::array<std::uint16_t, 31> length_base = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
inline constexpr std::array<std::uint16_t, 31> length_extra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, OP_INVALID, OP_INVALID};
inline constexpr std::array<std::uint16_t, 30> distance_base = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint16_t, 30> distance_extra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static_assert(length_base[28] == 258 && length_base[27] + (1 << 5) - 1 == 258);
static_assert(distance_base[29] + (1 << 13) - 1 == 32768);

// Section 3.2.7: the order in which the code-length code's lengths are stored.
inline constexpr std::array<std::uint8_t, 19> code_length_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                                   11, 4, 12, 3, 13, 2, 14, 1, 15};

// Section 3.2.6: the fixed code's lengths.
inline constexpr std::array<std::uint16_t, 288> fixed_literal_lengths = [] {
  std::array<std::uint16_t, 288> lengths{};
  for (std::size_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return lengths;
}();
inline constexpr std::array<std::uint16_t, 30> fixed_distance_lengths = [] {
  std::array<std::uint16_t, 30> lengths{};
  lengths.fill(5);
  return lengths;
}();

}  // namespace corvune::deflate
