// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Decimal text to number, the way the run-time library's atoi read window handles:
// leading blanks are skipped, one sign is taken, digits are read up to the first other
// character, and text without digits gives 0. The value wraps modulo 2^32 instead of
// overflowing, so callers that keep the low 16 bits get the same handle for any length.
#pragma once

#include <cstdint>

namespace pelmora {

constexpr std::int32_t decimal_value(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f')
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  std::uint32_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10u + std::uint32_t(*text++ - '0');
  if (negative) value = 0u - value;
  return std::int32_t(value);
}

static_assert(decimal_value("  -999x") == -999 && decimal_value("abc") == 0 && decimal_value("+12") == 12);

}  // namespace pelmora
