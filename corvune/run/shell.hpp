// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune's lines to the shell window.
#pragma once

#include <cstdarg>
#include <span>
#include <string_view>

#include "shared/shell_message.hpp"

namespace corvune {

// Sends one line to the shell window: WM_SETTEXT while `never_overwrite` is set,
// WM_USER+1 otherwise.
void send_to_shell(std::string_view text);

// Sends a line straight as a set-text line, whatever `never_overwrite` holds (listing).
void send_set_text(std::string_view text);

// Formats into `buffer` (cut to its size, always NUL-terminated) and returns the text.
// The format is always a constant of the program; archive data go in as arguments.
std::string_view format_line(std::span<char> buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Formats into the run's line buffer and sends it with send_to_shell.
void send_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The warning box of Corvune: caption "Pelmora Unzip", exclamation icon, OK button.
void warning_box(std::string_view text);

inline constexpr const char* BINARY_MODE_HINT =
    "(please check that you have transferred or created the zipfile in the appropriate BINARY mode "
    "and that you have compiled unzip properly)";

}  // namespace corvune
