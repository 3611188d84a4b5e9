// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Unshrink's fast form, the extractor's (the decoder is unshrink_decoder.hpp; its plain reference
// form is made in the reference library, for tests, fuzz targets and benchmarks).
#include <new>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/unshrink_decoder.hpp"

namespace corvune {

using namespace unshrink_detail;

ShrinkBuffersPtr make_shrink_buffers() { return ShrinkBuffersPtr(new (std::nothrow) ShrinkBuffers); }
void ShrinkBuffersDeleter::operator()(ShrinkBuffers* b) const { delete b; }

DecodeResult unshrink_member(DecodeContext& context) { return unshrink_fast(context); }

}  // namespace corvune
