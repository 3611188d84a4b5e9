// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// What a decoder of a ZIP member works with, and the interfaces through which it takes
// its input and hands on its output.
//
// A DecodeContext is one member's decode: the counts kept about its compressed bytes, the
// source of those bytes, the sink its output goes to, and the windows and tables it
// decodes with. Every form of every decoder takes one; nothing here knows of a run. The
// extractor has one context of its own, whose source is the archive input and whose sink
// the run's output buffer, with progress. A worker that decodes a member ahead has
// another, with the member's bytes in memory and a sink that keeps the output for the run
// to hand on later.
//
// The plain reference forms take their bytes one request at a time from the context's
// source (next_compressed_byte below), Unshrink's and Unreduce's through the context's
// bit buffer (top_up_bit_buffer).
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/static_text.hpp"

namespace corvune {

inline constexpr std::uint64_t NO_OUTPUT_LIMIT = UINT64_MAX;

// The counts kept about a member's compressed bytes and output, and, for Unshrink and
// Unreduce's plain forms, the shared bit buffer (least significant bit first).
struct DecoderInput {
  std::int32_t compressed_remaining = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t method = 0;         // the local header's method and general flags
  std::uint16_t general_flags = 0;
  std::uint32_t bit_buffer = 0;
  std::int16_t bit_count = 0;
  bool input_exhausted = false;
  // The most bytes the member may produce (the stored copy and Inflate stop there; the
  // other methods stop at the uncompressed size themselves), the bytes produced so far,
  // and whether bytes past the limit were cut off.
  std::uint64_t output_limit = NO_OUTPUT_LIMIT;
  std::uint64_t output_produced = 0;
  bool output_cut = false;

  // How many of `count` bytes the member may still produce.
  std::size_t output_room(std::size_t count) const {
    const std::uint64_t room = output_limit - output_produced;
    return room < count ? std::size_t(room) : count;
  }
};

// Counts one byte request off `compressed_remaining`; a count at the 32-bit minimum (a
// compressed size of 2^31 or more read as signed) stays there instead of overflowing.
// Returns the count before the request.
inline std::int32_t count_request(DecoderInput& in) {
  const std::int32_t before = in.compressed_remaining;
  if (before != INT32_MIN) in.compressed_remaining = before - 1;
  return before;
}

// How many of `held` bytes at hand a run of up to `max` byte requests takes, counted off
// `compressed_remaining`; 0 (one failed request counted) when the member's data or the
// bytes at hand have ended. `max` is at least 1.
inline std::size_t take_counted(DecoderInput& in, std::size_t held, std::size_t max) {
  if (held == 0 || in.compressed_remaining <= 0) {
    count_request(in);
    return 0;
  }
  const std::size_t n = std::min({max, held, std::size_t(in.compressed_remaining)});
  in.compressed_remaining -= std::int32_t(n);
  return n;
}

// The member's compressed bytes, a run at a time: the same as asking for bytes one at a
// time up to `max` times (each request counts `compressed_remaining` down). The bytes
// stay valid until the next call; an empty run means the end, and counts one request.
class CompressedSource {
 public:
  virtual std::span<const std::uint8_t> take_run(std::size_t max) = 0;
  // Passes over the next `n` bytes as taking them would; false when the data end first.
  // (Here they are taken; a source that can do better says so.)
  virtual bool skip(std::uint64_t n) {
    while (n > 0) {
      const std::span<const std::uint8_t> run = take_run(std::size_t(std::min<std::uint64_t>(n, SIZE_MAX)));
      if (run.empty()) return false;
      n -= run.size();
    }
    return true;
  }

 protected:
  ~CompressedSource() = default;
};

// Where a member's output goes: its bytes, in order, and the decoder's own lines.
class DecodeSink {
 public:
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
  // A complete line for standard error (the bar at the terminal is ended first): one of
  // the decoder's own, so a record of the decode may keep it.
  virtual void note(pelmora::StaticText line) = 0;

 protected:
  ~DecodeSink() = default;
};

// What a decode ends with besides its output.
struct DecodeResult {
  int code = 0;  // the method's result (Unshrink and Unreduce have none: 0)
  // The fast forms' window: a copy read bytes from before the member's first byte out of
  // the shared window (what they are depends on the members decoded before this one), and
  // how many bytes at the start of the shared window the member wrote when it ended, and
  // at its end (the rest keeps what earlier members left): Unreduce's follower sets and
  // Unshrink's stack lie there. The plain forms leave all three unset.
  bool read_before_member = false;
  std::size_t shared_written = 0;
  std::size_t shared_written_at_end = 0;
};

// Deflate blocks decoded elsewhere (Inflate on several threads), which the fast Inflate
// may take instead of decoding them. At a block boundary, `bit` (counted from the first
// bit of the member's data), with `window` holding the last 32768 bytes of output before
// it, blocks_at offers the output of the blocks that start there, up to a later
// boundary: nothing (size 0), or exactly what decoding those blocks would produce. For a
// sink that takes CRCs only the ends may be kept: the first 32 KiB and the last 64 KiB
// (or all, when there are fewer). The bytes stay valid until the next call.
struct DecodedBlocks {
  std::uint64_t size = 0;
  std::span<const std::uint8_t> bytes;  // all of them, or empty when only the ends are kept
  std::span<const std::uint8_t> head;   // the first min(size, 32768)
  std::span<const std::uint8_t> tail;   // the last min(size, 65536)
  std::uint32_t crc = 0;                // CRC-32 of all of them, complemented
  std::uint64_t end_bit = 0;            // the boundary after them
};
class BlockSource {
 public:
  virtual DecodedBlocks blocks_at(std::uint64_t bit, std::span<const std::uint8_t> window) = 0;

 protected:
  ~BlockSource() = default;
};

struct WorkArea;
struct LinearWindow;
class RoundSink;
class ExplodeProgress;
struct InflateTables;
struct ExplodeTables;
struct ShrinkBuffers;
struct TableAllocationHook;

struct DecodeContext {
  DecoderInput& in;
  CompressedSource& source;
  DecodeSink& sink;
  WorkArea& shared;      // the circular window, as one member leaves it for the next
  LinearWindow& linear;  // the fast forms' window
  InflateTables& inflate;
  ExplodeTables& explode;  // the fast Explode's flat tables
  ShrinkBuffers& shrink;   // the fast Unshrink's history and code records
  TableAllocationHook& allocations;
  // Inflate's links: a sink that takes whole rounds with their CRC, and blocks decoded
  // elsewhere. Explode's: where it reports its progress between symbols. None: every
  // round goes to `sink` alone, every block is decoded here, no progress is reported.
  RoundSink* rounds = nullptr;
  BlockSource* blocks = nullptr;
  ExplodeProgress* explode_progress = nullptr;
};


// Hands on window bytes: those past the member's output limit are dropped (and
// `output_cut` set), the rest go to the sink.
inline void hand_on(DecodeContext& c, std::span<const std::uint8_t> bytes) {
  const std::size_t room = c.in.output_room(bytes.size());
  if (room < bytes.size()) {
    c.in.output_cut = true;
    bytes = bytes.first(room);
  }
  c.in.output_produced += bytes.size();
  c.sink.write(bytes);
}

// The plain forms' byte-at-a-time input: 8 with the next compressed byte in `byte`, or 0
// (nothing stored) at the end of the member's data or of its source. Each call is one
// byte request, counted off `compressed_remaining`.
inline int next_compressed_byte(DecodeContext& c, std::uint16_t& byte) {
  const std::span<const std::uint8_t> run = c.source.take_run(1);
  if (run.empty()) return 0;
  byte = run[0];
  return 8;
}
// Fills the context's bit buffer to at least 25 bits while bytes remain; input_exhausted
// is set exactly when the call added no byte.
inline void top_up_bit_buffer(DecodeContext& c) {
  DecoderInput& in = c.in;
  in.input_exhausted = true;
  std::uint16_t byte = 0;
  while (in.bit_count < 25) {
    if (next_compressed_byte(c, byte) != 8) break;
    in.bit_buffer |= std::uint32_t(byte) << in.bit_count;
    in.input_exhausted = false;
    in.bit_count = std::int16_t(in.bit_count + 8);
  }
}

}  // namespace corvune
