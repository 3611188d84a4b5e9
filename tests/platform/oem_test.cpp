// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Code page 437 to Windows-1252: exact equivalents, look-alikes, and the in-place forms;
// Windows-1252 to Unicode.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <iconv.h>

#include "platform/oem.hpp"

namespace {

using platform::oem_to_ansi_table;

TEST(OemToAnsi, SpotChecks) {
  struct Pair {
    std::uint8_t oem, ansi;
  };
  const Pair pairs[] = {
      // the lower half is ASCII in both
      {0x00, 0x00}, {0x0A, 0x0A}, {'A', 'A'}, {'~', '~'}, {0x7F, 0x7F},
      // letters with an exact equivalent
      {0x80, 0xC7}, {0x81, 0xFC}, {0x84, 0xE4}, {0x8E, 0xC4}, {0x94, 0xF6}, {0x99, 0xD6}, {0x9A, 0xDC},
      {0x98, 0xFF}, {0xA4, 0xF1}, {0xA5, 0xD1}, {0xE1, 0xDF}, {0xE6, 0xB5},
      // signs with an exact equivalent
      {0x9B, 0xA2}, {0x9C, 0xA3}, {0x9D, 0xA5}, {0x9F, 0x83}, {0xA6, 0xAA}, {0xA7, 0xBA}, {0xA8, 0xBF},
      {0xAA, 0xAC}, {0xAB, 0xBD}, {0xAC, 0xBC}, {0xAD, 0xA1}, {0xAE, 0xAB}, {0xAF, 0xBB}, {0xF1, 0xB1},
      {0xF6, 0xF7}, {0xF8, 0xB0}, {0xFA, 0xB7}, {0xFD, 0xB2}, {0xFF, 0xA0},
      // look-alikes
      {0x9E, 'P'}, {0xA9, 0xAC}, {0xB0, '#'}, {0xB3, '|'}, {0xBA, '|'}, {0xC4, '-'}, {0xCD, '='},
      {0xC5, '+'}, {0xDA, '+'}, {0xDB, '#'}, {0xDC, '_'}, {0xDF, '-'}, {0xE0, 'a'}, {0xE3, 'p'},
      {0xEA, 'O'}, {0xEC, '8'}, {0xF2, '>'}, {0xF3, '<'}, {0xF7, '~'}, {0xFB, 'v'}, {0xFE, '#'},
  };
  for (const Pair& p : pairs) EXPECT_EQ(int(oem_to_ansi_table[p.oem]), int(p.ansi)) << std::hex << int(p.oem);
}

TEST(OemToAnsi, UpperHalfNeverLandsOnWindowsControlRange) {
  // Windows-1252 0x80-0x9F holds typographic signs (and undefined codes); the only
  // code page 437 character that belongs there is the f with hook (0x83). Bytes
  // 0x80 and up never turn into control bytes or NUL.
  for (int c = 0x80; c <= 0xFF; ++c) {
    const int a = oem_to_ansi_table[std::size_t(c)];
    EXPECT_GE(a, 0x20) << std::hex << c;
    if (a >= 0x80 && a <= 0x9F) {
      EXPECT_EQ(c, 0x9F) << std::hex << c;
    }
  }
}

TEST(OemToAnsi, ConvertsInPlace) {
  char name[] = "\x8E" "RGER\x81.TXT";
  platform::oem_to_ansi(name);
  EXPECT_EQ(std::string(name), "\xC4RGER\xFC.TXT");

  std::string bytes("\x82\0\x87", 3);
  platform::oem_to_ansi(std::span<char>(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, std::string("\xE9\0\xE7", 3));
}

static_assert(platform::oem_to_ansi_char(0x9A) == 0xDC, "the table is usable at compile time");

using platform::ansi_to_unicode_table;

TEST(AnsiToUnicode, SpotChecks) {
  struct Pair {
    std::uint8_t ansi;
    char16_t unicode;
  };
  const Pair pairs[] = {
      // control codes and ASCII are the same numbers
      {0x00, 0x00}, {0x1B, 0x1B}, {'A', 'A'}, {0x7F, 0x7F},
      // the typographic signs of 0x80-0x9F
      {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x85, 0x2026}, {0x8A, 0x0160}, {0x8C, 0x0152},
      {0x91, 0x2018}, {0x94, 0x201D}, {0x96, 0x2013}, {0x99, 0x2122}, {0x9B, 0x203A}, {0x9F, 0x0178},
      // the five bytes without a character
      {0x81, 0}, {0x8D, 0}, {0x8F, 0}, {0x90, 0}, {0x9D, 0},
      // Latin-1 from 0xA0 up
      {0xA0, 0xA0}, {0xA2, 0xA2}, {0xC7, 0xC7}, {0xE9, 0xE9}, {0xFF, 0xFF},
  };
  for (const Pair& p : pairs) EXPECT_EQ(int(ansi_to_unicode_table[p.ansi]), int(p.unicode)) << std::hex << int(p.ansi);
}

// Every byte against the C library's own Windows-1252 converter, which refuses the bytes
// that have no character.
TEST(AnsiToUnicode, AgreesWithTheSystemConverter) {
  const iconv_t converter = ::iconv_open("UTF-32LE", "CP1252");
  if (converter == iconv_t(-1)) GTEST_SKIP() << "no CP1252 converter in this C library";
  for (int byte = 0; byte < 256; ++byte) {
    char in = char(byte);
    unsigned char out[8] = {};
    char* in_at = &in;
    char* out_at = reinterpret_cast<char*>(out);
    std::size_t in_left = 1, out_left = sizeof out;
    const bool converted = ::iconv(converter, &in_at, &in_left, &out_at, &out_left) != std::size_t(-1);
    const unsigned code_point = converted ? unsigned(out[0] | out[1] << 8 | out[2] << 16) : 0;
    EXPECT_EQ(unsigned(ansi_to_unicode_table[std::size_t(byte)]), code_point) << std::hex << byte;
  }
  ::iconv_close(converter);
}

}  // namespace
