// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Helpers for running the tessick binary under the reference shell: transcript lines in
// refshell's form, and archives written into scratch folders.
#pragma once

#include <string>
#include <vector>

#include "tests/support/shell_run.hpp"
#include "tools/fixtures/arj_writer.hpp"

namespace tessick_e2e {

inline constexpr const char* SHELL = "7";     // shell window handle used by the tests
inline constexpr const char* PROGRESS = "9";  // progress window handle

// A text in refshell's transcript quoting: \\ \" \n \r \t, \xNN for other control bytes,
// 0x7F and bytes from 0x80.
std::string quoted(const std::string& text);
// The transcript line of a report line to window 7, and of percentages from..to to 9.
std::string line(const std::string& text);
std::string percents(int from, int to);
std::string exit_line(int code);

// Runs tessick with `args` in `cwd`.
testing_support::ShellRun tessick(const std::vector<std::string>& args, const std::string& cwd,
                                  const testing_support::ShellRunOptions& options = {});

// The texts of the report lines to window 7 in a transcript, unquoted.
std::vector<std::string> report_lines(const std::string& transcript);

// Writes `archive` as `name` into the folder and returns its path.
std::string put_archive(const testing_support::ScratchDir& dir, const std::string& name,
                        const fixtures::ArjArchive& archive);
std::string put_bytes(const testing_support::ScratchDir& dir, const std::string& name,
                      const std::vector<std::uint8_t>& bytes);

// A member of `method` holding `text`.
fixtures::ArjEntry member(const std::string& name, const std::string& text, int method = 0);

std::vector<std::uint8_t> bytes_of(const std::string& text);

}  // namespace tessick_e2e
