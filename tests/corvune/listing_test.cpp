// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Listing lines, headings, totals and the ratio arithmetic; the message number rule.
#include <gtest/gtest.h>

#include "corvune/archive/listing.hpp"
#include "tests/corvune/in_process.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using corvune_test::run_corvune;
using fixtures::ZipArchive;
using fixtures::ZipMember;

// Host 3 is Unix in the ZIP format.
ZipMember text_member(const std::string& name, const std::string& text, std::uint8_t host = 3) {
  ZipMember m;
  m.name = name;
  m.data = fixtures::to_bytes(text);
  m.host_made_by = host;
  return m;
}

// The sizes before and after packing, and the percentage saved that the column must show.
struct RatioCase {
  std::uint32_t u, c;
  int shown;
};

// The expected values fix the rounding and the 32-bit behaviour. For 100 and 120 the saving is
// -20; adding a half and cutting toward zero gives -19. For 3000000 and 1000000 it is 66.7, shown
// as 67. Sizes from 0x80000000 up behave as signed numbers: 0xFFFFFFFF counts as -1, so 1 and
// 0xFFFFFFFF give 1 - (-1) = 2, shown as 200. Size 0 must give 0 and not divide by zero.
TEST(ListingArithmetic, MemberRatio) {
  for (const RatioCase& r : {RatioCase{0, 0, 0}, RatioCase{10000, 3000, 70}, RatioCase{100, 120, -19},
                             RatioCase{3000000, 1000000, 67}, RatioCase{5, 5, 0}, RatioCase{2000000, 0, 100},
                             RatioCase{2000001, 0, 100}, RatioCase{0x80000000u, 1, 0},
                             RatioCase{0xFFFFFFFFu, 0, 100}, RatioCase{1, 0xFFFFFFFFu, 200}})
    EXPECT_EQ(corvune::member_ratio_column(r.u, r.c), r.shown) << r.u << " " << r.c;
}

// 3000000000 does not fit a signed 32-bit number; taken as unsigned, the saving is two thirds,
// shown as 67.
TEST(ListingArithmetic, TotalRatioIsUnsigned) {
  EXPECT_EQ(corvune::total_ratio_column(0, 0), 0);
  EXPECT_EQ(corvune::total_ratio_column(10000, 3000), 70);
  EXPECT_EQ(corvune::total_ratio_column(5000000, 1000000), 80);
  EXPECT_EQ(corvune::total_ratio_column(3000000000u, 1000000000u), 67);
}

TEST(Listing, LinesHeadingsAndMessageNumbers) {
  ZipArchive a;
  a.members.push_back(text_member("hello.txt", "hello"));
  const auto bytes = fixtures::write_zip(a);

  const auto l = run_corvune(bytes, "-l");
  EXPECT_EQ(l.exit_code, 0);
  ASSERT_EQ(l.records.size(), 4u);
  // 3610a686 is the CRC-32 of "hello".
  EXPECT_EQ(l.records[0].text, "      5  Stored       5   0%  01-01-00  12:00  3610a686   hello.txt");
  // The member line and the rule below it carry 0x000C, while the totals and the closing text
  // carry 0x0401.
  EXPECT_EQ(l.records[0].number, 0x000Cu);
  EXPECT_EQ(l.records[1].text, " ------          ------  ---                              -------");
  EXPECT_EQ(l.records[1].number, 0x000Cu);
  EXPECT_EQ(l.records[2].text, "      5               5   0%                              1      ");
  EXPECT_EQ(l.records[2].number, 0x0401u);
  EXPECT_EQ(l.records[3].text, "No Errors");
  EXPECT_EQ(l.records[3].number, 0x0401u);
  // The window handle is the "7" that run_corvune_here passes after the archive name.
  for (const auto& r : l.records) EXPECT_EQ(r.hwnd, 7);

  const auto v = run_corvune(bytes, "-v");
  EXPECT_EQ(v.exit_code, 0);
  const std::vector<std::string> expected = {
      " Length  Method   Size  Ratio   Date    Time   CRC-32     Name",
      " ------  ------   ----  -----   ----    ----   ------     ----",
      "      5  Stored       5   0%  01-01-00  12:00  3610a686   hello.txt",
      " ------          ------  ---                              -------",
      "      5               5   0%                              1      "};
  EXPECT_EQ(v.texts(), expected);
  // The v option also sets never_overwrite, and with it the totals carry 0x000C too, unlike in the
  // -l run above.
  for (const auto& r : v.records) EXPECT_EQ(r.number, 0x000Cu);

  // With two q the rule and the totals are gone, but the member line and the closing text stay.
  const auto lqq = run_corvune(bytes, "-lqq");
  EXPECT_EQ(lqq.texts(), (std::vector<std::string>{expected[2], "No Errors"}));
}

TEST(Listing, ColumnsMethodsAndNames) {
  ZipArchive a;
  ZipMember deflated;
  deflated.name = "BIG.DAT";
  deflated.method = 8;
  // A listing does not decode the data, so zeros will do; the sizes and the CRC shown are the ones
  // set here.
  deflated.packed = std::vector<std::uint8_t>(3000, 0);
  deflated.uncompressed_size = 10000;
  deflated.crc = 0x0badf00d;
  // A DOS date holds the year since 1980 from bit 9, the month from bit 5 and the day below; a DOS
  // time holds the hour from bit 11 and the minute from bit 5.
  deflated.date = std::uint16_t((13 << 9) | (1 << 5) | 1);  // 1993-01-01
  deflated.time = std::uint16_t((13 << 11) | (34 << 5));    // 13:34
  a.members.push_back(deflated);
  ZipMember unknown = text_member("m12", "x");
  unknown.method = 12;
  unknown.packed = std::vector<std::uint8_t>{1};
  unknown.date = std::uint16_t((27 << 9) | (12 << 5) | 31);  // 2007-12-31
  a.members.push_back(unknown);
  ZipMember token = text_member("m7", "x");
  token.method = 7;
  token.packed = std::vector<std::uint8_t>{1};
  a.members.push_back(token);
  ZipMember encrypted = text_member("secret", "");
  encrypted.flags = 1;
  // Traditional ZIP encryption puts a 12-byte header before the data. The listing leaves it out:
  // 112 - 12 = 100 is the size shown, which makes the ratio 0%.
  encrypted.packed = std::vector<std::uint8_t>(112, 0);
  encrypted.uncompressed_size = 100;
  a.members.push_back(encrypted);
  a.members.push_back(text_member("caf\x82.txt", "", 3));  // OEM e-acute

  const auto l = run_corvune(fixtures::write_zip(a), "-l");
  ASSERT_GE(l.records.size(), 7u);
  // The upper-case name is shown in lower case behind a "^". The -v run below keeps it as stored,
  // because v sets keep_name_case.
  EXPECT_EQ(l.records[0].text, "  10000  Deflate   3000  70%  01-01-93  13:34  0badf00d  ^big.dat");
  EXPECT_EQ(l.records[1].text.substr(0, 40), "      1  Unk:012      1   0%  12-31-07  ");
  EXPECT_EQ(l.records[2].text.substr(0, 17), "      1  Token   ");
  EXPECT_EQ(l.records[3].text.substr(0, 28), "    100  Stored     100   0%");
  // The OEM byte 0x82 comes out as 0xE9, the same letter in the Windows character set. Nine bytes
  // are the space and the eight of the name.
  EXPECT_EQ(l.records[4].text.substr(l.records[4].text.size() - 9), " caf\xE9.txt");
  // Record 5 is the rule, so the totals are record 6: 10000 + 1 + 1 + 100 + 0 = 10102 and 3000 + 1
  // + 1 + 100 + 0 = 3102, again without the encryption header. The saving is 7000 of 10102, or
  // 69%.
  EXPECT_EQ(l.records[6].text, "  10102            3102  69%                              5      ");

  const auto v = run_corvune(fixtures::write_zip(a), "-v");
  // Two heading lines come first, so the first member is record 2.
  EXPECT_EQ(v.records[2].text, "  10000  Deflate   3000  70%  01-01-93  13:34  0badf00d   BIG.DAT");
}

TEST(Listing, MemberPatternSelectsLines) {
  ZipArchive a;
  a.members.push_back(text_member("a.txt", "1"));
  a.members.push_back(text_member("b.dat", "22"));
  a.members.push_back(text_member("c.txt", "333"));
  const auto l = run_corvune(fixtures::write_zip(a), "-l", {"*.txt", "0"});
  EXPECT_EQ(l.exit_code, 0);
  const auto t = l.texts();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_NE(t[0].find("a.txt"), std::string::npos);
  EXPECT_NE(t[1].find("c.txt"), std::string::npos);
  // The totals cover the selected members alone: 1 + 3 = 4 bytes in 2 members, without the 2 bytes
  // of b.dat.
  EXPECT_EQ(t[3], "      4               4   0%                              2      ");
}

// 259 characters are the longest name kept whole, and one more brings the cut, the warning and
// exit code 1. The 260 characters compared include the space before the name, which shows that
// exactly 259 are left.
TEST(Listing, LongNamesAreCutAndWarned) {
  ZipArchive a;
  a.members.push_back(text_member(std::string(259, 'n'), "x"));
  a.members.push_back(text_member(std::string(260, 'm'), "y"));
  const auto l = run_corvune(fixtures::write_zip(a), "-l");
  EXPECT_EQ(l.exit_code, 1);
  EXPECT_EQ(l.records[0].text.substr(l.records[0].text.size() - 260), " " + std::string(259, 'n'));
  EXPECT_EQ(l.records[1].text.substr(l.records[1].text.size() - 260), " " + std::string(259, 'm'));
  EXPECT_EQ(l.err, "warning:  filename too long--truncating.\n[ " + std::string(259, 'm') + " ]\n");
}

}  // namespace
