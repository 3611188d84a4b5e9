// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Runs one of Tessick's decoders on a member's packed bytes placed in a file of the
// scratch directory, from reset state, with the channel captured; the decoded bytes are
// folded into the sink's CRC-32 (no output file).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/channel.hpp"
#include "tessick/decode/archive_stream.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/output.hpp"

namespace pelmora_fuzz {

struct TessickMember {
  std::uint32_t packed_size = 0;
  std::int32_t unpacked_size = 0;
  std::int16_t progress_hwnd = 0;
};

struct TessickOutcome {
  tessick::Status status = tessick::Status::OK;
  std::uint32_t crc = 0;         // complemented CRC-32 of the decoded bytes
  std::uint64_t end_offset = 0;  // where the archive stands afterwards
  std::vector<platform::ChannelRecord> records;  // percentages and the fatal text
};

using TessickDecoder = tessick::Decoder;

TessickOutcome run_tessick_decoder(std::span<const std::uint8_t> file, const TessickMember& member,
                                   TessickDecoder decoder);

void expect_same(const TessickOutcome& fast, const TessickOutcome& plain, const char* what);

// Byte 0 to 2: the unpacked size (at most 256 KB); byte 3: bit 0 claims 64 packed bytes
// more than the file holds (they read as 0xFF past its end), bit 1 a progress window,
// bit 2 makes the unpacked size negative (a header's size of 2^31 or more); the rest is
// the packed data. Runs the fast and the plain form and compares them: status, the CRC-32
// of what was emitted (also before a fatal error: a partly written file stays), the
// messages, and after a sound member where the archive stands.
void fuzz_arj_decoder(std::span<const std::uint8_t> data, TessickDecoder fast, TessickDecoder plain,
                      const char* what);

}  // namespace pelmora_fuzz
