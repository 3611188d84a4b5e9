// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The record of a member decoded ahead: replayed, it makes the calls the decoder made, in
// their order, with the bytes it handed on; a sink that stops at a hand-over and a failure
// end the replay there; the output's CRC-32 is that of every byte handed on; a record
// emptied for reuse keeps its buffers and nothing else, its program's own fields
// included; and a StaticText can be made only from constant text of static storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "shared/ahead_record.hpp"

namespace {

using pelmora::AheadEvent;
using pelmora::StaticText;
using Kind = AheadEvent::Kind;

// Only at compile time and only from an array: a pointer, a string or a buffer filled at
// run time cannot become one (those with a local or changing array fail to compile too).
static_assert(!std::is_constructible_v<StaticText, const char*>);
static_assert(!std::is_constructible_v<StaticText, std::string>);
static_assert(std::is_constructible_v<StaticText, const char (&)[6]>);

constexpr char STORED_NOTE[] = " incomplete distance tree\n";

// One call of a decoder on a worker's sink.
struct Call {
  Kind kind;
  std::string bytes{};     // HAND_ON
  std::int64_t done = 0;   // PROGRESS
  StaticText text{};       // NOTE, FAIL
};

// The run's side, as a log of the calls it gets; it stops at hand-over `stop_at` (0: the
// first).
class LoggingSink final : public pelmora::ReplaySink {
 public:
  explicit LoggingSink(int stop_at) : stop_at_(stop_at) {}
  bool hand_on(std::span<const std::uint8_t> bytes) override {
    log.push_back("hand " + std::string(bytes.begin(), bytes.end()));
    return hand_overs_++ != stop_at_;
  }
  void note(StaticText line) override { log.push_back(std::string("note ") + line.c_str()); }
  void progress(std::int64_t done) override { log.push_back("progress " + std::to_string(done)); }
  void fail(StaticText text) override { log.push_back(std::string("fail ") + text.c_str()); }
  std::vector<std::string> log;

 private:
  int stop_at_;
  int hand_overs_ = 0;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct ReplayCase {
  const char* name;
  std::vector<Call> calls;
  int stop_at;  // -1: never
  std::vector<std::string> replayed;
  bool complete;
  bool noted;
};

TEST(AheadRecord, ReplayMakesTheRecordedCallsInOrder) {
  const std::vector<ReplayCase> cases = {
      {"nothing", {}, -1, {}, true, false},
      {"hand-overs, notes and progress interleaved",
       {{Kind::HAND_ON, "abc"},
        {Kind::NOTE, {}, 0, " incomplete literal tree\n"},
        {Kind::HAND_ON, ""},
        {Kind::PROGRESS, {}, 3},
        {Kind::HAND_ON, "defg"},
        {Kind::NOTE, {}, 0, STORED_NOTE}},
       -1,
       {"hand abc", "note  incomplete literal tree\n", "hand ", "progress 3", "hand defg",
        "note  incomplete distance tree\n"},
       true,
       true},
      {"a failure is the end",
       {{Kind::HAND_ON, "ab"}, {Kind::PROGRESS, {}, 2}, {Kind::FAIL, {}, 0, "Bad Huffman code"}},
       -1,
       {"hand ab", "progress 2", "fail Bad Huffman code"},
       false,
       false},
      {"the sink stops at a hand-over",
       {{Kind::HAND_ON, "ab"}, {Kind::HAND_ON, "cd"}, {Kind::NOTE, {}, 0, "late\n"}, {Kind::HAND_ON, "ef"}},
       1,
       {"hand ab", "hand cd"},
       false,
       true},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora::DecodeRecord<int> record;
    std::string output;
    for (const Call& call : c.calls) {
      switch (call.kind) {
        case Kind::HAND_ON:
          record.hand_on(bytes_of(call.bytes));
          output += call.bytes;
          break;
        case Kind::NOTE: record.note(call.text); break;
        case Kind::PROGRESS: record.progress(call.done); break;
        case Kind::FAIL: record.fail(call.text); break;
      }
    }
    EXPECT_EQ(record.output, bytes_of(output));
    EXPECT_EQ(~record.crc, pelmora::crc32_of(bytes_of(output)));
    EXPECT_EQ(record.has(Kind::NOTE), c.noted);
    LoggingSink sink(c.stop_at);
    EXPECT_EQ(pelmora::replay(record, sink), c.complete);
    EXPECT_EQ(sink.log, c.replayed);
  }
}

// A program's record with a field of its own, emptied by its own clear().
struct ProgramRecord : pelmora::DecodeRecord<int> {
  std::vector<int> own;
  void clear() {
    DecodeRecord::clear();
    own.clear();
  }
};

TEST(AheadRecord, ReusedRecordKeepsItsBuffersAndNothingElse) {
  auto record = std::make_unique<ProgramRecord>();
  const std::vector<std::uint8_t> bytes(5000, 7);
  record->hand_on(bytes);
  record->note("note\n");
  record->fail("failed");
  record->result = 3;
  record->own = {1, 2};
  const std::size_t capacity = record->capacity();
  const std::uint8_t* const buffer = record->output.data();

  const ProgramRecord* const same = record.get();
  record = pelmora::reuse_record(std::move(record));
  EXPECT_EQ(record.get(), same);
  EXPECT_TRUE(record->events.empty());
  EXPECT_TRUE(record->output.empty());
  EXPECT_TRUE(record->own.empty());
  EXPECT_EQ(record->crc, pelmora::CRC32_INITIAL);
  EXPECT_EQ(record->result, 0);
  EXPECT_EQ(record->capacity(), capacity);
  record->hand_on(bytes);
  EXPECT_EQ(record->output.data(), buffer);  // no new allocation
  EXPECT_EQ(~record->crc, pelmora::crc32_of(bytes));

  const std::unique_ptr<ProgramRecord> fresh = pelmora::reuse_record(std::unique_ptr<ProgramRecord>());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->events.empty());
  EXPECT_EQ(fresh->crc, pelmora::CRC32_INITIAL);
}

TEST(AheadRecord, StaticTextKeepsItsText) {
  constexpr StaticText empty;
  EXPECT_STREQ(empty.c_str(), "");
  constexpr StaticText stored = STORED_NOTE;
  EXPECT_EQ(stored.c_str(), STORED_NOTE);
  EXPECT_STREQ(StaticText("Out of memory").c_str(), "Out of memory");
}

}  // namespace
