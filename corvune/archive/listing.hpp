// The member listing (options l and v): heading, one line per member, totals.
#pragma once

#include <cstdint>

namespace corvune {

int list_members();

// Ratio in tenths of a percent plus 5, as the entry line computes it in signed 32-bit
// arithmetic; the column shows the low 16 bits, signed, divided by 10.
int member_ratio_column(std::uint32_t uncompressed, std::uint32_t compressed);
// The same for the totals line, in unsigned 32-bit arithmetic.
int total_ratio_column(std::uint32_t uncompressed, std::uint32_t compressed);

}  // namespace corvune
