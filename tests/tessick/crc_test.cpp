// Tessick's CRC-32 with folding gives the byte-wise value for every length and alignment,
// and for running values carried between calls.
#include <gtest/gtest.h>

#include <random>

#include "shared/crc32.hpp"
#include "tessick/frontend/crc.hpp"

namespace {

TEST(Crc, FoldingAgreesWithTheByteWiseFormOnEveryLengthAndAlignment) {
  tessick::build_crc_table();
  std::mt19937 rng(5);
  std::vector<std::uint8_t> data(70000);
  for (auto& b : data) b = std::uint8_t(rng());
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 700; ++length) {
      const std::span<const std::uint8_t> bytes(data.data() + offset, length);
      const std::uint32_t start = length % 3 == 0 ? pelmora::CRC32_INITIAL : std::uint32_t(rng());
      ASSERT_EQ(tessick::update_crc(start, bytes), pelmora::update_crc_bytewise(start, bytes))
          << "offset " << offset << " length " << length;
    }
  }
  EXPECT_EQ(tessick::update_crc(pelmora::CRC32_INITIAL, data), pelmora::update_crc_bytewise(pelmora::CRC32_INITIAL, data));
  // The check value of the CRC-32: "123456789" gives 0xCBF43926, here inside a long run.
  std::vector<std::uint8_t> nines(6400, 0);
  const char* digits = "123456789";
  nines.insert(nines.begin(), digits, digits + 9);
  EXPECT_EQ(~tessick::update_crc(pelmora::CRC32_INITIAL, {nines.data(), 9}), 0xCBF43926u);
  EXPECT_EQ(tessick::update_crc(pelmora::CRC32_INITIAL, nines), pelmora::update_crc_bytewise(pelmora::CRC32_INITIAL, nines));
}

}  // namespace
