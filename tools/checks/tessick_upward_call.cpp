// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Calls from the decoders' layer up into the run's, linked with the decoders' objects alone:
// the link must fail on the run's function and on the run's state (tests:
// tessick_decode_upward_call).
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/run.hpp"

int main() {
  if (tessick::run.tables.symbol_len[0] != 0) return 2;  // a decoder reaching for the run's tables
  return tessick::fatal_error(tessick::MSG_BAD_HUFFMAN) == tessick::Status::OK ? 0 : 1;
}
