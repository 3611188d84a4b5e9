// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "fuzz/support/tessick_bench.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/support/sandbox.hpp"
#include "tessick/frontend/run.hpp"

namespace pelmora_fuzz {

// Runs a fast and a plain decoder on the same packed bytes and reports where their outcomes
// differ. fuzz_arj_decoder cuts the member's parameters off the input, run_tessick_decoder runs
// each form in turn through one scratch file, and expect_same compares the results. The runs share
// tessick's process-wide state, which is reset on both sides of each run so that neither sees the
// other's leftovers.
TessickOutcome run_tessick_decoder(std::span<const std::uint8_t> file, const TessickMember& member,
                                   TessickDecoder decoder) {
  const std::string path = Scratch::get().root_file("arj-member", file);
  tessick::reset_all_state();
  tessick::run.shell_hwnd = 7;
  tessick::run.progress_hwnd = member.progress_hwnd;
  TessickOutcome outcome;
  {
    QuietStreams quiet;
    CapturedChannel channel;
    tessick::ArchiveStream archive;
    if (!archive.open(path.c_str())) fail_property("arj: cannot open the member file");
    tessick::MemberSink sink;
    sink.start(nullptr, member.unpacked_size);
    const auto tables = std::make_unique<tessick::DecodeTables>();
    tessick::MemberDecode decode{archive, member.packed_size, member.unpacked_size, sink, *tables};
    outcome.status = decoder(decode);
    outcome.crc = ~sink.crc;
    outcome.end_offset = archive.tell();
    // The records have to be taken inside this block, because they are destroyed with channel at
    // its end.
    outcome.records = channel.take();
  }
  tessick::reset_all_state();
  return outcome;
}

void expect_same(const TessickOutcome& fast, const TessickOutcome& plain, const char* what) {
  // With a handler that returns, the later fields are still compared, so one call can report
  // several differences.
  auto differ = [&](const char* field, long long a, long long b) {
    char line[200];
    std::snprintf(line, sizeof line, "%s: %s differs (fast %lld, plain %lld)", what, field, a, b);
    fail_property(line);
  };
  if (fast.status != plain.status) differ("status", int(fast.status), int(plain.status));
  if (fast.crc != plain.crc) differ("CRC-32 of the output", fast.crc, plain.crc);
  // After a fatal error the run ends: where the archive stands no longer matters.
  if (fast.status == tessick::Status::OK && fast.end_offset != plain.end_offset)
    differ("archive position after the member", (long long)fast.end_offset, (long long)plain.end_offset);
  if (fast.records != plain.records) {
    std::string texts;
    for (const auto* side : {&fast.records, &plain.records}) {
      texts += side == &fast.records ? " fast:" : " plain:";
      for (const auto& r : *side) texts += " [" + r.text + "]";
    }
    fail_property(std::string(what) + ": channel records differ;" + texts.substr(0, 400));
  }
}

void fuzz_arj_decoder(std::span<const std::uint8_t> data, TessickDecoder fast, TessickDecoder plain,
                      const char* what) {
  InputReader in{data};
  TessickMember member;
  // The mask keeps 18 bits: the bytes FF FF 07 read as 0x7FFFF and give 0x3FFFF, or 262143.
  const std::int32_t size = std::int32_t(in.take(3) & 0x3FFFF);
  const unsigned options = in.take(1);
  // Subtracting 1 keeps the result negative even for size 0: 0 becomes -1, and 262143 becomes
  // -262144.
  member.unpacked_size = (options & 4) ? -size - 1 : size;
  member.progress_hwnd = (options & 2) ? 9 : 0;
  member.packed_size = std::uint32_t(in.rest().size() + ((options & 1) ? 64 : 0));
  // rest() consumes nothing, so both runs get identical bytes.
  const TessickOutcome a = run_tessick_decoder(in.rest(), member, fast);
  const TessickOutcome b = run_tessick_decoder(in.rest(), member, plain);
  expect_same(a, b, what);
}

}  // namespace pelmora_fuzz
