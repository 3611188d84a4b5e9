#include "platform/oem.hpp"

namespace platform {
namespace {

// Code page 437, bytes 0x80 to 0xFF, as Windows-1252 bytes.
constexpr std::array<std::uint8_t, 128> high_half = {
    // 0x80: C-cedilla u-umlaut e-acute a-circ a-uml a-grave a-ring c-cedilla
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7,
    // 0x88: e-circ e-uml e-grave i-uml i-circ i-grave A-uml A-ring
    0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    // 0x90: E-acute ae AE o-circ o-uml o-grave u-circ u-grave
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9,
    // 0x98: y-uml O-uml U-uml cent pound yen peseta(P) f-hook
    0xFF, 0xD6, 0xDC, 0xA2, 0xA3, 0xA5, 'P', 0x83,
    // 0xA0: a-acute i-acute o-acute u-acute n-tilde N-tilde ord-f ord-m
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA,
    // 0xA8: inv-question reversed-not not half quarter inv-exclam guillemets
    0xBF, 0xAC, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    // 0xB0: three shades, then box drawing (vertical lines, tees)
    '#', '#', '#', '|', '+', '+', '+', '+',
    // 0xB8
    '+', '+', '|', '+', '+', '+', '+', '+',
    // 0xC0: corners, tees, horizontal line, cross
    '+', '+', '+', '+', '-', '+', '+', '+',
    // 0xC8
    '+', '+', '+', '+', '+', '=', '+', '+',
    // 0xD0
    '+', '+', '+', '+', '+', '+', '+', '+',
    // 0xD8: crosses, corners, full block, lower half, left half, right half, upper half
    '+', '+', '+', '#', '_', '|', '|', '-',
    // 0xE0: alpha sharp-s Gamma pi Sigma sigma micro tau
    'a', 0xDF, 'G', 'p', 'S', 's', 0xB5, 't',
    // 0xE8: Phi Theta Omega delta infinity phi epsilon intersection
    'F', 'T', 'O', 'd', '8', 'f', 'e', 'n',
    // 0xF0: identical plus-minus >= <= integral halves division approx
    '=', 0xB1, '>', '<', '(', ')', 0xF7, '~',
    // 0xF8: degree bullet middle-dot root superscript-n superscript-2 square nbsp
    0xB0, 0xB7, 0xB7, 'v', 'n', 0xB2, '#', 0xA0,
};

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 128; ++i) t[i] = std::uint8_t(i);
  for (int i = 0; i < 128; ++i) t[128 + i] = high_half[i];
  return t;
}

}  // namespace

constexpr std::array<std::uint8_t, 256> oem_to_ansi_table_value = make_table();
const std::array<std::uint8_t, 256> oem_to_ansi_table = oem_to_ansi_table_value;
static_assert(oem_to_ansi_table_value[0x81] == 0xFC && oem_to_ansi_table_value[0xE1] == 0xDF);

void oem_to_ansi(char* text) {
  for (; *text != '\0'; ++text) *text = char(oem_to_ansi_table[std::uint8_t(*text)]);
}

}  // namespace platform
