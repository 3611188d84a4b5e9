// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Extraction (E, X) and test (T) of the member in run.headers.entry: the decodability check,
// the name filter, the output name and its safety rule, the stored copy, the decoder
// choice, stamping the new file and the CRC-32 check.
#pragma once

#include <string>
#include <string_view>

#include "tessick/decode/archive_stream.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/headers.hpp"
#include "tessick/frontend/output.hpp"

namespace tessick {

inline constexpr std::size_t STORED_COPY_SIZE = 4096;
inline constexpr std::size_t NAME_FILTER_SPAN = 12;  // characters compared with name_filter

inline constexpr const char* CRC_ERROR_TEXT = "CRC Error";
inline constexpr const char* EXTRACT_BOX_CAPTION = "Pelmora Oprax";
inline constexpr const char* TEST_BOX_CAPTION = "Oprax";
inline constexpr const char* MEMBER_DONE_TEXT = "No Errors";

// True when the member can be decoded: needed version at most 3, not garbled, method 0
// to 4 and not 4 from version 1, binary or text.
bool member_decodable(const EntryHeader& h);
// The same for run.headers.entry; when it cannot be decoded, its data are skipped.
bool member_supported(ArchiveStream& archive);

// The member in run.headers.entry, the `member`-th of the archive (from 0); `ahead` holds the
// decodes made ahead, if any.
class AheadDecoder;
Status extract_member(ArchiveStream& archive, AheadDecoder* ahead = nullptr, std::size_t member = 0);
Status test_member(ArchiveStream& archive, AheadDecoder* ahead = nullptr, std::size_t member = 0);

// Method 0: the member's packed_size bytes as they are.
Status copy_stored(ArchiveStream& archive, MemberSink& sink);

// Runs the decoder of the member's method from the start of its data, with the run's
// tables, or hands on the decode made ahead of it.
Status decode_member(ArchiveStream& archive, MemberSink& sink, AheadDecoder* ahead = nullptr, std::size_t member = 0);

// name_filter agrees with a name in its first 12 characters, the end of a text counting
// as a character of its own.
bool filter_matches(std::string_view name, std::string_view filter);

// The name handed to the file system: backslashes become "/", since both separated
// directories where the archives were made.
std::string file_system_name(std::string_view output_name);

// False for a path that could reach outside the current directory: absolute, or with a
// ".." component (both "/" and backslash separate components).
bool path_is_safe(std::string_view path);

}  // namespace tessick
