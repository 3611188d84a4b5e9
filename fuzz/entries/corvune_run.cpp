// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The whole Corvune program on the input as an archive: the input is written as a.zip in
// the run's scratch directory, and corvune_main runs on it in-process with a series of
// command lines: the two listings, the test, extraction with overwriting through the
// six-argument form (pattern and progress window), extraction again over the files now
// present, extraction in text mode without paths, freshening, to standard output, and
// the comment alone. The second extraction and the freshening read fixed answers from
// standard input, so that their replace questions take every answer: yes, no, rename
// with an empty and then a new name, an invalid answer and none in the one (which skips
// the rest, as the end of the input would, so that the series is not slowed by a third
// full extraction), rename, no and all in the other. Questions after the last answer
// meet the end of the input.
//
// Checks: every run ends with one of the program's exit codes, closes every file it
// opened, and creates nothing outside the run's directory.
//
// Explode and Unreduce decode until the local header's uncompressed size, whatever the
// compressed data hold, so a few bytes with a size of a few gigabytes keep a run busy for
// minutes (docs/fuzzing.md lists it under the findings). To keep the fuzzer on other
// paths, every local header's uncompressed size above 1 MiB is cut to its low 20 bits
// before the input is written.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "corvune/frontend/frontend.hpp"
#include "corvune/run/options.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"
#include "platform/channel.hpp"

namespace pelmora_fuzz {

namespace {

bool known_exit_code(int code) {
  static constexpr std::array<int, 11> codes = {0, 1, 2, 3, 4, 5, 9, 10, 11, 50, 51};
  for (const int c : codes)
    if (c == code) return true;
  return false;
}

struct Command {
  std::vector<std::string> args;
  std::string_view answers;  // standard input of the run
};

int run_corvune(std::vector<std::string> args, std::string_view answers) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  corvune::reset_all_state();
  platform::channel_reset();
  const std::size_t descriptors = open_descriptors();
  int code;
  {
    QuietStreams quiet(answers);
    CapturedChannel channel;
    code = corvune::corvune_main(int(args.size()), argv.data());
  }
  corvune::reset_all_state();
  check(open_descriptors() == descriptors, "corvune " + args[1] + ": a file was left open after the run");
  return code;
}

}  // namespace

void fuzz_corvune_run(std::span<const std::uint8_t> data) {
  Scratch& scratch = Scratch::get();
  scratch.enter();
  write_file("a.zip", archive_with_bounded_sizes(data));
  const std::vector<Command> commands = {
      {{"corvune", "-v", "a.zip", "7"}, {}},
      {{"corvune", "-l", "a.zip", "7"}, {}},
      {{"corvune", "-t", "a.zip", "7"}, {}},
      {{"corvune", "-o", "a.zip", "7", "*", "9"}, {}},
      {{"corvune", "-", "a.zip", "7"}, "y\nn\nr\n\nrenamed\nx\nN\n"},
      {{"corvune", "-aojs", "a.zip", "7"}, {}},
      {{"corvune", "-f", "a.zip", "7"}, "r\nsub/fresh name\nn\nA\n"},
      {{"corvune", "-c", "a.zip", "7"}, {}},
      {{"corvune", "-z", "a.zip", "7"}, {}},
  };
  for (const Command& command : commands) {
    const int code = run_corvune(command.args, command.answers);
    if (!known_exit_code(code)) fail_property("corvune " + command.args[1] + ": exit code " + std::to_string(code));
  }
  scratch.leave();
}

}  // namespace pelmora_fuzz
