// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/frontend/headers.hpp"

#include <algorithm>
#include <cstring>

#include "shared/crc32.hpp"
#include "tessick/frontend/run.hpp"

namespace tessick {

namespace {

// The bytes become int before the shift, which 8 bits fit easily. le32 needs its casts to unsigned
// 32 bits, since a top byte of 0x80 or more shifted by 24 would not fit a signed int.
constexpr std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
constexpr std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// Offsets of the fixed fields within the basic header (which starts at header offset 4).
namespace basic_field {
// Each value is the header offset less 4, so STAMP 8 is header offset 12. Offset 7 is the reserved
// byte and has no name here.
inline constexpr std::size_t FIXED_SIZE = 0, MADE_BY = 1, NEEDED = 2, HOST = 3, FLAGS = 4,
                             METHOD = 5, TYPE = 6, STAMP = 8, PACKED = 12, UNPACKED = 16,
                             CRC = 20, NAME_OFFSET = 24, ACCESS = 26, HOST_EXTRA = 28;
}
// The last fixed field ends exactly at byte 30, so the fixed_size check in load_header covers
// every le16 and le32 read made there.
static_assert(basic_field::HOST_EXTRA + 2 == FIXED_FIELDS_SIZE);

Status read16(ArchiveStream& archive, std::uint16_t& value, FailureReport report = fatal_error) {
  std::uint8_t lo = 0, hi = 0;
  // The low byte comes first, and || keeps that order. The failure was already reported by
  // read_byte_or_fail, so only the status is handed on and `value` stays as it was.
  if (read_byte_or_fail(archive, lo, report) != Status::OK || read_byte_or_fail(archive, hi, report) != Status::OK)
    return Status::FATAL;
  value = std::uint16_t(lo | (hi << 8));
  return Status::OK;
}

Status read32(ArchiveStream& archive, std::uint32_t& value, FailureReport report = fatal_error) {
  std::uint16_t lo = 0, hi = 0;
  if (read16(archive, lo, report) != Status::OK || read16(archive, hi, report) != Status::OK) return Status::FATAL;
  // The low half is read first: bytes 78 56 34 12 give lo 0x5678 and hi 0x1234, together
  // 0x12345678.
  value = lo | (std::uint32_t(hi) << 16);
  return Status::OK;
}

// Length of the NUL-terminated text at bytes[from..end), or -1 when it has no NUL there.
std::ptrdiff_t terminated_length(const std::uint8_t* bytes, std::size_t from, std::size_t end) {
  // `from` must not exceed `end`, as the difference is unsigned. When they are equal the range is
  // empty, memchr finds nothing and the result is -1.
  const void* nul = std::memchr(bytes + from, 0, end - from);
  return nul == nullptr ? -1 : static_cast<const std::uint8_t*>(nul) - (bytes + from);
}

// Copies at most `capacity` characters of a text; other hosts' texts keep 7 bits only.
std::size_t copy_text(char* out, std::size_t capacity, const std::uint8_t* text, std::size_t length,
                      bool own_host) {
  // `out` needs room for capacity + 1 characters, because the NUL is written at out[n] even when
  // the text is cut.
  const std::size_t n = std::min(length, capacity);
  for (std::size_t i = 0; i < n; ++i) out[i] = char(own_host ? text[i] : (text[i] & 0x7F));
  out[n] = '\0';
  return n;
}

}  // namespace

// Gives the caller the same status as a reported failure but shows nothing, so both arguments go
// unused.
Status quiet_failure(FatalFormat, std::string_view) { return Status::FATAL; }

Status read_byte_or_fail(ArchiveStream& archive, std::uint8_t& byte, FailureReport report) {
  const int c = archive.get();
  // Tested before narrowing to a byte: a negative result cast to 8 bits would look like data, -1
  // becoming 0xFF.
  if (c < 0) return report(MSG_READ_ERROR, {});
  byte = std::uint8_t(c);
  return Status::OK;
}

Status locate_archive_start(ArchiveStream& archive, bool zip_mode, std::int32_t& offset) {
  offset = -1;
  const std::uint64_t start = archive.tell();
  const std::uint64_t size = archive.size();
  // Keeps the unsigned subtraction in the next line from wrapping to a huge limit.
  if (size < 2) return Status::OK;
  // The limit itself is not tried: in a file of 100 bytes the last position looked at is 97.
  const std::uint64_t limit = std::min(size - 2, SEARCH_LIMIT);
  for (std::uint64_t pos = start; pos < limit; ++pos) {
    // A failed candidate leaves the stream somewhere behind its mark, so each round goes back to
    // its own position. Marks lying inside a rejected candidate are thus still found.
    archive.seek(pos);
    std::uint8_t first = 0, second = 0;
    if (read_byte_or_fail(archive, first) != Status::OK) return Status::FATAL;
    if (first != run.id_first) continue;
    if (read_byte_or_fail(archive, second) != Status::OK) return Status::FATAL;
    if (second != run.id_second) continue;
    if (zip_mode) {
      std::uint8_t third = 0;
      if (read_byte_or_fail(archive, third) != Status::OK) return Status::FATAL;
      if (third != ZIP_ID_THIRD) continue;
      offset = std::int32_t(pos);
      return Status::OK;
    }
    std::uint16_t basic_size;
    if (read16(archive, basic_size) != Status::OK) return Status::FATAL;
    // During the search an oversized header only means a chance match of the two mark bytes, so
    // the scan goes on; load_header treats the same size as an error.
    if (basic_size > MAX_BASIC_SIZE) continue;
    std::uint32_t crc = pelmora::CRC32_INITIAL;
    for (std::uint16_t i = 0; i < basic_size; ++i) {
      std::uint8_t b = 0;
      if (read_byte_or_fail(archive, b) != Status::OK) return Status::FATAL;
      crc = pelmora::update_crc_bytewise(crc, {&b, 1});
    }
    std::uint32_t stored_crc;
    if (read32(archive, stored_crc) != Status::OK) return Status::FATAL;
    // `crc` is the running value, and the stored CRC-32 is its complement.
    if (stored_crc == ~crc) {
      // Back to the mark, because load_header reads the two mark bytes again.
      archive.seek(pos);
      offset = std::int32_t(pos);
      return Status::OK;
    }
  }
  // Finding nothing is not a failure: the status is OK and the caller has to look at `offset`,
  // still -1.
  return Status::OK;
}

Status load_header(ArchiveStream& archive, bool first, bool& loaded) {
  return load_header(archive, first, loaded, run.headers.entry, fatal_error);
}

// There are three outcomes: FATAL, OK with `loaded` false at the end marker, and OK with `loaded`
// true, the stream then standing at the member's data. The decoded fields of `h` change only after
// all checks of the basic header, but `h.raw` is overwritten before them.
Status load_header(ArchiveStream& archive, bool first, bool& loaded, EntryHeader& h, FailureReport report) {
  loaded = false;
  std::uint8_t id_first = 0, id_second = 0;
  if (read_byte_or_fail(archive, id_first, report) != Status::OK ||
      read_byte_or_fail(archive, id_second, report) != Status::OK)
    return Status::FATAL;
  if (id_first != ARJ_ID_FIRST || id_second != ARJ_ID_SECOND)
    return first ? report(MSG_NOT_ARJ, run.archive_name) : report(MSG_BAD_HEADER, {});

  std::uint16_t basic_size;
  if (read16(archive, basic_size, report) != Status::OK) return Status::FATAL;
  // The end marker is just mark and size; no CRC is read after it.
  if (basic_size == 0) return Status::OK;
  // Must come before the block read, since `h.raw` holds exactly MAX_BASIC_SIZE bytes.
  if (basic_size > MAX_BASIC_SIZE) return report(MSG_BAD_HEADER, {});

  // A short block read shows up as the end of the file when the CRC is read.
  const std::size_t got = archive.read({h.raw.data(), basic_size});
  const std::uint32_t crc = ~pelmora::update_crc(pelmora::CRC32_INITIAL, {h.raw.data(), got});
  std::uint32_t stored_crc;
  if (read32(archive, stored_crc, report) != Status::OK) return Status::FATAL;
  if (stored_crc != crc) return report(MSG_HEADER_CRC, {});

  // The fixed fields must all be there, and the name must start inside the header.
  const std::uint8_t* b = h.raw.data();
  const std::size_t fixed_size = b[basic_field::FIXED_SIZE];
  if (fixed_size < FIXED_FIELDS_SIZE || fixed_size >= basic_size) return report(MSG_BAD_HEADER, {});
  const std::ptrdiff_t name_length = terminated_length(b, fixed_size, basic_size);
  if (name_length < 0) return report(MSG_BAD_HEADER, {});
  // With fixed_size 30 and the name "A.TXT" the comment starts at 36. If the name's NUL is the
  // last byte of the header, this equals basic_size and the empty search below rejects the header.
  const std::size_t comment_start = fixed_size + std::size_t(name_length) + 1;
  const std::ptrdiff_t comment_length = terminated_length(b, comment_start, basic_size);
  if (comment_length < 0) return report(MSG_BAD_HEADER, {});
  const std::uint16_t name_offset = le16(b + basic_field::NAME_OFFSET);
  // Compared with the full length, before any cut. An offset equal to the length is accepted and
  // leaves an empty file-name part.
  if (name_offset > std::size_t(name_length)) return report(MSG_BAD_HEADER, {});

  h.basic_size = basic_size;
  h.fixed_size = std::uint8_t(fixed_size);
  h.made_by_version = b[basic_field::MADE_BY];
  h.needed_version = b[basic_field::NEEDED];
  h.host_system = b[basic_field::HOST];
  h.entry_flags = b[basic_field::FLAGS];
  h.pack_method = b[basic_field::METHOD];
  h.entry_type = b[basic_field::TYPE];
  h.entry_stamp = le32(b + basic_field::STAMP);
  h.packed_size = le32(b + basic_field::PACKED);
  // Same 32 bits read as signed, so values from 0x80000000 up turn negative.
  h.unpacked_size = std::int32_t(le32(b + basic_field::UNPACKED));
  h.data_crc = le32(b + basic_field::CRC);
  h.access_mode = le16(b + basic_field::ACCESS);
  h.host_extra = le16(b + basic_field::HOST_EXTRA);
  const bool own_host = h.host_system == HOST_OWN;
  h.name_length = copy_text(h.stored_name.data(), STORED_NAME_MAX, b + fixed_size,
                            std::size_t(name_length), own_host);
  h.comment_length = copy_text(h.stored_comment.data(), STORED_COMMENT_MAX, b + comment_start,
                               std::size_t(comment_length), own_host);
  // A name cut at STORED_NAME_MAX keeps an offset inside what is held.
  h.name_offset = std::uint16_t(std::min<std::size_t>(name_offset, h.name_length));

  // Extended headers are stepped over unread: size, data, 4-byte CRC; size 0 ends them.
  std::uint16_t extended_size;
  if (read16(archive, extended_size, report) != Status::OK) return Status::FATAL;
  while (extended_size != 0) {
    // An extended size of 10 skips 14 bytes, which puts the stream on the next size field.
    archive.skip(std::uint64_t(extended_size) + 4);
    if (read16(archive, extended_size, report) != Status::OK) return Status::FATAL;
  }
  // Set last, so a failure among the extended headers still leaves `loaded` false.
  loaded = true;
  return Status::OK;
}

// Relies on the stream standing at the start of the data and on run.headers.entry describing that
// member; a header loaded into another EntryHeader is not considered.
void skip_member_data(ArchiveStream& archive) { archive.skip(run.headers.entry.packed_size); }

}  // namespace tessick
