// OEM (code page 437) to ANSI (Windows-1252) conversion, as OemToAnsi did for the
// listing. Characters that Windows-1252 lacks map to the nearest look-alike: box-drawing
// corners and crossings to "+", lines to "-", "=" and "|", shades and blocks to "#",
// Greek and mathematical signs to Latin letters or punctuation of similar shape.
#pragma once

#include <array>
#include <cstdint>

namespace platform {

extern const std::array<std::uint8_t, 256> oem_to_ansi_table;

// Converts a NUL-terminated text in place.
void oem_to_ansi(char* text);

}  // namespace platform
