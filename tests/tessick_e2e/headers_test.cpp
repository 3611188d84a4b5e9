// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Finding the first header, the locate modes, and every header fault ending the run with
// its text and exit code 1, under the reference shell.
#include <gtest/gtest.h>

#include "tests/tessick_e2e/e2e_support.hpp"

namespace {

using namespace tessick_e2e;
using fixtures::ArjArchive;
using Bytes = std::vector<std::uint8_t>;

// Each call builds a new value, so a test may alter its copy (one adds extended headers) without
// touching the others.
ArjArchive one_member_archive() {
  ArjArchive a;
  a.members.push_back(member("A.TXT", "alpha\n"));
  return a;
}

// The prefix is taken by value and grown, so the caller's copy stays as it was. Because the
// archive bytes go directly behind it, the first header's offset equals the prefix length: 4000
// filler bytes put it at 4000.
Bytes with_prefix(Bytes prefix, const ArjArchive& archive) {
  const Bytes body = fixtures::write_arj(archive);
  prefix.insert(prefix.end(), body.begin(), body.end());
  return prefix;
}

// The argument -999 after the shell asks for the ARJ search. Finding nothing is an answer rather
// than a failure, so -1 also comes with exit code 0.
TEST(Locate, ArjModeReportsTheOffsetOfTheFirstHeaderWithAGoodCrc) {
  testing_support::ScratchDir dir;
  // 4000 bytes in front, with a stray 0x60 0xEA at offset 10 that is no header.
  Bytes prefix(4000, 0x20);
  // A search that trusted the two mark bytes alone would answer 10 here. The bytes behind them are
  // 0x20 0x20, a little-endian size of 8224, which is above the 2600 bytes a basic header may
  // have.
  prefix[10] = 0x60, prefix[11] = 0xEA;
  const struct {
    const char* what;
    Bytes file;
    const char* answer;
  } cases[] = {
      {"plain archive", fixtures::write_arj(one_member_archive()), "0"},
      {"archive after a prefix", with_prefix(prefix, one_member_archive()), "4000"},
      {"no archive", Bytes(3000, 0x60), "-1"},
      {"two bytes", Bytes{0x60, 0xEA}, "-1"},
  };
  for (const auto& c : cases) {
    const std::string path = put_bytes(dir, "locate.bin", c.file);
    const auto run = tessick({"l", path, SHELL, "-999"}, dir.path);
    EXPECT_EQ(run.transcript, line(c.answer) + exit_line(0)) << c.what;
  }
}

// The argument -998 selects the ZIP search, which is answered in the same form as the ARJ one: an
// offset or -1, with exit code 0.
TEST(Locate, ZipModeLooksForPKAndThree) {
  testing_support::ScratchDir dir;
  Bytes file(300, 0);
  // A search for "PK" without looking at the third byte would stop at 50.
  file[50] = 'P', file[51] = 'K', file[52] = 5;  // not a local header
  // The doubled P checks that a failed match restarts at the right byte. The P at 120 is not
  // followed by K, but the P at 121 must still count as a start, so the answer is 121. The byte
  // after the 3 is 0 and not the 4 of a full ZIP signature, so three bytes are enough for a match.
  file[120] = 'P', file[121] = 'P', file[122] = 'K', file[123] = 3;
  const std::string path = put_bytes(dir, "setup.exe", file);
  EXPECT_EQ(tessick({"l", path, SHELL, "-998"}, dir.path).transcript, line("121") + exit_line(0));
  // Every byte here could begin a match and none goes on with K, so the search has to run off the
  // end and give -1.
  const std::string none = put_bytes(dir, "none.bin", Bytes(300, 'P'));
  EXPECT_EQ(tessick({"l", none, SHELL, "-998"}, dir.path).transcript, line("-1") + exit_line(0));
}

// The name has no extension, so the message names backup.arj. Unlike a search that finds nothing,
// a file that cannot be opened ends with exit code 1.
TEST(Locate, MissingFileCannotBeOpenedAndTheExtensionRuleApplies) {
  testing_support::ScratchDir dir;
  const auto run = tessick({"l", dir.file("backup"), SHELL, "-999"}, dir.path);
  EXPECT_EQ(run.transcript, line("Can't open " + dir.file("backup.arj")) + exit_line(1));
}

// This pins the last offset at which a normal command still finds the archive. The filler 0x90
// holds no mark byte, so the offset is the only difference between the two runs.
TEST(Search, ArchiveStartingAt24999IsFoundOneAt25000IsNot) {
  testing_support::ScratchDir dir;
  for (std::size_t offset : {std::size_t(24999), std::size_t(25000)}) {
    const std::string path = put_bytes(dir, "sfx.exe", with_prefix(Bytes(offset, 0x90), one_member_archive()));
    const auto run = tessick({"t", path, SHELL}, dir.path);
    if (offset == 24999) {
      EXPECT_EQ(run.transcript, line("No errors found in file \n" + path) + exit_line(0));
    } else {
      EXPECT_EQ(run.transcript, line(path + " is not an ARJ archive") + exit_line(1));
    }
  }
}

// A member whose basic header is exactly `size` bytes: name "x", the rest comment.
ArjArchive archive_with_basic_size(std::size_t size) {
  ArjArchive a;
  fixtures::ArjEntry m = member("x", "data");
  // The 3 stands for the name "x", its NUL and the comment's NUL. With a fixed part of 30 bytes, a
  // size of 2600 leaves a comment of 2567 characters. The size must be at least the fixed part
  // plus 3, or the unsigned subtraction wraps.
  m.comment = std::string(size - fixtures::ARJ_FIXED_FIELDS - 3, 'c');
  a.members.push_back(m);
  return a;
}

// Both archives are built the same way and differ by one comment character, so only the size limit
// can explain the refusal.
TEST(Headers, BasicHeaderOf2600BytesIsRead2601IsBad) {
  testing_support::ScratchDir dir;
  const auto ok = tessick({"t", put_archive(dir, "a.arj", archive_with_basic_size(2600)), SHELL}, dir.path);
  EXPECT_EQ(ok.transcript, line("No errors found in file \n" + dir.file("a.arj")) + exit_line(0));
  const auto bad = tessick({"t", put_archive(dir, "b.arj", archive_with_basic_size(2601)), SHELL}, dir.path);
  EXPECT_EQ(bad.transcript, line("Bad header") + exit_line(1));
}

TEST(Headers, DamagedHeadersEndTheRun) {
  testing_support::ScratchDir dir;
  // The parameter is a plain function pointer, so the lambdas passed in must capture nothing.
  const auto damaged = [](void (*change)(fixtures::ArjEntry&)) {
    ArjArchive a;
    a.members.push_back(member("first.txt", "one"));
    a.members.push_back(member("docs/second.txt", "two"));
    // The damage goes to the last member. The main header and first.txt stay good, so the archive
    // is recognised and the fault is met in the middle of a run.
    change(a.members.back());
    return fixtures::write_arj(a);
  };
  // In the name offset case, "docs/second.txt" has 15 characters and its NUL at index 15, so an
  // offset of 16 is the first one past the name.
  const struct {
    const char* what;
    Bytes file;
    const char* text;
  } cases[] = {
      {"fixed part of 29 bytes", damaged([](fixtures::ArjEntry& m) { m.fixed_size = 29; }), "Bad header"},
      {"fixed part reaching past the header", damaged([](fixtures::ArjEntry& m) { m.fixed_size = 250; }), "Bad header"},
      {"name without its NUL", damaged([](fixtures::ArjEntry& m) {
         std::vector<std::uint8_t> raw = fixtures::arj_header_bytes(m);
         // Skips the 4 bytes of mark and size, then keeps the 30 fixed bytes and the 15 characters
         // of the name. The header data therefore ends just where the NUL would be.
         m.raw_basic = std::vector<std::uint8_t>(raw.begin() + 4, raw.begin() + 4 + 30 + 15);  // fixed part and name
       }),
       "Bad header"},
      {"comment without its NUL", damaged([](fixtures::ArjEntry& m) {
         m.comment = "note";
         std::vector<std::uint8_t> raw = fixtures::arj_header_bytes(m);
         // Here 16 covers the name with its NUL and 4 covers "note", so only the comment's closing
         // NUL is cut off.
         m.raw_basic = std::vector<std::uint8_t>(raw.begin() + 4, raw.begin() + 4 + 30 + 16 + 4);
       }),
       "Bad header"},
      {"name offset past the name", damaged([](fixtures::ArjEntry& m) { m.name_offset = 16; }), "Bad header"},
      {"wrong basic CRC", damaged([](fixtures::ArjEntry& m) { m.basic_crc = 0x12345678; }), "Header CRC error!"},
  };
  for (const auto& c : cases) {
    const std::string path = put_bytes(dir, "damaged.arj", c.file);
    for (const char* command : {"l", "t", "e"}) {
      const auto run = tessick({command, path, SHELL}, dir.path);
      const auto lines = report_lines(run.transcript);
      ASSERT_FALSE(lines.empty()) << c.what;
      // Only the last text is compared, because a command may already have reported on first.txt
      // before it reaches the damaged header.
      EXPECT_EQ(lines.back(), c.text) << c.what << " " << command;
      EXPECT_EQ(run.exit_code, 1) << c.what << " " << command;
    }
  }
  // One check after the loop is enough: all cases share the directory, so a file left by any
  // extraction would still be there.
  EXPECT_FALSE(dir.exists("second.txt"));
}

TEST(Headers, SecondHeaderWithAWrongMarkIsBadAFirstOneIsNoArchive) {
  testing_support::ScratchDir dir;
  ArjArchive a = one_member_archive();
  fixtures::ArjLayout layout;
  Bytes file = fixtures::write_arj(a, layout);
  // Index 0 is the main header and 1 the first member. Adding 1 reaches the second mark byte,
  // 0xEA. The main header is untouched, so the search succeeds and the text is "Bad header" rather
  // than "is not an ARJ archive".
  file[layout.header_offsets[1] + 1] = 0xEB;
  const std::string path = put_bytes(dir, "a.arj", file);
  EXPECT_EQ(tessick({"t", path, SHELL}, dir.path).transcript, line("Bad header") + exit_line(1));
}

// The refusal comes after the search has succeeded, which is why the text is not "is not an ARJ
// archive".
TEST(Headers, MainHeaderOfSizeZeroIsAnInvalidCommentHeader) {
  testing_support::ScratchDir dir;
  // 0x60 0xEA, basic size 0 and the CRC of no bytes (0): the search accepts it.
  const std::string path = put_bytes(dir, "z.arj", Bytes{0x60, 0xEA, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(tessick({"l", path, SHELL}, dir.path).transcript, line("Invalid comment header") + exit_line(1));
}

TEST(Headers, TruncatedArchivesEndWithTheReadError) {
  testing_support::ScratchDir dir;
  ArjArchive a;
  a.members.push_back(member("A.TXT", std::string(5000, 'a')));
  a.members.push_back(member("B.TXT", std::string(300, 'b'), 1));
  fixtures::ArjLayout layout;
  const Bytes full = fixtures::write_arj(a, layout);
  // Both offset lists count the main header as index 0, so 1 is A.TXT and 2 is B.TXT. The cut at
  // 4500 falls inside the 5000 stored bytes of A.TXT and needs T, which reads the data. The end
  // marker is 4 bytes, so adding 3 leaves it one byte short.
  const struct {
    const char* what;
    std::size_t length;
    const char* command;
  } cases[] = {
      {"inside the second header", layout.header_offsets[2] + 20, "l"},
      {"inside the stored member's data", layout.data_offsets[1] + 4500, "t"},
      {"without the end marker", layout.end_marker_offset, "t"},
      {"inside the end marker", layout.end_marker_offset + 3, "l"},
  };
  for (const auto& c : cases) {
    const std::string path = put_bytes(dir, "cut.arj", Bytes(full.begin(), full.begin() + std::ptrdiff_t(c.length)));
    const auto run = tessick({c.command, path, SHELL}, dir.path);
    const auto lines = report_lines(run.transcript);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), "Can't read file or unexpected end of file") << c.what;
    EXPECT_EQ(run.exit_code, 1) << c.what;
  }
}

// The main header gets one extended header and the member two in a row, so the reader must repeat
// until the list ends. The filler 0x60 and 0xEA are the mark's own bytes: a reader that looked for
// the next mark instead of stepping by length could be misled.
TEST(Headers, ExtendedHeadersAreSteppedOver) {
  testing_support::ScratchDir dir;
  ArjArchive a = one_member_archive();
  a.main.extended_headers.push_back(Bytes(3, 0xEE));
  a.members[0].extended_headers.push_back(Bytes(700, 0x60));
  a.members[0].extended_headers.push_back(Bytes(1, 0xEA));
  const std::string path = put_archive(dir, "ext.arj", a);
  EXPECT_EQ(tessick({"t", path, SHELL}, dir.path).transcript, line("No errors found in file \n" + path) + exit_line(0));
}

// The archive is a good one, so the letter alone causes the refusal. The message shows it in upper
// case although q was given.
TEST(CommandLine, UnknownCommandLetterIsRefused) {
  testing_support::ScratchDir dir;
  const std::string path = put_archive(dir, "a.arj", one_member_archive());
  EXPECT_EQ(tessick({"q", path, SHELL}, dir.path).transcript,
            line("Unknown command \"Q\": use E, L, T or X") + exit_line(1));
}

// The file a.arj is not created, yet no "Can't open" text appears: the missing third argument
// decides before the archive matters.
TEST(CommandLine, TwoArgumentsShowTheAboutBox) {
  testing_support::ScratchDir dir;
  EXPECT_EQ(tessick({"l", "a.arj"}, dir.path).transcript,
            "BOX info \"About\" \"Pelmora Oprax version 2.47\" -> OK\n" + exit_line(1));
}

// Three forms of name: "backup" gets .arj added, "plain." loses its dot and gets no extension, and
// "nothing" shows the name that was tried. They are relative names, looked up in the scratch
// directory given to the run.
TEST(CommandLine, ArchiveNameRuleAndMissingArchive) {
  testing_support::ScratchDir dir;
  put_archive(dir, "backup.arj", one_member_archive());
  put_archive(dir, "plain", one_member_archive());
  EXPECT_EQ(tessick({"t", "backup", SHELL}, dir.path).transcript,
            line("No errors found in file \nbackup.arj") + exit_line(0));
  EXPECT_EQ(tessick({"t", "plain.", SHELL}, dir.path).transcript, line("No errors found in file \nplain") + exit_line(0));
  EXPECT_EQ(tessick({"t", "nothing", SHELL}, dir.path).transcript, line("Can't open nothing.arj") + exit_line(1));
}

}  // namespace
