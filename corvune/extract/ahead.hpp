// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Decoding ahead: worker threads decode the run's deflated, shrunk, reduced and imploded
// members before the driver reaches them, and the driver hands each decode on when it
// gets there, as if the decoder ran there and then.
//
// The driver keeps the sequential run's order and does everything that can be seen: it
// reads the directory and the local headers, makes every decision, asks every question,
// sends every line and percentage and writes every byte. A worker only reads a member's
// local header and data with positioned reads (the driver's block state and file position
// are not touched), decodes them with a decode context of its own into a buffer of its
// own, and records what the decoder handed on, noted and reported between Explode's
// symbols, in order. When the driver reaches the member it replays that record through
// the run's own sink: the same hand-overs (so the same drains, writes, CRC and
// percentages), the same notes and reports at the same points, the same result and
// counts, and the run's shared window left as the decoder would have left it (the parts
// of it the decoder says it wrote: DecodeResult).
//
// The driver decodes a member itself, exactly as in a run without workers, when the
// member is stored or of a method without a decoder, larger than a worker may hold, or
// makes far more output than the directory says, when the local header the driver read
// differs from the one the worker read, or when the decode copied bytes from before the
// member's first byte (they depend on the members decoded before it: only Inflate's do,
// the other methods write zeros there). Memory stays bounded: the members decoded ahead
// and not yet handed on hold at most pelmora::AHEAD_BUDGET bytes of compressed data and
// output together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvune/archive/headers.hpp"
#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/window.hpp"
#include "shared/ahead_pool.hpp"
#include "shared/ahead_record.hpp"

namespace corvune {

// The methods a worker decodes: all but the stored copy and those without a decoder.
constexpr bool decoded_ahead(std::uint16_t method) {
  return (method >= METHOD_SHRUNK && method <= METHOD_IMPLODED) || method == METHOD_DEFLATED;
}

// A member of the directory that a worker may decode ahead.
struct PlannedMember {
  std::size_t entry = 0;              // index of its central record
  std::int64_t local_header_at = 0;   // file position of its local header
  MemberRecord record;                // the directory's CRC and sizes
};

// What the decoder did with one member, recorded by a worker (shared/ahead_record.hpp),
// with what the driver checks before it hands the decode on and restores after.
struct AheadRecord : pelmora::DecodeRecord<int> {
  // The local header as the worker read it (with a data descriptor's values from the
  // directory), and where.
  std::int64_t at = 0;
  LocalHeader local;
  DecoderInput start;  // the counts the decode started from
  DecoderInput end;    // the counts it ended with
  std::vector<std::uint8_t> shared_written;  // the start of the shared window as it left it
  std::vector<std::uint8_t> shared_end;      // and its end (Unreduce's follower sets, Unshrink's stack)
};

// Reads up to `entries` records of the central directory from the input's position, as
// the walk reads them (read_central_entry, quietly), puts the input back there, and lists
// the unencrypted members of the methods decoded ahead whose data and output fit
// pelmora::AHEAD_MEMBER_LIMIT, deflated ones only when their data are smaller than
// `own_threads_from` (larger ones the driver decodes on several threads itself).
// `wanted(name)` (the member pattern) chooses members by their name as the walk reads it.
std::vector<PlannedMember> plan_members(unsigned entries, bool (*wanted)(const char* name),
                                        std::uint64_t own_threads_from = UINT64_MAX);

struct WorkerState;  // what a worker decodes with (ahead.cpp)

class AheadDecoder {
 public:
  // Starts `workers` threads on the planned members.
  AheadDecoder(int archive_handle, std::vector<PlannedMember> plan, int workers);
  // Stops the workers; decodes not handed on are discarded.
  ~AheadDecoder();
  AheadDecoder(const AheadDecoder&) = delete;
  AheadDecoder& operator=(const AheadDecoder&) = delete;

  // The decode of the member whose central record is `entry`, waiting for it; null when
  // the driver is to decode it itself. The members of earlier entries are given up (the
  // driver has passed them).
  std::unique_ptr<AheadRecord> take(std::size_t entry);
  // A record handed on, for the next decode to reuse.
  void give_back(std::unique_ptr<AheadRecord> record);

 private:
  using Pool = pelmora::AheadPool<PlannedMember, AheadRecord, WorkerState>;
  std::unique_ptr<Pool> pool_;
};

// The shared window as the members handed on left it, kept as their records until a
// member the driver decodes itself reads it (apply). A member leaves its piece at the
// start of the window and at its end, so a later piece as long or longer at both hides
// it, and its record goes back to the workers untouched. Copying each piece in at its
// member took a sixth of the driver's time on a test of 20000 small members: the bytes
// are cold in the driver's cache, written by another core.
class PendingWindow {
 public:
  explicit PendingWindow(std::uint8_t* window, std::size_t size = WINDOW_SIZE) : window_(window), size_(size) {}

  // Keeps `record`'s piece of the window (replay_decode has handed it on); records no
  // longer needed go back to `ahead` (none: they are freed).
  void add(std::unique_ptr<AheadRecord> record, AheadDecoder* ahead);
  // Copies the pieces into the window, oldest first, and lets their records go.
  void apply(AheadDecoder* ahead);

 private:
  void copy_in(const AheadRecord& r) const;

  static constexpr std::size_t MAX_PIECES = 16;  // then the oldest is copied in
  std::uint8_t* window_;
  std::size_t size_;
  std::vector<std::unique_ptr<AheadRecord>> pieces_;  // oldest first, none hidden by the one after it
};

// Explode's progress between symbols as a worker records it (PROGRESS events). Explode
// reports at its first symbol, then at the first symbol whose percentage passes the
// run's last one (ExplodeProgress), which a worker does not know: it takes the lowest
// that can be at each symbol, the percentage of its last report, and so records the
// first symbol of every percentage. A symbol where the run's decoder reports passes the
// percentage of every earlier one, so it is among them, and the replay reports exactly
// those the run's decoder would (ReplayedProgress).
class RecordedProgress final : public ExplodeProgress {
 public:
  RecordedProgress(AheadRecord& record, std::uint32_t size) : record_(record), size_(size) {}
  void progress(std::int32_t bytes_done) override;
  std::int32_t last_percent() const override { return reached_; }

 private:
  AheadRecord& record_;
  std::uint32_t size_;  // the member's uncompressed size (above 0 when Explode reports)
  std::int32_t reached_ = 0;
};
// Which of a member's recorded reports the run's Explode makes: the first, and each whose
// count's percentage passes the run's last percentage when the replay comes to it.
class ReplayedProgress {
 public:
  bool reported(std::int64_t done, std::int32_t last_percent, std::uint32_t size);

 private:
  bool started_ = false;
};

// Hands a recorded decode on through `context` (the run's): returns the decoder's result.
// In a test the output goes nowhere but into the CRC, and the worker's CRC stands for it.
// The shared window is left to `window`, to be filled when it is read.
int replay_decode(const AheadRecord& record, DecodeContext& context);

}  // namespace corvune
