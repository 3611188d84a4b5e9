// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// SHELL_CHANNEL values that name no usable channel, with the real programs: each run goes
// on at the terminal (its line on standard output, its exit code as ever) after one note
// on standard error naming the value and the reason; a usable channel carries the run
// with no note. The child starts with the same descriptors in every case, and only the
// value differs:
//   60, 61  the program's ends of two pipes (60 to read replies, 61 to write records)
//   62      a regular file
//   63      a terminal (the other side of a pseudo-terminal)
//   64      the program's end of a socket pair
//   99      not open
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/platform/process_helpers.hpp"
#include "tests/support/shell_run.hpp"

namespace {

using platform_test::ChannelEnds;
using platform_test::ChildOutcome;
using platform_test::ChildSetup;

constexpr int PIPE_READ = 60, PIPE_WRITE = 61, REGULAR_FILE = 62, TERMINAL = 63, SOCKET = 64, NOT_OPEN = 99;

enum class Served { NONE, PIPES, SOCKET };

struct SettingCase {
  const char* name;
  std::optional<std::string> setting;  // none: unset
  const char* reason;                  // in the note; nullptr: no note
  Served served;                       // the channel the run goes over, if any
};

const SettingCase setting_cases[] = {
    {"unset", std::nullopt, nullptr, Served::NONE},
    {"not open", "fd:99", "descriptor 99 is not open", Served::NONE},
    {"not a number", "fd:x", "not of the form fd:N or fd:R,W", Served::NONE},
    {"empty", "", "not of the form fd:N or fd:R,W", Served::NONE},
    {"no write descriptor", "fd:60,", "not of the form fd:N or fd:R,W", Served::NONE},
    {"regular file", "fd:62", "descriptor 62 is a regular file, not a socket or a pipe", Served::NONE},
    {"terminal", "fd:63", "descriptor 63 is a terminal, not a socket or a pipe", Served::NONE},
    {"write descriptor not open", "fd:60,99", "descriptor 99 is not open", Served::NONE},
    {"regular file to write", "fd:60,62", "descriptor 62 is a regular file, not a socket or a pipe", Served::NONE},
    {"pipe ends swapped", "fd:61,60", "descriptor 61 is not open for reading", Served::NONE},
    {"one pipe both ways", "fd:61", "descriptor 61 is a pipe, not a socket (two pipes are fd:R,W)", Served::NONE},
    {"two pipes", "fd:60,61", nullptr, Served::PIPES},
    {"socket", "fd:64", nullptr, Served::SOCKET},
};

// A run that sends one line and ends: the archive does not exist.
struct ProgramCase {
  const char* name;
  std::string path;
  std::vector<std::string> args;
  std::string line;
  int exit_code;
};

std::vector<ProgramCase> program_cases() {
  std::vector<ProgramCase> cases = {
      {"corvune", testing_support::corvune_path(), {"-t", "missing", "0"},
       "Error: can't find zipfile [ missing.zip ]", 9}};
  if (!testing_support::tessick_path().empty())
    cases.push_back({"tessick", testing_support::tessick_path(), {"t", "missing", "0"}, "Can't open missing.arj", 1});
  return cases;
}

void close_ends(const ChannelEnds& ends, bool program_side) {
  const int a = program_side ? ends.program_read : ends.shell_read;
  const int b = program_side ? ends.program_write : ends.shell_write;
  ::close(a);
  if (b != a) ::close(b);
}

TEST(ChannelSetting, AnUnusableValueIsNotedOnceAndTheRunGoesOnAtTheTerminal) {
  testing_support::ScratchDir dir;
  for (const ProgramCase& program : program_cases()) {
    for (const SettingCase& c : setting_cases) {
      SCOPED_TRACE(std::string(program.name) + ", " + c.name);
      const ChannelEnds pipes = platform_test::make_channel(true);
      const ChannelEnds socket = platform_test::make_channel(false);
      const int file = ::open(dir.file("regular").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const int terminal_side = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(file, 0);
      ASSERT_GE(terminal_side, 0);
      ASSERT_EQ(::grantpt(terminal_side), 0);
      ASSERT_EQ(::unlockpt(terminal_side), 0);
      const int terminal = ::open(::ptsname(terminal_side), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(terminal, 0);
      // Replies waiting on the terminal, so that a program that took it for a channel
      // would not wait for ever.
      ASSERT_EQ(::write(terminal_side, "0\n0\n0\n0\n", 8), 8);

      std::vector<std::string> records;
      ChildSetup setup;
      setup.shell_channel = c.setting;
      setup.while_running = [&] {
        close_ends(pipes, true);
        close_ends(socket, true);
        if (c.served == Served::PIPES) records = platform_test::serve_records(pipes.shell_read, pipes.shell_write, {});
        else close_ends(pipes, false);
        if (c.served == Served::SOCKET) records = platform_test::serve_records(socket.shell_read, socket.shell_write, {});
        else close_ends(socket, false);
      };
      const ChildOutcome o = platform_test::run_in_child([&] {
        // dup2 leaves the new descriptors open across exec.
        for (const auto& [from, to] : {std::pair{pipes.program_read, PIPE_READ}, {pipes.program_write, PIPE_WRITE},
                                      {file, REGULAR_FILE}, {terminal, TERMINAL}, {socket.program_read, SOCKET}})
          if (::dup2(from, to) != to) return 125;
        ::close(NOT_OPEN);
        std::vector<std::string> command = {program.path};
        command.insert(command.end(), program.args.begin(), program.args.end());
        return platform_test::exec_program(command, dir.path);
      }, setup);
      ::close(file);
      ::close(terminal);
      ::close(terminal_side);

      EXPECT_EQ(o.exit_code, program.exit_code);
      if (c.served != Served::NONE) {
        EXPECT_EQ(records, std::vector<std::string>{"SEND 0 1025 " + std::to_string(program.line.size()) + "\n" +
                                                    program.line + "\n"});
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        continue;
      }
      EXPECT_EQ(records, std::vector<std::string>{});
      EXPECT_EQ(o.out, program.line + "\n");
      if (c.reason == nullptr) {
        EXPECT_EQ(o.err, "");
      } else {
        EXPECT_EQ(o.err, std::string(program.name) + ": SHELL_CHANNEL=" + *c.setting + ": " + c.reason +
                             "; going on at the terminal\n");
      }
    }
  }
}

}  // namespace
