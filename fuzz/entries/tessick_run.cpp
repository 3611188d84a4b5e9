// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The whole Tessick program on the input as an archive: byte 0 holds options, the rest is
// written as a.arj in the run's scratch directory, and tessick_main runs on it in-process
// with the commands l, t, x (with progress window), e, the member-name form, and both
// locate modes. The series runs twice from an empty directory, once with the fast
// decoders on four threads (members decoded ahead by workers) and once with the plain
// decoders, which run on the driver's thread alone.
//
// Option bit 0 rewrites every header's CRC-32 to match before the archive is written, so
// that a changed header gets past the CRC check and on to the checks of its fields, the
// members and their decoders; without it the archive is written as it is, and changed
// headers meet the CRC check.
//
// Checks: exit code 0 or 1; every file opened is closed again; both series send the same
// texts and boxes, end with the same exit codes and leave the same files (names, sizes,
// contents); nothing is created outside the run's directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"
#include "platform/channel.hpp"
#include "shared/crc32.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/headers.hpp"
#include "tessick/frontend/run.hpp"

namespace pelmora_fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t FIX_HEADER_CRCS = 0x01;

std::uint32_t field(const Bytes& b, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width && at + i < b.size(); ++i) value |= std::uint32_t(b[at + i]) << (8 * i);
  return value;
}

// Header CRC-32s rewritten in a copy of the archive (headers.hpp has the layout). The
// bytes of every header rewritten, and of its member's data, are taken: a CRC-32 field
// that lies in taken bytes is left, so that a later header found inside an earlier one
// or inside a member's data cannot spoil it.
class HeaderCrcFixer {
 public:
  explicit HeaderCrcFixer(std::span<const std::uint8_t> archive)
      : bytes_(archive.begin(), archive.end()), taken_(bytes_.size(), false) {}

  // Every header, as the reader meets them from each 0x60 0xEA that is not taken: the
  // first one there (the main header), each next one right after the one before and its
  // member's data. Locate mode and the reader take the first header whose CRC-32 matches.
  Bytes fixed() && {
    for (std::size_t start = 0; start + 1 < bytes_.size(); ++start) {
      if (taken_[start]) continue;
      std::size_t at = start;
      for (bool main = true;; main = false) {
        const std::size_t end = fix_header(at);
        if (end == 0) break;
        const std::size_t data_end = main ? end : std::min(bytes_.size(), end + field(bytes_, at + 16, 4));
        take(at, data_end);
        at = data_end;
      }
    }
    return std::move(bytes_);
  }

 private:
  // Rewrites the CRC-32 of the header at `at` and of its extended headers; the offset
  // after them, or 0 when no basic header with its CRC-32 fits there.
  std::size_t fix_header(std::size_t at) {
    if (at + 4 > bytes_.size() || bytes_[at] != tessick::ARJ_ID_FIRST || bytes_[at + 1] != tessick::ARJ_ID_SECOND)
      return 0;
    const std::size_t basic_size = field(bytes_, at + 2, 2);
    if (basic_size == 0 || basic_size > tessick::MAX_BASIC_SIZE) return 0;
    std::size_t pos = at + 4 + basic_size;
    if (!set_crc(at + 4, pos)) return 0;
    // The reader steps over extended headers without checking them.
    for (pos += 4; pos + 2 <= bytes_.size();) {
      const std::size_t size = field(bytes_, pos, 2);
      if (size == 0) return pos + 2;
      set_crc(pos + 2, pos + 2 + size);
      pos += 2 + size + 4;
    }
    return std::min(pos, bytes_.size());
  }

  // The CRC-32 of [from, crc_at) into the four bytes at crc_at, when they are there and free.
  bool set_crc(std::size_t from, std::size_t crc_at) {
    if (crc_at + 4 > bytes_.size()) return false;
    for (std::size_t i = crc_at; i < crc_at + 4; ++i)
      if (taken_[i]) return false;
    const std::uint32_t crc = ~pelmora::update_crc(pelmora::CRC32_INITIAL, {bytes_.data() + from, crc_at - from});
    for (std::size_t i = 0; i < 4; ++i) bytes_[crc_at + i] = std::uint8_t(crc >> (8 * i));
    return true;
  }

  void take(std::size_t from, std::size_t to) { std::fill(taken_.begin() + from, taken_.begin() + to, true); }

  Bytes bytes_;
  std::vector<bool> taken_;
};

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
  struct ThreadsSetting {
    ~ThreadsSetting() { ::unsetenv("PELMORA_THREADS"); }
  } threads_setting;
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
  ::setenv("PELMORA_THREADS", plain ? "1" : "4", 1);
  for (auto args : command_lines) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    tessick::reset_all_state();
    if (plain) {
      tessick::run.lzh_decoder = tessick::decode_methods_1_to_3_plain;
      tessick::run.method_4_decoder = tessick::decode_method_4_plain;
    }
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
  if (data.empty()) return;
  const std::span<const std::uint8_t> given = data.subspan(1);
  const Bytes archive = (data[0] & FIX_HEADER_CRCS) ? HeaderCrcFixer(given).fixed() : Bytes(given.begin(), given.end());
  const SeriesResult fast = run_series(archive, false);
  const SeriesResult plain = run_series(archive, true);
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
