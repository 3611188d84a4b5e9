// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The real programs at a terminal, without a shell channel: both standard streams on one
// pseudo-terminal, as when a person types the command. The bytes the terminal received
// are played onto a screen (carriage return, backspace and line feed move the cursor),
// and the finished screen must read as the program's lines without any trace of the
// progress bar, while the bar itself was drawn and no escape sequence was sent.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

// A locale variable and its value, the only one of LC_ALL, LC_CTYPE and LANG set.
struct LocaleSetting {
  const char* variable;
  const char* value;
};

// Runs the program with both standard streams on the terminal (`terminal`), or into
// files; with `locale`, that is the locale of its environment.
ChildOutcome run_program(const std::string& dir, std::vector<std::string> args, bool terminal,
                         std::optional<LocaleSetting> locale = std::nullopt) {
  ChildSetup setup;
  setup.stderr_is_terminal = terminal;
  setup.stdout_is_terminal = terminal;
  return run_in_child([&dir, &args, &locale] {
    if (locale) {
      for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) ::unsetenv(v);
      ::setenv(locale->variable, locale->value, 1);
    }
    return platform_test::exec_program(args, dir);
  }, setup);
}

ChildOutcome at_terminal(const std::string& dir, std::vector<std::string> args,
                         std::optional<LocaleSetting> locale = std::nullopt) {
  return run_program(dir, std::move(args), true, locale);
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

// Questions that meet the end of input (standard input at its end, no answer typed) each
// end their line, so the next question and the closing line start on lines of their own.
TEST(TerminalSession, QuestionsAnsweredByTheEndOfInputEndTheirLines) {
  ScratchDir dir;
  fixtures::ZipArchive zip;
  zip.members = {zip_member("a.txt", "new a\n", 0), zip_member("b.txt", "new b\n", 0)};
  for (fixtures::ZipMember& m : zip.members) m.host_made_by = fixtures::ZIP_HOST_UNIX;
  dir.write_file("t.zip", fixtures::write_zip(zip));
  dir.write_file("a.txt", std::string_view("old a\n"));
  dir.write_file("b.txt", std::string_view("old b\n"));

  const ChildOutcome o = at_terminal(dir.path, {testing_support::corvune_path(), "-", "t.zip", "0"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(screen(o.err), (std::vector<std::string>{"replace a.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename:",
                                                     "replace b.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename:",
                                                     "No Errors"}));
  EXPECT_EQ(dir.read_file("a.txt"), fixtures::to_bytes("old a\n")) << "the end of input answers no";
}

// Whether `bytes` are well-formed UTF-8 that holds no C1 control code (U+0080-U+009F).
bool clean_utf8(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    unsigned code_point = length == 1 ? lead : lead & (length == 2 ? 0x1Fu : 0x0Fu);
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code_point = code_point << 6 | (c & 0x3Fu);
    }
    if (code_point >= 0x80 && code_point <= 0x9F) return false;
    if (length == 3 && code_point < 0x800) return false;
    i += length;
  }
  return true;
}

bool holds_c1_bytes(const std::string& bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0x9F) return true;
  return false;
}

// Names and comments from an archive are ANSI (Windows-1252) text; on an 8-bit terminal
// 0x9B is CSI, and 0x80-0x9F are control codes. At a terminal in a UTF-8 locale they show
// as their characters in UTF-8, in any other locale 0x80-0x9F show as '?'; control bytes
// and the bytes without a character always do. The member words keep their 22 columns,
// Tessick's listing its 12. Into files and over the channel the bytes stay as they are.
TEST(TerminalSession, ArchiveTextsShowInTheTerminalsCharacterSet) {
  // The listing converts names from code page 437 first (0x9B cent, 0x85 a-grave, 0xE9
  // Theta as T); test lines show the stored bytes.
  const std::string name = "c\x9B" "2J\xE9\x80\x81\x85\x1B.txt";
  const std::string comment = "caf\xE9 \x80\x9B" "1m\x81\tend\n";
  const std::string arj_name = "\xE9t\x9B\x80\x81.txt";
  ScratchDir dir;
  fixtures::ZipArchive zip;
  zip.members = {zip_member(name, "hello\n", 0)};
  zip.members[0].host_made_by = fixtures::ZIP_HOST_UNIX;
  zip.comment = comment;
  dir.write_file("t.zip", fixtures::write_zip(zip));
  fixtures::ZipArchive skipped;  // an encrypted member: a shell line with the name in 22 columns
  skipped.members = {zip_member(name, "hello\n", 0)};
  skipped.members[0].host_made_by = fixtures::ZIP_HOST_UNIX;
  skipped.members[0].flags = 1;
  dir.write_file("s.zip", fixtures::write_zip(skipped));
  const bool with_tessick = !testing_support::tessick_path().empty();
  if (with_tessick) {
    fixtures::ArjArchive arj;
    fixtures::ArjEntry member;
    member.name = arj_name;
    member.data = fixtures::to_bytes("data");
    arj.members = {member};
    dir.write_file("t.arj", fixtures::write_arj(arj));
  }

  struct Case {
    LocaleSetting locale;
    bool utf8;
    std::string tested, listed, comment, arj_listed;
  };
  const Case cases[] = {
      {{"LC_ALL", "C.UTF-8"}, true, "c›2Jé€?…?.txt", "c¢2JTÇüà?.txt", "café €›1m?\tend", "ét›€?.txt"},
      {{"LANG", "C.UTF-8"}, true, "c›2Jé€?…?.txt", "c¢2JTÇüà?.txt", "café €›1m?\tend", "ét›€?.txt"},
      {{"LC_ALL", "C"}, false, "c?2J\xE9????.txt", "c\xA2" "2JT\xC7\xFC\xE0?.txt", "caf\xE9 ??1m?\tend",
       "\xE9t???.txt"},
  };
  const std::size_t name_columns = name.size(), arj_columns = arj_name.size();
  for (const Case& c : cases) {
    const std::string where = std::string(c.locale.variable) + "=" + c.locale.value;
    const ChildOutcome t = at_terminal(dir.path, {testing_support::corvune_path(), "-t", "t.zip", "0"}, c.locale);
    EXPECT_EQ(t.exit_code, 0) << where;
    EXPECT_NE(t.err.find("\n" + c.comment + "\n"), std::string::npos) << where << "\n" << t.err;
    EXPECT_NE(t.err.find("\n  Testing: " + c.tested + std::string(22 - name_columns, ' ') + "  OK\n"), std::string::npos)
        << where << "\n" << t.err;
    const ChildOutcome l = at_terminal(dir.path, {testing_support::corvune_path(), "-l", "t.zip", "0"}, c.locale);
    EXPECT_NE(l.err.find(" " + c.listed + "\n"), std::string::npos) << where << "\n" << l.err;
    const ChildOutcome e = at_terminal(dir.path, {testing_support::corvune_path(), "-t", "s.zip", "0"}, c.locale);
    EXPECT_NE(e.err.find(" skipping: " + c.tested + std::string(22 - name_columns, ' ') + "  encrypted (not supported)\n"),
              std::string::npos)
        << where << "\n" << e.err;
    std::string seen = t.err + l.err + e.err;

    if (with_tessick) {
      const ChildOutcome a = at_terminal(dir.path, {testing_support::tessick_path(), "l", "t.arj", "0"}, c.locale);
      EXPECT_NE(a.err.find(c.arj_listed + std::string(12 - arj_columns, ' ') + "          4 "), std::string::npos)
          << where << "\n" << a.err;
      seen += a.err;
    }
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << where;
    if (c.utf8) {
      EXPECT_TRUE(clean_utf8(seen)) << where << "\n" << seen;
    } else {
      EXPECT_FALSE(holds_c1_bytes(seen)) << where << "\n" << seen;
    }
  }

  // Files and the channel, in a UTF-8 locale as well: the bytes as stored.
  const LocaleSetting utf8{"LC_ALL", "C.UTF-8"};
  const ChildOutcome t = run_program(dir.path, {testing_support::corvune_path(), "-t", "t.zip", "0"}, false, utf8);
  EXPECT_EQ(t.out, comment + "  Testing: " + name + std::string(22 - name_columns, ' ') + "  OK\nNo Errors\n");
  const testing_support::ShellRun channel = testing_support::run_under_shell(
      {testing_support::corvune_path(), "-l", "t.zip", "7"}, {.cwd = dir.path, .env = {{"LC_ALL", "C.UTF-8"}}});
  EXPECT_NE(channel.transcript.find("c\\xa22JT\\xc7\\xfc\\xe0\\x1b.txt"), std::string::npos) << channel.transcript;
  if (!with_tessick) return;
  const ChildOutcome a = run_program(dir.path, {testing_support::tessick_path(), "l", "t.arj", "0"}, false, utf8);
  EXPECT_NE(a.out.find("\n" + arj_name + std::string(12 - arj_columns, ' ') + "          4 "), std::string::npos) << a.out;
  const testing_support::ShellRun arj_channel = testing_support::run_under_shell(
      {testing_support::tessick_path(), "l", "t.arj", "7"}, {.cwd = dir.path, .env = {{"LC_ALL", "C.UTF-8"}}});
  EXPECT_NE(arj_channel.transcript.find("\\xe9t\\x9b\\x80\\x81.txt   "), std::string::npos) << arj_channel.transcript;
}

}  // namespace
