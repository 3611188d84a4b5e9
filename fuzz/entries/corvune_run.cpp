// The whole Corvune program on the input as an archive: the input is written as a.zip in
// the run's scratch directory, and corvune_main runs on it in-process with a series of
// command lines: the two listings, the test, extraction with overwriting through the
// six-argument form (pattern and progress window), extraction again over the files now
// present (its questions meet an empty standard input), extraction in text mode without
// paths, freshening, to standard output, and the comment alone.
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
#include <vector>

#include "corvune/frontend/frontend.hpp"
#include "corvune/frontend/options.hpp"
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

int run_corvune(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  corvune::reset_all_state();
  platform::channel_reset();
  const std::size_t descriptors = open_descriptors();
  int code;
  {
    QuietStreams quiet;
    CapturedChannel channel;
    code = corvune::corvune_main(int(args.size()), argv.data());
  }
  corvune::reset_all_state();
  check(open_descriptors() == descriptors, "corvune " + args[1] + ": a file was left open after the run");
  return code;
}

std::vector<std::uint8_t> with_bounded_sizes(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  constexpr std::size_t SIZE_FIELD = 22;  // uncompressed size in a local header
  for (std::size_t i = 0; i + SIZE_FIELD + 4 <= bytes.size(); ++i) {
    if (bytes[i] != 'P' || bytes[i + 1] != 'K' || bytes[i + 2] != 3 || bytes[i + 3] != 4) continue;
    std::uint8_t* field = bytes.data() + i + SIZE_FIELD;
    const std::uint32_t size = std::uint32_t(field[0]) | std::uint32_t(field[1]) << 8 |
                               std::uint32_t(field[2]) << 16 | std::uint32_t(field[3]) << 24;
    if (size > (1u << 20)) {
      field[2] &= 0x0F;
      field[3] = 0;
    }
  }
  return bytes;
}

}  // namespace

void fuzz_corvune_run(std::span<const std::uint8_t> data) {
  Scratch& scratch = Scratch::get();
  scratch.enter();
  write_file("a.zip", with_bounded_sizes(data));
  const std::vector<std::vector<std::string>> command_lines = {
      {"corvune", "-v", "a.zip", "7"},
      {"corvune", "-l", "a.zip", "7"},
      {"corvune", "-t", "a.zip", "7"},
      {"corvune", "-o", "a.zip", "7", "*", "9"},
      {"corvune", "-", "a.zip", "7"},
      {"corvune", "-aojs", "a.zip", "7"},
      {"corvune", "-f", "a.zip", "7"},
      {"corvune", "-c", "a.zip", "7"},
      {"corvune", "-z", "a.zip", "7"},
  };
  for (const auto& args : command_lines) {
    const int code = run_corvune(args);
    if (!known_exit_code(code)) fail_property("corvune " + args[1] + ": exit code " + std::to_string(code));
  }
  scratch.leave();
}

}  // namespace pelmora_fuzz
