// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// OEM (code page 437) to ANSI (Windows-1252) conversion, as OemToAnsi did for the ZIP
// listing. Bytes 0x00-0x7F are the same in both. Of the upper half, every character that
// Windows-1252 has maps to it; the others map to the nearest look-alike: box-drawing
// corners, tees and crossings to "+", lines to "-", "=" and "|", shades and blocks to
// "#", "_", "|" and "-", Greek letters and mathematical signs to Latin letters or
// punctuation of similar shape. docs/platform.md lists the look-alikes.
// Also Windows-1252 to Unicode, for showing ANSI texts on a UTF-8 terminal.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace platform {

namespace oem_detail {

// Code page 437, bytes 0x80 to 0xFF, as Windows-1252 bytes.
inline constexpr std::array<std::uint8_t, 128> upper_half = {
    // 0x80: C-cedilla u-umlaut e-acute a-circumflex a-umlaut a-grave a-ring c-cedilla
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7,
    // 0x88: e-circumflex e-umlaut e-grave i-umlaut i-circumflex i-grave A-umlaut A-ring
    0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    // 0x90: E-acute ae AE o-circumflex o-umlaut o-grave u-circumflex u-grave
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9,
    // 0x98: y-umlaut O-umlaut U-umlaut cent pound yen peseta(P) f-hook
    0xFF, 0xD6, 0xDC, 0xA2, 0xA3, 0xA5, 'P', 0x83,
    // 0xA0: a-acute i-acute o-acute u-acute n-tilde N-tilde feminine-ordinal masculine-ordinal
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA,
    // 0xA8: inverted-question reversed-not(not) not half quarter inverted-exclamation << >>
    0xBF, 0xAC, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    // 0xB0: light, medium, dark shade; vertical; four tees to the left
    '#', '#', '#', '|', '+', '+', '+', '+',
    // 0xB8: corner, tee, double vertical, four corners, corner
    '+', '+', '|', '+', '+', '+', '+', '+',
    // 0xC0: corner, two tees, tee, horizontal, cross, two tees
    '+', '+', '+', '+', '-', '+', '+', '+',
    // 0xC8: two corners, three tees, double horizontal, cross, tee
    '+', '+', '+', '+', '+', '=', '+', '+',
    // 0xD0: three tees, five corners
    '+', '+', '+', '+', '+', '+', '+', '+',
    // 0xD8: two crosses, two corners, full block, lower half, left half, right half,
    // upper half
    '+', '+', '+', '#', '_', '|', '|', '-',
    // 0xE0: alpha sharp-s(beta) Gamma pi Sigma sigma micro tau
    'a', 0xDF, 'G', 'p', 'S', 's', 0xB5, 't',
    // 0xE8: Phi Theta Omega delta infinity phi epsilon intersection
    'F', 'T', 'O', 'd', '8', 'f', 'e', 'n',
    // 0xF0: identical-to plus-minus >= <= upper-integral lower-integral division almost-equal
    '=', 0xB1, '>', '<', '(', ')', 0xF7, '~',
    // 0xF8: degree bullet-operator middle-dot square-root superscript-n superscript-2
    // black-square no-break-space
    0xB0, 0xB7, 0xB7, 'v', 'n', 0xB2, '#', 0xA0,
};

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t i = 0; i < 128; ++i) t[i] = std::uint8_t(i);
  for (std::size_t i = 0; i < 128; ++i) t[128 + i] = upper_half[i];
  return t;
}

}  // namespace oem_detail

inline constexpr std::array<std::uint8_t, 256> oem_to_ansi_table = oem_detail::make_table();

static_assert(oem_to_ansi_table['A'] == 'A' && oem_to_ansi_table[0x80] == 0xC7 && oem_to_ansi_table[0x9F] == 0x83 &&
              oem_to_ansi_table[0xE1] == 0xDF && oem_to_ansi_table[0xFF] == 0xA0);

constexpr std::uint8_t oem_to_ansi_char(std::uint8_t c) { return oem_to_ansi_table[c]; }

namespace ansi_detail {

// Windows-1252 bytes 0x80 to 0x9F as Unicode code points; 0 where the set has no character.
inline constexpr std::array<char16_t, 32> range_80_to_9f = {
    // 0x80: euro, -, low single quote, f-hook, low double quote, ellipsis, dagger, double dagger
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    // 0x88: circumflex, per mille, S-caron, single left angle quote, OE, -, Z-caron, -
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    // 0x90: -, left and right single quotes, left and right double quotes, bullet, en dash, em dash
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    // 0x98: small tilde, trade mark, s-caron, single right angle quote, oe, -, z-caron, Y-umlaut
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

constexpr std::array<char16_t, 256> make_unicode_table() {
  std::array<char16_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = char16_t(i);  // ASCII and Latin-1 (0xA0-0xFF)
  for (std::size_t i = 0; i < 32; ++i) t[0x80 + i] = range_80_to_9f[i];
  return t;
}

}  // namespace ansi_detail

// Windows-1252 (ANSI) to Unicode: each byte's code point, 0 for the five bytes without a
// character (0x81, 0x8D, 0x8F, 0x90, 0x9D). Bytes below 0x20 and 0x7F are the control
// codes of the same numbers; 0x80-0x9F hold no control codes.
inline constexpr std::array<char16_t, 256> ansi_to_unicode_table = ansi_detail::make_unicode_table();

static_assert(ansi_to_unicode_table['A'] == 'A' && ansi_to_unicode_table[0x80] == 0x20AC &&
              ansi_to_unicode_table[0x81] == 0 && ansi_to_unicode_table[0x9F] == 0x0178 &&
              ansi_to_unicode_table[0xE9] == 0xE9);

// Converts a NUL-terminated text in place.
void oem_to_ansi(char* text);

// Converts the bytes of a buffer in place (NUL bytes included, which stay NUL).
void oem_to_ansi(std::span<char> text);

}  // namespace platform
