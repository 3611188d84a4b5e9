// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// What Tessick's routines return, and the fatal texts' formats.
#pragma once

#include "shared/static_text.hpp"

namespace tessick {

// Result of every routine that can end the run. The values are the exit codes.
enum class [[nodiscard]] Status : int { OK = 0, FATAL = 1 };

// A format for a fatal text: always a constant of the program, never text from an
// archive or the command line (a StaticText is made only at compile time).
using FatalFormat = pelmora::StaticText;

// The fatal texts a decoder can end the run with.
inline constexpr FatalFormat MSG_OUT_OF_MEMORY = "Out of memory";
inline constexpr FatalFormat MSG_BAD_HUFFMAN = "Bad Huffman code";

}  // namespace tessick
