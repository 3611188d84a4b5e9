// The extraction and test driver: the batch walk of the central directory, admission of
// entries, the overwrite rules and questions, decoding and the CRC check, the summary.
#pragma once

#include "corvune/decompress/parallel_inflate.hpp"

namespace corvune {

inline constexpr int BATCH_SIZE = 64;

int process_members();
int admit_member();   // 0 admitted, 1 refused
// Decodes the member whose local header was just read, its output reset and, when it is
// extracted, its file open: 0, 1, 2, 5 or 50.
int decode_member();
// What the members of the last run decoded on several threads made of their chunks,
// summed (none in a run of one thread, nor for members decoded on one).
ParallelInflate::Stats parallel_inflate_stats();

}  // namespace corvune
