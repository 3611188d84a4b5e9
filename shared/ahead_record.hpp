// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The record of a member decoded ahead on a worker thread (shared/ahead_pool.hpp), and its
// replay at the member's turn.
//
// A worker's sink records what the decoder did, in the order it did it: the bytes it
// handed on (kept in `output`, each hand-over an event of its size), the lines it noted,
// the progress it reported, and the text it failed with (the last event: the decoder
// returns after it). The record keeps the running CRC-32 of the output and the decoder's
// result. At the member's turn the driver replays the events through a ReplaySink, the
// run's sink seen as the four calls a record holds, so that the run sees the same calls
// in the same order as if the decoder had run there and then. What only one program
// checks before a replay or restores after it (Corvune's local header and shared window,
// Tessick's header fields and code tables) is in that program's record, derived from
// this one.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "shared/crc32.hpp"
#include "shared/static_text.hpp"

namespace pelmora {

// The members decoded ahead and not yet handed on hold at most this many bytes of
// compressed data and output together (one larger member alone may start).
inline constexpr std::size_t AHEAD_BUDGET = 64u << 20;
// The largest member a worker decodes: its compressed data and output together.
inline constexpr std::size_t AHEAD_MEMBER_LIMIT = 16u << 20;

struct AheadEvent {
  enum class Kind : std::uint8_t { HAND_ON, NOTE, PROGRESS, FAIL };
  Kind kind;
  std::int64_t value = 0;  // HAND_ON: bytes of the output; PROGRESS: the count reported
  StaticText text;         // NOTE: the line; FAIL: the text
};

template <class Result>
struct DecodeRecord {
  std::vector<AheadEvent> events;
  std::vector<std::uint8_t> output;   // every byte handed on, in order
  std::uint32_t crc = CRC32_INITIAL;  // running CRC-32 of `output`
  Result result{};

  // The recording: a worker's sink calls these as the decoder calls it.
  void hand_on(std::span<const std::uint8_t> bytes) {
    output.insert(output.end(), bytes.begin(), bytes.end());
    crc = update_crc(crc, bytes);
    events.push_back({AheadEvent::Kind::HAND_ON, std::int64_t(bytes.size()), {}});
  }
  void note(StaticText line) { events.push_back({AheadEvent::Kind::NOTE, 0, line}); }
  void progress(std::int64_t done) { events.push_back({AheadEvent::Kind::PROGRESS, done, {}}); }
  void fail(StaticText text) { events.push_back({AheadEvent::Kind::FAIL, 0, text}); }

  bool has(AheadEvent::Kind kind) const {
    for (const AheadEvent& e : events)
      if (e.kind == kind) return true;
    return false;
  }

  // Empty again for the next member, its buffers kept: they are allocated and touched
  // already (AheadPool::give_back).
  void clear() {
    events.clear();
    output.clear();
    crc = CRC32_INITIAL;
    result = Result{};
  }
  // What the pool weighs when it keeps a record given back.
  std::size_t capacity() const { return output.capacity(); }
};

// The record a worker decodes into: `spare` (a record given back) emptied through its own
// clear(), which a program's record extends with its own fields, or a new one.
template <class Record>
std::unique_ptr<Record> reuse_record(std::unique_ptr<Record> spare) {
  if (!spare) return std::make_unique<Record>();
  spare->clear();
  return spare;
}

// The run's side of a replay.
class ReplaySink {
 public:
  // Bytes the decoder handed on; false stops the replay (the run ends there).
  virtual bool hand_on(std::span<const std::uint8_t> bytes) = 0;
  virtual void note(StaticText line) = 0;
  virtual void progress(std::int64_t done) = 0;
  // The decoder failed with `text`; the replay ends after it.
  virtual void fail(StaticText text) = 0;

 protected:
  ~ReplaySink() = default;
};

// Hands the recorded events on through `sink`, in their order: true when every one was,
// false when the sink stopped at a hand-over or the decode failed. `Sink` is the
// program's own final class, so that its calls are inlined into this loop: made through
// the interface, they cost the driver 0.7 % more instructions on small members.
template <class Result, std::derived_from<ReplaySink> Sink>
bool replay(const DecodeRecord<Result>& record, Sink& sink) {
  const std::uint8_t* at = record.output.data();
  for (const AheadEvent& e : record.events) {
    switch (e.kind) {
      case AheadEvent::Kind::HAND_ON:
        if (!sink.hand_on({at, std::size_t(e.value)})) return false;
        at += e.value;
        break;
      case AheadEvent::Kind::NOTE:
        sink.note(e.text);
        break;
      case AheadEvent::Kind::PROGRESS:
        sink.progress(e.value);
        break;
      case AheadEvent::Kind::FAIL:
        sink.fail(e.text);
        return false;
    }
  }
  return true;
}

}  // namespace pelmora
