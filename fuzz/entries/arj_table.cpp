// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Tessick's code-table builder. Byte 0 picks the caller: the main code (510 symbols, 12
// bits), the length code (19, 8), the distance code (17, 8), or a free choice of symbol
// count and width; the following bytes are the code lengths (b % 17, or 17 and above
// for b >= 0xF8).
//
// Checks, against a plain model: BAD exactly for a length above 16, an incomplete or
// over-full set, or an impossible width; an all-zero set is NO_CODE and leaves the table
// as it was; and for a complete code every one of the 2^16 bit patterns leads to the
// symbol whose canonical code starts it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"
#include "tessick/decode/bit_input.hpp"

namespace pelmora_fuzz {

void fuzz_arj_table(std::span<const std::uint8_t> data) {
  using namespace tessick;
  InputReader in{data};
  unsigned count, bits;
  bool main_table;
  switch (in.take(1) % 4) {
    case 0: count = MAIN_SYMBOLS, bits = MAIN_TABLE_BITS, main_table = true; break;
    case 1: count = LENGTH_SYMBOLS, bits = AUX_TABLE_BITS, main_table = false; break;
    case 2: count = DISTANCE_SYMBOLS, bits = AUX_TABLE_BITS, main_table = false; break;
    default:
      count = in.take(2) % (MAIN_SYMBOLS + 2);  // 511 must be refused
      bits = in.take(1) % 17;
      main_table = true;
      break;
  }
  std::vector<std::uint8_t> lengths(count, 0);
  for (unsigned i = 0; i < count && i < in.rest().size(); ++i) {
    const unsigned b = in.rest()[i];
    lengths[i] = std::uint8_t(b < 0xF8 ? b % 17 : 17 + (b - 0xF8));
  }

  // Tables of the target's own, as a decoder's caller keeps them.
  const auto owned = std::make_unique<DecodeTables>();
  DecodeTables& tables = *owned;
  std::span<std::uint16_t> table = main_table ? std::span<std::uint16_t>(tables.symbol_table)
                                              : std::span<std::uint16_t>(tables.aux_table);
  std::fill(table.begin(), table.end(), std::uint16_t(0xA5A5));

  // The model.
  bool bad = count > MAIN_SYMBOLS || bits == 0 || bits >= 16 || table.size() < (std::size_t(1) << bits);
  std::uint64_t covered = 0;
  for (const std::uint8_t l : lengths) {
    if (l > 16) bad = true;
    else if (l > 0) covered += std::uint64_t(1) << (16 - l);
  }
  if (covered != 0 && covered != 65536) bad = true;

  const CodeBuild built = build_code_table(count, lengths, bits, table, tables);
  if (bad) {
    check(built == CodeBuild::BAD, "arj table: a bad set of lengths was accepted");
    return;
  }
  check(built != CodeBuild::BAD, "arj table: a valid set of lengths was refused");
  check((built == CodeBuild::NO_CODE) == (covered == 0), "arj table: an empty set and no code disagree");
  if (covered == 0) {
    check(std::all_of(table.begin(), table.end(), [](std::uint16_t v) { return v == 0xA5A5; }),
          "arj table: an all-zero set changed the table");
    return;
  }

  // Canonical codes, most significant bit first, aligned to 16 bits.
  std::vector<std::uint16_t> owner(65536, 0xFFFF);
  {
    std::array<std::uint32_t, 18> start{};
    std::array<std::uint32_t, 17> n{};
    for (const std::uint8_t l : lengths) ++n[l];
    for (unsigned l = 1; l <= 16; ++l) start[l + 1] = start[l] + (n[l] << (16 - l));
    for (unsigned s = 0; s < count; ++s) {
      const unsigned l = lengths[s];
      if (l == 0) continue;
      const std::uint32_t first = start[l];
      start[l] += 1u << (16 - l);
      std::fill(owner.begin() + first, owner.begin() + first + (1u << (16 - l)), std::uint16_t(s));
    }
  }
  for (std::uint32_t p = 0; p < 65536; ++p) {
    const unsigned got = lookup_symbol(tables, table.data(), bits, count, p);
    if (got != owner[p]) {
      char line[160];
      std::snprintf(line, sizeof line, "arj table: bits 0x%04x decode as %u, the code says %u", unsigned(p), got,
                    unsigned(owner[p]));
      fail_property(line);
      break;
    }
  }
}

}  // namespace pelmora_fuzz
