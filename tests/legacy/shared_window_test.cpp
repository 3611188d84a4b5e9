// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// What the fast forms of Unshrink, Unreduce and Explode say they wrote of the shared
// window (DecodeResult: bytes at its start and at its end) is exactly what they wrote: a
// worker that decodes a member ahead hands on those bytes as the window the member left,
// and the rest keeps what earlier members left. Each member is decoded twice, over a
// window filled with one byte and with another, its data handed over whole and in short
// runs: outside the parts said the window must keep its fill, inside them the two
// decodes must agree (no byte of either fill shows there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/window.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Decoder = corvune::DecodeResult (*)(corvune::DecodeContext& context);

// Hands the member's bytes to the decoder in runs of at most `run` bytes, so the same data can
// arrive whole or in small pieces. It only views the data, which must outlive it.
class Source final : public corvune::CompressedSource {
 public:
  Source(corvune::DecoderInput& in, std::span<const std::uint8_t> data, std::size_t run) : in_(in), data_(data), run_(run) {}
  std::span<const std::uint8_t> take_run(std::size_t max) override {
    // A request for nothing returns before `take_counted`, so the counts in `in_` stay as they
    // are.
    if (max == 0) return {};
    // The smaller of the decoder's wish and `run_` is asked for: with `run_` 97, a request for
    // 2048 asks for 97; with SIZE_MAX the decoder's own limit stands.
    const std::span<const std::uint8_t> r = data_.first(corvune::take_counted(in_, data_.size(), std::min(max, run_)));
    data_ = data_.subspan(r.size());
    return r;
  }

 private:
  corvune::DecoderInput& in_;
  std::span<const std::uint8_t> data_;
  std::size_t run_;
};

// One object serves as both output and Explode's progress receiver; notes and percentages are
// dropped, since only bytes matter here.
class Sink final : public corvune::DecodeSink, public corvune::ExplodeProgress {
 public:
  // Copies the bytes, because the span may point into a window that the decoder overwrites later.
  void write(std::span<const std::uint8_t> bytes) override { output.insert(output.end(), bytes.begin(), bytes.end()); }
  void note(pelmora::StaticText) override {}
  void progress(std::int32_t) override {}
  std::int32_t last_percent() const override { return 100; }
  Bytes output;
};

// `size` is what the decoder is told, not what `data` really yields: cut and noise members claim a
// size their data need not reach.
struct Member {
  const char* what;
  Decoder decoder;
  std::uint16_t method;
  std::uint16_t flags;
  std::uint32_t size;
  Bytes data;
};

struct Decoded {
  corvune::DecodeResult result;
  Bytes window;
  Bytes output;
};

Decoded decode(const Member& m, std::uint8_t fill, std::size_t run) {
  corvune::DecoderInput in;
  // Counts the data actually present, so a cut member ends at its cut.
  in.compressed_remaining = std::int32_t(m.data.size());
  in.uncompressed_size = m.size;
  in.method = m.method;
  in.general_flags = m.flags;
  auto shared = std::make_unique<corvune::WorkArea>();
  // The fill has to come before the decoder runs; any byte still holding it afterwards is taken as
  // not written.
  shared->bytes.fill(fill);
  // Fresh tables for each decode, so that the fill and the run length are the only differences
  // between decodes of one member.
  auto tables = std::make_unique<corvune::DecoderTables>();
  Source source(in, m.data, run);
  Sink sink;
  corvune::DecodeContext context = tables->context(in, source, sink, *shared);
  // Set after `context()` has built the context; the pointer stays valid because `sink` lives
  // until this function returns.
  context.explode_progress = &sink;
  Decoded d;
  d.result = m.decoder(context);
  // The window is copied out here, as `shared` is freed on return.
  d.window.assign(shared->window(), shared->window() + corvune::WINDOW_SIZE);
  d.output = std::move(sink.output);
  return d;
}

Bytes text_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta\n"};
  std::string s;
  while (s.size() < size) s += words[rng() % 8] + std::to_string(rng() % 300) + " ";
  // The loop stops at or past `size`, so this trims the last word or number to give exactly `size`
  // bytes.
  s.resize(size);
  return Bytes(s.begin(), s.end());
}

// Keeps the first `part` of the data, rounded down: 1001 bytes at 0.5 leave 500. `part` must lie
// between 0 and 1, as a larger one would append zeros.
Bytes cut(Bytes data, double part) {
  data.resize(std::size_t(double(data.size()) * part));
  return data;
}

std::vector<Member> members() {
  std::vector<Member> list;
  std::mt19937 rng(3);
  Bytes noise(4000);
  for (auto& b : noise) b = std::uint8_t(rng());
  // 6000 bytes fit in Reduce's 16 KB window without a wrap; 300000 wrap it 18 times.
  const Bytes short_text = text_of(6000, 1), long_text = text_of(300000, 2);
  list.push_back({"shrunk, short", corvune::unshrink_member, 1, 0, 6000, fixtures::shrink(short_text)});
  list.push_back({"shrunk, long", corvune::unshrink_member, 1, 0, 300000, fixtures::shrink(long_text)});
  list.push_back({"shrunk, noise (strings walked on the stack)", corvune::unshrink_member, 1, 0, 0, noise});
  list.push_back({"shrunk, nothing", corvune::unshrink_member, 1, 0, 0, {}});
  for (int factor = 1; factor <= 4; ++factor) {
    const auto method = std::uint16_t(factor + 1);
    list.push_back({"reduced, short", corvune::unreduce_member, method, 0, 6000, fixtures::reduce(short_text, factor)});
    // Exactly one 16 KB window, so the member ends right at the wrap.
    list.push_back({"reduced, 16 KiB", corvune::unreduce_member, method, 0, 16384,
                    fixtures::reduce(text_of(16384, 4), factor)});
    list.push_back({"reduced, long", corvune::unreduce_member, method, 0, 300000, fixtures::reduce(long_text, factor)});
    // Still claims 6000 bytes with half the data, so the input runs out before the size is
    // reached.
    list.push_back({"reduced, short, cut", corvune::unreduce_member, method, 0, 6000,
                    cut(fixtures::reduce(short_text, factor), 0.5)});
    list.push_back({"reduced, long, cut", corvune::unreduce_member, method, 0, 300000,
                    cut(fixtures::reduce(long_text, factor), 0.3)});
    list.push_back({"reduced, noise", corvune::unreduce_member, method, 0, 9000, noise});
  }
  for (const bool large : {false, true}) {
    for (const bool literals : {false, true}) {
      fixtures::ImplodeOptions o;
      o.large_dictionary = large;
      o.literal_tree = literals;
      // The encoder's flags record which variant was used and must travel with the packed bytes.
      const fixtures::ImplodeResult s = fixtures::implode(short_text, o), l = fixtures::implode(long_text, o);
      list.push_back({"imploded, short", corvune::explode_member, 6, s.flags, 6000, s.packed});
      list.push_back({"imploded, long", corvune::explode_member, 6, l.flags, 300000, l.packed});
      list.push_back({"imploded, short, cut", corvune::explode_member, 6, s.flags, 6000, cut(s.packed, 0.5)});
      // Noise under this variant's flags, so all four variants also meet data no encoder made.
      list.push_back({"imploded, noise", corvune::explode_member, 6, s.flags, 9000, noise});
    }
  }
  return list;
}

TEST(SharedWindow, FastFormsSayWhatTheyWrote) {
  for (const Member& m : members()) {
    for (const std::size_t run : {std::size_t(SIZE_MAX), std::size_t(97)}) {
      SCOPED_TRACE(std::string(m.what) + ", method " + std::to_string(m.method) + ", runs of " +
                   (run == SIZE_MAX ? std::string("all") : std::to_string(run)));
      // 0xAA and 0x55 differ in every bit. A byte reported as written but left alone differs
      // between the two windows, and a stray write that happens to equal one fill still shows
      // against the other.
      const Decoded a = decode(m, 0xAA, run), b = decode(m, 0x55, run);
      ASSERT_EQ(a.output, b.output);  // none of these reads before the member's first byte
      EXPECT_FALSE(a.result.read_before_member);
      // Two lengths, not positions: `front` counts from the window's start, `end` back from its
      // last byte.
      const std::size_t front = a.result.shared_written, end = a.result.shared_written_at_end;
      EXPECT_EQ(front, b.result.shared_written);
      EXPECT_EQ(end, b.result.shared_written_at_end);
      // Must hold before going on: if the parts overlapped, `kept_to` would fall below `front` and
      // the ranges below would run backwards.
      ASSERT_LE(front + end, corvune::WINDOW_SIZE);
      const std::size_t kept_to = corvune::WINDOW_SIZE - end;
      // Fails when a decoder reports more than it wrote. With `front` 0 the range is empty and
      // passes.
      EXPECT_TRUE(std::equal(a.window.begin(), a.window.begin() + std::ptrdiff_t(front), b.window.begin()));
      EXPECT_TRUE(std::equal(a.window.begin() + std::ptrdiff_t(kept_to), a.window.end(), b.window.begin() + std::ptrdiff_t(kept_to)));
      // Fails when a decoder reports less than it wrote. If both lengths are 0, the whole window
      // must still hold its fill.
      EXPECT_TRUE(std::all_of(a.window.begin() + std::ptrdiff_t(front), a.window.begin() + std::ptrdiff_t(kept_to),
                              [](std::uint8_t x) { return x == 0xAA; }));
      EXPECT_TRUE(std::all_of(b.window.begin() + std::ptrdiff_t(front), b.window.begin() + std::ptrdiff_t(kept_to),
                              [](std::uint8_t x) { return x == 0x55; }));
    }
  }
}

}  // namespace
