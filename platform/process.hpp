// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The process's surroundings, made safe before a program touches anything else.
#pragma once

#include <cstddef>

namespace platform {

// To be called first thing in main, before any file is opened:
// - each of the descriptors 0, 1 and 2 that the program was started without is opened on
//   /dev/null, so that no archive or output file can take its number (an archive opened
//   as descriptor 0 would answer the program's questions; an output file opened as
//   descriptor 1 would receive its lines). Standard input then reads as empty, and what is
//   written to a closed standard output or error goes nowhere.
// - SIGXFSZ is ignored, so that a write past the file-size limit (ulimit -f) fails with
//   EFBIG and takes the short-write path of the program, instead of killing it.
// - SIGINT, SIGTERM and SIGHUP, unless ignored from the start, remove the member's file
//   being written before they end the process (platform/interrupt.hpp).
void prepare_process();

// Loads the time zone once for the run. Without TZ in the environment the C library
// takes the system's zone (/etc/localtime) and, for every time conversion, looks at that
// file again to see whether it changed: three of the six status calls per extracted file.
// TZ=":/etc/localtime" names the same file, which the library then reads once. A TZ that
// is set stays as it is.
void settle_time_zone();

// The number of threads a run may decode with: PELMORA_THREADS when it holds a whole
// number from 1 to 1024, else the number of CPUs the process may run on (its affinity
// mask, so that `taskset -c 0` gives 1). 1 means the sequential run.
int decode_threads();

// The compressed bytes per chunk when one large deflated member is decoded on several
// threads: PELMORA_INFLATE_CHUNK when it holds a whole number from 4096 to 2^30 (tests
// make small members cross many chunks with it), else 0, the decoder's own choice.
std::size_t inflate_chunk_size();

// The workers that decode ahead in a run of `threads` threads. With many CPUs one is
// left to the driver, whose own work sets the pace on archives of small members: a test
// of 20000 of them on 15 CPUs took 49 ms with 15 workers and 42 ms with 14. With few, a
// worker more counts for more: on 4 CPUs the same test took 86 ms with 4 workers and
// 105 ms with 3 (and with 2 threads a single worker was slower than one thread).
constexpr int ahead_workers(int threads) { return threads >= 8 ? threads - 1 : threads; }

}  // namespace platform
