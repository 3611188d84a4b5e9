// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The ZIP records as Corvune reads them (all integers little-endian, decoded field by
// field from a byte copy of the record), the per-member record kept for each admitted
// entry, and the two header readers shared by the listing and the extraction driver.
#pragma once

#include <array>
#include <cstdint>

namespace corvune {

inline constexpr std::uint32_t SIG_LOCAL = 0x04034B50;    // P K 03 04
inline constexpr std::uint32_t SIG_CENTRAL = 0x02014B50;  // P K 01 02
inline constexpr std::uint32_t SIG_END = 0x06054B50;      // P K 05 06

inline constexpr std::size_t END_RECORD_SIZE = 22;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 42;  // after the signature
inline constexpr std::size_t LOCAL_HEADER_SIZE = 26;    // after the signature

struct EndRecord {
  std::uint16_t this_disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t entries_this_disk = 0;
  std::uint16_t total_entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  std::uint16_t comment_length = 0;
};

struct CentralHeader {
  std::uint8_t version_made_by = 0;
  std::uint8_t host_made_by = 0;
  std::uint8_t version_needed = 0;
  std::uint8_t host_needed = 0;
  std::uint16_t general_flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t comment_length = 0;
  std::uint16_t start_disk = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_header_offset = 0;
};

struct LocalHeader {
  std::uint8_t version_needed = 0;
  std::uint8_t host_needed = 0;
  std::uint16_t general_flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;

  bool operator==(const LocalHeader&) const = default;
};

inline constexpr std::uint8_t MEMBER_ENCRYPTED = 0x01;
inline constexpr std::uint8_t LOWERCASE_NAME = 0x08;

// Compression methods the decoders are chosen by (2 to 5 are Reduce's factors).
inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_SHRUNK = 1;
inline constexpr std::uint16_t METHOD_IMPLODED = 6;
inline constexpr std::uint16_t METHOD_DEFLATED = 8;

inline constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;

struct MemberRecord {
  std::uint16_t dos_attributes = 0;
  std::uint16_t host = 0;  // made-by host, 10 for 10 and above
  std::uint32_t local_header_offset = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint8_t flags = 0;  // MEMBER_ENCRYPTED, LOWERCASE_NAME
};

struct HeaderState {
  EndRecord end_record;
  CentralHeader central_header;
  LocalHeader local_header;
  MemberRecord listing_record;      // the listing's own record
  MemberRecord* current_member = &listing_record;
  std::uint16_t method_index = 0;   // method clamped to 0..9
  std::array<char, 16> unknown_method_name{};  // "Unk:%03d"
  std::array<std::uint8_t, 4> signature_buffer{};
};

extern HeaderState headers;

// The text shown for `headers.method_index`.
const char* method_name();

std::uint32_t signature_value();  // signature_buffer as a little-endian number

int read_central_header();
int read_local_header();

// The next entry of the central directory, from its signature through its name and
// extra field (the comment is the caller's to read: the listing shows its line first).
// `stop` says where the reading ended; `result` is the code met there, or the largest
// of the fields' warnings when all went well. `quiet`: the fields' warnings are not shown
// (read_field), for the plan of the members decoded ahead.
enum class EntryStop { NONE, NO_DATA, NO_SIGNATURE, HEADER, NAME, EXTRA };
struct EntryRead {
  EntryStop stop = EntryStop::NONE;
  int result = 0;
};
EntryRead read_central_entry(bool quiet = false);

// The fields of a record that follow its signature (CENTRAL_HEADER_SIZE or
// LOCAL_HEADER_SIZE bytes), as they are.
CentralHeader decode_central_header(const std::uint8_t* bytes);
LocalHeader decode_local_header(const std::uint8_t* bytes);
// With a data descriptor the CRC and compressed size follow the data: the directory's
// values stand in for them.
void take_descriptor_values(LocalHeader& header, const MemberRecord& member);

}  // namespace corvune
