// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "fuzz/targets.hpp"

#include <array>

namespace pelmora_fuzz {

namespace {

// The build defines PELMORA_FUZZ_HAVE_<name> for every target whose code is built.
constexpr Target targets[] = {
#if PELMORA_FUZZ_HAVE_inflate
    {"inflate", fuzz_inflate},
#endif
#if PELMORA_FUZZ_HAVE_chunk_inflate
    {"chunk_inflate", fuzz_chunk_inflate},
#endif
#if PELMORA_FUZZ_HAVE_explode
    {"explode", fuzz_explode},
#endif
#if PELMORA_FUZZ_HAVE_unshrink
    {"unshrink", fuzz_unshrink},
#endif
#if PELMORA_FUZZ_HAVE_unreduce
    {"unreduce", fuzz_unreduce},
#endif
#if PELMORA_FUZZ_HAVE_huffman
    {"huffman", fuzz_huffman},
#endif
#if PELMORA_FUZZ_HAVE_corvune_run
    {"corvune_run", fuzz_corvune_run},
#endif
#if PELMORA_FUZZ_HAVE_corvune_threads
    {"corvune_threads", fuzz_corvune_threads},
#endif
#if PELMORA_FUZZ_HAVE_arj_lzh
    {"arj_lzh", fuzz_arj_lzh},
#endif
#if PELMORA_FUZZ_HAVE_arj_fast
    {"arj_fast", fuzz_arj_fast},
#endif
#if PELMORA_FUZZ_HAVE_arj_table
    {"arj_table", fuzz_arj_table},
#endif
#if PELMORA_FUZZ_HAVE_tessick_run
    {"tessick_run", fuzz_tessick_run},
#endif
    {"", nullptr},
};

}  // namespace

// The closing entry with the null function keeps the array from being empty when no target is
// built, and is left out here: two built targets give three elements and a span of two, none gives
// one element and an empty span.
std::span<const Target> all_targets() { return std::span(targets).first(std::size(targets) - 1); }

// The result points into the static table, so it stays valid for the whole program. An unknown
// name, a target not built or an empty name gives null, since the closing entry is not searched.
const Target* find_target(std::string_view name) {
  for (const Target& t : all_targets())
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace pelmora_fuzz
