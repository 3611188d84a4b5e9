// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Output side of a member: the 2048-byte output buffer, drained into the CRC-32 and the
// output file; the failed-write question; the input routines through which decoders take
// compressed bytes; progress percentages; and the date test against an existing file.
//
// Fast output (unless CORVUNE_PLAIN_IO=1): the 2048-byte buffer slides through a staging
// area, so a drain only moves it on; the staged chunks are folded into the CRC and written
// in one go when the area is full, when decoding ends (settle_output) and at the final
// drain. A write that falls short is taken as the chunk-by-chunk writes would have met it:
// at the chunk holding the first byte not written, with the CRC covering the chunks up to
// and including that one. For a stored member with a progress window the percentages are
// held back until their chunks are written, since the stored copy stops at a failed drain
// and would not have sent the later ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/window.hpp"

namespace corvune {

// The run's decoding: the counts about the member being decoded, the shared window the
// members leave to each other, and the context the driver decodes with (its source the
// archive input, its sink the run's output buffer with progress, its windows and tables
// the run's).
extern DecoderInput decoder_input;
extern WorkArea work_area;
DecodeContext& main_decode_context();
// Bytes of large members written straight from blocks decoded on other threads, without
// the staging area, since the walk of the directory began (a count the tests read).
std::uint64_t written_straight();
void reset_written_straight();

inline constexpr std::size_t OUTPUT_DRAIN_SIZE = 2048;
inline constexpr std::size_t OUTPUT_STAGING_SIZE = 256 * 1024;
inline constexpr std::size_t STAGED_CHUNKS = OUTPUT_STAGING_SIZE / OUTPUT_DRAIN_SIZE;
static_assert(OUTPUT_STAGING_SIZE % OUTPUT_DRAIN_SIZE == 0);

struct OutputStaging {
  std::unique_ptr<std::uint8_t[]> area;  // OUTPUT_STAGING_SIZE bytes, allocated on first use
  bool active = false;                   // this member's drains are staged
  std::uint8_t* home = nullptr;          // the run's buffer, given back at the final drain
  std::size_t staged = 0;                // drained bytes waiting in `area`
  // Held-back percentages of a stored member: the progress reached at each chunk drained
  // since the last write, and the last percentage actually sent.
  bool hold_progress = false;
  std::int32_t sent_percent = 0;
  struct Mark {
    std::int32_t stored_progress_done;
    std::int32_t last_percent;
  };
  std::size_t marked = 0;
  std::array<Mark, STAGED_CHUNKS> marks{};
};

struct OutputState {
  std::uint8_t* buffer = nullptr;  // the run's output buffer; OUTPUT_DRAIN_SIZE bytes used
  std::size_t output_fill = 0;     // bytes held, 0 to 2048; the next free byte is buffer[output_fill]
  std::uint32_t running_crc = 0xFFFFFFFFu;
  int output_handle = -1;
  int write_failure = 0;           // WRITE_OK, WRITE_CONTINUE, WRITE_STOP
  char answer_buffer[9] = {};
  OutputStaging staging;
};

inline constexpr int WRITE_OK = 0;
inline constexpr int WRITE_CONTINUE = 1;  // user answered "y": give up this member only
inline constexpr int WRITE_STOP = 2;      // give up the member and the rest of the archive

// Percentages for the progress window run on across all members of a run.
struct ProgressState {
  std::int32_t stored_progress_done = 0;
  std::int32_t progress_done = 0;
  std::int32_t last_percent = 0;
};

extern OutputState output;
extern ProgressState progress;

// Resets the per-member state before a member is decoded.
void reset_member_output();

// Creates the member's file. `name_missing`: the name was just looked up and is not
// there; NAME_TAKEN when something has appeared under it since (nothing is touched,
// nothing shown), CANNOT_CREATE (with its line on standard error) when it cannot be made.
enum class Creation { CREATED, NAME_TAKEN, CANNOT_CREATE };
Creation create_output_file(bool name_missing);
int flush_output_buffer();  // the final drain: 0, or 50 (RESULT_WRITE_FAILED)
void finish_output_file();

// The drain of a full buffer while decoding (with plain output, flush_output_buffer).
int drain_output_chunk();

// Writes the chunks staged so far once decoding has ended, so that a failed write among
// them is known (write_failure) before the final drain, as it would be chunk by chunk.
void settle_output();

// settle_output and the final drain in one write, for a member whose staged output is
// written with nothing to send between the two (its decoder ended without a failure and
// no write has failed): one system call less per member. A short write is taken where
// the two writes would have met it, and the same question asked.
enum class FinalWrite {
  WRITTEN,
  SHORT_WHILE_SETTLING,  // as if settle_output's write fell short
  SHORT_AT_FINAL_DRAIN,  // as if the final drain's write fell short
};
FinalWrite settle_and_flush_output();  // only while the member's output is staged

// How many of `count` bytes the member may still produce (the rest of its output limit).
inline std::size_t output_room(std::size_t count) { return decoder_input.output_room(count); }

// Emits one decoded byte into the output buffer, draining it at 2048.
inline void emit_byte(std::uint8_t b) {
  output.buffer[output.output_fill++] = b;
  if (output.output_fill == OUTPUT_DRAIN_SIZE) drain_output_chunk();
}

// Copies a run of bytes into the output buffer by the same rule, never past 2048.
void emit_bytes(std::span<const std::uint8_t> bytes);

// The member's compressed bytes from the archive input, up to `max` byte requests at a
// time: returns the bytes delivered (they stay valid until the next input call). An
// empty run means the end, and counts one failed byte request.
std::span<const std::uint8_t> take_compressed_run(std::size_t max);

void report_progress(std::int32_t bytes_done);

// -1 no such file; 1 the file is not older than the member's stamp; 0 it is older.
int compare_with_existing(const char* name);

// Seconds since 1970 UTC of a DOS stamp taken as local time in the TZ rules.
std::uint32_t stamp_to_seconds(std::uint16_t date, std::uint16_t time);

}  // namespace corvune
