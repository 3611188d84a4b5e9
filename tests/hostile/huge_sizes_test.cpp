// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Members whose headers declare enormous sizes while their data are a few bytes, for
// every method of both programs. Decoders that run on the declared count after the
// input has gone (missing bits read as zeros) must still end promptly, and a run must
// never report success for bytes it did not produce correctly.
//
// "Promptly" is checked without a clock: each run has a progress window, and the last
// percentage it receives shows how much of the declared size was decoded. A member
// whose data end after a few bytes may be decoded a little past its end, but not on to
// gigabytes; the last percentage must stay at 1 or 2 (under 2% of 4 GiB, about 86 MB).
// The time of every run is printed as "[ measured ]"; the bounds are recorded in
// docs/hardening.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/hostile/hostile.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using namespace hostile;

constexpr std::uint16_t SHELL_HWND = 7, PROGRESS_HWND = 9;
constexpr long OUTPUT_LIMIT = 1 << 20;  // file-size limit of the extraction runs

const std::vector<std::uint8_t>& sample() {
  static const std::vector<std::uint8_t> bytes = fixtures::to_bytes("hello hello hello, tiny data\n");
  return bytes;
}

// Last percentage sent to the progress window, 0 when none.
int last_percent(const std::string& transcript) {
  const std::string prefix = "SEND " + std::to_string(PROGRESS_HWND) + " 0x000C \"";
  int last = 0;
  for (std::size_t at = transcript.find(prefix); at != std::string::npos; at = transcript.find(prefix, at + 1)) {
    if (at != 0 && transcript[at - 1] != '\n') continue;
    last = std::atoi(transcript.c_str() + at + prefix.size());
  }
  return last;
}

void report_time(const std::string& run, const std::string& label, double seconds) {
  std::printf("[ measured ] %-12s %-40s %7.2f s\n", run.c_str(), label.c_str(), seconds);
  std::fflush(stdout);
}

// --- Corvune ---------------------------------------------------------------------

enum class Declared { UNCOMPRESSED, COMPRESSED, BOTH };

struct ZipCase {
  std::string method;  // label of the method and variant
  Declared declared;
  std::uint32_t size;

  std::string name() const {
    static const char* what[] = {"Uncompressed", "Compressed", "Both"};
    return method + what[int(declared)] + (size == 0xFFFFFFFFu ? "Max" : "SignedMax");
  }
};

fixtures::ZipMember member_for(const std::string& method) {
  fixtures::ZipMember m;
  m.name = "m.bin";
  m.data = sample();
  if (method == "Stored") {
    m.packed = sample();
  } else if (method == "Shrunk") {
    m.method = 1;
    m.packed = fixtures::shrink(sample());
  } else if (method.rfind("Reduced", 0) == 0) {
    const int factor = method.back() - '0';
    m.method = std::uint16_t(factor + 1);
    m.packed = fixtures::reduce(sample(), factor);
  } else if (method.rfind("Imploded", 0) == 0) {
    fixtures::ImplodeOptions o;
    o.large_dictionary = method.find("8k") != std::string::npos;
    o.literal_tree = method.find("Literals") != std::string::npos;
    const fixtures::ImplodeResult r = fixtures::implode(sample(), o);
    m.method = 6;
    m.packed = r.packed;
    m.flags = r.flags;
  } else {
    m.method = 8;  // the writer deflates the data
  }
  return m;
}

std::vector<ZipCase> zip_cases() {
  static const char* methods[] = {"Stored",     "Shrunk",     "Reduced1",           "Reduced2",
                                  "Reduced3",   "Reduced4",   "Imploded4k",         "Imploded4kLiterals",
                                  "Imploded8k", "Imploded8kLiterals", "Deflated"};
  std::vector<ZipCase> cases;
  for (const char* method : methods) {
    for (const Declared d : {Declared::UNCOMPRESSED, Declared::COMPRESSED, Declared::BOTH}) {
      for (const std::uint32_t size : {0xFFFFFFFFu, 0x7FFFFFFFu}) {
        cases.push_back(ZipCase{method, d, size});
      }
    }
  }
  return cases;
}

class CorvuneHugeSize : public testing::TestWithParam<ZipCase> {};

TEST_P(CorvuneHugeSize, EndsPromptlyAndNeverPasses) {
  const ZipCase& c = GetParam();
  fixtures::ZipMember m = member_for(c.method);
  if (c.declared != Declared::COMPRESSED) m.uncompressed_size = c.size;
  if (c.declared != Declared::UNCOMPRESSED) m.compressed_size = c.size;
  fixtures::ZipArchive a;
  a.members = {m};
  Fence fence;
  fence.write("a.zip", fixtures::write_zip(a));
  const std::string shell = std::to_string(SHELL_HWND), progress = std::to_string(PROGRESS_HWND);

  // Test mode with the member named, so that the progress window gets the percentages.
  const TimedRun test = timed_run({corvune(), "-tq", "a.zip", shell, "m.bin", progress}, in(fence.tree));
  report_time("corvune -t", c.name(), test.seconds);
  EXPECT_TRUE(ended_cleanly(test.run)) << test.run.transcript << test.run.err;
  // The percentages count against the declared uncompressed size (a huge compressed size
  // alone ends at 100 once the few real bytes are decoded).
  const bool huge_output = c.declared != Declared::COMPRESSED;
  if (huge_output) {
    EXPECT_LE(last_percent(test.run.transcript), 2) << "decoded far past the end of the data";
  }

  // Extraction under a small file-size limit; the disk-full question meets the end of
  // standard input, which stops the archive. Decoding must stop too.
  const TimedRun x = timed_run({corvune(), "-oq", "a.zip", shell, "m.bin", progress},
                               in(fence.tree, std::nullopt, OUTPUT_LIMIT));
  report_time("corvune -o", c.name(), x.seconds);
  EXPECT_TRUE(ended_cleanly(x.run)) << x.run.transcript << x.run.err;
  if (huge_output) {
    EXPECT_LE(last_percent(x.run.transcript), 2) << "decoded far past the end of the data";
  }
  // Success only for the member's own bytes: a size the decoder does not count by (the
  // compressed size for most methods, the uncompressed one for stored, shrunk and
  // deflated data) may be wrong without harm, but then both runs pass and the file is right.
  const std::string written = fence.read("m.bin");
  EXPECT_LE(written.size(), std::size_t(OUTPUT_LIMIT));
  if (test.run.exit_code == 0) {
    EXPECT_EQ(x.run.exit_code, 0) << x.run.transcript;
  }
  if (x.run.exit_code == 0) {
    EXPECT_EQ(written, std::string(sample().begin(), sample().end()));
  }
  EXPECT_TRUE(fence.outside().empty());
}

INSTANTIATE_TEST_SUITE_P(AllMethods, CorvuneHugeSize, testing::ValuesIn(zip_cases()),
                         [](const testing::TestParamInfo<ZipCase>& info) { return info.param.name(); });

// --- Tessick ---------------------------------------------------------------------

struct ArjCase {
  int method;
  bool huge_packed;  // false: unpacked size huge; true: packed size past the end of the file
  std::uint32_t size;

  std::string name() const {
    return "Method" + std::to_string(method) + (huge_packed ? "Packed" : "Unpacked") +
           (size == 0xFFFFFFFFu ? "Max" : "SignedMax");
  }
};

std::vector<ArjCase> arj_cases() {
  std::vector<ArjCase> cases;
  for (int method = 0; method <= 4; ++method)
    for (const bool packed : {false, true})
      for (const std::uint32_t size : {0xFFFFFFFFu, 0x7FFFFFFFu}) cases.push_back({method, packed, size});
  return cases;
}

class TessickHugeSize : public testing::TestWithParam<ArjCase> {};

TEST_P(TessickHugeSize, EndsPromptlyAndNeverPasses) {
  if (tessick().empty()) GTEST_SKIP() << "this build has no tessick";
  const ArjCase& c = GetParam();
  fixtures::ArjEntry m;
  m.name = "m.bin";
  m.data = sample();
  m.method = std::uint8_t(c.method);
  if (c.huge_packed) {
    m.packed_size = c.size;
  } else {
    m.unpacked_size = c.size;
  }
  fixtures::ArjArchive a;
  a.members = {m};
  Fence fence;
  fence.write("a.arj", fixtures::write_arj(a));
  const std::string shell = std::to_string(SHELL_HWND), progress = std::to_string(PROGRESS_HWND);

  const TimedRun test = timed_run({tessick(), "t", "a.arj", shell, progress}, in(fence.tree));
  report_time("tessick t", c.name(), test.seconds);
  EXPECT_TRUE(ended_cleanly(test.run)) << test.run.transcript << test.run.err;
  if (!c.huge_packed) {
    EXPECT_LE(last_percent(test.run.transcript), 2) << "decoded far past the end of the data";
  }

  const TimedRun x = timed_run({tessick(), "e", "a.arj", shell, progress}, in(fence.tree, std::nullopt, OUTPUT_LIMIT));
  report_time("tessick e", c.name(), x.seconds);
  EXPECT_TRUE(ended_cleanly(x.run)) << x.run.transcript << x.run.err;
  if (!c.huge_packed) {
    EXPECT_LE(last_percent(x.run.transcript), 2) << "decoded far past the end of the data";
  }
  // A stored member is copied by its packed size, so a wrong unpacked size alone is
  // harmless; otherwise the member cannot pass.
  const std::string written = fence.read("m.bin");
  EXPECT_LE(written.size(), std::size_t(OUTPUT_LIMIT));
  if (test.run.exit_code == 0) {
    EXPECT_EQ(x.run.exit_code, 0) << x.run.transcript;
  }
  if (x.run.exit_code == 0) {
    EXPECT_EQ(written, std::string(sample().begin(), sample().end()));
  }
  EXPECT_TRUE(fence.outside().empty());
}

INSTANTIATE_TEST_SUITE_P(AllMethods, TessickHugeSize, testing::ValuesIn(arj_cases()),
                         [](const testing::TestParamInfo<ArjCase>& info) { return info.param.name(); });

}  // namespace
