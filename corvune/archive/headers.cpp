// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/archive/headers.hpp"

#include <cstdio>

#include "corvune/archive/input.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "shared/run_scoped.hpp"

namespace corvune {

HeaderState headers;
// The variable exists only so that the call runs during static initialization; it stands after
// `headers` because variables of one file are initialized in order.
[[maybe_unused]] const bool headers_registered = pelmora::run_scoped(headers);

namespace {
// Indexed by the ZIP method number, 0 to 8.
constexpr const char* method_names[9] = {"Stored",  "Shrunk",  "Reduce1", "Reduce2", "Reduce3",
                                         "Reduce4", "Implode", "Token",   "Deflate"};
}

// Index 9 stands for an unknown method, whose text read_central_header wrote. That text lives in
// the shared state, so the next unknown method overwrites it.
const char* method_name() {
  return headers.method_index < 9 ? method_names[headers.method_index] : headers.unknown_method_name.data();
}

std::uint32_t signature_value() { return get_le32(headers.signature_buffer.data()); }

// `b` starts after the four signature bytes, so each offset is four less than in the whole record.
// The fields read here take 42 bytes.
CentralHeader decode_central_header(const std::uint8_t* b) {
  CentralHeader h;
  // The low byte is the version and the high byte the host: bytes 20 and 3 mean version 2.0 made
  // on host 3.
  h.version_made_by = b[0];
  h.host_made_by = b[1];
  h.version_needed = b[2];
  h.host_needed = b[3];
  h.general_flags = get_le16(b + 4);
  h.method = get_le16(b + 6);
  h.time = get_le16(b + 8);
  h.date = get_le16(b + 10);
  h.crc32 = get_le32(b + 12);
  h.compressed_size = get_le32(b + 16);
  h.uncompressed_size = get_le32(b + 20);
  h.name_length = get_le16(b + 24);
  h.extra_length = get_le16(b + 26);
  h.comment_length = get_le16(b + 28);
  h.start_disk = get_le16(b + 30);
  h.internal_attributes = get_le16(b + 32);
  h.external_attributes = get_le32(b + 34);
  h.local_header_offset = get_le32(b + 38);
  return h;
}

// Also starts after the signature. There is no made-by field here, so the shared fields lie two
// bytes earlier than in the central header.
LocalHeader decode_local_header(const std::uint8_t* b) {
  LocalHeader h;
  h.version_needed = b[0];
  h.host_needed = b[1];
  h.general_flags = get_le16(b + 2);
  h.method = get_le16(b + 4);
  h.time = get_le16(b + 6);
  h.date = get_le16(b + 8);
  h.crc32 = get_le32(b + 10);
  h.compressed_size = get_le32(b + 14);
  h.uncompressed_size = get_le32(b + 18);
  h.name_length = get_le16(b + 22);
  h.extra_length = get_le16(b + 24);
  return h;
}

// With this flag the real values follow the packed data, too late for a reader going forward, so
// they come from the member record, which must be filled already.
void take_descriptor_values(LocalHeader& h, const MemberRecord& member) {
  if (h.general_flags & FLAG_DATA_DESCRIPTOR) {
    h.crc32 = member.crc32;
    h.compressed_size = member.compressed_size;
  }
}

// Expects the signature to be consumed and current_member to point at the record to fill.
int read_central_header() {
  std::uint8_t b[CENTRAL_HEADER_SIZE] = {};  // a short read leaves the rest zero
  if (read_archive(b, sizeof b) == 0) return RESULT_EARLY_END;
  const CentralHeader& h = headers.central_header = decode_central_header(b);

  MemberRecord& member = *headers.current_member;
  member.host = h.host_made_by < 10 ? h.host_made_by : 10;
  if (h.method < 9) {
    headers.method_index = h.method;
  } else {
    headers.method_index = 9;
    // The number is shown as signed 16-bit: method 12 gives "Unk:012", method 65535 gives
    // "Unk:-01".
    std::snprintf(headers.unknown_method_name.data(), headers.unknown_method_name.size(), "Unk:%03d",
                  int(std::int16_t(h.method)));
  }
  // Cleared first, so that the flag depends on this header alone and not on what the record held
  // before.
  member.flags &= std::uint8_t(~LOWERCASE_NAME);
  // Names from MS-DOS, VM/CMS and CP/M are stored in capitals and shown in lower case.
  if (!options.keep_name_case && (member.host == 0 || member.host == 4 || member.host == 9))
    member.flags |= LOWERCASE_NAME;
  return RESULT_NONE;
}

// Reads in file order, and the stop value names the step that failed. A warning from a field
// doesn't stop the entry but is kept in its result. The entry's comment is left unread, so the
// caller has to deal with it before the next entry.
EntryRead read_central_entry(bool quiet) {
  if (read_archive(headers.signature_buffer.data(), 4) == 0) return {EntryStop::NO_DATA, RESULT_EARLY_END};
  if (signature_value() != SIG_CENTRAL) return {EntryStop::NO_SIGNATURE, RESULT_BAD_STRUCTURE};
  if (int r = read_central_header(); r != RESULT_NONE) return {EntryStop::HEADER, r};
  const CentralHeader& h = headers.central_header;
  EntryRead entry;
  int r = read_field(h.name_length, FIELD_NAME, quiet);
  if (r > RESULT_WARNING) return {EntryStop::NAME, r};
  raise_to(entry.result, r);
  input.extra_field_block.reset();  // an entry without an extra field keeps none of the last one's
  input.extra_field_length = 0;
  r = read_field(h.extra_length, FIELD_EXTRA, quiet);
  if (r > RESULT_WARNING) return {EntryStop::EXTRA, r};
  raise_to(entry.result, r);
  return entry;
}

// The signature must be consumed already, and current_member must belong to this entry.
int read_local_header() {
  std::uint8_t b[LOCAL_HEADER_SIZE] = {};  // a short read leaves the rest zero
  if (read_archive(b, sizeof b) == 0) return RESULT_EARLY_END;
  LocalHeader& h = headers.local_header = decode_local_header(b);
  take_descriptor_values(h, *headers.current_member);
  return RESULT_NONE;
}

}  // namespace corvune
