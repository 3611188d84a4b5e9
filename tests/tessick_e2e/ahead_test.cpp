// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Members of methods 1 to 4 decoded ahead on worker threads and handed on by the driver:
// an archive of many members with percentages, one whose block has a code without symbols
// (its table keeps what the member before left, so the driver decodes it itself), and one
// whose code is bad (the run ends there with its text). The ".threads_compared" run of this
// suite holds the runs on one thread and on many to each other; here each is held to the
// sequential result.
#include <gtest/gtest.h>

#include <random>

#include "tests/tessick_e2e/e2e_support.hpp"
#include "tools/fixtures/bit_writer.hpp"

namespace {

using namespace tessick_e2e;
using testing_support::ScratchDir;

std::string text_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* const words[] = {"north ", "south ", "east ", "west\n", "up ", "down ", "left ", "right\n"};
  std::string s;
  while (s.size() < size) s += words[rng() % 8];
  s.resize(size);
  return s;
}

// A block whose length code has three lengths, all 0: no symbol at all, so the table
// keeps what the previous block left in it; then zero bits.
std::vector<std::uint8_t> block_with_an_empty_code() {
  fixtures::MsbBitWriter b;
  b.put(1, 16);  // one symbol in the block
  b.put(3, 5);   // three length-code lengths
  b.put(0, 3 * 3);
  b.put(0, 2);   // no zeros after the third
  b.put(0, 32);
  b.put(0, 32);
  return b.finish();
}

// A length code of 31 lengths, more than its 19 symbols: "Bad Huffman code".
std::vector<std::uint8_t> block_with_a_bad_code() {
  fixtures::MsbBitWriter b;
  b.put(1, 16);
  b.put(31, 5);
  b.put(0, 32);
  return b.finish();
}

fixtures::ArjArchive many_members(bool with_bad_code) {
  fixtures::ArjArchive a;
  for (int i = 0; i < 40; ++i) {
    const int method = 1 + i % 4;
    a.members.push_back(member('m' + std::to_string(i) + ".txt", text_of(500 + 1900 * std::size_t(i), 7 + i), method));
    if (i == 12) {
      fixtures::ArjEntry kept = member("kept.bin", text_of(300, 99), 1);
      kept.packed = block_with_an_empty_code();
      a.members.push_back(kept);
    }
    if (i == 30 && with_bad_code) {
      fixtures::ArjEntry bad = member("bad.bin", text_of(300, 98), 2);
      bad.packed = block_with_a_bad_code();
      a.members.push_back(bad);
    }
  }
  return a;
}

TEST(TessickAhead, TestAndExtractionOfManyMembers) {
  ScratchDir dir;
  const std::string archive = put_archive(dir, "many.arj", many_members(false));
  const auto t = tessick({"t", archive, SHELL, PROGRESS}, dir.path);
  // kept.bin decodes to bytes of its own, whose CRC-32 is not the stored one.
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.transcript.find(percents(1, 100)), std::string::npos);
  EXPECT_NE(t.transcript.find(line("Found     1 error(s)!")), std::string::npos);

  const auto x = tessick({"x", archive, SHELL, PROGRESS}, dir.path);
  EXPECT_EQ(x.exit_code, 1);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(dir.read_file('m' + std::to_string(i) + ".txt"), bytes_of(text_of(500 + 1900 * std::size_t(i), 7 + i))) << i;
}

// Where no thread can be started (a process or memory limit), a run asked to use several
// plans and decodes nothing ahead, as on one thread; before, the failed start ended the
// process with an uncaught exception.
TEST(TessickAhead, NoThreadToBeHad) {
  if (!testing_support::threads_unavailable_testable()) GTEST_SKIP() << "no prlimit, or a sanitizer build";
  ScratchDir dir;
  const std::string archive = put_archive(dir, "many.arj", many_members(false));
  testing_support::ShellRunOptions one;
  one.env = {{"PELMORA_THREADS", "1"}};
  const auto expected = tessick({"t", archive, SHELL, PROGRESS}, dir.path, one);
  testing_support::ShellRunOptions limited;
  limited.env = {{"PELMORA_THREADS", "4"}};
  limited.without_threads = true;
  const auto r = tessick({"t", archive, SHELL, PROGRESS}, dir.path, limited);
  EXPECT_EQ(r.exit_code, expected.exit_code);
  EXPECT_EQ(r.transcript, expected.transcript);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, expected.err);
}

TEST(TessickAhead, ABadCodeEndsTheRunAtItsMember) {
  ScratchDir dir;
  const std::string archive = put_archive(dir, "bad.arj", many_members(true));
  const auto x = tessick({"x", archive, SHELL, PROGRESS}, dir.path);
  EXPECT_EQ(x.exit_code, 1);
  EXPECT_NE(x.transcript.find(line("Bad Huffman code")), std::string::npos);
  EXPECT_TRUE(dir.exists("m30.txt"));
  EXPECT_FALSE(dir.exists("m31.txt"));
}

}  // namespace
