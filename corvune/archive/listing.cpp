// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/archive/listing.hpp"

#include <array>
#include <climits>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "platform/channel.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "corvune/run/shell.hpp"
#include "platform/oem.hpp"
#include "shared/dos_time.hpp"

namespace corvune {

namespace {

// Signed 32-bit arithmetic that wraps instead of overflowing, and division truncating
// toward zero (INT_MIN / -1 wraps to INT_MIN).
std::int32_t wrap32(std::int64_t v) { return std::int32_t(std::uint32_t(std::uint64_t(v))); }
// The divisor must not be zero. member_ratio_column keeps to this by handling an empty member
// first, and its u / 1000 is at least 2000 where it is used.
std::int32_t div32(std::int32_t a, std::int32_t b) {
  if (b == -1) return wrap32(-std::int64_t(a));
  return a / b;
}

// The 5 added by the callers rounds a positive ratio to the nearest percent: 667 tenths become
// 672, shown as 67.
int shown(std::uint32_t ratio_plus_5) { return std::int16_t(std::uint16_t(ratio_plus_5)) / 10; }

}  // namespace

// Up to 2000000 bytes the saving times 1000 fits in 31 bits when the member did not grow. Above
// that the size is divided by 1000 instead, at some cost in precision. With 1000 bytes packed to
// 333, 667 * 1000 / 1000 + 5 = 672 shows 67.
int member_ratio_column(std::uint32_t uncompressed, std::uint32_t compressed) {
  const std::int32_t u = std::int32_t(uncompressed);
  const std::int32_t c = std::int32_t(compressed);
  std::int32_t ratio = 0;
  if (u == 0) ratio = 0;
  else if (u > 2000000) ratio = wrap32(std::int64_t(div32(wrap32(std::int64_t(u) - c), u / 1000)) + 5);
  else ratio = wrap32(std::int64_t(div32(wrap32((std::int64_t(u) - c) * 1000), u)) + 5);
  return shown(std::uint32_t(ratio));
}

// Unsigned arithmetic has one more bit, so the limit doubles: 4000000 * 1000 still fits in 32
// bits.
int total_ratio_column(std::uint32_t uncompressed, std::uint32_t compressed) {
  const std::uint32_t t = uncompressed;
  std::uint32_t ratio = 0;
  if (t == 0) ratio = 0;
  else if (t > 4000000) ratio = (t - compressed) / (t / 1000) + 5;
  else ratio = (t - compressed) * 1000u / t + 5;
  return shown(ratio);
}

int list_members(NameMatcher matches) {
  // read_name_field looks up LOWERCASE_NAME through this pointer, so it must be set before the
  // first entry is read.
  headers.current_member = &headers.listing_record;
  MemberRecord& member = headers.listing_record;
  // Sixteen bits are enough, as the loop's bound total_entries is 16 bits too.
  std::uint16_t member_count = 0;
  std::uint32_t total_uncompressed = 0;
  std::uint32_t total_compressed = 0;
  int result = RESULT_NONE;

  if (options.quiet_level < 2 && options.keep_name_case) {
    send_set_text(" Length  Method   Size  Ratio   Date    Time   CRC-32     Name");
    send_set_text(" ------  ------   ----  -----   ----    ----   ------     ----");
  }

  for (unsigned i = 0; i < headers.end_record.total_entries; ++i) {
    const EntryRead entry = read_central_entry();
    if (entry.stop == EntryStop::NO_SIGNATURE) {
      send_formatted("Error: expected central file header signature not found (file #%u).", i);
      send_formatted("%s", BINARY_MODE_HINT);
    }
    // Every stop ends the listing here, without a totals line; only a missing signature gets a
    // message from this function.
    if (entry.stop != EntryStop::NONE) return entry.result;
    raise_to(result, entry.result);
    const CentralHeader& h = headers.central_header;

    // With a member pattern only the matching members are listed and counted.
    const bool listed = options.no_member_pattern ||
                        matches(input.member_name.data(), options.member_pattern.c_str());
    if (listed) {
      const std::uint32_t u = h.uncompressed_size;
      // Traditional ZIP encryption puts a 12-byte header before the data and counts it in the
      // compressed size: 112 recorded bytes are listed as 100.
      const std::uint32_t c = (h.general_flags & FLAG_ENCRYPTED) ? h.compressed_size - 12 : h.compressed_size;
      const pelmora::DosDateTime stamp = pelmora::split_dos_stamp(h.date, h.time);
      // This comes after the match, so the pattern is compared with the name as it was read.
      platform::oem_to_ansi(input.member_name.data());
      const char mark = (member.flags & LOWERCASE_NAME) ? '^' : ' ';
      std::array<char, 515> line;
      send_set_text(format_line(line, "%7ld  %-7s%7ld %3d%%  %02u-%02u-%02u  %02u:%02u  %08lx  %c%s",
                                long(std::int32_t(u)), method_name(), long(std::int32_t(c)),
                                member_ratio_column(u, c), stamp.month, stamp.day, stamp.year % 100, stamp.hour,
                                stamp.minute,
                                static_cast<unsigned long>(h.crc32), mark,
                                platform::shown(input.member_name.data(), platform::ShownIn::SHELL_LINE)));
      total_uncompressed += u;
      total_compressed += c;
      ++member_count;
    }
    // The comment is passed over for unlisted members too, since the next entry's signature
    // follows it.
    const int r = read_field(h.comment_length, FIELD_SKIP);
    if (r > RESULT_WARNING) return r;
    raise_to(result, r);
  }

  if (options.quiet_level < 2) {
    send_set_text(" ------          ------  ---                              -------");
    // The ratio comes from the two sums, so large members weigh more than small ones.
    send_formatted("%7lu         %7lu %3d%%                              %-7u", static_cast<unsigned long>(total_uncompressed),
                   static_cast<unsigned long>(total_compressed), total_ratio_column(total_uncompressed, total_compressed),
                   unsigned(member_count));
  }

  // After the last comment the input stands where the end record should begin.
  read_archive(headers.signature_buffer.data(), 4);
  if (signature_value() != SIG_END) {
    send_formatted("%s", "Warning: didn't find end-of-central-dir signature at end of central dir.");
    // Plain assignment loses nothing: anything worse than a warning has already returned.
    result = RESULT_WARNING;
  }
  return result;
}

}  // namespace corvune
