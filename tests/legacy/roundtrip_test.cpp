// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Larger data through the test-side Shrink, Reduce and Implode encoders and back: many
// window wraps, full code tables, partial clears, all four Implode variants.
#include <gtest/gtest.h>

#include "tests/legacy/legacy_run.hpp"
#include "tools/fixtures/bench_members.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"

namespace legacy_tests {
namespace {

constexpr std::size_t SIZE = 300000;  // the 32 KB window wraps nine times, the 16 KB one 18

// Built on the first call and then shared by reference, so each test compares its output with the
// very bytes it packed.
const Bytes& sample() {
  static const Bytes data = fixtures::make_bench_data(SIZE, 9);
  return data;
}

TEST(RoundTrip, Shrink) {
  struct Case {
    const char* name;
    fixtures::ShrinkOptions options;
  };
  std::vector<Case> cases = {{"clears when full", {}}};
  Case forced{"forced clears, widens and unknown sub-codes", {}};
  // The step leaves remainder 2 when divided by 3, so the two commands mix: 1000 % 3 is 1 and
  // gives a clear, 24456 % 3 is 0 and gives a widen, 47912 % 3 is 2 and gives a clear again.
  for (std::size_t at = 1000; at < SIZE; at += 23456)
    forced.options.controls.push_back({at, at % 3 == 0 ? fixtures::SHRINK_WIDEN : fixtures::SHRINK_PARTIAL_CLEAR});
  // Sub-codes 9 and 0 are neither widen nor clear; the decoder has to read past them without
  // changing its state.
  forced.options.controls.push_back({5000, 9});
  forced.options.controls.push_back({5001, 0});
  cases.push_back(forced);
  Case widen_past{"widen commands at 13 bits", {}};
  // Codes start at 9 bits, so four widen commands reach 13 and the ones at 500 and 600 find no
  // width left to add.
  widen_past.options.controls = {{100, 1}, {200, 1}, {300, 1}, {400, 1}, {500, 1}, {600, 1}};
  cases.push_back(widen_past);

  for (const Case& c : cases) {
    fixtures::ShrinkStats stats;
    const Bytes packed = fixtures::shrink(sample(), c.options, &stats);
    // Without this check a case could pass although the table never filled and no clear was
    // decoded.
    EXPECT_GT(stats.clears, 0u) << c.name;
    const Decoded fast = unshrink(packed);
    EXPECT_EQ(fast.outcome.output, sample()) << c.name;
    expect_same(fast, unshrink(packed, Form::PLAIN), c.name);
  }
}

// A clear made before the table filled up again leaves codes in use above the lowest free
// code; the clear must look at those as well.
TEST(RoundTrip, ShrinkClearsOverGaps) {
  fixtures::ShrinkOptions options;
  // With only 700 input bytes between clears, the table has little time to refill, which is what
  // leaves the gaps.
  for (std::size_t at = 20000; at < 60000; at += 700) options.controls.push_back({at, fixtures::SHRINK_PARTIAL_CLEAR});
  fixtures::ShrinkStats stats;
  const Bytes packed = fixtures::shrink(sample(), options, &stats);
  ASSERT_GT(stats.clears_over_gaps, 0u);
  EXPECT_EQ(unshrink(packed).outcome.output, sample());
}

TEST(RoundTrip, Reduce) {
  for (int factor = 1; factor <= 4; ++factor) {
    // 63 is the most a 6-bit set size can hold, 5 needs 3-bit indices, and 0 leaves every set
    // empty, so all bytes are coded as plain 8 bits.
    for (const unsigned followers : {63u, 5u, 0u}) {
      fixtures::ReduceOptions options;
      options.max_followers = followers;
      const Bytes packed = fixtures::reduce(sample(), factor, options);
      const std::string what = "factor " + std::to_string(factor) + ", sets of " + std::to_string(followers);
      const Decoded fast = unreduce(packed, factor, SIZE);
      EXPECT_EQ(fast.outcome.output, sample()) << what;
      expect_same(fast, unreduce(packed, factor, SIZE, Form::PLAIN), what, false);
    }
  }
}

TEST(RoundTrip, Implode) {
  for (const bool large : {false, true}) {
    for (const bool literal_tree : {false, true}) {
      fixtures::ImplodeOptions options;
      options.large_dictionary = large;
      options.literal_tree = literal_tree;
      const fixtures::ImplodeResult packed = fixtures::implode(sample(), options);
      const std::string what = std::string(large ? "8K" : "4K") + (literal_tree ? ", literal tree" : "");
      const Decoded fast = explode(packed.packed, packed.flags, SIZE);
      EXPECT_EQ(fast.outcome.output, sample()) << what;
      // This compares numeric result codes, so a size mismatch still passes; bad data is ruled out
      // separately below.
      EXPECT_LE(fast.outcome.result, corvune::EXPLODE_SIZE_MISMATCH) << what;
      EXPECT_NE(fast.outcome.result, corvune::EXPLODE_BAD_DATA) << what;
      expect_same(fast, explode(packed.packed, packed.flags, SIZE, Form::PLAIN), what);
    }
  }
}

// Compressed data of more than 200000 bytes: the distance table gets 8 bits.
TEST(RoundTrip, ImplodeLargeMember) {
  // A copy, because the shared sample must stay unchanged for the other tests.
  Bytes data = sample();
  const Bytes more = fixtures::make_bench_data(SIZE, 10);
  data.insert(data.end(), more.begin(), more.end());
  const fixtures::ImplodeResult packed = fixtures::implode(data);
  // The threshold concerns the packed size, so 600000 input bytes alone would not prove that it
  // was crossed.
  ASSERT_GT(packed.packed.size(), 200000u);
  const Decoded fast = explode(packed.packed, packed.flags, std::uint32_t(data.size()));
  EXPECT_EQ(fast.outcome.output, data);
  expect_same(fast, explode(packed.packed, packed.flags, std::uint32_t(data.size()), Form::PLAIN), "large");
}

}  // namespace
}  // namespace legacy_tests
