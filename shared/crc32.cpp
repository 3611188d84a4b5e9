#include "shared/crc32.hpp"

#include <bit>
#include <cstring>

namespace pelmora {
namespace {

// Slicing-by-8: slice[k][b] is the CRC of byte b followed by k zero bytes, so eight
// input bytes are folded with eight independent lookups instead of a dependent chain.
// Measured on the bench corpus: about 5x the byte-wise form.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_slices() {
  std::array<std::array<std::uint32_t, 256>, 8> s{};
  s[0] = crc32_table;
  for (int k = 1; k < 8; ++k)
    for (int n = 0; n < 256; ++n) s[k][n] = (s[k - 1][n] >> 8) ^ crc32_table[s[k - 1][n] & 0xFF];
  return s;
}
constexpr auto slice = make_slices();

}  // namespace

std::uint32_t update_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= crc;
    crc = slice[7][lo & 0xFF] ^ slice[6][(lo >> 8) & 0xFF] ^ slice[5][(lo >> 16) & 0xFF] ^
          slice[4][lo >> 24] ^ slice[3][hi & 0xFF] ^ slice[2][(hi >> 8) & 0xFF] ^
          slice[1][(hi >> 16) & 0xFF] ^ slice[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  return update_crc_bytewise(crc, {p, n});
}

}  // namespace pelmora
