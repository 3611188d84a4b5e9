// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Calls from Corvune's decoders' layer up into the extractor's, linked with the decoders'
// objects alone: the link must fail on the run's decoding context and on the run's
// decoder counts (test: corvune_decompress_upward_call).
#include "corvune/extract/output.hpp"

int main() {
  if (corvune::decoder_input.compressed_remaining != 0) return 2;  // a decoder reaching for the run's counts
  return corvune::main_decode_context().in.method;
}
