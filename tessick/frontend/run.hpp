// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The run's state: everything a run of Tessick keeps from its start to its end, in one
// object. Nothing else in the program outlives a call and changes (the decoders' state is
// their caller's; the test tessick_state_objects looks at the libraries for any other such
// object), so reset_all_state() is one assignment of a default-constructed RunState, and a
// second run in one process starts as a new process does.
#pragma once

#include <cstdint>
#include <string>

#include "shared/shell_message.hpp"
#include "tessick/decode/bit_input.hpp"
#include "tessick/decode/decoders.hpp"
#include "tessick/frontend/headers.hpp"
#include "tessick/frontend/listing.hpp"
#include "tessick/frontend/output.hpp"

namespace tessick {

struct RunState {
  char command_letter = 0;           // E, L, T or X once accepted
  std::string name_filter;           // member to extract with its path; empty: all
  std::string archive_name;          // after the extension rule
  pelmora::Hwnd shell_hwnd = 0;
  std::int16_t progress_hwnd = 0;    // 0: none; LOCATE_ARJ / LOCATE_ZIP: locate modes
  // Members whose CRC-32 did not match. Kept wider than 16 bits so that a run with
  // 32768 or more bad members cannot wrap to "no errors".
  std::int32_t bad_member_count = 0;
  std::string archive_date;          // stamp_text of the main header's stamp
  // Identification bytes that the search for the first header looks for.
  std::uint8_t id_first = ARJ_ID_FIRST;
  std::uint8_t id_second = ARJ_ID_SECOND;
  // The decoders of methods 1 to 3 and of method 4. A test may put others here (the
  // plain forms, to compare them with the fast ones): then the driver decodes every
  // member itself, since the workers decode with the fast forms.
  Decoder lzh_decoder = decode_methods_1_to_3;
  Decoder method_4_decoder = decode_method_4;
  bool own_decoders() const { return lzh_decoder == decode_methods_1_to_3 && method_4_decoder == decode_method_4; }

  HeaderState headers;
  ListingState listing;
  ProgressState progress;
  // The code tables of methods 1-3, as each block leaves them for the next, of the same
  // member or a later one; on cache lines of their own, since every block's table builds
  // read and write them from end to end.
  alignas(64) DecodeTables tables;
};

extern RunState run;

}  // namespace tessick
