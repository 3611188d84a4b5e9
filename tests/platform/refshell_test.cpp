// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The reference shell end to end: corvune's About box, option errors and exit codes
// over both transports, and a shell script as the program for the record forms, the
// answers, the escaping, protocol errors, standard input and how programs end.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shell_run.hpp"

namespace {

using testing_support::run_under_shell;
using testing_support::ScratchDir;
using testing_support::ShellRun;
using testing_support::ShellRunOptions;

const std::vector<std::string> transports[] = {{}, {"--transport", "pipes"}};

// A program written in sh that talks over SHELL_CHANNEL: `send FORMAT` writes a record
// (printf format) and prints the reply line on standard output.
ShellRun run_script(const std::string& script, ShellRunOptions options = {}) {
  const std::string prelude =
      "set -- $(echo \"${SHELL_CHANNEL#fd:}\" | tr , ' '); r=$1; w=${2:-$1}\n"
      "send() { printf \"$1\" >&$w; read reply <&$r; echo \"$reply\"; }\n";
  return run_under_shell({"/bin/sh", "-c", prelude + script}, options);
}

TEST(Refshell, CorvuneAboutBoxAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* answers;
    const char* transcript;
    int exit_code;
  };
  const Case cases[] = {
      {{}, "", "BOX info \"About\" \"Pelmora Unzip version 2.47\" -> OK\nEXIT 1\n", 1},
      {{"-x"}, "yes", "BOX info \"About\" \"Pelmora Unzip version 2.47\" -> YES\nEXIT 1\n", 1},
      {{"-b", "x", "7"}, "", "EXIT 10\n", 10},
      {{"-lt", "x", "7"},
       "",
       "SEND 7 0x0401 \"Error:   -at, -av, -ct, -cu, -cv, -fn, -tu, -tv, -uv combinations not allowed\"\nEXIT 10\n",
       10},
  };
  for (const auto& transport : transports) {
    for (const Case& c : cases) {
      std::vector<std::string> command = {testing_support::corvune_path()};
      command.insert(command.end(), c.args.begin(), c.args.end());
      const ShellRun run = run_under_shell(command, {.answers = c.answers, .refshell_options = transport});
      EXPECT_EQ(run.transcript, c.transcript) << testing::PrintToString(c.args) << testing::PrintToString(transport);
      EXPECT_EQ(run.exit_code, c.exit_code);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(Refshell, TextsAreEscapedInTheTranscript) {
  // corvune names the archive it cannot find, bytes as given on the command line.
  ScratchDir dir;
  const std::string name = "a\"b\\c\x01\x1F\x7F\x80\xE9\xFF\t\r\nz~ ";
  const ShellRun run = run_under_shell({testing_support::corvune_path(), "-x", name, "7"}, {.cwd = dir.path});
  EXPECT_EQ(run.transcript,
            "SEND 7 0x0401 \"Error: can't find zipfile [ a\\\"b\\\\c\\x01\\x1f\\x7f\\x80\\xe9\\xff\\t\\r\\nz~ .zip ]\"\n"
            "EXIT 9\n");
  EXPECT_EQ(run.exit_code, 9);
}

TEST(Refshell, RecordFormsAndAnswers) {
  const std::string script =
      "send 'SEND 65535 12 3\\nab\\351\\n'\n"
      "send 'SEND 0 1025 0\\n\\n'\n"
      "send 'SEND 3 70000 4\\nx\\ny\\n\\n'\n"
      "send 'BOX 64 5 3\\nAboutone\\n'\n"  // ok
      "send 'BOX 36 1 1\\nCT\\n'\n"        // YES
      "send 'BOX 48 1 1\\nCT\\n'\n"        // no, though an OK box
      "send 'BOX 36 1 1\\nCT\\n'\n"        // list used up: No
      "send 'BOX 0 1 1\\nCT\\n'\n"         // list used up: OK
      "send 'BOX 68 0 0\\n\\n'\n"          // Yes/No buttons with another icon: No
      "send 'BEEP 48\\n'\n"
      "echo to-stderr >&2\n"
      "exit 3\n";
  for (const auto& transport : transports) {
    const ShellRun run = run_script(script, {.answers = "ok,YES,,No,", .refshell_options = transport});
    EXPECT_EQ(run.transcript,
              "SEND 65535 0x000C \"ab\\xe9\"\n"
              "SEND 0 0x0401 \"\"\n"
              "SEND 3 0x11170 \"x\\ny\\n\"\n"
              "BOX info \"About\" \"one\" -> OK\n"
              "BOX question \"C\" \"T\" -> YES\n"
              "BOX exclamation \"C\" \"T\" -> NO\n"
              "BOX question \"C\" \"T\" -> NO\n"
              "BOX other(0) \"C\" \"T\" -> OK\n"
              "BOX other(68) \"\" \"\" -> NO\n"
              "BEEP 48\n"
              "EXIT 3\n")
        << testing::PrintToString(transport);
    EXPECT_EQ(run.out, "0\n0\n0\n1\n6\n7\n7\n1\n7\n0\n");
    EXPECT_EQ(run.err, "to-stderr\n");
    EXPECT_EQ(run.exit_code, 3);
  }
}

TEST(Refshell, MalformedRecordsEndReadingButNotTheRun) {
  struct Case {
    const char* output;  // printf format written to the channel
    const char* detail;
  };
  const Case cases[] = {
      {"HELLO\\n", "unknown record: HELLO"},
      {"SEND 1 2\\n", "bad SEND header: SEND 1 2"},
      {"SEND 1  2 3\\n", "bad SEND header: SEND 1  2 3"},
      {"SEND -1 2 0\\n\\n", "bad SEND header: SEND -1 2 0"},
      {"SEND 1 2 0x1\\n", "bad SEND header: SEND 1 2 0x1"},
      {"SEND 1 2 99999999999\\n", "bad SEND header: SEND 1 2 99999999999"},
      {"SEND 1 2 99999999\\n", "text too long: SEND 1 2 99999999"},
      {"SEND 1 2 5\\nabc", "record ends early: SEND 1 2 5"},
      {"SEND 1 2 1\\nab", "no LF after the text: SEND 1 2 1"},
      {"BOX 64 1\\nx\\n", "bad BOX header: BOX 64 1"},
      {"BOX 64 3 3\\nabc\\n", "record ends early: BOX 64 3 3"},
      {"BEEP\\n", "bad BEEP header: BEEP"},
      {"BEEP 1", "record header ends early: BEEP 1"},
      {"\\351\\n", "unknown record: \\xe9"},
  };
  for (const Case& c : cases) {
    // After its bad record the program closes the channel (a truncated record is only
    // seen as such at end of input) and ends on its own.
    const ShellRun run = run_script(std::string("send 'BEEP 7\\n'\nprintf '") + c.output +
                                    "' >&$w\neval \"exec $r<&- $w>&-\"\nexit 5\n");
    EXPECT_EQ(run.transcript, std::string("BEEP 7\nPROTOCOL-ERROR \"") + c.detail + "\"\nEXIT 5\n") << c.output;
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(run.exit_code, 5);
  }
  // A program blocked on its reply after a bad record is released with end of input.
  const ShellRun waiting = run_script("send 'HELLO\\n'\necho \"status $?\"\n");
  EXPECT_EQ(waiting.transcript, "PROTOCOL-ERROR \"unknown record: HELLO\"\nEXIT 0\n");
  EXPECT_EQ(waiting.out, "\nstatus 0\n");
  const std::string long_header = "SEND " + std::string(300, '1');
  const ShellRun run = run_script("printf '" + long_header + "\\n' >&$w\n");
  EXPECT_EQ(run.transcript.substr(0, 55), "PROTOCOL-ERROR \"record header too long: SEND 1111111111");
  EXPECT_TRUE(run.transcript.ends_with("\"\nEXIT 0\n"));
}

TEST(Refshell, StandardInputFromTextFileOrInheritance) {
  ScratchDir dir;
  dir.write_file("input", std::string("from\0file\n", 10));
  const std::vector<std::string> cat = {"/bin/sh", "-c", "cat"};
  EXPECT_EQ(run_under_shell(cat, {.stdin_text = "inherited\nlines"}).out, "inherited\nlines");
  EXPECT_EQ(run_under_shell(cat, {.stdin_text = "ignored", .refshell_options = {"--stdin-text", "given\ntext"}}).out,
            "given\ntext");
  EXPECT_EQ(run_under_shell(cat, {.refshell_options = {"--stdin-file", dir.file("input")}}).out,
            std::string("from\0file\n", 10));
  EXPECT_EQ(run_under_shell(cat).out, "");
}

TEST(Refshell, HowTheProgramEnded) {
  const ShellRun killed = run_under_shell({"/bin/sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.transcript, "SIGNAL 9\n");
  EXPECT_EQ(killed.exit_code, 128 + 9);

  const ShellRun missing = run_under_shell({"no-such-program-anywhere"});
  EXPECT_EQ(missing.transcript, "EXIT 127\n");
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("cannot run no-such-program-anywhere"), std::string::npos);

  // A program that closes the channel and goes on still has its exit code reported.
  const ShellRun closed = run_script("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-\nsleep 0\nexit 42\n");
  EXPECT_EQ(closed.transcript, "EXIT 42\n");
  EXPECT_EQ(closed.exit_code, 42);
}

TEST(Refshell, UsageErrorsAreRefshellsOwn) {
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {"--answers", "maybe"}, {"--transport", "carrier-pigeon"}, {"--bogus"}, {"--stdin-file", "/nonexistent/x"},
           {"--stdin-text", "a", "--stdin-file", "b"}, {"--fsize-limit", "-3"}}) {
    const ShellRun run = run_under_shell({"/bin/sh", "-c", "exit 0"}, {.refshell_options = options});
    EXPECT_EQ(run.exit_code, 125) << testing::PrintToString(options);
    EXPECT_EQ(run.transcript, "");
    EXPECT_NE(run.err.find("refshell: "), std::string::npos);
  }
}

TEST(ShellRun, WorkingDirectoryEnvironmentAndFileSizeLimit) {
  ScratchDir dir;
  const ShellRun run = run_under_shell({"/bin/sh", "-c", "pwd -P; echo \"$TZ $PELMORA_TEST_VALUE\"; printf 123456789 > f"},
                                       {.cwd = dir.path, .env = {{"PELMORA_TEST_VALUE", "v=1"}}, .file_size_limit = 4});
  EXPECT_EQ(run.out, std::filesystem::canonical(dir.path).string() + "\nUTC v=1\n");
  EXPECT_EQ(dir.read_file("f"), (std::vector<std::uint8_t>{'1', '2', '3', '4'}));
  // The program starts with SIGXFSZ at its default action: the shell writing past the
  // limit is killed, as under a real `ulimit -f`.
  EXPECT_TRUE(run.transcript.starts_with("SIGNAL ")) << run.transcript;

  const ShellRun zone = run_under_shell({"/bin/sh", "-c", "echo \"$TZ\""}, {.env = {{"TZ", "EST5EDT"}}});
  EXPECT_EQ(zone.out, "EST5EDT\n");
}

TEST(ShellRun, StandardDescriptorsClosedForTheProgram) {
  const char* script = "for fd in 0 1 2; do test -e /proc/$$/fd/$fd && echo \"$fd open\" >&3 || echo \"$fd closed\" >&3; done";
  ScratchDir dir;
  for (const auto& [closed, expected] : std::vector<std::pair<std::vector<int>, std::string>>{
           {{}, "0 open\n1 open\n2 open\n"}, {{0}, "0 closed\n1 open\n2 open\n"},
           {{0, 1, 2}, "0 closed\n1 closed\n2 closed\n"}}) {
    const std::string report = dir.file("report");
    const ShellRun run = run_under_shell({"/bin/sh", "-c", std::string("exec 3>'") + report + "'; " + script},
                                         {.closed_descriptors = closed});
    EXPECT_EQ(run.transcript, "EXIT 0\n");
    const auto bytes = dir.read_file("report");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  }
}

TEST(ShellRun, ScratchDirFilesAndRemoval) {
  std::string path;
  {
    ScratchDir dir;
    path = dir.path;
    dir.write_file("sub/deeper/file.bin", std::vector<std::uint8_t>{0, 1, 0xFF});
    EXPECT_TRUE(dir.exists("sub/deeper/file.bin"));
    EXPECT_FALSE(dir.exists("sub/other"));
    EXPECT_EQ(dir.read_file("sub/deeper/file.bin"), (std::vector<std::uint8_t>{0, 1, 0xFF}));
    EXPECT_TRUE(dir.read_file("absent").empty());
    // Read-only files and folders go too.
    std::filesystem::permissions(dir.file("sub/deeper/file.bin"), std::filesystem::perms::owner_read);
    std::filesystem::permissions(dir.file("sub/deeper"), std::filesystem::perms::owner_read);
    std::filesystem::permissions(dir.file("sub"), std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
