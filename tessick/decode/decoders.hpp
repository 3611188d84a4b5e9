// The ARJ decoders. Each decodes the current member from the archive's current position
// (the start of its data) up to its unpacked size, handing every decoded run to
// sink.emit_block and the count of decoded bytes to the sink's progress. A member whose
// decoder has used more than 512 bits past the end of its data is damaged: decoding
// stops there and the CRC check reports it.
//
// Each comes as the plain form, which follows the format's description step by step
// through PlainBitInput, and the fast form used by the program. Both produce the same
// bytes, the same CRC-32, the same percentages and messages, and leave the archive at
// the same place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessick/frontend/archive_stream.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/output.hpp"

namespace tessick {

// The 26624-byte window of both decoders: the history for matches and the output buffer.
inline constexpr std::size_t HISTORY_SIZE = 26624;

// Window index of the byte distance + 1 back from `pos`, taken round the window (a
// distance beyond the window, from damaged data, wraps and stays inside it).
inline std::uint32_t match_source(std::uint32_t pos, std::uint32_t distance) {
  std::uint32_t back = distance + 1;
  if (back > HISTORY_SIZE) [[unlikely]] back = distance % HISTORY_SIZE + 1;
  return pos >= back ? pos - back : pos + std::uint32_t(HISTORY_SIZE) - back;
}

// The plain forms' match copy: byte by byte from front to back (so a distance shorter
// than the length repeats the last bytes), handing the window to the sink each time it
// fills.
inline Status copy_match_bytewise(std::uint8_t* ring, std::uint32_t& pos, std::uint32_t from, unsigned length,
                                  MemberSink& sink) {
  for (unsigned k = 0; k < length; ++k) {
    ring[pos] = ring[from];
    if (++pos == HISTORY_SIZE) {
      if (sink.emit_block({ring, HISTORY_SIZE}) != Status::OK) return Status::FATAL;
      pos = 0;
    }
    if (++from == HISTORY_SIZE) from = 0;
  }
  return Status::OK;
}

// Which form the program runs (tests switch whole runs to the plain forms).
struct DecoderSelection {
  bool plain = false;
};

extern DecoderSelection decoder_selection;

// Methods 1 to 3: LZ77 with static Huffman codes sent per block.
Status decode_methods_1_to_3(ArchiveStream& archive, std::uint32_t packed_size,
                             std::int32_t unpacked_size, MemberSink& sink);
Status decode_methods_1_to_3_plain(ArchiveStream& archive, std::uint32_t packed_size,
                                   std::int32_t unpacked_size, MemberSink& sink);

// Method 4: LZ77 with fixed unary-prefixed codes.
Status decode_method_4(ArchiveStream& archive, std::uint32_t packed_size,
                       std::int32_t unpacked_size, MemberSink& sink);
Status decode_method_4_plain(ArchiveStream& archive, std::uint32_t packed_size,
                             std::int32_t unpacked_size, MemberSink& sink);

}  // namespace tessick
