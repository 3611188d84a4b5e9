// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The commonest command-line mistakes, with the real programs: no arguments, --help and
// --version (the About box), a forgotten dash or command, an unknown letter or command.
// Over a channel the shell receives exactly the records it always did and nothing goes
// to the standard streams; without one, the usage follows the program's own texts on
// standard error, whether that is a terminal or not, with the exit code unchanged.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/process_helpers.hpp"
#include "tests/support/shell_run.hpp"

namespace {

using platform_test::ChildOutcome;
using platform_test::ChildSetup;
using testing_support::run_under_shell;
using testing_support::ShellRun;

constexpr char CORVUNE_ABOUT[] = "BOX info \"About\" \"Pelmora Unzip version 2.47\" -> OK\nEXIT 1\n";
constexpr char TESSICK_ABOUT[] = "BOX info \"About\" \"Pelmora Oprax version 2.47\" -> OK\nEXIT 1\n";

struct Mistake {
  const char* program;  // corvune or tessick
  std::vector<std::string> args;
  const char* transcript;  // under the reference shell
  const char* terminal_out;  // the program's own texts at the terminal
  const char* terminal_err;
  int exit_code;
};

const Mistake mistakes[] = {
    {"corvune", {}, CORVUNE_ABOUT, "", "About: Pelmora Unzip version 2.47\n", 1},
    {"corvune", {"--help"}, CORVUNE_ABOUT, "", "About: Pelmora Unzip version 2.47\n", 1},
    {"corvune", {"--version"}, CORVUNE_ABOUT, "", "About: Pelmora Unzip version 2.47\n", 1},
    {"corvune", {"a.zip", "0"}, "EXIT 10\n", "", "", 10},  // the dash forgotten: ".zip" are the letters
    {"corvune", {"-h", "a.zip", "0"}, "EXIT 10\n", "", "", 10},
    {"corvune", {"--help", "a.zip", "0"}, "EXIT 10\n", "", "", 10},
    {"corvune", {"-tv", "a.zip", "0"},
     "SEND 0 0x000C \"Error:   -at, -av, -ct, -cu, -cv, -fn, -tu, -tv, -uv combinations not allowed\"\nEXIT 10\n",
     "Error:   -at, -av, -ct, -cu, -cv, -fn, -tu, -tv, -uv combinations not allowed\n", "", 10},
    {"tessick", {}, TESSICK_ABOUT, "", "About: Pelmora Oprax version 2.47\n", 1},
    {"tessick", {"--help"}, TESSICK_ABOUT, "", "About: Pelmora Oprax version 2.47\n", 1},
    {"tessick", {"--version"}, TESSICK_ABOUT, "", "About: Pelmora Oprax version 2.47\n", 1},
    {"tessick", {"a.arj", "0"}, TESSICK_ABOUT, "", "About: Pelmora Oprax version 2.47\n", 1},  // no command
    {"tessick", {"q", "a.arj", "0"}, "SEND 0 0x0401 \"Unknown command \\\"Q\\\": use E, L, T or X\"\nEXIT 1\n",
     "Unknown command \"Q\": use E, L, T or X\n", "", 1},
    {"tessick", {"h", "a.arj", "0"}, "SEND 0 0x0401 \"Unknown command \\\"H\\\": use E, L, T or X\"\nEXIT 1\n",
     "Unknown command \"H\": use E, L, T or X\n", "", 1},
};

std::string program_path(const std::string& program) {
  return program == "corvune" ? testing_support::corvune_path() : testing_support::tessick_path();
}

std::string described(const Mistake& m) { return m.program + testing::PrintToString(m.args); }

TEST(Usage, TheChannelCarriesTheRecordsItAlwaysDid) {
  testing_support::ScratchDir dir;
  for (const std::vector<std::string>& transport : {std::vector<std::string>{}, {"--transport", "pipes"}}) {
    for (const Mistake& m : mistakes) {
      if (program_path(m.program).empty()) continue;
      std::vector<std::string> command = {program_path(m.program)};
      command.insert(command.end(), m.args.begin(), m.args.end());
      const ShellRun run = run_under_shell(command, {.cwd = dir.path, .refshell_options = transport});
      const std::string what = described(m) + testing::PrintToString(transport);
      EXPECT_EQ(run.transcript, m.transcript) << what;
      EXPECT_EQ(run.exit_code, m.exit_code) << what;
      EXPECT_EQ(run.out, "") << what;
      EXPECT_EQ(run.err, "") << what;
    }
  }
}

TEST(Usage, WithoutAChannelTheUsageFollowsOnStandardError) {
  testing_support::ScratchDir dir;
  for (const bool at_terminal : {false, true}) {
    for (const Mistake& m : mistakes) {
      const std::string path = program_path(m.program);
      if (path.empty()) continue;
      std::vector<std::string> command = {path};
      command.insert(command.end(), m.args.begin(), m.args.end());
      ChildSetup setup;
      setup.stderr_is_terminal = at_terminal;
      const ChildOutcome o = platform_test::run_in_child([&] { return platform_test::exec_program(command, dir.path); },
                                                         setup);
      const std::string what = described(m) + (at_terminal ? " at a terminal" : " to a file");
      EXPECT_EQ(o.exit_code, m.exit_code) << what;
      EXPECT_EQ(o.out, m.terminal_out) << what;
      // The program's own texts, then the usage: its form first, the manual page last.
      const std::string& err = o.err;
      EXPECT_TRUE(err.starts_with(m.terminal_err + ("Usage: " + std::string(m.program) + " "))) << what << ":\n" << err;
      EXPECT_TRUE(err.ends_with("See man " + std::string(m.program) + ".\n")) << what << ":\n" << err;
      EXPECT_EQ(err.find("Usage: ", err.find("Usage: ") + 1), std::string::npos) << what << ": once";
    }
  }
}

TEST(Usage, ARunThatGoesAheadShowsNone) {
  testing_support::ScratchDir dir;
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* out;
    int exit_code;
  };
  const Case cases[] = {
      {"corvune", {"-t", "missing", "0"}, "Error: can't find zipfile [ missing.zip ]\n", 9},
      {"tessick", {"t", "missing", "0"}, "Can't open missing.arj\n", 1},
  };
  for (const Case& c : cases) {
    if (program_path(c.program).empty()) continue;
    std::vector<std::string> command = {program_path(c.program)};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const ChildOutcome o = platform_test::run_in_child([&] { return platform_test::exec_program(command, dir.path); });
    EXPECT_EQ(o.exit_code, c.exit_code) << c.program;
    EXPECT_EQ(o.out, c.out) << c.program;
    EXPECT_EQ(o.err, "") << c.program;
  }
}

}  // namespace
