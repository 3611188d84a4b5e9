// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The LZ77 match copy of both programs' decoders: `length` bytes (1 or more) taken from
// `distance` bytes back (1 or more) and written front to back, with the result of a copy
// one byte at a time, so that a distance shorter than the length repeats the last
// `distance` bytes. The copy moves pieces of 16 or 8 bytes, and `Overrun` is how many
// bytes past the match it may write (with bytes of no meaning), which sets the pieces:
//   31 or more  two pieces of 16 whatever the length, so that the matches of up to 32
//               bytes (most of them) take no branch on their length;
//   15 to 30    pieces of 16;
//   7 to 14     pieces of 8;
//   below 7     nothing past the match: pieces of 8 and the last 8 bytes once more.
// A distance below the piece size is copied from a multiple of it (a distance of 1 as a
// run of its byte), and one below 8 with an overrun under 7 byte by byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelmora {

namespace lz_copy_detail {

inline void copy8(std::uint8_t* to, const std::uint8_t* from) {
  std::uint64_t piece;
  std::memcpy(&piece, from, 8);
  std::memcpy(to, &piece, 8);
}
inline void copy16(std::uint8_t* to, const std::uint8_t* from) {
  std::uint8_t piece[16];
  std::memcpy(piece, from, 16);
  std::memcpy(to, piece, 16);
}

// For a distance of 2 to 7, the smallest multiple of it of at least 8: from that far
// back, 8 bytes at a time repeat the period.
inline constexpr std::array<std::uint8_t, 8> period_step = {0, 0, 8, 9, 8, 10, 12, 14};
static_assert(period_step[3] % 3 == 0 && period_step[7] == 14);

}  // namespace lz_copy_detail

template <std::size_t Overrun>
inline void lz_copy(std::uint8_t* to, std::size_t distance, std::size_t length) {
  using lz_copy_detail::copy16;
  using lz_copy_detail::copy8;
  const std::uint8_t* const from = to - distance;
  if constexpr (Overrun >= 15) {
    if (distance >= 16) [[likely]] {
      // Each piece's source lies 16 bytes or more before its destination: final by the
      // time it is read.
      copy16(to, from);
      std::size_t i = 16;
      if constexpr (Overrun >= 31) {
        copy16(to + 16, from + 16);
        i = 32;
      }
      for (; i < length; i += 16) copy16(to + i, from + i);
      return;
    }
  }
  if constexpr (Overrun >= 7) {
    if (distance == 1) {
      // A run of one byte. With room for two pieces, as stores of 16 whatever the
      // length (Inflate's matches); else a first piece and memset for the rest, which
      // took imploded data 3 % less time than the stores.
      if constexpr (Overrun >= 31) {
        const std::uint64_t run = std::uint64_t(from[0]) * 0x0101010101010101u;
        std::size_t i = 0;
        do {
          std::memcpy(to + i, &run, 8);
          std::memcpy(to + i + 8, &run, 8);
          i += 16;
        } while (i < length);
      } else {
        constexpr std::size_t piece = Overrun >= 15 ? 16 : 8;
        std::memset(to, from[0], piece);
        if (length > piece) std::memset(to + piece, from[0], length - piece);
      }
    } else if (distance >= 8) {
      std::size_t i = 0;
      do {
        copy8(to + i, from + i);
        i += 8;
      } while (i < length);
    } else {
      // A short period: byte by byte up to a multiple of it of 8 or more, then 8 bytes
      // at a time from that far back.
      const std::size_t step = lz_copy_detail::period_step[distance];
      const std::size_t first = std::min(step, length);
      for (std::size_t i = 0; i < first; ++i) to[i] = from[i];
      for (std::size_t i = step; i < length; i += 8) copy8(to + i, to + i - step);
    }
  } else {
    if (distance >= 8 && length >= 8) {
      std::size_t i = 0;
      for (; i + 8 <= length; i += 8) copy8(to + i, from + i);
      // The last 8 bytes again: their sources are final by now.
      if (i != length) copy8(to + length - 8, from + length - 8);
    } else if (distance == 1) {
      std::memset(to, from[0], length);
    } else {
      for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    }
  }
}

}  // namespace pelmora
