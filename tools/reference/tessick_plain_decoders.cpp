// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The plain reference forms of Tessick's decoders, which the fast forms are tested against.
#include "tessick/decode/decoders.hpp"
#include "tessick/decode/fast_decoder.hpp"
#include "tessick/decode/lzh_decoder.hpp"

namespace tessick {

Status decode_methods_1_to_3_plain(MemberDecode& member) { return lzh_detail::decode_plain(member); }
Status decode_method_4_plain(MemberDecode& member) { return method4_detail::decode_plain(member); }

}  // namespace tessick
