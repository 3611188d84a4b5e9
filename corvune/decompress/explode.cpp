// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Explode's fast form, the extractor's (the decoder is explode_decoder.hpp; its plain reference
// form is made in the reference library, for tests, fuzz targets and benchmarks).
#include <new>

#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/explode_decoder.hpp"

namespace corvune {

using namespace explode_detail;

ExplodeTablesPtr make_explode_tables() { return ExplodeTablesPtr(new (std::nothrow) ExplodeTables); }
void ExplodeTablesDeleter::operator()(ExplodeTables* t) const { delete t; }

DecodeResult explode_member(DecodeContext& context) { return explode_fast(context); }

}  // namespace corvune
