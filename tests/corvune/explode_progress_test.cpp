// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Explode's progress between symbols, recorded on a worker (RecordedProgress) and
// replayed where the run's decoder would report (ReplayedProgress): whatever the run's
// percentages stand at when the member starts, the replay makes the very hand-overs and
// reports the decoder makes in the run, in the same order. The run's side is modelled as
// the run counts: hand-overs add to a count over the run, reports give the count within
// the member, and each raises the last percentage to its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/extract/ahead.hpp"
#include "shared/progress.hpp"
#include "tools/fixtures/implode_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Event {
  bool hand_over;     // else a report
  std::int64_t value;  // its size, or the count reported
  bool operator==(const Event&) const = default;
};

// The run's percentages: the count over the run and the last percentage sent.
struct RunProgress {
  std::int64_t done_in_run;
  std::int32_t last;
  std::uint32_t size;
  std::vector<Event> events;

  void report(std::int64_t done) {
    if (size != 0) last = std::max(last, std::int32_t(pelmora::progress_percent(done, size)));
  }
  void hand_over(std::size_t n) {
    events.push_back({true, std::int64_t(n)});
    done_in_run += std::int64_t(n);
    report(done_in_run);
  }
  void reported(std::int64_t done) {
    events.push_back({false, done});
    report(done);
  }
};

class RunSide final : public corvune::DecodeSink, public corvune::ExplodeProgress {
 public:
  explicit RunSide(RunProgress& p) : p_(p) {}
  void write(std::span<const std::uint8_t> bytes) override { p_.hand_over(bytes.size()); }
  void note(pelmora::StaticText) override {}
  void progress(std::int32_t done) override { p_.reported(done); }
  std::int32_t last_percent() const override { return p_.last; }

 private:
  RunProgress& p_;
};

class WorkerSide final : public corvune::DecodeSink {
 public:
  explicit WorkerSide(corvune::AheadRecord& r) : r_(r) {}
  void write(std::span<const std::uint8_t> bytes) override { r_.hand_on(bytes); }
  void note(pelmora::StaticText line) override { r_.note(line); }

 private:
  corvune::AheadRecord& r_;
};

class Replay final : public pelmora::ReplaySink {
 public:
  explicit Replay(RunProgress& p) : p_(p) {}
  bool hand_on(std::span<const std::uint8_t> bytes) override {
    p_.hand_over(bytes.size());
    return true;
  }
  void note(pelmora::StaticText) override {}
  void progress(std::int64_t done) override {
    if (reports_.reported(done, p_.last, p_.size)) p_.reported(done);
  }
  void fail(pelmora::StaticText) override {}

 private:
  RunProgress& p_;
  corvune::ReplayedProgress reports_;
};

class Source final : public corvune::CompressedSource {
 public:
  Source(corvune::DecoderInput& in, std::span<const std::uint8_t> data) : in_(in), data_(data) {}
  std::span<const std::uint8_t> take_run(std::size_t max) override {
    if (max == 0) return {};
    const std::span<const std::uint8_t> r = data_.first(corvune::take_counted(in_, data_.size(), max));
    data_ = data_.subspan(r.size());
    return r;
  }

 private:
  corvune::DecoderInput& in_;
  std::span<const std::uint8_t> data_;
};

// Explodes `packed` with `sink` and `progress`.
void explode(const Bytes& packed, std::uint16_t flags, std::uint32_t size, corvune::DecodeSink& sink,
             corvune::ExplodeProgress& progress) {
  corvune::DecoderInput in;
  in.compressed_remaining = std::int32_t(packed.size());
  in.uncompressed_size = size;
  in.method = 6;
  in.general_flags = flags;
  auto shared = std::make_unique<corvune::WorkArea>();
  auto tables = std::make_unique<corvune::DecoderTables>();
  Source source(in, packed);
  corvune::DecodeContext context = tables->context(in, source, sink, *shared);
  context.explode_progress = &progress;
  corvune::explode_member(context);
}

Bytes text_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += "word" + std::to_string(rng() % 500) + (rng() % 7 == 0 ? "\n" : " ");
  s.resize(size);
  return Bytes(s.begin(), s.end());
}

TEST(ExplodeProgressReplay, SameCallsAsTheRunWhereverItsPercentagesStand) {
  struct Member {
    const char* what;
    Bytes packed;
    std::uint16_t flags;
    std::uint32_t size;
  };
  std::vector<Member> members;
  for (const bool large : {false, true}) {
    fixtures::ImplodeOptions o;
    o.large_dictionary = large;
    o.literal_tree = large;
    const fixtures::ImplodeResult big = fixtures::implode(text_of(150000, 1), o);
    members.push_back({"150000 bytes", big.packed, big.flags, 150000});
    Bytes cut = big.packed;
    cut.resize(cut.size() / 3);
    members.push_back({"cut to a third", cut, big.flags, 150000});
    const fixtures::ImplodeResult few = fixtures::implode(text_of(60, 2), o);
    members.push_back({"60 bytes", few.packed, few.flags, 60});
    members.push_back({"size 0", few.packed, few.flags, 0});
  }
  // Where the run's count and last percentage stand as the member starts.
  const std::vector<std::pair<std::int64_t, std::int32_t>> starts = {
      {0, 0}, {0, 1}, {20000, 13}, {0, 40}, {75000, 0}, {149990, 99}, {0, 99}, {400000, 100}};
  for (const Member& m : members) {
    corvune::AheadRecord record;
    WorkerSide worker(record);
    corvune::RecordedProgress recorded(record, m.size);
    explode(m.packed, m.flags, m.size, worker, recorded);
    for (const auto& [done, last] : starts) {
      SCOPED_TRACE(std::string(m.what) + ", flags " + std::to_string(m.flags) + ", from " + std::to_string(done) +
                   " and " + std::to_string(last) + " %");
      RunProgress run{done, last, m.size, {}};
      RunSide side(run);
      explode(m.packed, m.flags, m.size, side, side);
      RunProgress replayed{done, last, m.size, {}};
      Replay replay(replayed);
      pelmora::replay(record, replay);
      EXPECT_EQ(replayed.events, run.events);
      EXPECT_EQ(replayed.last, run.last);
      if (m.size == 150000 && last < 50) {
        EXPECT_TRUE(std::any_of(run.events.begin(), run.events.end(), [](const Event& e) { return !e.hand_over; }));
      }
    }
  }
}

}  // namespace
