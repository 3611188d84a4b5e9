// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The large reads and writes change nothing anyone can see: every case runs the real
// corvune under the reference shell twice, with CORVUNE_PLAIN_IO=1 (2048-byte reads and
// writes) and without, and requires the same transcript (window, message number and text
// of every record, the exit code), standard output, standard error, and files (bytes,
// permission bits, modification time). Disk-full cases sweep the file-size limit across
// chunk boundaries, the write staging boundary and the last partial chunk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <time.h>

#include "tests/support/shell_run.hpp"
#include "tools/fixtures/bench_members.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::run_under_shell;
using testing_support::ScratchDir;
using testing_support::ShellRun;
using testing_support::ShellRunOptions;
using fixtures::ZipArchive;
using fixtures::ZipMember;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t CHUNK = 2048;
constexpr std::size_t STAGING = 256 * 1024;  // the output side's write size

struct FileState {
  Bytes bytes;
  unsigned mode = 0;
  long long mtime = 0;  // 0 for folders, and for files left without their stamp
  bool operator==(const FileState&) const = default;
};

struct Outcome {
  ShellRun run;
  std::map<std::string, FileState> files;  // everything in the folder but the archive
};

struct Case {
  std::vector<std::string> args;  // after the program; the archive is "a.zip"
  std::optional<std::string> stdin_text{};
  long file_size_limit = -1;
};

Outcome run_once(const Bytes& zip, const Case& c, bool plain) {
  ScratchDir dir;
  dir.write_file("a.zip", zip);
  ShellRunOptions o;
  o.cwd = dir.path;
  o.stdin_text = c.stdin_text;
  o.file_size_limit = c.file_size_limit;
  o.env = {{"CORVUNE_PLAIN_IO", plain ? "1" : "0"}};
  std::vector<std::string> command{testing_support::corvune_path()};
  command.insert(command.end(), c.args.begin(), c.args.end());
  Outcome out;
  out.run = run_under_shell(command, o);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
    const std::string rel = fs::relative(entry.path(), dir.path).string();
    if (rel == "a.zip") continue;
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    FileState f;
    f.mode = unsigned(st.st_mode);
    // A file given up after a failed write keeps the time of that write, which differs
    // from run to run; stamped files carry the members' stamps of long ago.
    const bool stamped = st.st_mtime < ::time(nullptr) - 24 * 3600;
    f.mtime = entry.is_directory() || !stamped ? 0 : static_cast<long long>(st.st_mtime);
    if (entry.is_regular_file()) f.bytes = dir.read_file(rel);
    out.files[rel] = std::move(f);
  }
  return out;
}

std::string describe(const Case& c) {
  std::string s;
  for (const auto& a : c.args) s += a + " ";
  if (c.file_size_limit >= 0) s += "limit " + std::to_string(c.file_size_limit) + " ";
  if (c.stdin_text) s += "answer \"" + *c.stdin_text + "\"";
  return s;
}

// Runs both ways, requires the same outcome, and returns the fast one.
Outcome expect_same(const Bytes& zip, const Case& c) {
  const Outcome plain = run_once(zip, c, true);
  Outcome fast = run_once(zip, c, false);
  const std::string what = describe(c);
  EXPECT_EQ(fast.run.transcript, plain.run.transcript) << what;
  EXPECT_EQ(fast.run.out, plain.run.out) << what;
  EXPECT_EQ(fast.run.err, plain.run.err) << what;
  EXPECT_EQ(fast.run.exit_code, plain.run.exit_code) << what;
  EXPECT_EQ(fast.files.size(), plain.files.size()) << what;
  for (const auto& [name, state] : plain.files) {
    const auto it = fast.files.find(name);
    if (it == fast.files.end()) {
      ADD_FAILURE() << what << ": " << name << " missing";
      continue;
    }
    EXPECT_EQ(it->second.bytes.size(), state.bytes.size()) << what << ": " << name;
    EXPECT_TRUE(it->second == state) << what << ": " << name;
  }
  return fast;
}

ZipMember member(const std::string& name, Bytes data, std::uint16_t method) {
  ZipMember m;
  m.name = name;
  m.data = std::move(data);
  m.method = method;
  m.host_made_by = fixtures::ZIP_HOST_UNIX;
  return m;
}

Bytes zip_of(std::vector<ZipMember> members, std::size_t prefix = 0) {
  ZipArchive a;
  a.members = std::move(members);
  a.prefix.assign(prefix, 'S');
  return fixtures::write_zip(a);
}

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// Sizes around the 2048-byte chunk, past the staging size, and of several megabytes
// (the input side then reads in bulk for deflated members too).
class FastIoSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FastIoSizes, StoredAndDeflatedInEveryMode) {
  const std::size_t size = GetParam();
  const Bytes data = fixtures::make_bench_data(size, std::uint32_t(size) + 3);
  for (const std::uint16_t method : {std::uint16_t(0), std::uint16_t(8)}) {
    const Bytes zip = zip_of({member("m.bin", data, method)});
    for (const char* opts : {"-o", "-oa", "-oqq", "-t", "-tq", "-c", "-ca"}) {
      Outcome fast = expect_same(zip, {{opts, "a.zip", "5"}});
      EXPECT_EQ(fast.run.exit_code, 0) << opts << " " << size << "\n" << fast.run.transcript << fast.run.err;
      if (opts == std::string("-o") || opts == std::string("-oqq")) {
        EXPECT_TRUE(fast.files["m.bin"].bytes == data) << opts << " " << size;
      }
      if (opts == std::string("-c") && size < 10000) {
        EXPECT_NE(fast.run.out.find(text_of(data)), std::string::npos) << size;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Members, FastIoSizes,
                         ::testing::Values(0, 1, 2047, 2048, 2049, 4096, 300000, (3u << 20) + 1234));

// Every method (the decoders take input a run or a byte at a time), with and without a
// progress window.
TEST(FastIo, EveryMethodWithProgress) {
  const ZipArchive bench = fixtures::make_bench_archive(300000);
  const Bytes zip = fixtures::write_zip(bench);
  for (const char* opts : {"-o", "-t", "-c", "-oa"}) expect_same(zip, {{opts, "a.zip", "5"}});
  // Every member's file stops growing at the limit; "y" goes on with the next one.
  for (const long limit : {5000L, 100000L, 299000L}) {
    const Outcome fast = expect_same(zip, {{"-o", "a.zip", "5"}, "y\ny\ny\ny\ny\ny\ny\ny\n", limit});
    std::size_t questions = 0;
    for (std::size_t at = 0; (at = fast.run.err.find("write error", at)) != std::string::npos; ++at) ++questions;
    EXPECT_EQ(questions, bench.members.size()) << limit;
    expect_same(zip, {{"-oa", "a.zip", "5"}, "y\ny\ny\ny\ny\ny\ny\ny\n", limit});
  }
  for (const auto& m : bench.members) {
    const Outcome fast = expect_same(zip, {{"-o", "a.zip", "5", m.name, "77"}});
    // Unshrink fills the output buffer itself and reports no progress.
    if (m.method != 1) {
      EXPECT_NE(fast.run.transcript.find("SEND 77 0x000C \"100\""), std::string::npos) << m.name;
    }
  }
}

// 70 members of mixed sizes and methods behind 1000 bytes of something else: two
// batches, local headers inside the block that ends the data before them, the directory
// position restored after each batch.
TEST(FastIo, SeveralMembersAndBatches) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 70; ++i) {
    const std::size_t size = std::size_t(i % 7 == 0 ? CHUNK * (i % 3 + 1) : (i * 977) % 9000);
    members.push_back(member("d/m" + std::to_string(i) + ".txt", fixtures::make_bench_data(size, i),
                             i % 2 ? 8 : 0));
  }
  members.push_back(member("big.bin", fixtures::make_bench_data(700000, 9), 8));
  members.push_back(member("last.txt", fixtures::to_bytes("the end\n"), 0));
  const Bytes zip = zip_of(members, 1000);
  for (const char* opts : {"-o", "-t", "-tq", "-c", "-oqq"}) {
    const Outcome fast = expect_same(zip, {{opts, "a.zip", "5"}});
    // 1: the warning about the bytes in front.
    EXPECT_EQ(fast.run.exit_code, 1) << opts << "\n" << fast.run.transcript << fast.run.err;
  }
  expect_same(zip, {{"-o", "a.zip", "5", "d/m1*", "9"}});
}

// Archives cut short or with sizes that do not match the data: the input ends inside a
// bulk read, or the decoder stops before the recorded size and the next local header is
// found in (or past) the block the data ended in.
TEST(FastIo, DamagedArchives) {
  const Bytes data = fixtures::make_bench_data(600000, 4);
  for (const std::uint16_t method : {std::uint16_t(0), std::uint16_t(8)}) {
    fixtures::ZipLayout layout;
    ZipArchive a;
    a.members = {member("one.bin", data, method), member("two.txt", fixtures::to_bytes("two\n"), 0)};
    const Bytes whole = fixtures::write_zip(a, layout);
    // Cut inside the first member's data: no directory is found then, but the offsets
    // of a second archive's directory appended after the cut still point into it.
    for (const std::size_t cut : {layout.data_offsets[0] + 5000, layout.data_offsets[0] + 300001}) {
      Bytes cut_zip(whole.begin(), whole.begin() + long(cut));
      cut_zip.insert(cut_zip.end(), whole.begin() + long(layout.directory_offset), whole.end());
      for (const char* opts : {"-o", "-t"}) expect_same(cut_zip, {{opts, "a.zip", "5"}});
    }
    // A compressed size larger than the data: the decoder reads on into what follows.
    ZipArchive longer = a;
    longer.members[0].compressed_size = std::uint32_t(fixtures::packed_data(a.members[0]).size() + 70000);
    for (const char* opts : {"-o", "-t"}) expect_same(fixtures::write_zip(longer), {{opts, "a.zip", "5"}});
    // Damaged deflate data in the middle.
    if (method == 8) {
      Bytes bad = whole;
      for (std::size_t i = 0; i < 64; ++i) bad[layout.data_offsets[0] + 100000 + i] ^= 0x5A;
      for (const char* opts : {"-o", "-t", "-oqq"}) expect_same(bad, {{opts, "a.zip", "5"}});
      expect_same(bad, {{"-o", "a.zip", "5"}, "y\n", 150000});
    }
  }
}

// File-size limits across the chunk boundaries, the staging boundary and the last
// partial chunk, answered "y" (the next member follows), "n" and nothing at all (both
// stop the archive); in binary and text mode, quiet or not, and with a progress window.
class FastIoDiskFull : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FastIoDiskFull, LimitsAcrossTheChunks) {
  const std::size_t size = GetParam();
  const Bytes data = fixtures::make_bench_data(size, std::uint32_t(size));
  const std::size_t whole_chunks = size / CHUNK * CHUNK;
  std::vector<std::size_t> limits = {0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK, 3 * CHUNK - 1, 100000,
                                     STAGING - 1, STAGING, STAGING + 1, STAGING + CHUNK,
                                     whole_chunks - CHUNK, whole_chunks - 1, whole_chunks, whole_chunks + 1,
                                     size - 1, size, size + 1, size + size / 20};
  for (const std::uint16_t method : {std::uint16_t(0), std::uint16_t(8)}) {
    const Bytes zip = zip_of({member("big.bin", data, method), member("after.txt", fixtures::to_bytes("a\n"), 0)});
    int k = method;
    for (std::size_t j = 0; j < limits.size(); ++j) {
      if (limits[j] > size + size / 10) continue;
      std::vector<std::string> answers = {"y\n"};
      if (j % 2 == 0) answers.push_back("n\n");
      if (j % 5 == 0) answers.push_back("");
      for (const std::string& answer : answers) {
        std::vector<std::string> args;
        switch (k++ % 4) {
          case 0: args = {"-o", "a.zip", "5"}; break;
          case 1: args = {"-oa", "a.zip", "5"}; break;
          case 2: args = {"-oqq", "a.zip", "5"}; break;
          case 3: args = {"-o", "a.zip", "5", "*", "77"}; break;
        }
        expect_same(zip, {args, answer, long(limits[j])});
      }
    }
  }
}

// Below, at and past the staging size; 8192 and the staging size are whole chunks.
INSTANTIATE_TEST_SUITE_P(Members, FastIoDiskFull, ::testing::Values(5000, 8192, STAGING, 300000));

// A member whose size is a whole number of chunks, cut exactly in its last chunk and
// continued with "y": the CRC then covers the whole member and matches, and the result
// is still a warning (no "probably corrupt", no "Bad CRC").
TEST(FastIo, FailureInTheLastWholeChunk) {
  for (const std::size_t size : {std::size_t(8192), STAGING, 2 * STAGING}) {
    const Bytes data = fixtures::make_bench_data(size, 77);
    const Bytes zip = zip_of({member("big.bin", data, 0), member("after.txt", fixtures::to_bytes("a\n"), 0)});
    Outcome fast = expect_same(zip, {{"-o", "a.zip", "5"}, "y\n", long(size - 100)});
    EXPECT_EQ(fast.run.exit_code, 1) << size;
    EXPECT_EQ(fast.run.transcript.find("probably corrupt"), std::string::npos) << size;
    EXPECT_EQ(fast.run.transcript.find("Bad CRC"), std::string::npos) << size;
    EXPECT_EQ(fast.files["big.bin"].bytes.size(), size - 100);
    EXPECT_TRUE(fast.files.count("after.txt"));
  }
}

}  // namespace
