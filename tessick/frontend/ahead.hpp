// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Decoding ahead: worker threads decode the members of methods 1 to 4 before the driver
// reaches them, and the driver hands each decode on when it gets there, as if the
// decoder ran there and then.
//
// The driver keeps the sequential run's order and does everything that can be seen: it
// reads every header, decides, creates and writes every file, sends every text and
// percentage. A planner thread reads the headers ahead with a stream of its own (quietly:
// where it meets anything the driver would report, it stops), and lists the members a
// worker may decode; a worker decodes a member from a stream of its own, with tables of its
// own, into a record of what the decoder emitted, reported and failed with, in order. At
// the member's turn the driver replays that record through its sink: the same blocks (so
// the same CRC and writes), the same percentages at the same points, the same fatal text;
// then it leaves the archive where the decoder would have, and the run's tables as the
// member's blocks left them.
//
// The driver decodes a member itself, exactly as in a run without workers, when it is
// stored, larger than a worker may hold, when its header as the driver read it differs
// from the planner's, when a worker could not get the memory for it, or when one of its
// blocks had a code without symbols (its table then keeps what the blocks before it left,
// which depend on the members decoded before). The members decoded ahead and not yet
// handed on hold at most pelmora::AHEAD_BUDGET bytes of packed and decoded data together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shared/ahead_record.hpp"
#include "tessick/decode/archive_stream.hpp"
#include "tessick/decode/decoders.hpp"
#include "tessick/frontend/headers.hpp"

namespace tessick {

// A member a worker may decode: where its data start, and the header fields the decode
// depends on.
struct PlannedMember {
  std::uint64_t data_at = 0;
  std::uint8_t pack_method = 0;
  std::uint32_t packed_size = 0;
  std::int32_t unpacked_size = 0;
  bool progress_window = false;  // percentages are sent for the run
};

// What a decoder did with one member, recorded by a worker (shared/ahead_record.hpp),
// with what the driver checks before it hands the decode on and restores after.
struct AheadRecord : pelmora::DecodeRecord<Status> {
  PlannedMember member;
  std::uint64_t end_at = 0;                  // where the decoder left the archive
  std::optional<DecodeTables> tables_after;  // methods 1-3, when a block was started

  void clear() {
    DecodeRecord::clear();
    tables_after.reset();
  }
};

struct WorkerState;  // what a worker decodes with (ahead.cpp)

class AheadDecoder {
 public:
  // Reads the headers of `archive` ahead from `first_header_at` (the first member's) and
  // starts `workers` threads, each with a stream of its own on it; the file must stay
  // open while the decoder lives.
  AheadDecoder(ArchiveStream::SharedFile archive, std::uint64_t first_header_at, int workers, bool progress_window);
  // Stops the planner and the workers; decodes not handed on are discarded.
  ~AheadDecoder();
  AheadDecoder(const AheadDecoder&) = delete;
  AheadDecoder& operator=(const AheadDecoder&) = delete;

  // The decode of the `member`-th member (counting from 0), waiting for it; null when the
  // driver is to decode it itself.
  std::unique_ptr<AheadRecord> take(std::size_t member);
  // A record handed on, for the next decode to reuse.
  void give_back(std::unique_ptr<AheadRecord> record);

 private:
  struct Planner;
  std::unique_ptr<Planner> planner_;
};

// The decoder for a run of more than one thread, or null: from the first member's header,
// at `archive`'s position.
std::unique_ptr<AheadDecoder> start_ahead(const ArchiveStream& archive);

// Hands a recorded decode on: the record must be for the member in run.headers.entry,
// with `archive` at the start of its data; `tables` are left as the member's blocks left
// the worker's. Returns what the decoder returned. In a test (`only_checked`) the blocks
// would only go into the CRC: they are left out, and the caller takes the worker's CRC
// (record.crc) for them.
Status replay_decode(const AheadRecord& record, ArchiveStream& archive, DecodeSink& sink, DecodeTables& tables,
                     bool only_checked);

// True when the record was made for the member of run.headers.entry at `data_at`.
bool same_member(const AheadRecord& record, std::uint64_t data_at);

}  // namespace tessick
