// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Byte-exact checks of the test-side ARJ writer: the extractor's tests trust its layouts
// when they cut or patch archives, so every field must sit where the format puts it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/crc32.hpp"
#include "tools/fixtures/arj_writer.hpp"

namespace {

using fixtures::ArjArchive;
using fixtures::ArjEntry;
using fixtures::ArjLayout;
using Bytes = std::vector<std::uint8_t>;
namespace field = fixtures::arj_field;

// Reads two bytes, low byte first. The shift binds tighter than the OR, and at() throws past the
// end, so a wrong offset fails the test instead of reading stray memory.
std::uint16_t u16(const Bytes& b, std::size_t at) { return std::uint16_t(b.at(at) | b.at(at + 1) << 8); }
// The upper half is widened to 32 unsigned bits before the shift. As a promoted int, a value of
// 0x8000 or more would be shifted into the sign bit.
std::uint32_t u32(const Bytes& b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }

// Writes the low byte first, the order u32 reads back: 0x12345678 goes out as 78 56 34 12.
void append32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// Header id, basic_size and the basic header, then its CRC-32 and an empty extended list.
void append_header(Bytes& out, const Bytes& basic) {
  // The size counts the basic header alone, without these four bytes or the CRC: 43 bytes give
  // 0x2B, 0x00. Two bytes hold it, so basic must stay below 65536 bytes.
  out.insert(out.end(), {0x60, 0xEA, std::uint8_t(basic.size()), std::uint8_t(basic.size() >> 8)});
  out.insert(out.end(), basic.begin(), basic.end());
  append32(out, pelmora::crc32_of(basic));
  out.insert(out.end(), {0, 0});  // no extended header
}

// Builds the whole archive by hand from literal bytes and compares it in one go. Since most entry
// fields are left unset, this also pins the writer's defaults, such as the stamp and the version
// bytes.
TEST(ArjWriter, OneStoredMemberIsByteExact) {
  ArjArchive archive;
  ArjEntry member;
  member.name = "docs/a.txt";
  member.comment = "c";
  member.data = {'h', 'i', '\n'};
  archive.members.push_back(member);
  const std::uint32_t crc = pelmora::crc32_of(member.data);

  // 30 fixed bytes and the two terminating NULs make 32. With 4 bytes before them, a 4-byte CRC
  // and the 2-byte list end, the main header takes 42 bytes.
  const Bytes main_basic = {
      30,                      // fixed_size
      11, 1, 2,                // version made, version needed, host (2)
      0, 0,                    // flags, method
      2, 0,                    // file type: comment header, reserved
      0x00, 0x00, 0x21, 0x21,  // stamp: time 0, date 0x2121
      0, 0, 0, 0,              // packed size
      0, 0, 0, 0,              // unpacked size
      0, 0, 0, 0,              // CRC-32 of no data
      0, 0,                    // name offset
      0, 0,                    // access mode (security envelope length) 0
      0, 0,                    // host extra
      0,                       // empty name
      0,                       // empty comment
  };
  // 30 fixed bytes, 11 for the name with its NUL and 2 for the comment with its NUL make 43.
  const Bytes member_basic = {
      30, 11, 1, 2, 0, 0,
      0, 0,                    // binary, reserved
      0x00, 0x00, 0x21, 0x21,  // stamp
      3, 0, 0, 0,              // packed size
      3, 0, 0, 0,              // unpacked size
      std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16), std::uint8_t(crc >> 24),
      5, 0,                    // name offset: "a.txt" after "docs/"
      0x20, 0,                 // access mode: archive bit
      0, 0,                    // host extra
      'd', 'o', 'c', 's', '/', 'a', '.', 't', 'x', 't', 0,
      'c', 0,
  };
  Bytes expected;
  append_header(expected, main_basic);
  append_header(expected, member_basic);
  expected.insert(expected.end(), {'h', 'i', '\n'});
  expected.insert(expected.end(), {0x60, 0xEA, 0, 0});  // end marker

  ArjLayout layout;
  EXPECT_EQ(fixtures::write_arj(archive, layout), expected);
  // Entry 0 of each layout list is the main header and entry 1 the first member, so a member's
  // index here is one higher than in archive.members.
  EXPECT_EQ(layout.header_offsets, (std::vector<std::size_t>{0, 42}));
  // The main header has no data, so its data offset is where the next header starts. The member's
  // data begin at 42 + 53 = 95.
  EXPECT_EQ(layout.data_offsets, (std::vector<std::size_t>{42, 42 + 4 + 43 + 4 + 2}));
  EXPECT_EQ(layout.data_sizes, (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(layout.end_marker_offset, expected.size() - 4);
}

// Follows one offset through the file, so each check depends on the sizes of the parts before it.
// The optional parts are all present at once to show that each one moves what comes after it.
TEST(ArjWriter, PrefixExtendedHeadersFixedExtraAndTrailer) {
  ArjArchive archive;
  archive.prefix = Bytes(100, 'M');
  archive.trailer = {0x1A, 0x1A};
  archive.main.extended_headers = {{1, 2, 3}};
  ArjEntry member;
  member.name = "x";
  member.data = {9};
  member.fixed_extra = {0xAA, 0xBB, 0xCC, 0xDD};
  // A reader that stops at the first size of 0 would not see the second header. The writer still
  // puts out both, each with its own CRC, and then the real list end.
  member.extended_headers = {{}, {7}};  // an empty one, written as size 0, ends the list early
  archive.members.push_back(member);
  ArjLayout layout;
  const Bytes arj = fixtures::write_arj(archive, layout);

  EXPECT_EQ(Bytes(arj.begin(), arj.begin() + 100), archive.prefix);
  // Main header: 32 basic bytes, CRC, then one extended header: size 3, bytes, CRC, end.
  std::size_t at = 100;
  EXPECT_EQ(layout.header_offsets[0], at);
  EXPECT_EQ(u16(arj, at + field::BASIC_SIZE), 32);
  // Skips id and size, the basic header and its CRC: 100 + 40 = 140, where the size of the
  // extended header stands.
  at += 4 + 32 + 4;
  EXPECT_EQ(u16(arj, at), 3);
  EXPECT_EQ(Bytes(arj.begin() + long(at) + 2, arj.begin() + long(at) + 5), (Bytes{1, 2, 3}));
  EXPECT_EQ(u32(arj, at + 5), pelmora::crc32_of(Bytes{1, 2, 3}));
  EXPECT_EQ(u16(arj, at + 9), 0);
  // Size field 2, contents 3, CRC 4 and list end 2 make 11 bytes, so the first member's header
  // starts at 151.
  EXPECT_EQ(layout.data_offsets[0], at + 11);

  // Member: fixed part of 34 bytes, the name at 4 + 34.
  const std::size_t h = layout.header_offsets[1];
  EXPECT_EQ(h, at + 11);
  EXPECT_EQ(arj[h + field::FIXED_SIZE], 34);
  // NAME is the name's offset after a fixed part of 30 bytes. Here the four extra bytes occupy
  // that place, read low byte first, and push the name back to 4 + 34.
  EXPECT_EQ(u32(arj, h + field::NAME), 0xDDCCBBAAu);
  EXPECT_EQ(arj[h + 4 + 34], 'x');
  const std::size_t basic_size = u16(arj, h + field::BASIC_SIZE);
  EXPECT_EQ(basic_size, 34u + 2 + 1);
  EXPECT_EQ(u32(arj, h + 4 + basic_size), pelmora::crc32_of(Bytes(arj.begin() + long(h) + 4,
                                                                 arj.begin() + long(h + 4 + basic_size))));
  // Offsets from here: size 0 at 0, its CRC at 2, size 1 at 6, the byte 7 at 8, its CRC at 9, the
  // list end at 13 and the member's data at 15.
  std::size_t ext = h + 4 + basic_size + 4;
  EXPECT_EQ(u16(arj, ext), 0);  // the empty extended header
  // The CRC-32 of no bytes is 0.
  EXPECT_EQ(u32(arj, ext + 2), 0u);
  EXPECT_EQ(u16(arj, ext + 6), 1);
  EXPECT_EQ(arj[ext + 8], 7);
  EXPECT_EQ(u16(arj, ext + 13), 0);
  EXPECT_EQ(layout.data_offsets[1], ext + 15);
  EXPECT_EQ(arj[ext + 15], 9);
  EXPECT_EQ(layout.end_marker_offset, ext + 16);
  // The trailer comes after the end marker, so end_marker_offset is not four bytes from the end of
  // the file in this archive.
  EXPECT_EQ(Bytes(arj.end() - 6, arj.end()), (Bytes{0x60, 0xEA, 0, 0, 0x1A, 0x1A}));
}

// Gives fields values that contradict each other or the contents, such as a packed size of 1000
// for one byte. The writer has to pass them through unchanged, since tests of damaged archives
// depend on that.
TEST(ArjWriter, OverridesAreWrittenUnchecked) {
  ArjArchive archive;
  archive.end_marker = false;
  ArjEntry member;
  member.name = "dir/sub/name";
  member.data = {1, 2, 3, 4};
  member.method = 7;
  // Packed bytes given here are written as they are, so method 7 needs no encoder.
  member.packed = Bytes{0xEE};
  member.flags = fixtures::ARJ_FLAG_GARBLED | fixtures::ARJ_FLAG_PATHSYM;
  member.file_type = fixtures::ARJ_TYPE_TEXT;
  member.host = fixtures::ARJ_HOST_MSDOS;
  member.version_made = 1;
  member.version_needed = 4;
  member.stamp = 0x12345678;
  member.access_mode = 0x21;
  member.host_extra = 0xBEEF;
  member.fixed_size = 20;
  member.packed_size = 1000;
  member.unpacked_size = 2000;
  member.data_crc = 0xCAFEF00D;
  // Lies beyond the 12 characters of the name.
  member.name_offset = 99;
  member.basic_crc = 0x01020304;
  member.write_extended_end = false;
  archive.members.push_back(member);
  ArjLayout layout;
  const Bytes arj = fixtures::write_arj(archive, layout);
  const std::size_t h = layout.header_offsets[1];
  EXPECT_EQ(arj[h + field::FIXED_SIZE], 20);
  EXPECT_EQ(arj[h + field::VERSION_MADE], 1);
  EXPECT_EQ(arj[h + field::VERSION_NEEDED], 4);
  EXPECT_EQ(arj[h + field::HOST], 0);
  EXPECT_EQ(arj[h + field::FLAGS], 0x11);
  EXPECT_EQ(arj[h + field::METHOD], 7);
  EXPECT_EQ(arj[h + field::FILE_TYPE], 1);
  EXPECT_EQ(u32(arj, h + field::STAMP), 0x12345678u);
  EXPECT_EQ(u32(arj, h + field::PACKED_SIZE), 1000u);
  EXPECT_EQ(u32(arj, h + field::UNPACKED_SIZE), 2000u);
  EXPECT_EQ(u32(arj, h + field::DATA_CRC), 0xCAFEF00Du);
  EXPECT_EQ(u16(arj, h + field::NAME_OFFSET), 99);
  EXPECT_EQ(u16(arj, h + field::ACCESS_MODE), 0x21);
  EXPECT_EQ(u16(arj, h + field::HOST_EXTRA), 0xBEEF);
  const std::size_t basic_size = u16(arj, h + field::BASIC_SIZE);
  // The override of 20 changes just the fixed_size byte. The fixed part still takes 30 bytes,
  // followed by 13 for the name with its NUL and 1 for the empty comment.
  EXPECT_EQ(basic_size, 30u + 13 + 1);
  EXPECT_EQ(u32(arj, h + 4 + basic_size), 0x01020304u);
  // No extended list end: the packed byte follows the CRC, and nothing after it.
  EXPECT_EQ(layout.data_offsets[1], h + 4 + basic_size + 4);
  // With end_marker off as well, the single packed byte is the last of the file.
  EXPECT_EQ(arj.size(), layout.data_offsets[1] + 1);
  EXPECT_EQ(arj.back(), 0xEE);
}

TEST(ArjWriter, RawBasicHeaderAndSizeOverride) {
  ArjArchive archive;
  ArjEntry member;
  // Replaces the whole basic header, so the name and comment in it have no terminator for a reader
  // to find.
  member.raw_basic = Bytes(40, 'Z');  // no NUL anywhere
  archive.members.push_back(member);
  ArjEntry huge = member;
  // Changes the size field alone; the copied 40 raw bytes stay the same.
  huge.basic_size = 2601;
  archive.members.push_back(huge);
  ArjLayout layout;
  const Bytes arj = fixtures::write_arj(archive, layout);
  const std::size_t h = layout.header_offsets[1];
  EXPECT_EQ(u16(arj, h + field::BASIC_SIZE), 40);
  EXPECT_EQ(Bytes(arj.begin() + long(h) + 4, arj.begin() + long(h) + 44), Bytes(40, 'Z'));
  EXPECT_EQ(u32(arj, h + 44), pelmora::crc32_of(Bytes(40, 'Z')));
  EXPECT_EQ(u16(arj, layout.header_offsets[2] + field::BASIC_SIZE), 2601);
  // The first member has no data, so the next header follows its list end directly, 50 bytes on.
  EXPECT_EQ(layout.header_offsets[2] - h, 4u + 40 + 4 + 2);
}

TEST(ArjWriter, CompressedMembersCarryTheirSizesAndCrc) {
  const Bytes data = fixtures::make_arj_bench_data(40000, 3);
  for (int method = 0; method <= 4; ++method) {
    SCOPED_TRACE(method);
    ArjArchive archive;
    ArjEntry member;
    member.name = "m";
    member.method = std::uint8_t(method);
    member.data = data;
    archive.members.push_back(member);
    ArjLayout layout;
    const Bytes arj = fixtures::write_arj(archive, layout);
    const std::size_t h = layout.header_offsets[1];
    // Encoding the same data separately with default options gives the bytes to expect, so the
    // encoder must be deterministic.
    const Bytes packed = fixtures::arj_encode(method, data);
    EXPECT_EQ(arj[h + field::METHOD], method);
    EXPECT_EQ(u32(arj, h + field::PACKED_SIZE), packed.size());
    EXPECT_EQ(u32(arj, h + field::UNPACKED_SIZE), data.size());
    EXPECT_EQ(u32(arj, h + field::DATA_CRC), pelmora::crc32_of(data));
    EXPECT_EQ(Bytes(arj.begin() + long(layout.data_offsets[1]),
                    arj.begin() + long(layout.data_offsets[1] + packed.size())),
              packed);
    // Method 0 is left out because stored data do not shrink. For the others, fewer than 20000
    // bytes shows that the data were really compressed.
    if (method != 0) {
      EXPECT_LT(packed.size(), data.size() / 2);
    }
  }
}

TEST(ArjWriter, BenchArchiveSplitsIntoMembers) {
  ArjLayout layout;
  // Without members the file is the 42-byte main header and the 4-byte end marker.
  const Bytes arj = fixtures::write_arj(ArjArchive{}, layout);
  EXPECT_EQ(arj.size(), layout.end_marker_offset + 4);
  const Bytes bench = fixtures::make_arj_bench_archive(4, (8u << 20) + 1000);
  // Two members: 8 MB and 1000 bytes.
  std::size_t at = 0, headers = 0;
  std::vector<std::uint32_t> sizes;
  // Walks from header to header until the basic size of 0 in the end marker. If a step went wrong
  // and ran off the end, at() would throw.
  while (u16(bench, at + field::BASIC_SIZE) != 0) {
    // The first header is the main one and is not counted as a member.
    if (headers++ > 0) sizes.push_back(u32(bench, at + field::UNPACKED_SIZE));
    // The 2 stands for an empty extended list, so this step works only for headers without
    // extended ones. Both reads use the old offset, because the sum is complete before at changes.
    at += 4 + u16(bench, at + field::BASIC_SIZE) + 4 + 2 + u32(bench, at + field::PACKED_SIZE);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{8u << 20, 1000}));
  // The walk stops on the marker, so its four bytes must be the last ones, with no trailer.
  EXPECT_EQ(at + 4, bench.size());
}

}  // namespace
