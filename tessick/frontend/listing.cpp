// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/frontend/listing.hpp"

#include <cstdio>
#include <string>

#include "platform/channel.hpp"
#include "shared/dos_time.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/headers.hpp"
#include "tessick/frontend/run.hpp"

namespace tessick {

namespace {

// printf into a string of exactly the needed length. Formats are constants of this file.
template <typename... Args>
std::string format_text(const char* format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The first call only measures. The second may write size() + 1 bytes because its NUL lands on
  // the string's own terminator. A formatting error gives an empty text. Arguments go through C
  // varargs, so pass numbers and C strings, not std::string.
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string text(std::size_t(n > 0 ? n : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
#pragma GCC diagnostic pop
  return text;
}

char type_letter(std::uint8_t entry_type) {
  switch (entry_type) {
    case TYPE_BINARY: return 'B';
    case TYPE_TEXT: return 'T';
    case TYPE_LABEL: return 'V';
    default: return 'D';  // directories and every other type
  }
}

// A short name fills this many columns, a longer one its own line.
constexpr std::size_t LISTING_NAME_WIDTH = 12;

}  // namespace

std::string stamp_text(std::uint32_t stamp) {
  const pelmora::DosDateTime t = pelmora::split_dos_stamp(pelmora::dos_date_of(stamp), pelmora::dos_time_of(stamp));
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// Scales by 1000 in three steps of ten, then divides with half the divisor added. Packed 500 of
// 2000: p grows to 500000, plus 1000 is 501000, divided by 2000 gives 250, shown as 0.250.
std::uint16_t pack_ratio(std::int32_t packed, std::int32_t unpacked) {
  // 32-bit signed arithmetic as the sizes are held; products and sums wrap.
  auto wrap = [](std::int64_t v) { return std::int32_t(std::uint32_t(std::uint64_t(v))); };
  std::int32_t p = packed, u = unpacked;
  for (int i = 0; i < 3; ++i) {
    // 214748364 is the largest value whose tenfold fits 32 signed bits. Above it the divisor
    // shrinks instead: 300000000 of 600000000 leaves u at 600000 and still gives 500.
    if (p <= 214748364) p = wrap(std::int64_t(p) * 10);
    else u /= 10;
  }
  if (wrap(std::int64_t(p) + (u >> 1)) < p) {  // the rounding sum overflows
    p >>= 1;
    u >>= 1;
  }
  // Catches an empty member and also a small `u` that the divisions by ten brought down to 0.
  if (u == 0) return 0;
  // Dividing in 64 bits keeps the lowest 32-bit value over -1 from overflowing.
  return std::uint16_t(std::int64_t(wrap(std::int64_t(p) + (u >> 1))) / u);
}

// The last column is never a dash: W stays unless the read-only bit turns it into R. 0x21 gives
// "A--R".
std::string attr_text(std::uint16_t attributes) {
  std::string text = "---W";
  if (attributes & 0x20) text[0] = 'A';
  if (attributes & 0x04) text[1] = 'S';
  if (attributes & 0x02) text[2] = 'H';
  if (attributes & 0x01) text[3] = 'R';
  return text;
}

void listing_heading() {
  send_to_shell(LISTING_HEADING);
  send_to_shell(LISTING_HEADING_RULE);
}

void listing_line(int index) {
  const EntryHeader& h = run.headers.entry;
  if (index == 0) listing_heading();
  const std::string name(h.name_without_path());
  // Both formats take the same arguments in the same order, so change them together. The 13 spaces
  // after the line break stand for the name column and its gap, keeping the numbers aligned.
  const char* format = name.size() <= LISTING_NAME_WIDTH
                           ? "%-12s %10ld %10ld %u.%03u %s %08lX %4s %c%c%u%c%c%c"
                           : "%-12s\n             %10ld %10ld %u.%03u %s %08lX %4s %c%c%u%c%c%c";
  const unsigned ratio = pack_ratio(std::int32_t(h.packed_size), h.unpacked_size);
  const std::string stamp = stamp_text(h.entry_stamp);
  // Four blanks keep the column width; access_mode is read as DOS attributes only for the own
  // host.
  const std::string attributes = h.host_system == HOST_OWN ? attr_text(h.access_mode) : "    ";
  const char* shown_name = platform::shown_padded(name.c_str(), platform::ShownIn::SHELL_LINE, LISTING_NAME_WIDTH);
  // A ratio of 1250 prints as 1.250, and stamp + 2 drops the century. The last six characters fill
  // the TPMGVX columns, with '+' under P when the stored name has a path part.
  send_to_shell(format_text(format, shown_name, long(h.unpacked_size), long(std::int32_t(h.packed_size)),
                            ratio / 1000, ratio % 1000, stamp.c_str() + 2, static_cast<unsigned long>(h.data_crc),
                            attributes.c_str(), type_letter(h.entry_type), h.name_offset > 0 ? '+' : ' ',
                            unsigned(h.pack_method), (h.entry_flags & FLAG_GARBLED) ? 'G' : ' ',
                            (h.entry_flags & FLAG_VOLUME) ? 'V' : ' ', (h.entry_flags & FLAG_EXTFILE) ? 'X' : ' '));
  // Added as unsigned, where wrapping is well defined; listing_totals turns the sums back into
  // signed numbers.
  run.listing.unpacked_total += std::uint32_t(h.unpacked_size);
  run.listing.packed_total += h.packed_size;
}

void listing_totals(int members_listed) {
  send_to_shell(LISTING_TOTALS_RULE);
  const std::int32_t unpacked = std::int32_t(run.listing.unpacked_total);
  const std::int32_t packed = std::int32_t(run.listing.packed_total);
  // Taken from the summed sizes, so large members weigh more than in a mean of the single ratios.
  const unsigned ratio = pack_ratio(packed, unpacked);
  // Drops the first two characters as the member lines do; the size test keeps the pointer inside
  // a short or empty date.
  const char* date = run.archive_date.size() > 2 ? run.archive_date.c_str() + 2 : "";
  send_to_shell(format_text(" %5d files %10ld %10ld %u.%03u %s", int(std::int16_t(members_listed)),
                            long(unpacked), long(packed), ratio / 1000, ratio % 1000, date));
}

}  // namespace tessick
