// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Running the three legacy decoders (Unshrink, Unreduce, Explode) on in-memory streams,
// in their fast and plain forms, and comparing what the two forms did.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/run/options.hpp"
#include "platform/channel.hpp"
#include "tests/support/decode_harness.hpp"
#include "corvune/extract/output.hpp"

namespace legacy_tests {

using Bytes = std::vector<std::uint8_t>;

enum class Form { FAST, PLAIN };

struct Decoded {
  testing_support::DecodeOutcome outcome;
  std::vector<std::string> percentages;  // texts sent to the progress window
};

using LegacyDecoder = corvune::DecodeResult (*)(corvune::DecodeContext& context);

inline bool work_area_dirty = false;  // set by dirty_work_area for the next run

// Runs a decoder with a progress window, so that both forms' percentages can be compared.
inline Decoded run_member(std::span<const std::uint8_t> data, const testing_support::DecodeSetup& setup,
                      LegacyDecoder decoder) {
  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  Decoded run;
  run.outcome = testing_support::run_decoder(data, setup, [decoder] {
    corvune::options.progress_hwnd = 77;
    if (std::exchange(work_area_dirty, false)) corvune::work_area.bytes.fill(0xA5);
    return decoder(corvune::main_decode_context()).code;
  });
  platform::set_channel_capture(nullptr);
  for (const platform::ChannelRecord& r : capture.records)
    if (r.kind == platform::ChannelRecord::SEND && r.hwnd == 77) run.percentages.push_back(r.text);
  return run;
}

inline constexpr LegacyDecoder fast_unshrink = corvune::unshrink_member;
inline constexpr LegacyDecoder plain_unshrink = corvune::unshrink_member_plain;
inline constexpr LegacyDecoder fast_unreduce = corvune::unreduce_member;
inline constexpr LegacyDecoder plain_unreduce = corvune::unreduce_member_plain;
inline constexpr LegacyDecoder fast_explode = corvune::explode_member;
inline constexpr LegacyDecoder plain_explode = corvune::explode_member_plain;

inline Decoded unshrink(std::span<const std::uint8_t> data, Form form = Form::FAST) {
  testing_support::DecodeSetup setup;
  setup.method = 1;
  return run_member(data, setup, form == Form::FAST ? fast_unshrink : plain_unshrink);
}

inline Decoded unreduce(std::span<const std::uint8_t> data, int factor, std::uint32_t size, Form form = Form::FAST) {
  testing_support::DecodeSetup setup;
  setup.method = std::uint16_t(factor + 1);
  setup.uncompressed_size = size;
  return run_member(data, setup, form == Form::FAST ? fast_unreduce : plain_unreduce);
}

inline Decoded explode(std::span<const std::uint8_t> data, std::uint16_t flags, std::uint32_t size,
                   Form form = Form::FAST, std::int64_t compressed_size = -1) {
  testing_support::DecodeSetup setup;
  setup.method = 6;
  setup.general_flags = flags;
  setup.uncompressed_size = size;
  setup.compressed_size = compressed_size;
  return run_member(data, setup, form == Form::FAST ? fast_explode : plain_explode);
}

// The two forms agree on every byte, the result, the progress texts and (except for
// Unreduce, whose fast reader asks for whole words) the count of compressed bytes asked for.
inline void expect_same(const Decoded& fast, const Decoded& plain, const std::string& what, bool same_count = true) {
  EXPECT_EQ(fast.outcome.result, plain.outcome.result) << what;
  EXPECT_EQ(fast.outcome.output, plain.outcome.output) << what;
  EXPECT_EQ(fast.outcome.crc, plain.outcome.crc) << what;
  if (same_count) {
    EXPECT_EQ(fast.outcome.compressed_remaining, plain.outcome.compressed_remaining) << what;
  }
  EXPECT_EQ(fast.percentages, plain.percentages) << what;
}

// The next run's work area is filled with non-zero bytes, as an earlier member would leave
// it, so that zeros a decoder writes are its own (the run starts from a fresh state, then
// the bytes are filled in).
inline void dirty_work_area() { work_area_dirty = true; }

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace legacy_tests
