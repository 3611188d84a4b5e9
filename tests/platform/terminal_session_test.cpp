// The real programs at a terminal, without a shell channel: both standard streams on one
// pseudo-terminal, as when a person types the command. The bytes the terminal received
// are played onto a screen (carriage return, backspace and line feed move the cursor),
// and the finished screen must read as the program's lines without any trace of the
// progress bar, while the bar itself was drawn and no escape sequence was sent.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/platform/process_helpers.hpp"
#include "tests/support/shell_run.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using platform_test::ChildOutcome;
using platform_test::ChildSetup;
using platform_test::run_in_child;
using platform_test::screen;
using testing_support::ScratchDir;

ChildOutcome at_terminal(const std::string& dir, std::vector<std::string> args) {
  ChildSetup setup;
  setup.stderr_is_terminal = true;
  setup.stdout_is_terminal = true;
  return run_in_child([&dir, &args] {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::chdir(dir.c_str()) != 0) return 126;
    ::setenv("TZ", "UTC", 1);
    ::execv(argv[0], argv.data());
    return 127;
  }, setup);
}

// Corvune's per-member words: the name left-aligned in 22 columns, then a blank.
std::string testing(const std::string& name) { return "  Testing: " + name + std::string(22 - name.size(), ' ') + ' '; }

fixtures::ZipMember zip_member(const std::string& name, const std::string& data, int method) {
  fixtures::ZipMember m;
  m.name = name;
  m.data = fixtures::to_bytes(data);
  m.method = std::uint16_t(method);
  return m;
}

std::string big_text() {
  std::string text;
  for (int i = 0; text.size() < 600000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the text\n";
  return text;
}

TEST(TerminalSession, CorvuneTestLinesEndAsWrittenAfterTheBarIsGone) {
  ScratchDir dir;
  fixtures::ZipArchive zip;
  // The percentages run once per run (1 to 100), so the big member comes first.
  zip.members = {zip_member("big.txt", big_text(), 8), zip_member("a.txt", "hello\n", 0)};
  dir.write_file("t.zip", fixtures::write_zip(zip));

  const ChildOutcome o = at_terminal(dir.path, {testing_support::corvune_path(), "-t", "t.zip", "0", "*", "5"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(screen(o.err), (std::vector<std::string>{testing("big.txt") + " OK", testing("a.txt") + " OK", "No Errors"}));
  EXPECT_NE(o.err.find(testing("big.txt") + "[...................."), std::string::npos) << "the bar follows the words";
  EXPECT_NE(o.err.find("[##########..........]  50%"), std::string::npos);
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
}

TEST(TerminalSession, MemberDataOnTheTerminalCarryNoBar) {
  ScratchDir dir;
  fixtures::ZipArchive zip;
  const std::string text = big_text();
  zip.members = {zip_member("big.txt", text, 8)};
  dir.write_file("t.zip", fixtures::write_zip(zip));

  const ChildOutcome o = at_terminal(dir.path, {testing_support::corvune_path(), "-c", "t.zip", "0", "*", "5"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "  Inflating: big.txt                \n" + text + "\nNo Errors\n");
}

TEST(TerminalSession, TessickLinesAndBarAtTheTerminal) {
  if (testing_support::tessick_path().empty()) GTEST_SKIP() << "no tessick in this build";
  ScratchDir dir;
  fixtures::ArjArchive arj;
  fixtures::ArjEntry member;
  member.name = "big.txt";
  member.data = fixtures::to_bytes(big_text());
  member.method = 4;
  arj.members = {member};
  dir.write_file("t.arj", fixtures::write_arj(arj));

  const ChildOutcome o = at_terminal(dir.path, {testing_support::tessick_path(), "x", "t.arj", "0", "5"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(screen(o.err), std::vector<std::string>{"No Errors"});
  EXPECT_NE(o.err.find("[#"), std::string::npos);
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
}

// Names and comments from an archive may hold escape sequences (ESC ] ... BEL retitles
// a terminal, ESC [ 2K blanks a line), carriage returns and backspaces. At a terminal
// each control byte of such a text shows as '?'; over the channel the texts arrive byte
// for byte.
TEST(TerminalSession, ControlBytesFromTheArchiveShowAsQuestionMarks) {
  const std::string hostile = "a\x1b]0;own\x07\x1b[2K\r\bb\x7f.txt";
  const std::string shown = "a?]0;own??[2K??b?.txt";
  ScratchDir dir;
  fixtures::ZipArchive zip;
  zip.members = {zip_member(hostile, "hello\n", 0)};
  zip.members[0].host_made_by = fixtures::ZIP_HOST_UNIX;  // the name keeps its case
  zip.comment = "first line\nsecond\x1b[2J line\tend\n";
  dir.write_file("t.zip", fixtures::write_zip(zip));

  const ChildOutcome t = at_terminal(dir.path, {testing_support::corvune_path(), "-t", "t.zip", "0"});
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(screen(t.err), (std::vector<std::string>{"[t.zip] comment:", "first line", "second?[2J line\tend", testing(shown) + " OK",
                                                     "No Errors"}));
  EXPECT_EQ(t.err.find('\x1b'), std::string::npos);
  const ChildOutcome l = at_terminal(dir.path, {testing_support::corvune_path(), "-l", "t.zip", "0"});
  EXPECT_NE(l.err.find(" " + shown + "\n"), std::string::npos) << l.err;
  EXPECT_EQ(l.err.find('\x1b'), std::string::npos);

  // Over the channel: the name byte for byte (the transcript writes control bytes as \xNN).
  const testing_support::ShellRun channel =
      testing_support::run_under_shell({testing_support::corvune_path(), "-l", "t.zip", "7"}, {.cwd = dir.path});
  EXPECT_NE(channel.transcript.find("a\\x1b]0;own\\x07\\x1b[2K\\r\\x08b\\x7f.txt"), std::string::npos)
      << channel.transcript;

  if (testing_support::tessick_path().empty()) return;
  fixtures::ArjArchive arj;
  fixtures::ArjEntry member;
  member.name = "n\x1b[2Km.txt";
  member.data = fixtures::to_bytes("data");
  arj.members = {member};
  dir.write_file("t.arj", fixtures::write_arj(arj));
  const ChildOutcome a = at_terminal(dir.path, {testing_support::tessick_path(), "l", "t.arj", "0"});
  EXPECT_NE(a.err.find("n?[2Km.txt"), std::string::npos) << a.err;
  EXPECT_EQ(a.err.find('\x1b'), std::string::npos);
}

}  // namespace
