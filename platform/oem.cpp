// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "platform/oem.hpp"

namespace platform {

void oem_to_ansi(char* text) {
  // The cast stops bytes from 0x80 up from indexing negatively where char is signed.
  for (; *text != '\0'; ++text) *text = char(oem_to_ansi_table[std::uint8_t(*text)]);
}

void oem_to_ansi(std::span<char> text) {
  for (char& c : text) c = char(oem_to_ansi_table[std::uint8_t(c)]);
}

}  // namespace platform
