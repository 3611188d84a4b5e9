// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The member listing (options l and v): heading, one line per member, totals.
#pragma once

#include <cstdint>

namespace corvune {

// With a member pattern, only the members whose names `matches` the pattern are listed
// and counted (the wildcard matching of the extraction, handed down to it).
using NameMatcher = int (*)(const char* name, const char* pattern);  // nonzero: it matches
int list_members(NameMatcher matches);

// Ratio in tenths of a percent plus 5, as the entry line computes it in signed 32-bit
// arithmetic; the column shows the low 16 bits, signed, divided by 10.
int member_ratio_column(std::uint32_t uncompressed, std::uint32_t compressed);
// The same for the totals line, in unsigned 32-bit arithmetic.
int total_ratio_column(std::uint32_t uncompressed, std::uint32_t compressed);

}  // namespace corvune
