// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Extraction and test of stored members: the overwrite rules and questions, admission
// refusals, the summary, CRC checks, text mode, names, dates and attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <utime.h>

#include "corvune/extract/output.hpp"
#include "platform/dosfile.hpp"
#include "tests/corvune/in_process.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using corvune_test::run_corvune;
using corvune_test::run_corvune_here;
using corvune_test::ScratchCwd;
using fixtures::ZipArchive;
using fixtures::ZipMember;

// DOS stamps carry no zone and are read as local time, so the zone is fixed before each test;
// tzset makes the new TZ take effect. A test that changes the zone needs no cleanup, because the
// next SetUp sets it again.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// The host matters to the results: with host 0 an upper-case name is written in lower case and the
// read-only attribute is applied, while with the default 3 that attribute is ignored.
ZipMember stored(const std::string& name, const std::string& text, std::uint8_t host = 3) {
  ZipMember m;
  m.name = name;
  m.data = fixtures::to_bytes(text);
  m.host_made_by = host;
  return m;
}

// A per-member word as printed: the name left-aligned in 22 columns and a blank.
std::string word(const std::string& prefix, const std::string& name) {
  // A name of 22 characters or more is neither cut nor padded but still gets the final blank;
  // "a.txt" gets 17 blanks and then that one.
  return prefix + name + std::string(name.size() < 22 ? 22 - name.size() : 0, ' ') + " ";
}

ZipArchive archive_of(std::initializer_list<ZipMember> members) {
  ZipArchive a;
  a.members = members;
  return a;
}

// The member stamp used throughout: 2000-01-01 12:00:00 (UTC here).
constexpr std::time_t MEMBER_TIME = 946728000;

// ASSERT_EQ needs a void function and leaves only this helper, so after a failed utime the calling
// test goes on with the failure recorded.
void set_mtime(const std::string& name, std::time_t when) {
  struct utimbuf times{when, when};
  ASSERT_EQ(utime(name.c_str(), &times), 0);
}

// A row gives the state on disk, the option letters and the typed input, then what must follow.
// The value 2 in `existing` stands for a file with exactly the member's time, and empty `answers`
// means that input ends at once.
struct OverwriteCase {
  const char* label;
  int existing;  // -1 none, 0 older than the member, 1 not older
  const char* options;
  const char* answers;
  bool extracted;
  bool asked;
};

// The rows fix these rules: -f never creates a file, -u and -f still ask before replacing an older
// file, -n wins over -o when both are given, and a question that meets the end of input counts as
// no.
TEST_F(Extract, OverwriteTable) {
  const OverwriteCase cases[] = {
      {"new file", -1, "-", "", true, false},
      {"new file, freshen", -1, "-f", "", false, false},
      {"older, never", 0, "-n", "", false, false},
      {"older, replace all", 0, "-o", "", true, false},
      {"older, ask yes", 0, "-", "y\n", true, true},
      {"older, ask Yes", 0, "-", "Y\n", true, true},
      {"older, ask no", 0, "-", "n\n", false, true},
      {"older, update asks", 0, "-u", "y\n", true, true},
      {"older, freshen asks", 0, "-f", "n\n", false, true},
      {"newer, never", 1, "-n", "", false, false},
      {"newer, update", 1, "-u", "", false, false},
      {"newer, replace all", 1, "-o", "", true, false},
      {"newer, replace option with n", 1, "-on", "", false, false},
      {"newer, ask", 1, "-", "y\n", true, true},
      {"same time counts as not older", 2, "-u", "", false, false},
      {"end of input skips", 1, "-", "", false, true},
      {"invalid then yes", 1, "-", "a\ny\n", true, true},
  };
  for (const OverwriteCase& c : cases) {
    ScratchCwd scratch;
    if (c.existing >= 0) {
      scratch.write("hello.txt", "old");
      // DOS times have two-second steps, so ten seconds either way is clearly older or newer. The
      // member's noon stamp falls on an even second and can be matched exactly for the equal case.
      set_mtime("hello.txt", c.existing == 0 ? MEMBER_TIME - 10 : c.existing == 1 ? MEMBER_TIME + 10 : MEMBER_TIME);
    }
    const auto r = run_corvune_here(fixtures::write_zip(archive_of({stored("hello.txt", "hello")})), c.options, {},
                                    "a.zip", c.answers);
    EXPECT_EQ(r.exit_code, 0) << c.label;
    // A missing file reads as an empty string, which is what the freshen row without an existing
    // file expects.
    EXPECT_EQ(scratch.read("hello.txt"), c.extracted ? "hello" : (c.existing >= 0 ? "old" : "")) << c.label;
    // The question must be the very start of the error stream. If nothing was asked, find gives
    // npos, the comparison is false, and it must equal `asked`.
    EXPECT_EQ(r.err.find("replace hello.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ") == 0, c.asked) << c.label;
  }
}

TEST_F(Extract, InvalidResponseIsReported) {
  ScratchCwd scratch;
  scratch.write("hello.txt", "old");
  const auto r = run_corvune_here(fixtures::write_zip(archive_of({stored("hello.txt", "hello")})), "-", {}, "a.zip",
                                  "a\nn\n");
  // Case matters here: "a" is not the "A" for all. The message quotes the answer without its line
  // end, and the same question is then put again.
  const std::string q = "replace hello.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
  EXPECT_EQ(r.err, q + "error:  invalid response [a]\n" + q);
}

TEST_F(Extract, AllAndNoneChangeTheRestOfTheRun) {
  const auto zip = fixtures::write_zip(archive_of({stored("a.txt", "A"), stored("b.txt", "B"), stored("c.txt", "C")}));
  {
    ScratchCwd scratch;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) scratch.write(n, "old");
    // There is one answer for three existing files. A second question would meet the end of input
    // and skip its file, so "ABC" shows that the answer held for the rest of the run.
    const auto r = run_corvune_here(zip, "-", {}, "a.zip", "A\n");
    EXPECT_EQ(scratch.read("a.txt") + scratch.read("b.txt") + scratch.read("c.txt"), "ABC");
    EXPECT_EQ(r.err, "replace a.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ");
    EXPECT_EQ(r.records.back().number, 0x0401u);
  }
  {
    ScratchCwd scratch;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) scratch.write(n, "old");
    const auto r = run_corvune_here(zip, "-", {}, "a.zip", "N\n");
    // Unchanged files alone do not prove that "N" was remembered, since the end of input would
    // also skip b.txt and c.txt. The closing record's number below is what shows it.
    EXPECT_EQ(scratch.read("a.txt") + scratch.read("b.txt") + scratch.read("c.txt"), "oldoldold");
    // "N" sets never_overwrite, so the closing line goes as a set-text line.
    EXPECT_EQ(r.records.back().text, "No Errors");
    EXPECT_EQ(r.records.back().number, 0x000Cu);
  }
}

TEST_F(Extract, RenamePrompt) {
  ScratchCwd scratch;
  scratch.write("hello.txt", "old");
  // The empty line after "r" is not taken as a name, so the new name is asked for twice. The
  // missing directory "sub" is created on the way.
  const auto r = run_corvune_here(fixtures::write_zip(archive_of({stored("hello.txt", "hello")})), "-", {}, "a.zip",
                                  "r\n\nsub/new name.txt\n");
  EXPECT_EQ(scratch.read("hello.txt"), "old");
  EXPECT_EQ(scratch.read("sub/new name.txt"), "hello");
  EXPECT_EQ(r.err, "replace hello.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: new name: new name: ");
  // The word line carries the name typed at the prompt, not the member's own.
  EXPECT_EQ(r.out, word(" Extracting: ", "sub/new name.txt") + "\n");

  ScratchCwd eof;
  eof.write("hello.txt", "old");
  // Input ends at the new-name prompt, which skips the member: the old file stays and the code is
  // 0.
  const auto e = run_corvune_here(fixtures::write_zip(archive_of({stored("hello.txt", "hello")})), "-", {}, "a.zip",
                                  "r\n");
  EXPECT_EQ(eof.read("hello.txt"), "old");
  EXPECT_EQ(e.exit_code, 0);
}

TEST_F(Extract, StoredBytesDatesAndAttributes) {
  ScratchCwd scratch;
  ZipMember plain = stored("dir/plain.txt", "a\nb\n", 0);
  // The date holds the year since 1980 in 7 bits, the month in 4 and the day in 5: 0x5A8F is 45, 4
  // and 15. The time holds the hour in 5 bits, the minute in 6 and half the seconds in 5: 0x8C20
  // is 17, 33 and 0.
  plain.date = 0x5A8F;  // 2025-04-15
  plain.time = 0x8C20;  // 17:33:00
  ZipMember readonly = stored("RO.TXT", "r", 0);
  // 0x21 is the DOS read-only bit 0x01 with the archive bit 0x20. With host 0 the extracted file
  // must have no write permission for anyone.
  readonly.external_attributes = 0x21;
  ZipMember unix_attrs = stored("unix.txt", "u", 3);
  unix_attrs.external_attributes = 0x81A40001;  // read-only bit ignored for a non-DOS host
  const auto r = run_corvune_here(fixtures::write_zip(archive_of({plain, readonly, unix_attrs})), "-", {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, word(" Extracting: ", "dir/plain.txt") + "\n" + word(" Extracting: ", "ro.txt") + "\n" +
                       word(" Extracting: ", "unix.txt") + "\n");
  EXPECT_EQ(scratch.read("dir/plain.txt"), "a\nb\n");
  struct stat st;
  ASSERT_EQ(stat("dir/plain.txt", &st), 0);
  // The stamp is local time, so this value holds only because SetUp chose UTC.
  EXPECT_EQ(st.st_mtime, 1744738380);  // 2025-04-15 17:33:00 UTC
  ASSERT_EQ(stat("ro.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(stat("unix.txt", &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_EQ(r.texts(), std::vector<std::string>{"No Errors"});
}

// Out-of-range DOS date and time fields: the existing-file test and the time given to
// the file read them alike, so a file just extracted is never older than its member and
// `-u` brings no question.
TEST_F(Extract, OddDateFieldsReadAlikeWhenSetAndWhenCompared) {
  struct Stamp {
    const char* label;
    std::uint16_t date, time;
  };
  // The bit fields can hold more than a calendar allows: 4 bits of month reach 15, 5 bits of hour
  // 31, 6 bits of minute 63, and 5 bits of doubled seconds 62. 0x51AF, for example, is year 40,
  // month 13, day 15.
  const Stamp stamps[] = {
      {"month 0", 0x500F, 0x6000},     {"month 13", 0x51AF, 0x6000}, {"month 15", 0x51EF, 0x6000},
      {"day 0", 0x5060, 0x6000},       {"hour 31", 0x5021, 0xF800},  {"minute 63", 0x5021, 0x07E0},
      {"second 62", 0x5021, 0x001F},  {"all zero", 0x0000, 0x0000},
  };
  // The second zone is an hour ahead of UTC and has summer time, so the two conversions must also
  // agree where the offset depends on the date.
  for (const char* zone : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const Stamp& st : stamps) {
      SCOPED_TRACE(std::string(zone) + " " + st.label);
      // The two conversions are compared directly first, so a mismatch shows here as well as in
      // the second run below.
      EXPECT_EQ(std::int64_t(corvune::stamp_to_seconds(st.date, st.time)),
                platform::dos_local_to_time(st.date, st.time));
      ScratchCwd scratch;
      ZipMember m = stored("odd.txt", "odd");
      m.date = st.date;
      m.time = st.time;
      const auto archive = fixtures::write_zip(archive_of({m}));
      ASSERT_EQ(run_corvune_here(archive, "-", {}).exit_code, 0);
      // This run works in the same directory, on the file just extracted. Were that file read as
      // older than its member, -u would write its question to the error stream, so an empty stream
      // means the times agreed.
      const auto again = run_corvune_here(archive, "-u", {});
      EXPECT_EQ(again.err, "");
      EXPECT_EQ(again.exit_code, 0);
    }
  }
}

TEST_F(Extract, TextModeWritesCrLf) {
  ScratchCwd scratch;
  // With -a each LF becomes CR LF. The last line has no line end and gets none added.
  const auto r = run_corvune_here(fixtures::write_zip(archive_of({stored("t.txt", "a\nb")})), "-a", {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(scratch.read("t.txt"), "a\r\nb");
}

TEST_F(Extract, NameOptions) {
  ScratchCwd scratch;
  const auto zip = fixtures::write_zip(archive_of({stored("d1/a b.txt", "1"), stored("v.c;3", "2")}));
  // The letter j drops the directory and s turns blanks into underscores. The ";3" at the end of
  // the second name goes by default and stays only with V.
  run_corvune_here(zip, "-js", {});
  EXPECT_EQ(scratch.read("a_b.txt"), "1");
  EXPECT_EQ(scratch.read("v.c"), "2");
  // This must be checked before the next run, which creates d1.
  EXPECT_FALSE(scratch.exists("d1"));
  run_corvune_here(zip, "-oV", {});
  EXPECT_EQ(scratch.read("d1/a b.txt"), "1");
  EXPECT_EQ(scratch.read("v.c;3"), "2");
}

TEST_F(Extract, LocalNameAndDataDescriptor) {
  ScratchCwd scratch;
  ZipMember renamed = stored("central.txt", "L");
  // The local header and the directory disagree on the name, and the file is written under the
  // local one.
  renamed.local_name = "local.txt";
  ZipMember described = stored("dd.txt", "descriptor");
  // Bit 3 of the flags says that the CRC and sizes follow the data in a descriptor. Extraction
  // must still end with code 0 and the full data.
  described.flags = 0x0008;
  const auto r = run_corvune_here(fixtures::write_zip(archive_of({renamed, described})), "-", {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(scratch.read("local.txt"), "L");
  EXPECT_FALSE(scratch.exists("central.txt"));
  EXPECT_EQ(scratch.read("dd.txt"), "descriptor");
}

TEST_F(Extract, TestModeLinesAndSummaries) {
  const auto zip = fixtures::write_zip(archive_of({stored("a.txt", "A"), stored("b.txt", "B")}));
  const auto t = run_corvune(zip, "-t");
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(t.out, word("  Testing: ", "a.txt") + " OK\n" + word("  Testing: ", "b.txt") + " OK\n");
  EXPECT_EQ(t.texts(), std::vector<std::string>{"No Errors"});

  // The summary gives a count only when a name pattern was passed, and the wording changes for
  // one, several and no files. A second q drops the summary altogether.
  EXPECT_EQ(run_corvune(zip, "-tq").texts(), (std::vector<std::string>{"No errors detected in a.zip.", "No Errors"}));
  EXPECT_EQ(run_corvune(zip, "-tq", {"b.*", "0"}).texts(),
            (std::vector<std::string>{"No errors detected in a.zip for the 1 file tested.", "No Errors"}));
  EXPECT_EQ(run_corvune(zip, "-tq", {"*", "0"}).texts(),
            (std::vector<std::string>{"No errors detected in a.zip for the 2 files tested.", "No Errors"}));
  EXPECT_EQ(run_corvune(zip, "-tq", {"z*", "0"}).texts(),
            (std::vector<std::string>{"Caution:  zero files tested in a.zip.", "No Errors"}));
  EXPECT_EQ(run_corvune(zip, "-tqq").texts(), std::vector<std::string>{"No Errors"});
}

TEST_F(Extract, BadCrc) {
  ZipMember bad = stored("bad.txt", "data");
  // The stored CRC is deliberately false. The message gives the computed value first, then the
  // stored one, and the word line stays without its " OK".
  bad.crc = 0x12345678;
  const auto zip = fixtures::write_zip(archive_of({bad}));
  const auto t = run_corvune(zip, "-t");
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(t.out, word("  Testing: ", "bad.txt"));
  EXPECT_EQ(t.texts(), (std::vector<std::string>{"Bad CRC adf3f363  (should be 12345678)", "No Errors"}));
  const auto tq = run_corvune(zip, "-tq");
  EXPECT_EQ(tq.out, "bad.txt               : ");
  EXPECT_EQ(tq.texts()[1], "At least one error was detected in a.zip.");
}

// One member for each reason to refuse: the encryption bit, a needed version above 2.0, an
// unsupported method, and a VMS version above 4.2. The VMS member at exactly 4.2 is not refused
// but brings a question, and ok.txt shows that the run continues past them all.
TEST_F(Extract, RefusedEntries) {
  ZipMember encrypted = stored("enc.txt", "x");
  encrypted.flags = 1;
  ZipMember newer = stored("v21.txt", "x");
  newer.version_needed = 21;
  ZipMember method = stored("m7.txt", "x");
  method.method = 7;
  method.packed = std::vector<std::uint8_t>{'x'};
  ZipMember vms_new = stored("vms43.txt", "x");
  vms_new.host_needed = 2;
  vms_new.version_needed = 43;
  ZipMember vms = stored("vms.txt", "x");
  vms.host_needed = 2;
  vms.version_needed = 42;
  const auto zip = fixtures::write_zip(archive_of({encrypted, newer, method, vms_new, vms, stored("ok.txt", "fine")}));

  ScratchCwd scratch;
  const auto r = run_corvune_here(zip, "-q", {});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> expected = {
      " skipping: enc.txt                 encrypted (not supported)",
      "Error: v21.txt                 need PK compat. v2.1 (can do v2.0)",
      "Error: m7.txt                  compression method 7",
      "Error: vms43.txt               need VMS compat. v4.3 (can do v4.2)",
      "No Errors"};
  EXPECT_EQ(r.texts(), expected);
  // The five text lines and one box make six records. The box is at index 4, after the four
  // refusals and before the closing line; vms.txt is not extracted.
  ASSERT_EQ(r.records.size(), 6u);
  EXPECT_EQ(r.records[4].kind, platform::ChannelRecord::BOX);
  EXPECT_EQ(r.records[4].text, "vms.txt:  stored in VMS format.  Extract anyway?");
  EXPECT_EQ(r.records[4].number, 0x24u);
  EXPECT_FALSE(scratch.exists("vms.txt"));
  EXPECT_EQ(scratch.read("ok.txt"), "fine");

  const auto t = run_corvune(zip, "-tq");
  const auto tt = t.texts();
  ASSERT_EQ(tt.size(), 7u);
  // In test mode the VMS member is tested along with ok.txt, which makes two. The other four are
  // counted as skipped.
  EXPECT_EQ(tt[4], "No errors detected in a.zip for the 2 files tested.");
  EXPECT_EQ(tt[5], "4 files skipped because of unsupported compression or encoding.");
}

TEST_F(Extract, SixtyFiveMembersInTwoBatches) {
  ZipArchive a;
  for (int i = 0; i < 65; ++i) a.members.push_back(stored('m' + std::to_string(i), std::to_string(i)));
  const auto zip = fixtures::write_zip(a);
  EXPECT_EQ(run_corvune(zip, "-tq").texts()[0], "No errors detected in a.zip.");
  // The count of 65 covers the whole run, so it must not start again with the second batch.
  EXPECT_EQ(run_corvune(zip, "-tq", {"m*", "0"}).texts()[0], "No errors detected in a.zip for the 65 files tested.");
  ScratchCwd scratch;
  EXPECT_EQ(run_corvune_here(zip, "-q", {}).exit_code, 0);
  // The first member and those on either side of the 64-member mark are read: "0", "63" and "64"
  // joined.
  EXPECT_EQ(scratch.read("m0") + scratch.read("m63") + scratch.read("m64"), "06364");
}

TEST_F(Extract, ProgressPercentagesForOneMember) {
  const auto zip = fixtures::write_zip(archive_of({stored("big.bin", std::string(10000, 'b')), stored("e", "")}));
  // The second argument names the window that receives the percentages, so records with hwnd 9 are
  // the progress and the rest can be ignored.
  const auto r = run_corvune(zip, "-tq", {"big.bin", "9"});
  std::vector<std::string> percents;
  for (const auto& rec : r.records)
    if (rec.hwnd == 9) {
      EXPECT_EQ(rec.number, 0x000Cu);
      percents.push_back(rec.text);
    }
  // One percent of the member is 100 bytes, and each value from 1 to 100 must arrive once and in
  // order. The size is asserted first because the loop below indexes up to 99.
  ASSERT_EQ(percents.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(percents[std::size_t(i)], std::to_string(i + 1));
  // A member of size 0 sends nothing.
  const auto empty = run_corvune(zip, "-tq", {"e", "9"});
  for (const auto& rec : empty.records) EXPECT_NE(rec.hwnd, 9);
}

TEST_F(Extract, ToStdoutWritesTheData) {
  const auto zip = fixtures::write_zip(archive_of({stored("a.txt", "alpha\n"), stored("b.txt", "beta\n")}));
  const auto p = run_corvune(zip, "-p");
  EXPECT_EQ(p.exit_code, 0);
  // With -p the members' bytes follow each other with no word lines or added line breaks, so the
  // output is pure data.
  EXPECT_EQ(p.out, "alpha\nbeta\n");
  const auto c = run_corvune(zip, "-c");
  // The word line ends with a line break before the data, and the member with another.
  EXPECT_EQ(c.out, word(" Extracting: ", "a.txt") + "\nalpha\n\n" + word(" Extracting: ", "b.txt") + "\nbeta\n\n");
}

}  // namespace
