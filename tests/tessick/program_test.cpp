// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Whole runs of tessick_main in-process: the start-up rules, the refused command, runs
// repeated in one process, and the plain and fast decoders giving the same run on real
// and generated archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tessick/frontend/driver.hpp"
#include "tests/support/shell_run.hpp"
#include "tests/tessick/tessick_support.hpp"
#include "tools/fixtures/arj_writer.hpp"

namespace {

using platform::ChannelRecord;
using tessick_test::run_program;

std::string archive_of(const fixtures::ArjArchive& archive) {
  return tessick_test::scratch_file("run.arj", fixtures::write_arj(archive));
}

fixtures::ArjEntry member(const std::string& name, const std::string& text, int method) {
  fixtures::ArjEntry m;
  m.name = name;
  m.data.assign(text.begin(), text.end());
  m.method = std::uint8_t(method);
  return m;
}

TEST(Program, TooFewArgumentsShowTheAboutBoxOnly) {
  const auto run = run_program({"l", "x.arj"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].kind, ChannelRecord::BOX);
  EXPECT_EQ(run.records[0].caption, "About");
  EXPECT_EQ(run.records[0].text, "Pelmora Oprax version 2.47");
  EXPECT_EQ(run.records[0].number, 0x40u);
}

TEST(Program, UnknownCommandLetterIsRefusedBeforeTheArchiveIsOpened) {
  // The archive does not exist: no "Can't open" follows the refusal.
  const struct {
    const char* command;
    const char* line;
  } cases[] = {
      {"q", "Unknown command \"Q\": use E, L, T or X"},
      {"7", "Unknown command \"7\": use E, L, T or X"},
      {"", "Unknown command \"\": use E, L, T or X"},
  };
  for (const auto& c : cases) {
    const auto run = run_program({c.command, "/nonexistent/none.arj", "7"});
    EXPECT_EQ(run.exit_code, 1) << c.command;
    EXPECT_EQ(run.lines(), std::vector<std::string>{c.line}) << c.command;
  }
}

TEST(Program, RepeatedRunsInOneProcessStartFromScratch) {
  fixtures::ArjArchive a;
  a.members.push_back(member("ONE.TXT", "first member\n", 1));
  a.members.push_back(member("TWO.TXT", "second member\n", 4));
  a.members.back().data_crc = 0;  // a bad CRC: counted, and the count must not carry over
  const std::string path = archive_of(a);
  for (int i = 0; i < 3; ++i) {
    const auto run = run_program({"t", path, "7", "9"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"No errors found in file \n" + path, "Found     1 error(s)!"}));
    // The percentages start again from 1 in every run.
    ASSERT_FALSE(run.records.empty());
    const auto first_percent = std::find_if(run.records.begin(), run.records.end(),
                                            [](const ChannelRecord& r) { return r.hwnd == 9; });
    ASSERT_NE(first_percent, run.records.end());
    EXPECT_EQ(first_percent->text, "1");
  }
}

// The same records from the plain and the fast decoders, for a test run of `path`.
void expect_same_run(const std::string& path) {
  const auto fast = run_program({"t", path, "7", "9"}, false);
  const auto plain = run_program({"t", path, "7", "9"}, true);
  EXPECT_EQ(fast.exit_code, plain.exit_code) << path;
  EXPECT_EQ(fast.records == plain.records, true) << path;
}

TEST(Program, PlainAndFastDecodersGiveTheSameRunOnRealArchives) {
  const std::string dir = testing_support::fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "no real archives";
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/arj")) expect_same_run(entry.path());
}

TEST(Program, PlainAndFastDecodersGiveTheSameRunOnEveryMethod) {
  for (int method = 0; method <= 4; ++method) {
    fixtures::ArjArchive a;
    for (int i = 0; i < 3; ++i) {
      fixtures::ArjEntry m;
      m.name = "part" + std::to_string(i);
      m.method = std::uint8_t(method);
      m.data = fixtures::make_arj_bench_data(40000 + 30011 * std::size_t(i), std::uint32_t(i + 1));
      a.members.push_back(m);
    }
    expect_same_run(archive_of(a));
  }
}

}  // namespace
