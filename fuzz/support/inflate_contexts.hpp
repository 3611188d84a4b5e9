// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The fast Inflate run on an in-memory stream with a decode context of its own, directly
// or through ParallelInflate, recording everything the decode does that can be seen: the
// bytes (or, for rounds handed on by their CRC, that CRC) and the size of every
// hand-over, the notes and the output position where each came, the result,
// compressed_remaining, the shared window and how much of it was written, and whether a
// copy read before the member. Shared by the unit tests and the
// fuzz target of the parallel Inflate, which require the two runs to agree.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/parallel_inflate.hpp"
#include "corvune/decompress/window.hpp"
#include "shared/crc32.hpp"

namespace pelmora_fuzz {

using InflateWindow = std::array<std::uint8_t, corvune::WINDOW_SIZE>;

// What the decode's sink offers for rounds of blocks decoded elsewhere: nothing (each
// round written on its own), to take them together with their bytes, or by their CRC.
enum class RoundsTaken : std::uint8_t { ONE_BY_ONE, TOGETHER, CRC_ONLY };

struct InflateRun {
  int result = 0;
  std::vector<std::uint8_t> output;     // what was handed on with its bytes
  std::uint32_t crc = 0;                // of everything handed on, complemented
  std::uint64_t size = 0;
  bool known_crcs = false;              // some rounds came as their CRC only
  std::vector<std::size_t> hand_overs;  // sizes, in order
  std::string notes;                    // each note followed by "@" and the output size then
  std::int32_t compressed_remaining = 0;
  InflateWindow window{};
  std::size_t shared_written = 0;
  bool read_before_member = false;
  bool odd_sink_call = false;  // rounds taken together that are not whole, or a wrong CRC
  corvune::ParallelInflate::Stats stats;
};

namespace inflate_contexts_detail {

class Source final : public corvune::CompressedSource {
 public:
  Source(corvune::DecoderInput& in, std::span<const std::uint8_t> data) : in_(in), data_(data) {}
  std::span<const std::uint8_t> take_run(std::size_t max) override {
    if (max == 0) return {};
    // Runs of at most 4 KiB, so that runs end inside streams too.
    const std::span<const std::uint8_t> run =
        data_.first(corvune::take_counted(in_, data_.size(), std::min<std::size_t>(max, 4096)));
    data_ = data_.subspan(run.size());
    return run;
  }

 private:
  corvune::DecoderInput& in_;
  std::span<const std::uint8_t> data_;
};

class Bytes final : public corvune::MemberBytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> to) const override {
    if (offset >= data_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(to.size(), data_.size() - std::size_t(offset));
    std::memcpy(to.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
};

class Sink final : public corvune::DecodeSink, public corvune::RoundSink {
 public:
  Sink(InflateRun& run, bool crc_only) : run_(run), crc_only_(crc_only) {}
  void write(std::span<const std::uint8_t> bytes) override {
    run_.output.insert(run_.output.end(), bytes.begin(), bytes.end());
    run_.crc = pelmora::crc32_combine(run_.crc, pelmora::crc32_of(bytes), bytes.size());
    run_.size += bytes.size();
    run_.hand_overs.push_back(bytes.size());
  }
  void note(pelmora::StaticText line) override { run_.notes += std::string(line.c_str()) + "@" + std::to_string(run_.size); }
  bool checks_only() const override { return crc_only_; }
  // Rounds taken together are recorded as written one by one.
  void write_rounds(std::span<const std::uint8_t> bytes, std::uint64_t size, std::size_t round,
                    std::uint32_t crc) override {
    if (round == 0 || size % round != 0 || bytes.empty() != crc_only_) run_.odd_sink_call = true;
    if (!bytes.empty()) {
      if (bytes.size() != size || pelmora::crc32_of(bytes) != crc) run_.odd_sink_call = true;
      for (std::size_t at = 0; at + round <= bytes.size(); at += round) write(bytes.subspan(at, round));
      return;
    }
    run_.known_crcs = true;
    run_.crc = pelmora::crc32_combine(run_.crc, crc, size);
    run_.size += size;
    for (std::uint64_t at = 0; at < size; at += round) run_.hand_overs.push_back(round);
  }

 private:
  InflateRun& run_;
  bool crc_only_;
};

}  // namespace inflate_contexts_detail

// Decodes `stream` with the shared window holding `before`, output stopping at
// `output_limit`; through `parallel` when given, its sink taking rounds as `rounds` says.
inline InflateRun run_inflate(std::span<const std::uint8_t> stream, const InflateWindow& before,
                              std::uint64_t output_limit, corvune::ParallelInflate* parallel,
                              RoundsTaken rounds = RoundsTaken::ONE_BY_ONE) {
  namespace d = inflate_contexts_detail;
  InflateRun run;
  corvune::DecoderInput in;
  in.compressed_remaining = std::int32_t(stream.size());
  in.uncompressed_size = 65536;
  in.method = 8;
  in.output_limit = output_limit;
  auto shared = std::make_unique<corvune::WorkArea>();
  std::memcpy(shared->window(), before.data(), before.size());
  auto linear = std::make_unique<corvune::LinearWindow>();
  const corvune::InflateTablesPtr tables = corvune::make_inflate_tables();
  const corvune::ExplodeTablesPtr explode = corvune::make_explode_tables();
  const corvune::ShrinkBuffersPtr shrink = corvune::make_shrink_buffers();
  corvune::TableAllocationHook allocations;
  d::Source source(in, stream);
  d::Sink sink(run, rounds == RoundsTaken::CRC_ONLY);
  corvune::DecodeContext context{in,     source,   sink,    *shared,   *linear,
                                 *tables, *explode, *shrink, allocations};
  if (rounds != RoundsTaken::ONE_BY_ONE) context.rounds = &sink;
  corvune::DecodeResult result;
  if (parallel != nullptr) {
    const d::Bytes bytes(stream);
    result = parallel->inflate(context, bytes, stream.size());
    run.stats = parallel->last_stats();
  } else {
    result = corvune::inflate_member(context);
  }
  run.result = result.code;
  run.compressed_remaining = in.compressed_remaining;
  std::memcpy(run.window.data(), shared->window(), run.window.size());
  run.shared_written = result.shared_written;
  run.read_before_member = result.read_before_member;
  return run;
}

// The first difference between two runs, or "".
inline std::string inflate_difference(const InflateRun& a, const InflateRun& b) {
  if (a.result != b.result) return "result " + std::to_string(a.result) + " against " + std::to_string(b.result);
  if (a.hand_overs != b.hand_overs) return "hand-overs differ";
  if (a.size != b.size || a.crc != b.crc) return "output differs";
  if (!a.known_crcs && !b.known_crcs && a.output != b.output) return "output differs";
  if (a.notes != b.notes) return "notes \"" + a.notes + "\" against \"" + b.notes + "\"";
  if (a.compressed_remaining != b.compressed_remaining)
    return "compressed_remaining " + std::to_string(a.compressed_remaining) + " against " +
           std::to_string(b.compressed_remaining);
  if (a.shared_written != b.shared_written || a.window != b.window) return "shared window differs";
  if (a.read_before_member != b.read_before_member) return "read_before_member differs";
  if (a.odd_sink_call || b.odd_sink_call) return "an unexpected sink call";
  return "";
}

}  // namespace pelmora_fuzz
