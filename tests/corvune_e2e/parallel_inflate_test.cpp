// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Large deflated members decoded on several threads (PELMORA_INFLATE_CHUNK makes members
// of about a MiB cross several chunks): a test, an extraction, printing (-p and -c) and
// a disk full, each run on one thread and on four, must give the same transcript, output,
// errors, exit code and files. The members: a sound stream of many blocks, the same with
// a bit flipped in the middle, cut short, and with the directory recording fewer bytes
// than it makes. The same run made inside this process on four threads shows what the
// comparison cannot: that the large members were decoded on several threads, with chunks
// taken (a run that fell back to the sequential decoder gives the same results).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

#include "corvune/extract/driver.hpp"
#include "corvune/extract/output.hpp"
#include "tests/corvune/in_process.hpp"
#include "tests/inflate/sample_data.hpp"
#include "tests/support/shell_run.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using testing_support::run_under_shell;
using testing_support::ScratchDir;
using testing_support::ShellRunOptions;
using Bytes = std::vector<std::uint8_t>;

Bytes mixed(std::size_t n, unsigned seed) {
  Bytes out;
  for (unsigned k = 0; out.size() < n; ++k) {
    const std::size_t piece = 30000 + (seed * 7919 + k * 104729) % 50000;
    const Bytes part = k % 3 == 0   ? inflate_test::text_data(piece, seed + k)
                       : k % 3 == 1 ? inflate_test::binary_data(piece, seed + k)
                                    : inflate_test::random_data(piece / 4, seed + k);
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(n);
  return out;
}

// A raw Deflate stream of many blocks (zlib's memory level 3: 512 symbols a block).
Bytes many_blocks(const Bytes& data) { return fixtures::raw_deflate(data, 6, 3); }

fixtures::ZipMember member(const std::string& name, const Bytes& data, Bytes stream) {
  fixtures::ZipMember m;
  m.name = name;
  m.method = 8;
  m.data = data;
  m.packed = std::move(stream);
  return m;
}

const Bytes& big_data() {
  static const Bytes data = mixed(4000000, 1);
  return data;
}

Bytes archive() {
  const Bytes stream = many_blocks(big_data());
  fixtures::ZipArchive a;
  a.members.push_back(member("big.bin", big_data(), stream));
  Bytes flipped = stream;
  flipped[flipped.size() / 2] ^= 0x10;
  a.members.push_back(member("flipped.bin", big_data(), flipped));
  a.members.push_back(member("short.bin", big_data(), Bytes(stream.begin(), stream.begin() + stream.size() * 3 / 5)));
  fixtures::ZipMember cut = member("cut.bin", big_data(), stream);
  cut.uncompressed_size = 2500000;  // the directory says less than the data make
  a.members.push_back(cut);
  return fixtures::write_zip(a);
}

struct Outcome {
  testing_support::ShellRun run;
  std::vector<std::pair<std::string, Bytes>> files;
};

Outcome run_with(const std::vector<std::string>& args, const char* threads, std::optional<std::string> answer,
                 long file_size_limit) {
  ScratchDir dir;
  dir.write_file("large.zip", archive());
  ShellRunOptions o;
  o.cwd = dir.path;
  o.stdin_text = std::move(answer);
  o.file_size_limit = file_size_limit;
  o.env = {{"PELMORA_THREADS", threads}, {"PELMORA_INFLATE_CHUNK", "131072"}};
  std::vector<std::string> argv = {testing_support::corvune_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome r{run_under_shell(argv, o), {}};
  for (const char* name : {"big.bin", "flipped.bin", "short.bin", "cut.bin"})
    if (dir.exists(name)) r.files.push_back({name, dir.read_file(name)});
  return r;
}

// An environment variable set while alive, as it was before afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct InProcessOutcome {
  corvune_test::InProcessRun run;
  corvune::ParallelInflate::Stats stats;  // what the run made of its large members' chunks
  std::uint64_t written_straight = 0;
  std::vector<std::pair<std::string, Bytes>> files;
};

// The run of `run_with` on four threads, made inside this process.
InProcessOutcome run_here(const std::vector<std::string>& args, const std::optional<std::string>& answer) {
  const ScopedVariable threads("PELMORA_THREADS", "4");
  const ScopedVariable chunk("PELMORA_INFLATE_CHUNK", "131072");
  const corvune_test::ScratchCwd dir;
  InProcessOutcome r;
  r.run = corvune_test::run_corvune_here(archive(), args[0], {args.begin() + 3, args.end()}, "large.zip",
                                         answer.value_or(""));
  r.stats = corvune::parallel_inflate_stats();
  r.written_straight = corvune::written_straight();
  for (const char* name : {"big.bin", "flipped.bin", "short.bin", "cut.bin"}) {
    if (!dir.exists(name)) continue;
    const std::string bytes = dir.read(name);
    r.files.push_back({name, Bytes(bytes.begin(), bytes.end())});
  }
  return r;
}

TEST(CorvuneParallelInflate, RunsAsOnOneThread) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> answer;
    long file_size_limit;
  };
  const std::vector<Case> cases = {
      {{"-t", "large.zip", "8", "*", "77"}, std::nullopt, -1},
      {{"-t", "large.zip", "0"}, std::nullopt, -1},
      {{"-o", "large.zip", "8", "*", "77"}, std::nullopt, -1},
      {{"-p", "large.zip", "8"}, std::nullopt, -1},
      {{"-c", "large.zip", "8"}, std::nullopt, -1},
      {{"-o", "large.zip", "8", "*", "77"}, "y\n", 3000000},
      {{"-o", "large.zip", "8"}, "n\n", 1700000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + (c.file_size_limit > 0 ? " disk full" : ""));
    const Outcome one = run_with(c.args, "1", c.answer, c.file_size_limit);
    const Outcome four = run_with(c.args, "4", c.answer, c.file_size_limit);
    EXPECT_EQ(four.run.transcript, one.run.transcript);
    EXPECT_TRUE(four.run.out == one.run.out);
    EXPECT_EQ(four.run.err, one.run.err);
    EXPECT_EQ(four.run.exit_code, one.run.exit_code);
    EXPECT_TRUE(four.files == one.files);
    if (c.args[0] == "-t") {
      EXPECT_EQ(one.run.exit_code, 2);
      EXPECT_NE(one.run.transcript.find("Bad CRC"), std::string::npos);  // cut.bin
      EXPECT_NE(one.run.out.find("Testing: big.bin                 OK\n"), std::string::npos) << one.run.out;
    }
    if (c.args[0] == "-o" && c.file_size_limit < 0) {
      ASSERT_FALSE(one.files.empty());
      EXPECT_TRUE(one.files[0].second == big_data());
    }
    // (A file size limit would hold for the test's process too: those runs are the
    // programs' alone.)
    if (c.file_size_limit < 0) {
      const InProcessOutcome here = run_here(c.args, c.answer);
      EXPECT_EQ(here.run.exit_code, one.run.exit_code);
      EXPECT_TRUE(here.run.out == one.run.out);
      EXPECT_TRUE(here.files == one.files);
      EXPECT_GT(here.stats.chunks, 0u);  // decoded on several threads
      EXPECT_GT(here.stats.taken, 0u);   // with chunks taken
      EXPECT_GT(here.stats.resolved_ahead, 0u);  // their markers replaced on the workers
      // Extracted and printed, whole areas written straight from the chunks' output.
      if (c.args[0] == "-o" || c.args[0] == "-p") {
        EXPECT_GT(here.written_straight, 0u);
      }
    }
  }
}

}  // namespace
