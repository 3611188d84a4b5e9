// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Byte-exact checks of the test-side ZIP writer: other tests trust its layouts when they
// cut or patch archives, so its fields must sit where the format puts them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "shared/crc32.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using fixtures::ZipArchive;
using fixtures::ZipLayout;
using fixtures::ZipMember;
using Bytes = std::vector<std::uint8_t>;

// Reads little-endian, so 0x50 0x4b gives 0x4b50. The at() calls throw when an offset lies past
// the end, which turns a wrong layout into a failed test instead of a stray read.
std::uint16_t u16(const Bytes& b, std::size_t at) { return std::uint16_t(b.at(at) | b.at(at + 1) << 8); }
// The upper half is widened before the shift; as a promoted int, a value of 0x8000 or more would
// overflow.
std::uint32_t u32(const Bytes& b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }

// Only name and data are set, so the expected bytes also pin the writer's defaults, among them the
// stamp 2000-01-01 12:00:00 and the external attribute 0x20.
TEST(ZipWriter, OneStoredMemberIsByteExact) {
  ZipArchive archive;
  ZipMember m;
  m.name = "a.txt";
  m.data = fixtures::to_bytes("hi\n");
  archive.members.push_back(m);
  const std::uint32_t crc = pelmora::crc32_of(m.data);
  Bytes expected = {
      0x50, 0x4b, 0x03, 0x04,  // local header signature
      20, 0,                   // version needed, host
      0, 0,                    // flags
      0, 0,                    // method: stored
      0x00, 0x60, 0x21, 0x28,  // time, date
      std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16), std::uint8_t(crc >> 24),
      3, 0, 0, 0,  // compressed size
      3, 0, 0, 0,  // uncompressed size
      5, 0, 0, 0,  // name length, extra length
      'a', '.', 't', 'x', 't', 'h', 'i', '\n',
      0x50, 0x4b, 0x01, 0x02,  // central header signature
      20, 0, 20, 0,            // made by, needed
      0, 0, 0, 0,              // flags, method
      0x00, 0x60, 0x21, 0x28,  // time, date
      std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16), std::uint8_t(crc >> 24),
      3, 0, 0, 0, 3, 0, 0, 0,  // sizes
      5, 0, 0, 0, 0, 0,        // name, extra, comment lengths
      0, 0, 0, 0,              // start disk, internal attributes
      0x20, 0, 0, 0,           // external attributes
      0, 0, 0, 0,              // local header offset
      'a', '.', 't', 'x', 't',
      0x50, 0x4b, 0x05, 0x06,  // end record signature
      0, 0, 0, 0,              // this disk, directory disk
      1, 0, 1, 0,              // entries on this disk, total
      51, 0, 0, 0,             // directory size
      38, 0, 0, 0,             // directory offset
      0, 0,                    // comment length
  };
  // The offsets follow from the record sizes: 30 + 5 name bytes put the data at 35, 3 data bytes
  // put the directory at 38, and its 46 + 5 = 51 bytes put the end record at 89.
  ZipLayout layout;
  EXPECT_EQ(fixtures::write_zip(archive, layout), expected);
  EXPECT_EQ(layout.local_offsets, std::vector<std::size_t>{0});
  EXPECT_EQ(layout.data_offsets, std::vector<std::size_t>{35});
  EXPECT_EQ(layout.central_offsets, std::vector<std::size_t>{38});
  EXPECT_EQ(layout.directory_offset, 38u);
  EXPECT_EQ(layout.end_record_offset, 89u);
}

// The layout always gives true positions in the finished file, whereas the offsets stored in the
// ZIP fields count the prefix only when adjust_offsets is set.
TEST(ZipWriter, PrefixOffsetsAreRecordedWithOrWithoutThePrefix) {
  for (bool adjust : {false, true}) {
    ZipArchive archive;
    archive.prefix = Bytes(100, 'x');
    archive.adjust_offsets = adjust;
    for (const char* name : {"one", "two"}) {
      ZipMember m;
      m.name = name;
      m.data = fixtures::to_bytes(name);
      archive.members.push_back(m);
    }
    ZipLayout layout;
    Bytes zip = fixtures::write_zip(archive, layout);
    // The bias is what the stored offsets lack. The second local header lies at 100 + 30 + 3 + 3 =
    // 136 and is stored as 136 when adjusted, otherwise as 36.
    const std::size_t bias = adjust ? 0 : 100;
    EXPECT_EQ(layout.local_offsets[0], 100u);
    EXPECT_EQ(u32(zip, layout.central_offsets[0] + fixtures::zip_field::CENTRAL_LOCAL_OFFSET), 100 - bias);
    EXPECT_EQ(u32(zip, layout.central_offsets[1] + fixtures::zip_field::CENTRAL_LOCAL_OFFSET),
              layout.local_offsets[1] - bias);
    EXPECT_EQ(u32(zip, layout.end_record_offset + fixtures::zip_field::END_DIRECTORY_OFFSET),
              layout.directory_offset - bias);
  }
}

// The signature in front of a data descriptor is optional in the format, so both forms are
// checked.
TEST(ZipWriter, DataDescriptorZeroesLocalFieldsAndFollowsTheData) {
  for (bool signature : {true, false}) {
    ZipArchive archive;
    ZipMember m;
    m.name = "d";
    m.data = fixtures::to_bytes("descriptor");
    m.flags = fixtures::ZIP_FLAG_DATA_DESCRIPTOR;
    m.data_descriptor_signature = signature;
    archive.members.push_back(m);
    ZipLayout layout;
    Bytes zip = fixtures::write_zip(archive, layout);
    // The field offsets are used without a base because the archive has no prefix and its first
    // local header starts at 0.
    for (std::size_t field : {fixtures::zip_field::LOCAL_CRC, fixtures::zip_field::LOCAL_COMPRESSED,
                              fixtures::zip_field::LOCAL_UNCOMPRESSED})
      EXPECT_EQ(u32(zip, field), 0u);
    // The data starts at 30 + 1 = 31 and has 10 bytes, so the descriptor begins at 41.
    std::size_t at = layout.data_offsets[0] + m.data.size();
    if (signature) {
      EXPECT_EQ(u32(zip, at), fixtures::ZIP_DESCRIPTOR_SIGNATURE);
      at += 4;
    }
    EXPECT_EQ(u32(zip, at), pelmora::crc32_of(m.data));
    EXPECT_EQ(u32(zip, at + 4), 10u);
    EXPECT_EQ(u32(zip, at + 8), 10u);
    // Nothing may lie between descriptor and directory: the directory starts at 57 with the
    // signature and at 53 without it.
    EXPECT_EQ(at + 12, layout.directory_offset);
  }
}

// Each override must change its own field and nothing else, so that tests can build archives whose
// fields contradict one another. The checks pair overridden fields with neighbours that must keep
// their true values.
TEST(ZipWriter, OverridesAreWrittenUnchecked) {
  ZipArchive archive;
  ZipMember m;
  m.name = std::string(260, 'n');
  // Only the local header uses this name: its length reads 5 and the data starts at 30 + 5 = 35,
  // while the directory carries the 260-character name.
  m.local_name = "short";
  m.method = 99;
  // These bytes are written as they stand, whatever the method says. The true compressed size is
  // 3, and the uncompressed size of 8 still comes from the length of "whatever".
  m.packed = Bytes{1, 2, 3};
  m.data = fixtures::to_bytes("whatever");
  m.crc = 0x12345678;
  // Affects the local header alone; the directory still records 3.
  m.local_compressed_size = 7;
  // Goes into the directory's length field only. The name itself still takes 260 bytes, as the end
  // record's position shows.
  m.name_length = 0xFFFF;
  m.comment = "c";
  archive.members.push_back(m);
  archive.total_entries = 9;
  archive.directory_size = 1;
  archive.comment = "zip comment";
  // Only the field says 3; all 11 comment bytes are still written.
  archive.comment_length = 3;
  archive.this_disk = 2;
  archive.trailer = {0xAA};
  ZipLayout layout;
  Bytes zip = fixtures::write_zip(archive, layout);
  namespace f = fixtures::zip_field;
  EXPECT_EQ(u16(zip, f::LOCAL_METHOD), 99);
  EXPECT_EQ(u32(zip, f::LOCAL_CRC), 0x12345678u);
  EXPECT_EQ(u32(zip, f::LOCAL_COMPRESSED), 7u);
  EXPECT_EQ(u32(zip, f::LOCAL_UNCOMPRESSED), 8u);
  EXPECT_EQ(u16(zip, f::LOCAL_NAME_LENGTH), 5);
  EXPECT_EQ(layout.data_offsets[0], 35u);
  const std::size_t c = layout.central_offsets[0];
  EXPECT_EQ(u32(zip, c + f::CENTRAL_COMPRESSED), 3u);
  EXPECT_EQ(u16(zip, c + f::CENTRAL_NAME_LENGTH), 0xFFFF);
  EXPECT_EQ(u16(zip, c + f::CENTRAL_COMMENT_LENGTH), 1);
  // 46 fixed bytes, the full 260-byte name and the 1-byte comment, not the 0xFFFF claimed by the
  // length field.
  EXPECT_EQ(layout.end_record_offset, c + 46 + 260 + 1);
  const std::size_t e = layout.end_record_offset;
  EXPECT_EQ(u16(zip, e + f::END_THIS_DISK), 2);
  EXPECT_EQ(u16(zip, e + f::END_ENTRIES_THIS_DISK), 1);
  EXPECT_EQ(u16(zip, e + f::END_TOTAL_ENTRIES), 9);
  EXPECT_EQ(u32(zip, e + f::END_DIRECTORY_SIZE), 1u);
  EXPECT_EQ(u16(zip, e + f::END_COMMENT_LENGTH), 3);
  // The end record's 22 fixed bytes, the 11 of the comment and the 1 of the trailer, which comes
  // last of all.
  EXPECT_EQ(zip.size(), e + 22 + 11 + 1);
  EXPECT_EQ(zip.back(), 0xAA);
}

}  // namespace
