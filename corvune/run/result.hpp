// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune's result codes. Every routine that can fail returns one of these and callers
// keep the largest; the run's exit code is the largest met.
#pragma once

namespace corvune {

inline constexpr int RESULT_NONE = 0;
inline constexpr int RESULT_WARNING = 1;           // warnings; About box shown
inline constexpr int RESULT_ERROR = 2;             // an error that processing went past
inline constexpr int RESULT_BAD_STRUCTURE = 3;     // the directory cannot be followed
inline constexpr int RESULT_NO_BUFFERS = 4;        // input or output buffer not allocated
inline constexpr int RESULT_DECODER_MEMORY = 5;    // a decoder ran out of memory
inline constexpr int RESULT_NOT_FOUND = 9;         // archive not found or not opened
inline constexpr int RESULT_BAD_OPTIONS = 10;      // unknown option or forbidden combination
inline constexpr int RESULT_MULTI_DISK = 11;       // one disk of a multi-disk set
inline constexpr int RESULT_WRITE_FAILED = 50;     // output not created or not written
inline constexpr int RESULT_EARLY_END = 51;        // the archive ended where more was needed

inline int raise_to(int& level, int result) {
  if (result > level) level = result;
  return level;
}

}  // namespace corvune
