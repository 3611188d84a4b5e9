// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unreduce's fast form, the extractor's (the decoder is unreduce_decoder.hpp; its plain reference
// form is made in the reference library, for tests, fuzz targets and benchmarks).
#include <new>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/unreduce_decoder.hpp"

namespace corvune {

using namespace unreduce_detail;

DecodeResult unreduce_member(DecodeContext& context) { return unreduce_with<FastBits>(context); }

}  // namespace corvune
