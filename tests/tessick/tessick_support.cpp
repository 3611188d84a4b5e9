// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tests/tessick/tessick_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "tessick/decode/decoders.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/run.hpp"
#include "tests/support/shell_run.hpp"

namespace tessick_test {

namespace {

// Puts byte vectors into scratch files and runs one decoder or the whole program on them in this
// process, collecting what goes out on the channel. Both runners write to the shared tessick::run,
// so two must not run at once, and each lends the channel a local capture and takes it back before
// returning. decode_both sends the same bytes through run_decoder twice and compares the outcomes.
// The scratch folder is made on first use and shared by later calls.
testing_support::ScratchDir& scratch() {
  static testing_support::ScratchDir dir;
  return dir;
}

// Prefixed to the file name, so the first two calls with "run.arj" give "1_run.arj" and
// "2_run.arj" and the earlier file stays as it was.
int file_counter = 0;

}  // namespace

std::string scratch_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string rel = std::to_string(++file_counter) + "_" + name;
  scratch().write_file(rel, std::span<const std::uint8_t>(bytes));
  return scratch().file(rel);
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const DecoderPair LZH{"methods 1-3", tessick::decode_methods_1_to_3_plain, tessick::decode_methods_1_to_3};
const DecoderPair FAST{"method 4", tessick::decode_method_4_plain, tessick::decode_method_4};

DecodeOutcome decode_both(const DecoderPair& d, const std::vector<std::uint8_t>& stream, const DecodeSetup& setup,
                          bool end_even_after_error) {
  const DecodeOutcome plain = run_decoder(d.plain, stream, setup);
  const DecodeOutcome fast = run_decoder(d.fast, stream, setup);
  EXPECT_EQ(plain.status, fast.status) << d.name;
  // Compared to true, so a mismatch does not print both buffers in full.
  EXPECT_EQ(plain.output == fast.output, true) << d.name << ": outputs differ";
  EXPECT_EQ(plain.crc, fast.crc) << d.name;
  if (plain.status == tessick::Status::OK || end_even_after_error) {
    EXPECT_EQ(plain.end_offset, fast.end_offset) << d.name;
  }
  EXPECT_EQ(plain.records == fast.records, true) << d.name << ": messages differ";
  return fast;
}

DecodeOutcome run_decoder(Decoder decoder, const std::vector<std::uint8_t>& stream, const DecodeSetup& setup) {
  // Must come before the window handles are set. With keep_state the tables in run still hold what
  // the previous call left, which a block without symbols then uses.
  if (!setup.keep_state) tessick::reset_all_state();
  tessick::run.shell_hwnd = 7;
  tessick::run.progress_hwnd = setup.progress_hwnd;
  std::vector<std::uint8_t> file = setup.leading;
  // With 100 stream bytes and file_bytes 60, the file gets 60 and no trailing bytes, which would
  // otherwise stand in for the missing ones. The packed size still defaults to 100, so the file
  // ends before its declared data does.
  const std::size_t in_file = std::min(stream.size(), setup.file_bytes);
  file.insert(file.end(), stream.begin(), stream.begin() + std::ptrdiff_t(in_file));
  if (in_file == stream.size()) file.insert(file.end(), setup.trailing.begin(), setup.trailing.end());
  const std::string archive_path = scratch_file("member.bin", file);

  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  DecodeOutcome outcome;
  {
    // Scoped, so the archive, output and sink are destroyed while the capture is still in place.
    tessick::ArchiveStream archive;
    archive.open(archive_path.c_str());
    archive.seek(setup.leading.size());
    const std::string output_path = archive_path + ".out";
    tessick::OutputFile output;
    if (setup.keep_output) output.create(output_path.c_str(), false);
    tessick::MemberSink sink;
    sink.start(setup.keep_output ? &output : nullptr, setup.unpacked_size);
    const std::uint32_t packed = setup.packed_size < 0 ? std::uint32_t(stream.size()) : std::uint32_t(setup.packed_size);
    tessick::MemberDecode member{archive, packed, setup.unpacked_size, sink, tessick::run.tables};
    outcome.status = decoder(member);
    outcome.blocks = member.blocks;
    outcome.kept_table = member.kept_table;
    outcome.crc = ~sink.crc;
    outcome.end_offset = archive.tell() - setup.leading.size();
    // Closed before it is read back, so that bytes still buffered reach the file.
    if (setup.keep_output) {
      (void)output.flush();
      output.close();
      outcome.output = read_whole_file(output_path);
    }
  }
  platform::set_channel_capture(nullptr);
  outcome.records = std::move(capture.records);
  return outcome;
}

std::vector<std::string> ProgramRun::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.kind == platform::ChannelRecord::SEND && r.hwnd == 7) out.push_back(r.text);
  return out;
}

ProgramRun run_program(const std::vector<std::string>& args, bool plain_decoders) {
  tessick::reset_all_state();
  // Set after the reset. Nothing here puts the fast forms back; the next run counts on its own
  // reset for that.
  if (plain_decoders) {
    tessick::run.lzh_decoder = tessick::decode_methods_1_to_3_plain;
    tessick::run.method_4_decoder = tessick::decode_method_4_plain;
  }
  std::vector<std::string> storage = args;
  storage.insert(storage.begin(), "tessick");
  // Points into storage, which must not change from here on. Two arguments give a count of 3 with
  // the program name; the closing null is not counted.
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  ProgramRun result;
  result.exit_code = tessick::tessick_main(int(storage.size()), argv.data());
  platform::set_channel_capture(nullptr);
  result.records = std::move(capture.records);
  return result;
}

}  // namespace tessick_test
