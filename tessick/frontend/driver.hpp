// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Tessick's run driver: command line, the fatal-error path and the lines to the shell
// window (the run-wide state is in run.hpp).
//
// A run ends in one of two ways: normally, with exit code 0 (or 1 when members failed
// their CRC-32), or through `fatal_error`, which sends one text and makes the run end
// with exit code 1. No routine exits the process: every routine that can meet a fatal
// condition returns a `Status`, and callers hand FATAL straight back up to
// `tessick_main`, which returns the exit code. Files are closed by their owners on the
// way out, so a partly written output file stays on disk as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessick/decode/status.hpp"

namespace tessick {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FATAL = 1;  // fatal error, About box, or members with bad CRC-32

// progress_hwnd values that select the locate modes instead of a run.
inline constexpr std::int16_t LOCATE_ARJ = -999;
inline constexpr std::int16_t LOCATE_ZIP = -998;

// Arguments 1 and 2 are taken up to this many characters.
inline constexpr std::size_t ARGUMENT_TEXT_MAX = 511;

// The fatal messages (and the decoders', in tessick/decode/status.hpp). `%s` takes the text argument of `fatal_error`; the formats have
// the run's bad-member count available as a second argument.
inline constexpr FatalFormat MSG_CANT_OPEN = "Can't open %s";
inline constexpr FatalFormat MSG_NOT_ARJ = "%s is not an ARJ archive";
inline constexpr FatalFormat MSG_INVALID_COMMENT_HEADER = "Invalid comment header";
inline constexpr FatalFormat MSG_BAD_HEADER = "Bad header";
inline constexpr FatalFormat MSG_HEADER_CRC = "Header CRC error!";
inline constexpr FatalFormat MSG_READ_ERROR = "Can't read file or unexpected end of file";
inline constexpr FatalFormat MSG_WRITE_ERROR = "Can't write file. Disk full?";
inline constexpr FatalFormat MSG_FOUND_ERRORS = "%sFound %5d error(s)!";
inline constexpr FatalFormat MSG_UNKNOWN_COMMAND = "Unknown command \"%s\": use E, L, T or X";

inline constexpr const char* ABOUT_TEXT = "Pelmora Oprax version 2.47";
inline constexpr const char* ABOUT_CAPTION = "About";

// The whole run; returns the exit code. Repeated runs in one process need
// reset_all_state() in between.
int tessick_main(int argc, char** argv);

// Puts the run's state (tessick::run, frontend/run.hpp: all of Tessick's process-wide
// state) back to its start-of-run value.
void reset_all_state();

// One text to the shell window, always as WM_USER+1.
void send_to_shell(std::string_view text);

// Formats `format` with `text` (and the bad-member count), sends it to the shell and
// returns FATAL; the caller hands that back up so that the run ends with exit code 1.
Status fatal_error(FatalFormat format, std::string_view text = {});

// The archive-name extension rule: a trailing dot is removed; otherwise ".arj" is
// appended when the part after the last "/" holds no dot.
std::string apply_extension_rule(std::string name);

}  // namespace tessick
