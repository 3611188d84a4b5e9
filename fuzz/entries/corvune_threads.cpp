// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The whole Corvune program on the input as an archive, each run made twice, on one
// thread and on four: the test (-t), printing to standard output (-p) and extraction
// with overwriting (-o, with a progress window). The two runs of a command must give the
// same exit code, channel records, standard error text and, for the extraction, the same
// files with the same bytes. (Standard output is discarded by the sandbox; -p's bytes
// pass through the same replay as the test's and the extraction's.) Local sizes are
// bounded as for corvune_run.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvune/frontend/frontend.hpp"
#include "corvune/run/options.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"
#include "platform/channel.hpp"

namespace pelmora_fuzz {

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = 0;
  std::string err;
  std::vector<platform::ChannelRecord> records;
  std::vector<std::pair<std::string, std::string>> files;  // name and bytes, sorted
};

// The files of the work directory but the archive.
std::vector<std::pair<std::string, std::string>> files_here() {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().string();
    if (name == "./a.zip" || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

Outcome run_with_threads(const char* threads, std::vector<std::string> args, std::span<const std::uint8_t> archive) {
  Scratch& scratch = Scratch::get();
  scratch.enter();
  write_file("a.zip", archive);
  ::setenv("PELMORA_THREADS", threads, 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Outcome outcome;
  corvune::reset_all_state();
  platform::channel_reset();
  {
    QuietStreams quiet;
    CapturedChannel channel;
    outcome.code = corvune::corvune_main(int(args.size()), argv.data());
    outcome.err = quiet.text();
    outcome.records = channel.take();
  }
  corvune::reset_all_state();
  ::unsetenv("PELMORA_THREADS");
  outcome.files = files_here();
  scratch.leave();
  return outcome;
}

}  // namespace

void fuzz_corvune_threads(std::span<const std::uint8_t> input) {
  const std::vector<std::uint8_t> data = archive_with_bounded_sizes(input);
  const std::vector<std::vector<std::string>> commands = {
      {"corvune", "-t", "a.zip", "7"},
      {"corvune", "-p", "a.zip", "7"},
      {"corvune", "-o", "a.zip", "7", "*", "9"},
  };
  for (const auto& command : commands) {
    const Outcome one = run_with_threads("1", command, data);
    const Outcome four = run_with_threads("4", command, data);
    const std::string what = "corvune " + command[1] + " on one thread and on four: ";
    check(one.code == four.code, what + "exit codes differ");
    check(one.err == four.err, what + "standard error differs");
    check(one.records == four.records, what + "channel records differ");
    check(one.files == four.files, what + "files differ");
  }
}

}  // namespace pelmora_fuzz
