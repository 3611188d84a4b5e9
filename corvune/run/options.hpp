// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune's run-wide state: the option flags and counters set from the command line,
// the archive name, the window handles and the two working buffers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/shell_message.hpp"

namespace corvune {

struct Options {
  // Flags hold 0 or 1, counters 0 or more (16-bit signed, as the scan computes them).
  std::int16_t text_mode = 0;        // a: LF written as CR LF
  std::int16_t to_stdout = 0;        // c, p: members go to standard output
  std::int16_t freshen = 0;          // f: only members whose file exists
  std::int16_t update = 0;           // u, f: replace only by a newer member
  std::int16_t junk_paths = 0;       // j, -d: drop the directory part of names
  std::int16_t never_overwrite = 0;  // n, v: skip existing files; picks the message number
  std::int16_t replace_all = 0;      // o
  std::int16_t replace_option = 0;   // o: no replace question, no VMS question
  std::int16_t quiet_level = 0;      // q, p (by 999)
  std::int16_t keep_spaces = 1;      // -s sets, s clears: spaces become underscores when 0
  std::int16_t test_mode = 0;        // t
  std::int16_t keep_name_case = 0;   // U, v
  std::int16_t keep_version = 0;     // V: keep ";version" suffixes
  std::int16_t list_level = 0;       // l, v
  std::int16_t comment_only = 0;     // z
  std::int16_t no_member_pattern = 1;
  std::string member_pattern;
  pelmora::Hwnd shell_hwnd = 0;
  pelmora::Hwnd progress_hwnd = 0;

  bool operator==(const Options&) const = default;
};

inline constexpr std::size_t INPUT_BUFFER_SIZE = 2052;   // one 2048-byte block + 4
inline constexpr std::size_t OUTPUT_BUFFER_SIZE = 2049;  // 2048 for output + 1 for comments
inline constexpr std::size_t BLOCK_SIZE = 2048;
inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;

struct RunState {
  Options options;
  // The whole archive path as given (plus ".zip" when the name rule adds it): the old
  // platform's 260-byte limit is not kept, so no path is cut short.
  std::string archive_name;
  std::uint64_t archive_size = 0;
  std::unique_ptr<std::uint8_t[]> input_buffer;   // INPUT_BUFFER_SIZE bytes
  std::unique_ptr<std::uint8_t[]> output_buffer;  // OUTPUT_BUFFER_SIZE bytes
  std::array<char, LINE_BUFFER_SIZE> line_buffer{};
};

extern RunState run;
inline Options& options = run.options;

// Puts every subsystem's process-wide state back to its start-of-run value, as a new
// process has it (each piece is registered where it is defined: shared/run_scoped.hpp).
void reset_all_state();

}  // namespace corvune
