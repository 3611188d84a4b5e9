// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ methods 1 to 3 (one decoder): input layout of fuzz_arj_decoder. Check: the fast
// and the plain form agree in status, output CRC-32, end position and messages.
#include "fuzz/support/tessick_bench.hpp"
#include "fuzz/targets.hpp"
#include "tessick/decode/decoders.hpp"

namespace pelmora_fuzz {

void fuzz_arj_lzh(std::span<const std::uint8_t> data) {
  fuzz_arj_decoder(data, tessick::decode_methods_1_to_3, tessick::decode_methods_1_to_3_plain, "arj methods 1-3");
}

}  // namespace pelmora_fuzz
