// The whole Tessick program on the input as an archive: the input is written as a.arj in
// the run's scratch directory, and tessick_main runs on it in-process with the commands
// l, t, x (with progress window), e, the member-name form, and both locate modes. The
// series runs twice from an empty directory, once with the fast and once with the plain
// decoders.
//
// Checks: exit code 0 or 1; every file opened is closed again; both series send the same texts and boxes, end with the same
// exit codes and leave the same files (names, sizes, contents); nothing is created
// outside the run's directory.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"
#include "platform/channel.hpp"
#include "tessick/decode/decoders.hpp"
#include "tessick/frontend/driver.hpp"

namespace pelmora_fuzz {

namespace {

struct SeriesResult {
  std::vector<int> exit_codes;
  std::vector<platform::ChannelRecord> records;
  std::map<std::string, std::string> files;  // path below the work directory -> contents
};

std::map<std::string, std::string> files_below(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir, ec).string();
    if (it->is_regular_file(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      files[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      files[rel] = "<not a regular file>";
    }
  }
  return files;
}

SeriesResult run_series(std::span<const std::uint8_t> data, bool plain) {
  Scratch& scratch = Scratch::get();
  scratch.enter();
  write_file("a.arj", data);
  const std::vector<std::vector<std::string>> command_lines = {
      {"tessick", "l", "a.arj", "7"},
      {"tessick", "t", "a.arj", "7", "9"},
      {"tessick", "x", "a.arj", "7", "9"},
      {"tessick", "e", "a.arj", "7"},
      {"tessick", "README.TXT", "a.arj", "7"},
      {"tessick", "l", "a.arj", "7", "-999"},
      {"tessick", "l", "a.arj", "7", "-998"},
  };
  SeriesResult result;
  for (auto args : command_lines) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    tessick::reset_all_state();
    tessick::decoder_selection.plain = plain;
    platform::channel_reset();
    const std::size_t descriptors = open_descriptors();
    int code;
    {
      QuietStreams quiet;
      CapturedChannel channel;
      code = tessick::tessick_main(int(args.size()), argv.data());
      for (auto& r : channel.take()) result.records.push_back(std::move(r));
    }
    tessick::reset_all_state();
    check(open_descriptors() == descriptors, "tessick " + args[1] + ": a file was left open after the run");
    if (code != tessick::EXIT_OK && code != tessick::EXIT_FATAL)
      fail_property("tessick " + args[1] + ": exit code " + std::to_string(code));
    result.exit_codes.push_back(code);
  }
  result.files = files_below(scratch.work());
  scratch.leave();
  return result;
}

}  // namespace

void fuzz_tessick_run(std::span<const std::uint8_t> data) {
  const SeriesResult fast = run_series(data, false);
  const SeriesResult plain = run_series(data, true);
  check(fast.exit_codes == plain.exit_codes, "tessick: exit codes differ between fast and plain decoders");
  if (fast.records != plain.records) {
    std::size_t i = 0;
    while (i < fast.records.size() && i < plain.records.size() && fast.records[i] == plain.records[i]) ++i;
    const std::string a = i < fast.records.size() ? fast.records[i].text : "<none>";
    const std::string b = i < plain.records.size() ? plain.records[i].text : "<none>";
    const std::string where =
        "record " + std::to_string(i) + ": fast [" + a.substr(0, 120) + "] plain [" + b.substr(0, 120) + "]";
    fail_property("tessick: channel records differ between fast and plain decoders; " + where);
  }
  check(fast.files == plain.files, "tessick: extracted files differ between fast and plain decoders");
}

}  // namespace pelmora_fuzz
