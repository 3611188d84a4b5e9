// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The extraction and test driver: the batch walk of the central directory, admission of
// entries, the overwrite rules and questions, decoding and the CRC check, the summary.
#pragma once

#include <array>

#include "corvune/decompress/parallel_inflate.hpp"

namespace corvune {

inline constexpr int BATCH_SIZE = 64;

// Processes every member the central directory at the input's position admits (with a
// member pattern, those it matches) and returns the run's result code.
int process_members();
// What the members of the last run decoded on several threads made of their chunks,
// summed (none in a run of one thread, nor for members decoded on one): a counter for tests.
ParallelInflate::Stats parallel_inflate_stats();
// How many members of each method (0 to 8) the last run handed on from a record a worker
// made (none in a run of one thread): a counter for tests.
using MembersReplayed = std::array<unsigned, 9>;
MembersReplayed members_replayed();

}  // namespace corvune
