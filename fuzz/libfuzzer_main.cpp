// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The libFuzzer program of one target: PELMORA_FUZZ_ENTRY names its entry point.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelmora_fuzz::PELMORA_FUZZ_ENTRY(std::span<const std::uint8_t>(data, size));
  return 0;
}
