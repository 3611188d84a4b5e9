// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// E, X and T under the reference shell: every method, CRC errors, existing files,
// missing directories, the name filter, text members, progress, stamps and attributes,
// and stored paths that would leave the current directory.
#include <gtest/gtest.h>

#include <ctime>

#include <sys/stat.h>

#include "shared/crc32.hpp"
#include "tests/tessick_e2e/e2e_support.hpp"

namespace {

using namespace tessick_e2e;
using fixtures::ArjArchive;
using fixtures::ArjEntry;
using testing_support::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Packs small archives, runs the tessick binary on them under the shell, and compares whole
// transcripts and the files left behind, so an extra, missing or misplaced line fails a test.
// Extraction reports this line once for a member it writes, even one with a bad CRC, and says
// nothing for a member it skips, so the number of NO_ERRORS in an expected transcript is the
// number of files written. T names the archive once instead.
const std::string NO_ERRORS = line("No Errors");

ArjEntry data_member(const std::string& name, int method, std::size_t size, std::uint32_t seed) {
  ArjEntry m;
  m.name = name;
  m.method = std::uint8_t(method);
  m.data = fixtures::make_arj_bench_data(size, seed);
  return m;
}

TEST(Extract, EveryMethodIsTestedAndExtracted) {
  ScratchDir dir;
  ArjArchive a;
  // Sizes run from 70000 to 73908 and seeds from 1 to 5, so a file holding another member's data
  // cannot pass the comparison below.
  for (int method = 0; method <= 4; ++method)
    a.members.push_back(data_member('m' + std::to_string(method) + ".bin", method, 70000 + 977 * method, method + 1));
  const std::string archive = put_archive(dir, "all.arj", a);
  EXPECT_EQ(tessick({"t", archive, SHELL}, dir.path).transcript,
            line("No errors found in file \n" + archive) + exit_line(0));
  dir.write_file("out/.keep", std::string_view(""));
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += NO_ERRORS;
  EXPECT_EQ(tessick({"e", archive, SHELL}, dir.file("out")).transcript, expected + exit_line(0));
  for (const ArjEntry& m : a.members) EXPECT_EQ(dir.read_file("out/" + m.name) == m.data, true) << m.name;
}

TEST(Extract, BadCrcInTestAndInExtraction) {
  ScratchDir dir;
  ArjArchive a;
  a.members.push_back(member("GOOD.TXT", "good\n", 1));
  a.members.push_back(member("BAD.TXT", "bad data\n", 4));
  // Replaces the CRC in the header and leaves the data as it is, so the member decodes fully and
  // fails just the comparison at the end.
  a.members.back().data_crc = 0xDEADBEEF;
  a.members.push_back(member("BAD2.TXT", "more bad data\n", 0));
  // A stored CRC of 0 is a mismatch like any other, not a sign that none was stored.
  a.members.back().data_crc = 0;
  const std::string archive = put_archive(dir, "crc.arj", a);
  const std::string test_box = "BOX info \"Oprax\" \"CRC Error\" -> OK\n";
  EXPECT_EQ(tessick({"t", archive, SHELL}, dir.path).transcript,
            test_box + test_box + line("No errors found in file \n" + archive) + line("Found     2 error(s)!") +
                exit_line(1));
  // Extraction uses another caption than T and shows the box just before the member's own line;
  // the count follows at the end.
  const std::string extract_box = "BOX info \"Pelmora Oprax\" \"CRC Error\" -> OK\n";
  EXPECT_EQ(tessick({"x", archive, SHELL}, dir.path).transcript,
            NO_ERRORS + extract_box + NO_ERRORS + extract_box + NO_ERRORS + line("Found     2 error(s)!") + exit_line(1));
  EXPECT_EQ(dir.read_file("BAD.TXT"), bytes_of("bad data\n"));  // the file stays as written
}

TEST(Extract, ExistingFilesAreLeftAloneWithoutAWord) {
  ScratchDir dir;
  ArjArchive a;
  a.members.push_back(member("OLD.TXT", "new contents\n"));
  a.members.push_back(member("NEW.TXT", "fresh\n"));
  const std::string archive = put_archive(dir, "a.arj", a);
  dir.write_file("OLD.TXT", std::string_view("old"));
  // One line for two members: it is NEW.TXT's. The member passed over does not count as an error,
  // so the exit code stays 0.
  EXPECT_EQ(tessick({"e", archive, SHELL}, dir.path).transcript, NO_ERRORS + exit_line(0));
  EXPECT_EQ(dir.read_file("OLD.TXT"), bytes_of("old"));
  EXPECT_EQ(dir.read_file("NEW.TXT"), bytes_of("fresh\n"));
}

TEST(Extract, PathsNeedTheirDirectoriesUnderXAndAreDroppedUnderE) {
  ScratchDir dir;
  ArjArchive a;
  a.members.push_back(member("docs/readme.txt", "read me\n", 1));
  a.members.push_back(member("DOS\\NOTE.TXT", "backslash path\n"));
  // The four characters skipped are DOS and its backslash; E writes what follows, NOTE.TXT.
  a.members.back().name_offset = 4;  // as an archiver that kept backslashes stores it
  const std::string archive = put_archive(dir, "a.arj", a);
  dir.write_file("x/.keep", std::string_view(""));
  // No docs or DOS folder: nothing is written and nothing is said.
  EXPECT_EQ(tessick({"x", archive, SHELL}, dir.file("x")).transcript, exit_line(0));
  EXPECT_FALSE(dir.exists("x/docs"));
  dir.write_file("x/docs/.keep", std::string_view(""));
  dir.write_file("x/DOS/.keep", std::string_view(""));
  EXPECT_EQ(tessick({"x", archive, SHELL}, dir.file("x")).transcript, NO_ERRORS + NO_ERRORS + exit_line(0));
  EXPECT_EQ(dir.read_file("x/docs/readme.txt"), bytes_of("read me\n"));
  EXPECT_EQ(dir.read_file("x/DOS/NOTE.TXT"), bytes_of("backslash path\n"));
  // E: the name without its path, in the current directory.
  dir.write_file("e/.keep", std::string_view(""));
  EXPECT_EQ(tessick({"e", archive, SHELL}, dir.file("e")).transcript, NO_ERRORS + NO_ERRORS + exit_line(0));
  EXPECT_EQ(dir.read_file("e/readme.txt"), bytes_of("read me\n"));
  EXPECT_EQ(dir.read_file("e/NOTE.TXT"), bytes_of("backslash path\n"));
}

TEST(Extract, NameFilterTakesMembersAgreeingInTwelveCharacters) {
  ScratchDir dir;
  ArjArchive a;
  a.members.push_back(member("docs/readme.txt", "1"));
  a.members.push_back(member("docs/readme.doc", "2"));
  a.members.push_back(member("docs/other.txt", "3"));
  a.members.push_back(member("README.TXT", "4"));
  const std::string archive = put_archive(dir, "a.arj", a);
  // The folder is there from the start, so docs/readme.txt missing after the first run is the
  // filter's doing and not that of a missing directory.
  dir.write_file("docs/.keep", std::string_view(""));
  // The filter stands where the command letter would. README.TXT has 10 characters, so its end is
  // compared too and just the exact name passes.
  EXPECT_EQ(tessick({"README.TXT", archive, SHELL}, dir.path).transcript, NO_ERRORS + exit_line(0));
  EXPECT_TRUE(dir.exists("README.TXT"));
  EXPECT_FALSE(dir.exists("docs/readme.txt"));
  // The first 12 characters are "docs/readme.", so the extension is not looked at and both readme
  // members pass, while docs/other.txt differs at the sixth.
  EXPECT_EQ(tessick({"docs/readme.xyz", archive, SHELL}, dir.path).transcript, NO_ERRORS + NO_ERRORS + exit_line(0));
  EXPECT_TRUE(dir.exists("docs/readme.txt"));
  EXPECT_TRUE(dir.exists("docs/readme.doc"));
  EXPECT_FALSE(dir.exists("docs/other.txt"));
}

TEST(Extract, TextMembersLoseTheTopBitAndGetCarriageReturns) {
  ScratchDir dir;
  ArjArchive a;
  // 0xC1 loses its top bit and becomes 0x41, an A. 0x8A becomes 0x0A, a newline, and gets a
  // carriage return too, so the bit must go before newlines are looked for. The 7 stored bytes
  // come out as 9.
  ArjEntry text = member("T.TXT", "ab\xC1\ncd\x8A", 1);
  text.file_type = fixtures::ARJ_TYPE_TEXT;
  a.members.push_back(text);
  const std::string archive = put_archive(dir, "t.arj", a);
  // The CRC-32 is that of the stored bytes, so the member is good.
  EXPECT_EQ(tessick({"e", archive, SHELL}, dir.path).transcript, NO_ERRORS + exit_line(0));
  EXPECT_EQ(dir.read_file("T.TXT"), bytes_of("abA\r\ncd\r\n"));
}

TEST(Extract, ProgressRunsOnceFromOneToHundredOverTheRun) {
  ScratchDir dir;
  ArjArchive a;
  a.members.push_back(data_member("one.bin", 1, 60000, 1));
  a.members.push_back(data_member("two.bin", 4, 60000, 2));
  const std::string archive = put_archive(dir, "p.arj", a);
  // The last percentage sent carries over: 100 falls due at 59400 of one.bin's 60000 bytes (59400
  // * 100 / 60000 + 1), and two.bin then has nothing higher to send.
  EXPECT_EQ(tessick({"e", archive, SHELL, PROGRESS}, dir.path).transcript,
            percents(1, 100) + NO_ERRORS + NO_ERRORS + exit_line(0));
  EXPECT_EQ(tessick({"t", archive, SHELL, PROGRESS}, dir.path).transcript,
            percents(1, 100) + line("No errors found in file \n" + archive) + exit_line(0));
}

TEST(Extract, StoredMemberWithUnpackedSizeZeroSendsNoPercentage) {
  ScratchDir dir;
  ArjArchive a;
  a.members.push_back(member("Z.BIN", "ten bytes!"));
  // Just the header field changes. The ten packed bytes are still copied, so the file is complete,
  // while no percentage can be formed of a size of 0.
  a.members.back().unpacked_size = 0;
  const std::string archive = put_archive(dir, "z.arj", a);
  EXPECT_EQ(tessick({"e", archive, SHELL, PROGRESS}, dir.path).transcript, NO_ERRORS + exit_line(0));
  EXPECT_EQ(dir.read_file("Z.BIN"), bytes_of("ten bytes!"));
}

TEST(Extract, UnsupportedMembersAreSkippedSilently) {
  ScratchDir dir;
  ArjArchive a;
  // Each entry down to label has a trait of its own that rules it out, so a lost check shows as an
  // extra line or file. For old_fast it is the creator version, since method 4 itself is
  // supported.
  ArjEntry garbled = member("G.TXT", "g");
  garbled.flags = fixtures::ARJ_FLAG_GARBLED;
  ArjEntry newer = member("V.TXT", "v");
  newer.version_needed = 4;
  ArjEntry old_fast = member("F.TXT", "f", 4);
  old_fast.version_made = 1;
  ArjEntry method5 = member("M.TXT", "m");
  method5.method = 5;
  method5.packed = bytes_of("m");
  ArjEntry directory = member("D", "");
  directory.file_type = fixtures::ARJ_TYPE_DIRECTORY;
  ArjEntry label = member("L", "l");
  label.file_type = fixtures::ARJ_TYPE_LABEL;
  for (const ArjEntry& m : {garbled, newer, old_fast, method5, directory, label}) a.members.push_back(m);
  // Placed last: extracting it shows that the data of the skipped members was stepped over.
  a.members.push_back(member("OK.TXT", "fine\n", 2));
  const std::string archive = put_archive(dir, "u.arj", a);
  EXPECT_EQ(tessick({"x", archive, SHELL}, dir.path).transcript, NO_ERRORS + exit_line(0));
  EXPECT_EQ(tessick({"t", archive, SHELL}, dir.path).transcript,
            line("No errors found in file \n" + archive) + exit_line(0));
  for (const char* name : {"G.TXT", "V.TXT", "F.TXT", "M.TXT", "D", "L"}) EXPECT_FALSE(dir.exists(name)) << name;
  EXPECT_TRUE(dir.exists("OK.TXT"));
}

TEST(Extract, StampIsLocalTimeAndReadOnlyAppliesForHostTwoOnly) {
  ScratchDir dir;
  ArjArchive a;
  ArjEntry own = member("OWN.TXT", "own host");
  own.stamp = 0x1A216000;  // 1993-01-01 12:00:00
  own.access_mode = 0x21;  // archive, read-only
  ArjEntry other = member("DOS.TXT", "other host");
  other.stamp = 0x1A216000;
  other.host = fixtures::ARJ_HOST_MSDOS;
  // Read-only here too, so the writable mode expected below shows that the host decides.
  other.access_mode = 0x01;
  a.members = {own, other};
  const std::string archive = put_archive(dir, "s.arj", a);
  testing_support::ShellRunOptions options;
  options.env = {{"TZ", "EST5"}};  // five hours behind UTC, no daylight saving time
  EXPECT_EQ(tessick({"e", archive, SHELL}, dir.path, options).transcript, NO_ERRORS + NO_ERRORS + exit_line(0));
  std::tm noon{};
  noon.tm_year = 93, noon.tm_mon = 0, noon.tm_mday = 1, noon.tm_hour = 12;
  // timegm reads the fields as UTC, so noon in a zone five hours behind is 17:00 UTC, 18000
  // seconds more.
  const std::time_t expected = timegm(&noon) + 5 * 3600;
  struct stat own_stat, other_stat;
  ASSERT_EQ(stat(dir.file("OWN.TXT").c_str(), &own_stat), 0);
  ASSERT_EQ(stat(dir.file("DOS.TXT").c_str(), &other_stat), 0);
  EXPECT_EQ(own_stat.st_mtime, expected);
  EXPECT_EQ(other_stat.st_mtime, expected);
  // The mask can be read just by setting it, so it is set to 0 and put back at once. The run
  // inherits it: with 022, 0444 stays 0444 and 0666 becomes 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(own_stat.st_mode & 0777, 0444 & ~mask);
  EXPECT_EQ(other_stat.st_mode & 0777, 0666 & ~mask);
}

TEST(Extract, StoredPathsNeverReachOutsideTheCurrentDirectory) {
  ScratchDir dir;
  // The run works one level below the scratch folder, so a file that got out would land in dir,
  // where the checks at the end look. sub must exist for sub/../../up2.txt to lead anywhere.
  dir.write_file("work/sub/.keep", std::string_view(""));
  const std::string absolute = dir.file("abs.txt");
  ArjArchive a;
  for (const std::string& name : {std::string("../up.txt"), absolute, std::string("sub/../../up2.txt"),
                                  std::string("..\\up3.txt"), std::string("sub\\..\\..\\up4.txt"),
                                  std::string("\\up5.txt")})
    a.members.push_back(member(name, "escaped"));
  ArjEntry no_offset = member("../up6.txt", "escaped");  // name_offset 0: E takes the whole name
  no_offset.name_offset = 0;
  a.members.push_back(no_offset);
  a.members.push_back(member("sub\\inside.txt", "fine"));
  const std::string archive = put_archive(dir, "evil.arj", a);
  EXPECT_EQ(tessick({"x", archive, SHELL}, dir.file("work")).transcript, NO_ERRORS + exit_line(0));
  EXPECT_EQ(dir.read_file("work/sub/inside.txt"), bytes_of("fine"));
  // E: the name parts up.txt, abs.txt and up2.txt land in the current directory; names
  // whose part after name_offset still leaves it are refused.
  ScratchDir e_dir;
  e_dir.write_file("work/.keep", std::string_view(""));
  // Eight members, three lines: sub\inside.txt is not written either, since its name part still
  // holds the folder and this work folder has no sub.
  EXPECT_EQ(tessick({"e", archive, SHELL}, e_dir.file("work")).transcript, NO_ERRORS + NO_ERRORS + NO_ERRORS + exit_line(0));
  for (const char* name : {"up.txt", "abs.txt", "up2.txt"}) EXPECT_TRUE(e_dir.exists(std::string("work/") + name)) << name;
  for (const char* name : {"up.txt", "abs.txt", "up2.txt", "up3.txt", "up4.txt", "up5.txt", "up6.txt"}) {
    // Both folders are checked after both runs, because the absolute path names a file in dir even
    // when the archive is extracted in e_dir.
    EXPECT_FALSE(dir.exists(name)) << name;
    EXPECT_FALSE(e_dir.exists(name)) << name;
  }
}

}  // namespace
