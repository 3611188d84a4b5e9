// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ archive headers: the search for the first header, reading and checking one header,
// and the skip over a member's data.
//
// Header layout (numbers little-endian, offsets from the header's first byte):
//   0  2  header mark 0x60 0xEA
//   2  2  basic_size: bytes of the basic header from offset 4; 0 ends the archive
//   4  1  fixed_size: the stored name starts at 4 + fixed_size (fixed fields: 30 bytes)
//   5  1  made_by_version     6  1  needed_version     7  1  host_system (2: own host)
//   8  1  entry_flags         9  1  pack_method       10  1  entry_type   11  1 reserved
//  12  4  entry_stamp (DOS time low, date high)      16  4  packed_size
//  20  4  unpacked_size                              24  4  data_crc
//  28  2  name_offset (file-name part in the name)   30  2  access_mode (DOS attributes)
//  32  2  host_extra
//  4 + fixed_size: stored name, NUL; stored comment, NUL
//  4 + basic_size: 4-byte CRC-32 of the basic header
//  then extended headers: 2-byte size, that many bytes, 4-byte CRC; size 0 ends them.
//
// Damaged headers end the run: a basic header above 2600 bytes, a fixed part shorter
// than the 30 bytes of fixed fields, a name or comment without its NUL inside the basic
// header, and a name_offset beyond the end of the name are all "Bad header".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessick/decode/archive_stream.hpp"
#include "tessick/frontend/driver.hpp"

namespace tessick {

inline constexpr std::size_t MAX_BASIC_SIZE = 2600;
inline constexpr std::size_t FIXED_FIELDS_SIZE = 30;
inline constexpr std::size_t STORED_NAME_MAX = 511;
inline constexpr std::size_t STORED_COMMENT_MAX = 2047;
inline constexpr std::uint64_t SEARCH_LIMIT = 25000;  // the first header starts below this
inline constexpr std::uint8_t ARJ_ID_FIRST = 0x60, ARJ_ID_SECOND = 0xEA;
inline constexpr std::uint8_t ZIP_ID_FIRST = 0x50, ZIP_ID_SECOND = 0x4B, ZIP_ID_THIRD = 0x03;

inline constexpr std::uint8_t HOST_OWN = 2;

inline constexpr std::uint8_t FLAG_GARBLED = 0x01;
inline constexpr std::uint8_t FLAG_VOLUME = 0x04;    // continues in the next volume
inline constexpr std::uint8_t FLAG_EXTFILE = 0x08;   // continues from the previous volume

inline constexpr std::uint8_t TYPE_BINARY = 0, TYPE_TEXT = 1, TYPE_COMMENT = 2,
                              TYPE_DIRECTORY = 3, TYPE_LABEL = 4;

struct EntryHeader {
  std::uint16_t basic_size = 0;
  std::uint8_t fixed_size = 0;
  std::uint8_t made_by_version = 0;
  std::uint8_t needed_version = 0;
  std::uint8_t host_system = 0;
  std::uint8_t entry_flags = 0;
  std::uint8_t pack_method = 0;
  std::uint8_t entry_type = 0;
  std::uint32_t entry_stamp = 0;
  // Taken as unsigned: a member's data are never skipped backwards.
  std::uint32_t packed_size = 0;
  std::int32_t unpacked_size = 0;
  std::uint32_t data_crc = 0;
  std::uint16_t name_offset = 0;  // at most name_length once read
  std::uint16_t access_mode = 0;
  std::uint16_t host_extra = 0;
  std::array<char, STORED_NAME_MAX + 1> stored_name{};
  std::size_t name_length = 0;
  std::array<char, STORED_COMMENT_MAX + 1> stored_comment{};
  std::size_t comment_length = 0;
  std::array<std::uint8_t, MAX_BASIC_SIZE> raw{};  // the basic header as read

  std::string_view name() const { return {stored_name.data(), name_length}; }
  std::string_view name_without_path() const { return name().substr(name_offset); }
  std::string_view comment() const { return {stored_comment.data(), comment_length}; }
};

struct HeaderState {
  EntryHeader entry;  // the header last read
};

// How a header reader reports what ends the run: fatal_error (the run's), or quietly (a
// reader looking ahead, which only stops).
using FailureReport = Status (*)(FatalFormat format, std::string_view text);
Status quiet_failure(FatalFormat format, std::string_view text);

// One byte of the archive; the end of the file is fatal.
Status read_byte_or_fail(ArchiveStream& archive, std::uint8_t& byte, FailureReport report = fatal_error);

// Finds the first header from the stream's current position, below SEARCH_LIMIT and
// below the file length minus 2, looking for run.id_first and run.id_second; with
// `zip_mode` a match needs the byte 0x03 after them and has no further check, otherwise
// the header's basic CRC-32 must match. `offset` is the match's offset or -1; after an
// ARJ match the stream stands at it.
Status locate_archive_start(ArchiveStream& archive, bool zip_mode, std::int32_t& offset);

// Reads and checks one header into `h` (run.headers.entry unless given). `loaded` is false at
// the end marker.
Status load_header(ArchiveStream& archive, bool first, bool& loaded);
Status load_header(ArchiveStream& archive, bool first, bool& loaded, EntryHeader& h, FailureReport report);

// Steps over the current member's packed_size bytes of data.
void skip_member_data(ArchiveStream& archive);

}  // namespace tessick
