// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The shell channel over its two transports: the exact bytes of every record, how
// replies become answers, and what a program does when the shell goes away.
#include <cstdint>
#include <cstdlib>
#include <future>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/channel.hpp"
#include "shared/shell_message.hpp"
#include "tests/platform/process_helpers.hpp"

namespace {

using platform_test::ChannelEnds;
using platform_test::ShellScript;
using namespace std::string_literals;

constexpr unsigned QUESTION = pelmora::MB_YESNO | pelmora::MB_ICONQUESTION;

// The program's side in this process, a fake shell on a thread.
class ChannelTest : public ::testing::TestWithParam<bool> {
 protected:
  void start(ShellScript script = {}) {
    ends_ = platform_test::make_channel(GetParam());
    shell_ = std::async(std::launch::async, [this, script] {
      return platform_test::serve_records(ends_.shell_read, ends_.shell_write, script);
    });
    ::setenv("SHELL_CHANNEL", ends_.setting.c_str(), 1);
    platform::channel_reset();
  }
  // Closes the program's ends and returns what the shell received.
  std::vector<std::string> finish() {
    ::close(ends_.program_read);
    if (ends_.program_write != ends_.program_read) ::close(ends_.program_write);
    ::unsetenv("SHELL_CHANNEL");
    platform::channel_reset();
    return shell_.get();
  }
  ChannelEnds ends_;
  std::future<std::vector<std::string>> shell_;
};

TEST_P(ChannelTest, RecordsCarryTheirBytesUnchanged) {
  start({.replies = {0, 0, 0, 1, 0, 0}});
  const std::string eight_bit = "na\xEFve \x81\xFF\x00 end"s;  // 8-bit bytes and a NUL: 13 bytes
  const std::string two_lines = "name\nwith line feed\r\n";   // 21 bytes
  platform::send_message(7, pelmora::WM_REPORT_LINE, "Error: can't find zipfile [ a.zip ]");
  platform::send_message(65535, pelmora::WM_SETTEXT, eight_bit);
  platform::send_message(0, pelmora::WM_SETTEXT, "");
  EXPECT_EQ(platform::message_box("About", two_lines, pelmora::MB_ICONINFORMATION), pelmora::IDOK);
  platform::message_beep(pelmora::MB_ICONEXCLAMATION);
  platform::send_progress(12, "42");
  EXPECT_EQ(finish(), (std::vector<std::string>{
                          "SEND 7 1025 35\nError: can't find zipfile [ a.zip ]\n",
                          "SEND 65535 12 13\n" + eight_bit + "\n",
                          "SEND 0 12 0\n\n",
                          "BOX 64 5 21\nAbout" + two_lines + "\n",
                          "BEEP 48\n",
                          "SEND 12 12 2\n42\n",
                      }));
}

TEST_P(ChannelTest, LongTextsPassWhole) {
  start();
  std::string text(300000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = char(i & 0xFF);
  platform::send_message(3, pelmora::WM_REPORT_LINE, text);
  platform::send_message(3, pelmora::WM_REPORT_LINE, "after");
  const auto records = finish();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "SEND 3 1025 300000\n" + text + "\n");
  EXPECT_EQ(records[1], "SEND 3 1025 5\nafter\n");
}

TEST_P(ChannelTest, RepliesBecomeButtons) {
  // Questions are Yes only on a 6; OK boxes are OK whatever the shell says.
  start({.replies = {6, 7, 1, 99, 6, 7}});
  EXPECT_EQ(platform::message_box("Pelmora Unzip", "q1", QUESTION), pelmora::IDYES);
  EXPECT_EQ(platform::message_box("Pelmora Unzip", "q2", QUESTION), pelmora::IDNO);
  EXPECT_EQ(platform::message_box("Pelmora Unzip", "q3", QUESTION), pelmora::IDNO);
  EXPECT_EQ(platform::message_box("Pelmora Unzip", "q4", QUESTION), pelmora::IDNO);
  EXPECT_EQ(platform::message_box("Pelmora Unzip", "w1", pelmora::MB_ICONEXCLAMATION), pelmora::IDOK);
  EXPECT_EQ(platform::message_box("Pelmora Unzip", "w2", pelmora::MB_ICONEXCLAMATION), pelmora::IDOK);
  const auto records = finish();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], "BOX 36 13 2\nPelmora Unzipq1\n");
  EXPECT_EQ(records[4], "BOX 48 13 2\nPelmora Unzipw1\n");
}

// Reply lines as shells write them. The digits after leading blanks are the number,
// whatever follows them; the program reads up to the LF and no further, so a second line
// written with the first is the next question's answer; a line that the end of input
// cuts off is no reply, and the channel is then broken.
TEST_P(ChannelTest, ReplyLinesOfEveryForm) {
  struct Case {
    const char* label;
    std::vector<std::string> bytes;  // written after the first and after the second question
    int first, second;
    std::size_t answered = SIZE_MAX;
  };
  constexpr int YES = pelmora::IDYES, NO = pelmora::IDNO;
  const Case cases[] = {
      {"plain", {"6\n", "7\n"}, YES, NO},
      {"leading blanks", {"  \t6\n", " 7\n"}, YES, NO},
      {"CR before the LF", {"6\r\n", "7\r\n"}, YES, NO},
      {"text after the digits", {"6 yes\n", "6 6\n"}, YES, YES},
      {"leading zeros", {"0006\n", "00\n"}, YES, NO},
      {"no digits", {"yes\n", "\n"}, NO, NO},
      {"digits after other text", {"x6\n", "- 6\n"}, NO, NO},
      {"numbers that end in 6", {"66\n", "16\n"}, NO, NO},
      {"more digits than fit", {std::string(40, '9') + "6\n", "6\n"}, NO, YES},
      {"two lines in one write", {"6\n7\n", ""}, YES, NO},
      {"cut off by the end of input", {"6"}, NO, NO, 1},
  };
  for (const Case& c : cases) {
    start({.answer_count = c.answered, .reply_bytes = c.bytes});
    EXPECT_EQ(platform::message_box("Pelmora Unzip", "q1", QUESTION), c.first) << c.label;
    EXPECT_EQ(platform::message_box("Pelmora Unzip", "q2", QUESTION), c.second) << c.label;
    const auto records = finish();
    ASSERT_FALSE(records.empty()) << c.label;
    EXPECT_EQ(records[0], "BOX 36 13 2\nPelmora Unzipq1\n") << c.label;
    EXPECT_EQ(records.size(), c.answered == 1 ? 1u : 2u) << c.label;
  }
}

// Descriptors that a shell left in non-blocking mode (an event loop's sockets or pipes):
// the program waits for room to write and for the reply instead of taking the first
// EAGAIN for a shell that has gone.
TEST_P(ChannelTest, NonBlockingDescriptorsAreWaitedOn) {
  start({.replies = {0, 6, 0}});
  for (const int fd : {ends_.program_read, ends_.program_write})
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::string text(2000000, 'n');  // far more than a pipe or a socket buffer holds
  platform::send_message(3, pelmora::WM_REPORT_LINE, text);
  EXPECT_EQ(platform::message_box("Pelmora Unzip", "q", QUESTION), pelmora::IDYES);
  platform::send_message(3, pelmora::WM_REPORT_LINE, "after");
  const auto records = finish();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0] == "SEND 3 1025 2000000\n" + text + "\n") << "the long record arrived changed";
  EXPECT_EQ(records[1], "BOX 36 13 1\nPelmora Unzipq\n");
  EXPECT_EQ(records[2], "SEND 3 1025 5\nafter\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, ChannelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pipes" : "Socket"; });

// Text the program left in its standard output stream (a file here, so the stream holds
// it until a flush) is written out before a record goes to the shell: the shell never
// sees a message before the output that came first.
TEST(ChannelOrder, StandardOutputIsWrittenBeforeEachRecord) {
  const ChannelEnds ends = platform_test::make_channel(false);
  auto written = [] {
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 ? long(st.st_size) : -1L;
  };
  auto body = [&] {
    ::close(ends.shell_read);
    std::fputs("  Testing: a.txt                   OK\n", stdout);  // 38 bytes
    platform::send_message(7, pelmora::WM_REPORT_LINE, "one");
    const long after_send = written();
    std::fputs("more", stdout);
    platform::message_box("Pelmora Unzip", "warning", pelmora::MB_ICONEXCLAMATION);
    const long after_box = written();
    std::fputs("and", stdout);
    platform::send_progress(9, "50");
    const long after_progress = written();
    return after_send == 38 && after_box == 42 && after_progress == 45 ? 0 : 1;
  };
  std::vector<std::string> records;
  platform_test::ChildSetup setup;
  setup.shell_channel = ends.setting;
  setup.while_running = [&] {
    ::close(ends.program_read);
    records = platform_test::serve_records(ends.shell_read, ends.shell_write, {});
  };
  const platform_test::ChildOutcome outcome = platform_test::run_in_child(body, setup);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "  Testing: a.txt                   OK\nmoreand");
  EXPECT_EQ(records.size(), 3u);
}

// The shell goes away; the program runs in a child process whose SIGPIPE action is the
// default, so a SIGPIPE would show as its death. The child reports what it got back.
struct BrokenCase {
  const char* name;
  ShellScript script;
  std::size_t records_seen;
  const char* answers;  // what the OK box and the question gave the program
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenChannelTest : public ::testing::TestWithParam<std::tuple<bool, BrokenCase>> {};

TEST_P(BrokenChannelTest, SendsFailSilentlyAndBoxesTakeTheirDefault) {
  const bool pipes = std::get<0>(GetParam());
  const BrokenCase& c = std::get<1>(GetParam());
  const ChannelEnds ends = platform_test::make_channel(pipes);
  auto close_ends = [](int a, int b) {
    ::close(a);
    if (b != a) ::close(b);
  };
  auto body = [&] {
    close_ends(ends.shell_read, ends.shell_write);
    platform::send_message(7, pelmora::WM_REPORT_LINE, "first");
    const int ok = platform::message_box("Pelmora Unzip", "warning", pelmora::MB_ICONEXCLAMATION);
    const int question = platform::message_box("Pelmora Unzip", "question", QUESTION);
    platform::message_beep(pelmora::MB_ICONEXCLAMATION);
    for (int i = 0; i < 3; ++i) platform::send_message(7, pelmora::WM_REPORT_LINE, std::string(100000, 'z'));
    std::printf("%d %d", ok, question);
    return 51;
  };
  std::vector<std::string> records;
  platform_test::ChildSetup setup;
  setup.shell_channel = ends.setting;
  setup.while_running = [&] {
    close_ends(ends.program_read, ends.program_write);
    records = platform_test::serve_records(ends.shell_read, ends.shell_write, c.script);
  };
  const platform_test::ChildOutcome outcome = platform_test::run_in_child(body, setup);

  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_code, 51);
  EXPECT_EQ(outcome.out, c.answers);
  EXPECT_EQ(records.size(), c.records_seen);
}

const BrokenCase broken_cases[] = {
    {"ClosedAtOnce", {.answer_count = 0}, 0, "1 7"},
    {"ClosedAfterReadingTheFirstRecord", {.answer_count = 0, .read_unanswered = true}, 1, "1 7"},
    {"ClosedBeforeTheQuestionIsAnswered", {.replies = {0, 6}, .answer_count = 2, .read_unanswered = true}, 3, "1 7"},
    {"ClosedAfterTheQuestion", {.replies = {0, 1, 6}, .answer_count = 3}, 3, "1 6"},
};

INSTANTIATE_TEST_SUITE_P(Transports, BrokenChannelTest,
                         ::testing::Combine(::testing::Values(false, true), ::testing::ValuesIn(broken_cases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Pipes" : "Socket") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
