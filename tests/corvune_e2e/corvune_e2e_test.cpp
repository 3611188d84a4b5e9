// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune end to end: the real binary under the reference shell. Each case compares the
// whole transcript (window handle, message number, text, boxes, beeps, exit code), and
// the files written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/shell_run.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using testing_support::run_under_shell;
using testing_support::ScratchDir;
using testing_support::ShellRunOptions;
using fixtures::ZipArchive;
using fixtures::ZipMember;

// Builds a member from its name and text alone; method, date and CRC are left to the writer, and
// the listings show such a member as "Stored" with 01-01-00 12:00. The default host, 3, keeps the
// name's case, while a case that passes 0 gets the name lowered in a plain listing.
ZipMember stored(const std::string& name, const std::string& text, std::uint8_t host = 3) {
  ZipMember m;
  m.name = name;
  m.data = fixtures::to_bytes(text);
  m.host_made_by = host;
  return m;
}

std::string corvune() { return testing_support::corvune_path(); }

ZipArchive zip_of(std::vector<ZipMember> members) {
  ZipArchive a;
  a.members = std::move(members);
  return a;
}

// Options for a run in `cwd`, with optional standard input, box answers, environment and
// file-size limit.
ShellRunOptions in(const std::string& cwd, std::optional<std::string> stdin_text = std::nullopt,
                   const std::string& answers = "", std::vector<std::pair<std::string, std::string>> env = {},
                   long file_size_limit = -1) {
  ShellRunOptions o;
  o.cwd = cwd;
  o.stdin_text = std::move(stdin_text);
  o.answers = answers;
  o.env = std::move(env);
  o.file_size_limit = file_size_limit;
  return o;
}

// Without an archive name the About box comes up, even when an option is given, and the exit code
// is 1. A refused option exits with 10: "-lb" without a word, "-tv" with the list of clashing
// pairs sent to window 12. No a.zip is written here, yet neither run reports it as missing (exit 9
// in ArchiveNameRule).
TEST(CorvuneE2E, AboutBoxAndBadOptions) {
  EXPECT_EQ(run_under_shell({corvune()}).transcript,
            "BOX info \"About\" \"Pelmora Unzip version 2.47\" -> OK\nEXIT 1\n");
  EXPECT_EQ(run_under_shell({corvune(), "-l"}).transcript,
            "BOX info \"About\" \"Pelmora Unzip version 2.47\" -> OK\nEXIT 1\n");
  EXPECT_EQ(run_under_shell({corvune(), "-lb", "a.zip", "12"}).transcript, "EXIT 10\n");
  EXPECT_EQ(run_under_shell({corvune(), "-tv", "a.zip", "12"}).transcript,
            "SEND 12 0x000C \"Error:   -at, -av, -ct, -cu, -cv, -fn, -tu, -tv, -uv combinations not allowed\"\n"
            "EXIT 10\n");
}

TEST(CorvuneE2E, ArchiveNameRule) {
  ScratchDir dir;
  // Writing a file inside D makes D a directory, so the name on the command line exists but is no
  // archive; the listing has to come from D.zip beside it.
  dir.write_file("D/placeholder", std::string_view("x"));
  dir.write_file("D.zip", fixtures::write_zip(zip_of({stored("in.txt", "in")})));
  const auto found = run_under_shell({corvune(), "-lqq", "D", "3"}, in(dir.path));
  EXPECT_EQ(found.transcript,
            "SEND 3 0x000C \"      2  Stored       2   0%  01-01-00  12:00  5fec8e4e   in.txt\"\n"
            "SEND 3 0x0401 \"No Errors\"\nEXIT 0\n");
  // The suffix is added to a missing name even when it already ends in ".zip", so the message
  // names A.zip.zip.
  EXPECT_EQ(run_under_shell({corvune(), "-l", "A.zip", "3"}, in(dir.path)).transcript,
            "SEND 3 0x0401 \"Error: can't find zipfile [ A.zip.zip ]\"\nEXIT 9\n");
  // Three arguments: no window handle, so every line goes to handle 0.
  EXPECT_EQ(run_under_shell({corvune(), "-lqq", "D.zip"}, in(dir.path)).transcript,
            "SEND 0 0x000C \"      2  Stored       2   0%  01-01-00  12:00  5fec8e4e   in.txt\"\n"
            "SEND 0 0x0401 \"No Errors\"\nEXIT 0\n");
}

TEST(CorvuneE2E, LongArchivePathIsKeptWhole) {
  ScratchDir dir;
  // The path is 200 + 1 + 100 = 301 characters, 305 with ".zip", while each part stays under the
  // 255 bytes that common file systems allow for one name. The message must repeat the full 305,
  // well past the 259 at which a member's name is cut in the last case.
  const std::string deep = std::string(200, 'd') + "/" + std::string(100, 'e');
  dir.write_file(deep + ".zip", fixtures::write_zip(zip_of({stored("x", "1")})));
  const auto r = run_under_shell({corvune(), "-tq", deep, "1"}, in(dir.path));
  EXPECT_EQ(r.transcript, "SEND 1 0x0401 \"No errors detected in " + deep + ".zip.\"\nSEND 1 0x0401 \"No Errors\"\nEXIT 0\n");
}

TEST(CorvuneE2E, VerboseListingOfADosArchive) {
  ScratchDir dir;
  ZipArchive a;
  a.comment = "hi";
  // One member with host 0 and one with host 3, to set the two name rules side by side. The texts
  // are 8 and 5 bytes long, which gives the 13 in the totals row.
  a.members = {stored("README.TXT", "read me\n", 0), stored("Docs/Guide.txt", "guide", 3)};
  dir.write_file("a.zip", fixtures::write_zip(a));
  const auto v = run_under_shell({corvune(), "-v", "a.zip", "4660"}, in(dir.path));
  // The verbose listing shows README.TXT as stored, sends its totals with the same message number
  // as the rows, and ends without a "No Errors" line.
  EXPECT_EQ(v.transcript,
            "SEND 4660 0x000C \" Length  Method   Size  Ratio   Date    Time   CRC-32     Name\"\n"
            "SEND 4660 0x000C \" ------  ------   ----  -----   ----    ----   ------     ----\"\n"
            "SEND 4660 0x000C \"      8  Stored       8   0%  01-01-00  12:00  e5a1a605   README.TXT\"\n"
            "SEND 4660 0x000C \"      5  Stored       5   0%  01-01-00  12:00  ca9ec735   Docs/Guide.txt\"\n"
            "SEND 4660 0x000C \" ------          ------  ---                              -------\"\n"
            "SEND 4660 0x000C \"     13              13   0%                              2      \"\n"
            "EXIT 0\n");
  // The archive comment bypasses the window: its text goes to standard output just as stored, with
  // no newline added, and its heading to standard error.
  EXPECT_EQ(v.out, "hi");
  EXPECT_EQ(v.err, "[a.zip] comment:\n");
  const auto l = run_under_shell({corvune(), "-lq", "a.zip", "4660"}, in(dir.path));
  // Here the DOS name is lowered and marked with "^", while the host 3 name keeps its capitals.
  // The column headings are gone, and the totals row now carries 0x0401.
  EXPECT_EQ(l.transcript,
            "SEND 4660 0x000C \"      8  Stored       8   0%  01-01-00  12:00  e5a1a605  ^readme.txt\"\n"
            "SEND 4660 0x000C \"      5  Stored       5   0%  01-01-00  12:00  ca9ec735   Docs/Guide.txt\"\n"
            "SEND 4660 0x000C \" ------          ------  ---                              -------\"\n"
            "SEND 4660 0x0401 \"     13              13   0%                              2      \"\n"
            "SEND 4660 0x0401 \"No Errors\"\n"
            "EXIT 0\n");
}

TEST(CorvuneE2E, SelfExtractorPrefixBoxAndExtraction) {
  ScratchDir dir;
  ZipArchive a;
  // These bytes stand ahead of the archive, and the warning must count exactly 5000 of them. Both
  // members are still extracted, but the exit code becomes 1.
  a.prefix.assign(5000, 'M');
  a.members = {stored("one.txt", "first\n"), stored("sub/two.txt", "second\n")};
  dir.write_file("sfx.zip", fixtures::write_zip(a));
  const auto r = run_under_shell({corvune(), "-o", "sfx.zip", "8"}, in(dir.path));
  EXPECT_EQ(r.transcript,
            "BEEP 48\n"
            "BOX exclamation \"Pelmora Unzip\" \"Warning:  extra 5000 bytes at beginning or within zipfile "
            "(attempting to process anyway)\" -> OK\n"
            "SEND 8 0x0401 \"No Errors\"\n"
            "EXIT 1\n");
  EXPECT_EQ(r.out, " Extracting: one.txt                \n Extracting: sub/two.txt            \n");
  const auto one = dir.read_file("one.txt");
  EXPECT_EQ(std::string(one.begin(), one.end()), "first\n");
  const auto two = dir.read_file("sub/two.txt");
  EXPECT_EQ(std::string(two.begin(), two.end()), "second\n");
  struct stat st;
  // This has to be an ASSERT: if stat failed, st would be left unset and the checks below would
  // read it.
  ASSERT_EQ(stat(dir.file("one.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 946728000);  // 2000-01-01 12:00:00, TZ=UTC
  // 0666 without the bits of 0022 is 0644, so the run is expected to have a umask of 022. The mask
  // 0777 drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~0022u);
  ASSERT_EQ(stat(dir.file("sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(CorvuneE2E, LocalTimeFollowsTz) {
  ScratchDir dir;
  dir.write_file("a.zip", fixtures::write_zip(zip_of({stored("t.txt", "t")})));
  const auto r = run_under_shell({corvune(), "-q", "a.zip", "8"}, in(dir.path, std::nullopt, "", {{"TZ", "EST5EDT"}}));
  EXPECT_EQ(r.exit_code, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("t.txt").c_str(), &st), 0);
  // The archive holds a local time without a zone. Noon in January is standard time in EST5EDT,
  // five hours behind UTC, so the file's time is 17:00 UTC: 946728000 + 18000 = 946746000.
  EXPECT_EQ(st.st_mtime, 946728000 + 5 * 3600);
}

TEST(CorvuneE2E, ReplaceQuestionFromStandardInput) {
  ScratchDir dir;
  dir.write_file("a.zip", fixtures::write_zip(zip_of({stored("x.txt", "new"), stored("y.txt", "NEW")})));
  dir.write_file("x.txt", std::string_view("old"));
  dir.write_file("y.txt", std::string_view("OLD"));
  // "n" refuses x.txt alone, so y.txt is asked about as well, and "N" then answers that. Both old
  // files stay in place, which the second run below relies on to meet the same questions.
  const auto r = run_under_shell({corvune(), "-", "a.zip", "8"}, in(dir.path, "n\nN\n"));
  EXPECT_EQ(r.transcript, "SEND 8 0x000C \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(r.err, "replace x.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: replace y.txt? [y]es, [n]o, [A]ll, [N]one, "
                   "[r]ename: ");
  // Standard input closed: every question is answered as "n".
  ShellRunOptions closed_input = in(dir.path);
  closed_input.closed_descriptors = {0};
  const auto closed = run_under_shell({corvune(), "-", "a.zip", "8"}, closed_input);
  EXPECT_EQ(closed.transcript, "SEND 8 0x0401 \"No Errors\"\nEXIT 0\n");
  const auto x = dir.read_file("x.txt");
  EXPECT_EQ(std::string(x.begin(), x.end()), "old");
}

TEST(CorvuneE2E, VmsQuestionAnsweredByTheShell) {
  ScratchDir dir;
  ZipMember vms = stored("vms.txt", "v");
  // The question depends on this field; host_made_by stays at 3.
  vms.host_needed = 2;
  dir.write_file("a.zip", fixtures::write_zip(zip_of({vms})));
  const auto yes = run_under_shell({corvune(), "-q", "a.zip", "8"}, in(dir.path, std::nullopt, "yes"));
  EXPECT_EQ(yes.transcript,
            "BOX question \"Pelmora Unzip\" \"vms.txt:  stored in VMS format.  Extract anyway?\" -> YES\n"
            "SEND 8 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_TRUE(dir.exists("vms.txt"));
  // Testing writes no file, so the same member raises no question and no box answer is supplied.
  const auto no = run_under_shell({corvune(), "-tq", "a.zip", "8"}, in(dir.path));
  EXPECT_EQ(no.transcript, "SEND 8 0x0401 \"No errors detected in a.zip.\"\nSEND 8 0x0401 \"No Errors\"\nEXIT 0\n");
}

TEST(CorvuneE2E, DiskFullQuestion) {
  ScratchDir dir;
  ZipArchive a;
  // The order matters: big.bin passes the 5000-byte limit and small.txt fits, so whether small.txt
  // exists tells if the run went on after the failure.
  a.members = {stored("big.bin", std::string(20000, 'b')), stored("small.txt", "s")};
  dir.write_file("a.zip", fixtures::write_zip(a));
  // With "y" the member is given up and the next one extracted.
  const auto y = run_under_shell({corvune(), "-q", "a.zip", "8"},
                                 in(dir.path, "y\n", "", {}, 5000));
  EXPECT_EQ(y.transcript, "SEND 8 0x0401 \"Bad CRC 1e846580  (should be 76b330e6)\"\nSEND 8 0x0401 \"No Errors\"\nEXIT 1\n");
  EXPECT_EQ(y.err, "\nbig.bin:  write error (disk full?).  Continue? (y/n/^C) ");
  EXPECT_TRUE(dir.exists("small.txt"));
  // Any other answer stops the archive with 50.
  ScratchDir second;
  // A fresh directory is needed, because the first run left a small.txt that would make the last
  // check fail.
  second.write_file("a.zip", fixtures::write_zip(a));
  const auto n = run_under_shell({corvune(), "-q", "a.zip", "8"},
                                 in(second.path, "n\n", "", {}, 5000));
  EXPECT_EQ(n.transcript, "SEND 8 0x0401 \"No Errors\"\nEXIT 50\n");
  EXPECT_FALSE(second.exists("small.txt"));
}

TEST(CorvuneE2E, PatternWithProgressWindow) {
  ScratchDir dir;
  ZipArchive a;
  a.members = {stored("skip.txt", "no"), stored("want.bin", std::string(5000, 'w'))};
  dir.write_file("a.zip", fixtures::write_zip(a));
  const auto r = run_under_shell({corvune(), "-o", "a.zip", "8", "want.bin", "77"}, in(dir.path));
  std::string expected;
  // The member has 5000 bytes, so one percent is 50 bytes. Window 77 must get every number from 1
  // to 100 once and in order, all before the closing line goes to window 8.
  for (int i = 1; i <= 100; ++i) expected += "SEND 77 0x000C \"" + std::to_string(i) + "\"\n";
  expected += "SEND 8 0x0401 \"No Errors\"\nEXIT 0\n";
  EXPECT_EQ(r.transcript, expected);
  EXPECT_FALSE(dir.exists("skip.txt"));
  EXPECT_EQ(dir.read_file("want.bin").size(), 5000u);
}

// A test leaves a line's " OK" end in standard output until the next flush; a warning on
// standard error between two members' lines still comes after it when both streams are
// one file (here the second member's local name is too long).
TEST(CorvuneE2E, TestLinesAndWarningsKeepTheirOrderInOneStream) {
  ScratchDir dir;
  ZipMember long_local = stored("b.txt", "b");
  // Only the local header gets the long name; the directory still says b.txt. The expected output
  // shows that the test line is printed from the local name.
  long_local.local_name = std::string(300, 'm');
  dir.write_file("a.zip", fixtures::write_zip(zip_of({stored("a.txt", "a"), long_local, stored("c.txt", "c")})));
  ShellRunOptions o = in(dir.path);
  o.errors_into_output = true;
  const auto r = run_under_shell({corvune(), "-t", "a.zip", "8"}, o);
  auto line = [](std::string name) {
    // Short names are padded to 22 characters, so "a.txt" gets 17 spaces, while longer ones are
    // left whole: resizing without the check would cut the 259-character name.
    if (name.size() < 22) name.resize(22, ' ');
    return "  Testing: " + name + "  OK\n";
  };
  const std::string truncated(259, 'm');
  EXPECT_EQ(r.out, line("a.txt") + "warning:  filename too long--truncating.\n[ " + truncated + " ]\n" +
                       line(truncated) + line("c.txt"));
  // The shortened name alone raises the exit code to 1; the three members themselves test OK.
  EXPECT_EQ(r.transcript, "SEND 8 0x0401 \"No Errors\"\nEXIT 1\n");
}

}  // namespace
