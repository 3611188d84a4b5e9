// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The member bit stream: most significant bit first, zeros after packed_size, 0xFF past
// the end of the file, and the archive left where the plain reader stops fetching. The
// fast reader must give the same bits and leave the archive at the same place.
#include <gtest/gtest.h>

#include <random>

#include "tessick/decode/bit_input.hpp"
#include "tessick/frontend/driver.hpp"
#include "tests/tessick/tessick_support.hpp"

namespace {

using tessick::ArchiveStream;
using tessick::BitWindow;
using tessick::FastBitInput;
using tessick::PlainBitInput;

struct OpenMember {
  ArchiveStream archive;
  OpenMember(const std::vector<std::uint8_t>& file, std::size_t data_start) {
    archive.open(tessick_test::scratch_file("bits.bin", file).c_str());
    archive.seek(data_start);
  }
};

TEST(BitInput, TakeZeroConsumesNothingAndSixteenGivesTheFirstTwoBytes) {
  OpenMember m({0xAB, 0xCD, 0xEF}, 0);
  PlainBitInput in(m.archive, 3);
  in.start_bit_input();
  EXPECT_EQ(in.take_bits(0), 0u);
  EXPECT_EQ(in.take_bits(16), 0xABCDu);
  EXPECT_EQ(in.take_bits(8), 0xEFu);
}

TEST(BitInput, OneByteMemberGivesItsByteThenZerosAndReadsNoFurther) {
  // The byte after the member (0x77) belongs to the next header and is never fetched.
  OpenMember m({0x11, 0x5A, 0x77, 0x77}, 1);
  PlainBitInput in(m.archive, 1);
  in.start_bit_input();
  EXPECT_EQ(in.take_bits(16), 0x5A00u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(in.take_bits(16), 0u);
  EXPECT_EQ(m.archive.tell(), 2u);
}

TEST(BitInput, BytesPastTheEndOfTheFileReadAsOnesThenZerosPastPackedSize) {
  // packed_size 4, but the file ends after 2 bytes of data.
  OpenMember m({0x12, 0x34}, 0);
  PlainBitInput in(m.archive, 4);
  in.start_bit_input();
  EXPECT_EQ(in.take_bits(16), 0x1234u);
  EXPECT_EQ(in.take_bits(16), 0xFFFFu);
  EXPECT_EQ(in.take_bits(16), 0x0000u);
  EXPECT_EQ(m.archive.tell(), 2u);
}

TEST(BitInput, FastReaderAgreesWithPlainReaderOnBitsAndFinalPosition) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const std::size_t data = rng() % 200;
    const std::size_t lead = rng() % 5;
    std::vector<std::uint8_t> file(lead + data + rng() % 4);
    for (auto& b : file) b = std::uint8_t(rng());
    // packed_size may reach beyond the file, and the file may go on after the member.
    const std::uint32_t packed = std::uint32_t(rng() % (data + 8));
    std::vector<unsigned> widths(rng() % 120);
    for (auto& w : widths) w = rng() % 17;

    OpenMember plain_member(file, lead);
    PlainBitInput plain(plain_member.archive, packed);
    plain.start_bit_input();
    OpenMember fast_member(file, lead);
    FastBitInput fast(fast_member.archive, packed);
    BitWindow w = fast.start();
    for (unsigned width : widths) {
      w = fast.refill(w);
      ASSERT_EQ(w.take(width), plain.take_bits(width)) << "round " << round;
    }
    fast.finish(fast.bits_taken(w));
    EXPECT_EQ(fast_member.archive.tell(), plain_member.archive.tell()) << "round " << round;
  }
}

}  // namespace
