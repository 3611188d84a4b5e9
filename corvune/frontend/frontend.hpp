// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune's main routine: command line, option scan, archive name, window handles,
// buffers, the run and the closing line.
#pragma once

namespace corvune {

// The whole run; returns the exit code.
int corvune_main(int argc, char** argv);

// The option scan of argv[1] and the combination checks; returns RESULT_BAD_OPTIONS
// when the options are refused (after sending any line), else 0.
int scan_options(const char* argument);

}  // namespace corvune
