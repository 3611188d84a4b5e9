// CRC-32 of the ZIP and ARJ formats (ISO-HDLC): reflected polynomial 0xEDB88320,
// running value started at 0xFFFFFFFF and complemented at the end.
//
// `update_crc_bytewise` is the plain one-table-lookup-per-byte form. `update_crc` gives
// the same value with slicing-by-8 (eight tables, eight bytes per step); the tests
// require both to agree on every length and alignment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmora {

inline constexpr std::uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
inline constexpr std::uint32_t CRC32_INITIAL = 0xFFFFFFFFu;

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (CRC32_POLYNOMIAL ^ (c >> 1)) : (c >> 1);
    table[n] = c;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);

constexpr std::uint32_t update_crc_bytewise(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) crc = crc32_table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Folds `bytes` into the running value `crc` (not complemented).
std::uint32_t update_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// CRC-32 of a whole buffer, complemented: the value stored in archives.
inline std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return ~update_crc(CRC32_INITIAL, bytes);
}

}  // namespace pelmora
