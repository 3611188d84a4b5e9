// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The plain reference forms of Corvune's decoders, which the fast forms are tested
// against: each a request at a time, as the format describes it.
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/explode_decoder.hpp"
#include "corvune/decompress/inflate_decoder.hpp"
#include "corvune/decompress/unreduce_decoder.hpp"
#include "corvune/decompress/unshrink_decoder.hpp"

namespace corvune {

DecodeResult inflate_member_plain(DecodeContext& context) {
  return inflate_detail::inflate_with<inflate_detail::PlainBits>(context);
}
DecodeResult explode_member_plain(DecodeContext& context) { return {explode_detail::explode_plain(context)}; }
DecodeResult unshrink_member_plain(DecodeContext& context) {
  unshrink_detail::unshrink_plain(context);
  return {};
}
DecodeResult unreduce_member_plain(DecodeContext& context) {
  return unreduce_detail::unreduce_with<unreduce_detail::SharedBits>(context);
}

}  // namespace corvune
