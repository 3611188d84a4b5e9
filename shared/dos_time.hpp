// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// MS-DOS date and time words and file attribute bits.
//
// Date word: bits 15-9 year - 1980, bits 8-5 month, bits 4-0 day.
// Time word: bits 15-11 hour, bits 10-5 minute, bits 4-0 seconds / 2.
// ARJ keeps both in one 32-bit stamp: time in the low half, date in the high half.
#pragma once

#include <cstdint>

namespace pelmora {

inline constexpr std::uint16_t DOS_ATTR_READ_ONLY = 0x01;
inline constexpr std::uint16_t DOS_ATTR_HIDDEN = 0x02;
inline constexpr std::uint16_t DOS_ATTR_SYSTEM = 0x04;
inline constexpr std::uint16_t DOS_ATTR_DIRECTORY = 0x10;
inline constexpr std::uint16_t DOS_ATTR_ARCHIVE = 0x20;

struct DosDateTime {
  unsigned year;    // full year, 1980 to 2107
  unsigned month;   // field as stored, nominally 1 to 12
  unsigned day;     // field as stored, nominally 1 to 31
  unsigned hour;
  unsigned minute;
  unsigned second;  // field times 2
};

constexpr DosDateTime split_dos_stamp(std::uint16_t date, std::uint16_t time) {
  return DosDateTime{1980u + (date >> 9), (date >> 5) & 0x0Fu, date & 0x1Fu,
                     unsigned(time >> 11), (time >> 5) & 0x3Fu, (time & 0x1Fu) * 2u};
}

constexpr std::uint16_t dos_date_of(std::uint32_t stamp) { return std::uint16_t(stamp >> 16); }
constexpr std::uint16_t dos_time_of(std::uint32_t stamp) { return std::uint16_t(stamp & 0xFFFF); }

}  // namespace pelmora
