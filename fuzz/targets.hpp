// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The fuzz entry points. Each takes one input of any length and any content, runs program
// code on it with all process-wide state reset before and after, and checks what can be
// checked about the outcome (the plain and fast forms of a decoder agree, a zlib-valid
// Deflate stream decodes to zlib's bytes, a table decodes every code of its lengths,
// nothing is created outside the run's directory). A failed check goes to
// fail_property (fuzz/support/sandbox.hpp); memory faults are the sanitizers' business.
//
// The libFuzzer programs (fuzz/libfuzzer_main.cpp) call one entry each; the regression
// replay in the test suite calls them all on the saved inputs under fuzz/regressions/.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pelmora_fuzz {

using Entry = void (*)(std::span<const std::uint8_t> data);

struct Target {
  std::string_view name;  // also the folder name under fuzz/regressions/ and the corpus
  Entry entry;
};

// Every target of this build (the Tessick ones only when Tessick is built).
std::span<const Target> all_targets();
const Target* find_target(std::string_view name);

// Corvune decoders, through the real input and output path (fuzz/entries/corvune_decoders.cpp).
void fuzz_inflate(std::span<const std::uint8_t> data);
void fuzz_explode(std::span<const std::uint8_t> data);
void fuzz_unshrink(std::span<const std::uint8_t> data);
void fuzz_unreduce(std::span<const std::uint8_t> data);
void fuzz_huffman(std::span<const std::uint8_t> data);
// Inflate in chunks against the sequential Inflate (fuzz/entries/chunk_inflate.cpp).
void fuzz_chunk_inflate(std::span<const std::uint8_t> data);
// The whole Corvune program on the input as an archive (fuzz/entries/corvune_run.cpp).
void fuzz_corvune_run(std::span<const std::uint8_t> data);
// Runs of it on one thread and on four, compared (fuzz/entries/corvune_threads.cpp).
void fuzz_corvune_threads(std::span<const std::uint8_t> data);

// Tessick decoders and table builder (fuzz/entries/tessick_decoders.cpp) and the whole
// program (fuzz/entries/tessick_run.cpp).
void fuzz_arj_lzh(std::span<const std::uint8_t> data);
void fuzz_arj_fast(std::span<const std::uint8_t> data);
void fuzz_arj_table(std::span<const std::uint8_t> data);
void fuzz_tessick_run(std::span<const std::uint8_t> data);

}  // namespace pelmora_fuzz
