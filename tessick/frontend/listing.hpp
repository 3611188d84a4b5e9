// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The L command's table: two heading texts before the first member, one text per member,
// a rule and a totals text; and the date-time, ratio and attribute texts it is made of.
#pragma once

#include <cstdint>
#include <string>

namespace tessick {

struct ListingState {
  // Running totals. The sums wrap as the 32-bit numbers they are; archives whose sizes
  // add up beyond 2^31 are out of range for the totals text.
  std::uint32_t unpacked_total = 0;
  std::uint32_t packed_total = 0;
};

inline constexpr const char* LISTING_HEADING =
    "Filename       Original Compressed Ratio DateTime modified CRC-32   Attr TPMGVX";
inline constexpr const char* LISTING_HEADING_RULE =
    "------------ ---------- ---------- ----- ----------------- -------- ---- ------";
inline constexpr const char* LISTING_TOTALS_RULE =
    "------------ ---------- ---------- ----- -----------------";

// "YYYY-MM-DD HH:MM:SS" of a DOS stamp (time low, date high); fields are not checked.
std::string stamp_text(std::uint32_t stamp);

// packed / unpacked in thousandths, rounded, as a 16-bit number.
std::uint16_t pack_ratio(std::int32_t packed, std::int32_t unpacked);

// "---W" with A, S, H and R put in for the archive, system, hidden and read-only bits.
std::string attr_text(std::uint16_t attributes);

void listing_heading();
// Sends the line of the member in run.headers.entry (headings first when index is 0) and
// adds it to the totals.
void listing_line(int index);
void listing_totals(int members_listed);

}  // namespace tessick
