// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate's fast form, the extractor's (the decoder is inflate_decoder.hpp; its plain reference
// form is made in the reference library, for tests, fuzz targets and benchmarks).
#include <new>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/inflate_decoder.hpp"

namespace corvune {

using namespace inflate_detail;

InflateTablesPtr make_inflate_tables() { return InflateTablesPtr(new (std::nothrow) InflateTables); }
void InflateTablesDeleter::operator()(InflateTables* t) const { delete t; }

DecodeResult inflate_member(DecodeContext& context) { return inflate_with<FastBits>(context); }
void release_inflate_tables(InflateTables& tables) {
  FixedTables& f = tables.fixed;
  f.literal.reset();
  f.distance.reset();
  f.flat_made = false;
}

}  // namespace corvune
