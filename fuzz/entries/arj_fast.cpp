// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ method 4: input layout of fuzz_arj_decoder. Check: the fast and the plain form
// agree in status, output CRC-32, end position and messages.
#include "fuzz/support/tessick_bench.hpp"
#include "fuzz/targets.hpp"
#include "tessick/decode/decoders.hpp"

namespace pelmora_fuzz {

void fuzz_arj_fast(std::span<const std::uint8_t> data) {
  fuzz_arj_decoder(data, tessick::decode_method_4, tessick::decode_method_4_plain, "arj method 4");
}

}  // namespace pelmora_fuzz
