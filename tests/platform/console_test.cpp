// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Console rendering, used when no shell channel is given: lines, boxes, questions read
// from standard input, beeps and the progress bar. Each case runs in a child process
// whose standard streams are captured.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/channel.hpp"
#include "shared/shell_message.hpp"
#include "tests/platform/process_helpers.hpp"

namespace {

using platform_test::ChildOutcome;
using platform_test::ChildSetup;
using platform_test::run_in_child;

// The OK-box test passes an icon with no button bits and gets IDOK back without feeding any input;
// with the Yes/No bits the box reads its answer from standard input.
constexpr unsigned QUESTION = pelmora::MB_YESNO | pelmora::MB_ICONQUESTION;

TEST(Console, LinesGoToStandardOutputOrToStandardErrorBesideMemberData) {
  const ChildOutcome plain = run_in_child([] {
    platform::send_message(7, pelmora::WM_REPORT_LINE, "Extracting: a.txt");
    // The text has no final line feed and one is added on output, while the inner line feed passes
    // through as it is.
    platform::send_message(7, pelmora::WM_SETTEXT, "two\nlines");
    return 0;
  });
  EXPECT_EQ(plain.out, "Extracting: a.txt\ntwo\nlines\n");
  EXPECT_EQ(plain.err, "");

  const ChildOutcome with_data = run_in_child([] {
    // This setting is made in the child only, so it ends with that process and cannot reach
    // another case.
    platform::set_console_data_on_stdout(true);
    std::fputs("member bytes", stdout);
    platform::send_message(7, pelmora::WM_REPORT_LINE, "No Errors");
    return 0;
  });
  EXPECT_EQ(with_data.out, "member bytes");
  EXPECT_EQ(with_data.err, "No Errors\n");
}

TEST(Console, AChannelValueOfAnotherFormMeansTheConsoleAfterOneNote) {
  // Numbers too large for a descriptor are refused, not wrapped (4294967299 would be 3).
  for (const char* setting : {"", "fd:", "fd:x", "fd:3,", "fd:3;4", "socket:3", "fd:3,4x", "fd:1000001",
                              "fd:4294967299", "fd:3,18446744073709551619"}) {
    ChildSetup setup;
    setup.shell_channel = setting;
    const ChildOutcome o = run_in_child([] {
      platform::start_channel("corvune");
      platform::send_message(1, pelmora::WM_REPORT_LINE, "line");
      platform::message_box("About", "Pelmora Unzip version 2.47", pelmora::MB_ICONINFORMATION);
      return 0;
    }, setup);
    EXPECT_EQ(o.out, "line\n") << setting;
    // One note, before anything else, whatever the run shows after it.
    EXPECT_EQ(o.err, "corvune: SHELL_CHANNEL=" + std::string(setting) +
                         ": not of the form fd:N or fd:R,W; going on at the terminal\n"
                         "About: Pelmora Unzip version 2.47\n")
        << setting;
  }
}

TEST(Console, OkBoxesPrintCaptionAndText) {
  const ChildOutcome o = run_in_child([] {
    // The box's result leaves the child as its exit code, which keeps only eight bits; that is
    // enough for the button numbers compared in these tests.
    return platform::message_box("About", "Pelmora Unzip version 2.47", pelmora::MB_ICONINFORMATION);
  });
  EXPECT_EQ(o.exit_code, pelmora::IDOK);
  EXPECT_EQ(o.err, "About: Pelmora Unzip version 2.47\n");
  EXPECT_EQ(o.out, "");
}

TEST(Console, QuestionsReadOneLineFromStandardInput) {
  struct Case {
    const char* input;
    int answer;
  };
  const Case cases[] = {
      {"y\n", pelmora::IDYES}, {"Y\n", pelmora::IDYES}, {"yes\n", pelmora::IDYES}, {"y", pelmora::IDYES},
      {"n\n", pelmora::IDNO},  {"\n", pelmora::IDNO},   {" y\n", pelmora::IDNO},  {"", pelmora::IDNO},
  };
  for (const Case& c : cases) {
    ChildSetup setup;
    setup.stdin_bytes = c.input;
    const ChildOutcome o = run_in_child([] { return platform::message_box("Pelmora Unzip", "Overwrite?", QUESTION); }, setup);
    EXPECT_EQ(o.exit_code, c.answer) << '"' << c.input << '"';
    // At the end of input the program ends the question's line itself.
    EXPECT_EQ(o.err, std::string("Pelmora Unzip: Overwrite? [y/n] ") + (*c.input == '\0' ? "\n" : ""));
  }
}

TEST(Console, AQuestionConsumesItsWholeLineAndNoMore) {
  ChildSetup setup;
  // If the tail of the first line stayed in the input, the second question would take its answer
  // from there instead of from "n".
  setup.stdin_bytes = "y and a long tail that is not an answer to anything\nn\nnext line\n";
  const ChildOutcome o = run_in_child([] {
    const int first = platform::message_box("P", "1?", QUESTION);
    const int second = platform::message_box("P", "2?", QUESTION);
    char rest[64] = "";
    // Reading through the same stdin stream shows that the questions left the third line whole.
    // The code 99 marks an input that is already used up.
    if (std::fgets(rest, sizeof rest, stdin) == nullptr) return 99;
    std::printf("%d %d %s", first, second, rest);
    return 0;
  }, setup);
  EXPECT_EQ(o.out, "6 7 next line\n");
}

TEST(Console, BeepsAndProgressStayOffStandardErrorThatIsNoTerminal) {
  // With the default setup standard error is a memory file, so bell and bar characters would end
  // up as stray bytes in the captured text.
  const ChildOutcome o = run_in_child([] {
    platform::message_beep(pelmora::MB_ICONEXCLAMATION);
    platform::send_progress(5, "50");
    platform::send_progress(5, "100");
    return 0;
  });
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
}

// A bar is drawn after whatever the line holds so far, redrawn by backing over it and
// taken away at 100 or before any other text, so the terminal line ends up as the
// program wrote it.
TEST(Console, OnATerminalABeepRingsAndPercentagesDrawABarInTheLine) {
  ChildSetup setup;
  setup.stderr_is_terminal = true;
  setup.stdout_is_terminal = true;
  const ChildOutcome o = run_in_child([] {
    platform::message_beep(0);
    // These words have no line feed and wait in the stdio buffer, so standard output has to be
    // flushed before the bar is drawn; otherwise the bar would come ahead of them in the capture.
    std::fputs("  Testing: a ", stdout);  // the program's own words, not yet flushed
    platform::send_progress(0, "10");      // no progress window: nothing
    platform::send_progress(9, "25");
    platform::send_progress(9, "50");
    platform::send_progress(9, "100");
    std::fputs(" OK\n", stdout);
    platform::send_progress(9, "7");
    platform::send_message(1, pelmora::WM_REPORT_LINE, "a line takes the bar away first");
    platform::send_progress(9, "3");
    platform::end_console_progress();
    platform::end_console_progress();  // nothing left to take away
    return 0;
  }, setup);
  // A drawn bar is 27 columns wide: two brackets, 20 cells, a space, a three-column number and the
  // percent sign.
  const std::string width(27, '\b'), blank(27, ' ');
  // Going back, writing blanks and going back again leaves the cursor where the bar began, so the
  // next text starts there.
  const std::string erase = width + blank + width;
  // Each cell stands for 5 percent, rounded down: 25 fills 5 cells, 7 fills one and 3 none. Both
  // streams share the terminal, so their bytes arrive here in the order written. The value 100
  // draws no full bar, it only erases.
  EXPECT_EQ(o.err, "\a  Testing: a [#####...............]  25%" + width + "[##########..........]  50%" + erase +
                       " OK\n[#...................]   7%" + erase + "a line takes the bar away first\n" +
                       "[....................]   3%" + erase);
}

TEST(Console, NoBarBesideMemberDataOnTheSameTerminal) {
  ChildSetup both_terminal;
  both_terminal.stderr_is_terminal = true;
  both_terminal.stdout_is_terminal = true;
  ChildSetup err_terminal;
  err_terminal.stderr_is_terminal = true;
  struct Case {
    const char* what;
    // A reference, so both setups must be declared before the table and outlive it.
    const ChildSetup& setup;
    bool data_on_stdout;
    bool bar;
  };
  const Case cases[] = {
      {"data on a terminal", both_terminal, true, false},
      {"data into a pipe or file, bar on the terminal", err_terminal, true, true},
  };
  for (const Case& c : cases) {
    const bool data = c.data_on_stdout;
    const ChildOutcome o = run_in_child([data] {
      platform::set_console_data_on_stdout(data);
      platform::send_progress(9, "50");
      return 0;
    }, c.setup);
    const bool drawn = o.err.find("[##########..........]  50%") != std::string::npos;
    EXPECT_EQ(drawn, c.bar) << c.what;
    // Where no bar is expected, standard error must be entirely empty: backspaces or blanks from
    // an erase would fail here too.
    if (!c.bar) {
      EXPECT_EQ(o.err, "") << c.what;
    }
  }
}

// The environment a child runs shown() in: only `variable` of the locale variables set.
void name_locale(const char* variable, const char* locale) {
  for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) ::unsetenv(v);
  ::setenv(variable, locale, 1);
}

// Archive texts are Windows-1252. At a terminal in a UTF-8 locale each byte becomes its
// character in UTF-8; in another locale the bytes stay, but 0x80-0x9F are that set's
// control codes. In both, control bytes and the bytes without a character show as '?',
// and a padded text fills its columns in characters. The process's own locale stays C.
TEST(Console, ArchiveTextsAtATerminalInItsCharacterSet) {
  const std::string name = "n\x9B" "2J\xE9\x80\x81\x8D\x8F\x90\x9D\x1B\x7F\xFF";
  // 0x81 0x8D 0x8F 0x90 0x9D have no character, 0x1B 0x7F are control bytes
  const std::string utf8_name = "n›2Jé€" + std::string(7, '?') + "ÿ";
  const std::string other_name = "n?2J\xE9" + std::string(8, '?') + "\xFF";
  const std::string comment = "caf\xE9\tx\r\n\x85";
  struct Case {
    const char* variable;
    const char* locale;
    std::string name, comment, padded;
  };
  const Case cases[] = {
      {"LC_ALL", "C.UTF-8", utf8_name, "café\tx?\n…", "é€   |"},
      {"LANG", "C.UTF-8", utf8_name, "café\tx?\n…", "é€   |"},
      {"LC_CTYPE", "C.utf8", utf8_name, "café\tx?\n…", "é€   |"},
      // a locale the system lacks: the codeset in its name counts
      {"LC_ALL", "qq_QQ.UTF-8", utf8_name, "café\tx?\n…", "é€   |"},
      {"LC_ALL", "C", other_name, "caf\xE9\tx?\n?", "\xE9?   |"},
      {"LANG", "POSIX", other_name, "caf\xE9\tx?\n?", "\xE9?   |"},
      {"LC_ALL", "qq_QQ.ISO-8859-1", other_name, "caf\xE9\tx?\n?", "\xE9?   |"},
  };
  ChildSetup setup;
  setup.stderr_is_terminal = true;
  setup.stdout_is_terminal = true;
  for (const Case& c : cases) {
    const ChildOutcome o = run_in_child([&] {
      name_locale(c.variable, c.locale);
      std::fputs(platform::shown(name.c_str(), platform::ShownIn::STANDARD_ERROR), stderr);
      std::fputc('|', stderr);
      std::fputs(platform::shown(comment.c_str(), platform::ShownIn::STANDARD_OUTPUT, true), stdout);
      std::fflush(stdout);
      std::fputc('|', stderr);
      std::fprintf(stderr, "%-5s|", platform::shown_padded("\xE9\x80", platform::ShownIn::STANDARD_ERROR, 5));
      platform::send_message(1, pelmora::WM_REPORT_LINE, platform::shown(name.c_str(), platform::ShownIn::SHELL_LINE));
      platform::message_box("P", platform::shown(name.c_str(), platform::ShownIn::BOX), pelmora::MB_OK);
      return std::string(std::setlocale(LC_CTYPE, nullptr)) == "C" ? 0 : 1;
    }, setup);
    const std::string where = std::string(c.variable) + "=" + c.locale;
    EXPECT_EQ(o.exit_code, 0) << where << ": the process's locale changed";
    EXPECT_EQ(o.err, c.name + "|" + c.comment + "|" + c.padded + c.name + "\n" + "P: " + c.name + "\n") << where;
  }
}

// Off a terminal the texts stay byte for byte, whatever the locale, and a padded text is
// left to the format.
TEST(Console, ArchiveTextsIntoFilesAndPipesStayAsTheyAre) {
  const std::string name = "n\x9B\xE9\x80\x81\x1B\x7F\xFF";
  const ChildOutcome o = run_in_child([&name] {
    name_locale("LC_ALL", "C.UTF-8");
    std::fputs(platform::shown(name.c_str(), platform::ShownIn::STANDARD_ERROR), stderr);
    std::fprintf(stderr, "%-5s|", platform::shown_padded("\xE9\x80", platform::ShownIn::STANDARD_ERROR, 5));
    std::fputs(platform::shown(name.c_str(), platform::ShownIn::STANDARD_OUTPUT, true), stdout);
    platform::send_message(1, pelmora::WM_REPORT_LINE, platform::shown(name.c_str(), platform::ShownIn::SHELL_LINE));
    platform::message_box("P", platform::shown(name.c_str(), platform::ShownIn::BOX), pelmora::MB_OK);
    return 0;
  });
  EXPECT_EQ(o.out, name + name + "\n");
  EXPECT_EQ(o.err, name + "\xE9\x80   |P: " + name + "\n");
}

}  // namespace
