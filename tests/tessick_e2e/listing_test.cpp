// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The L command under the reference shell: headings, one text per member (long names on
// two lines in one text), flag and attribute columns, totals, and an empty archive.
#include <gtest/gtest.h>

#include "tests/tessick_e2e/e2e_support.hpp"

namespace {

using namespace tessick_e2e;
using fixtures::ArjEntry;

// DOS date and time: 0x1A21 is year 13 after 1980, month 1, day 1, and 0x6000 is hour 12 with
// minutes and seconds zero.
constexpr std::uint32_t STAMP = 0x1A216000;  // 1993-01-01 12:00:00

const std::string HEADING = "Filename       Original Compressed Ratio DateTime modified CRC-32   Attr TPMGVX";
const std::string HEADING_RULE = "------------ ---------- ---------- ----- ----------------- -------- ---- ------";
// Ends after the date column, because the totals line has no CRC, attributes or flags.
const std::string TOTALS_RULE = "------------ ---------- ---------- ----- -----------------";

// The CRC is set by hand and need not fit the data, since the listing shows what the header holds
// without checking it. The stamp is the same for all entries, so expected lines differ only in the
// columns under test.
ArjEntry entry(const std::string& name, const std::string& data, std::uint8_t type, std::uint8_t host,
               std::uint16_t access, std::uint32_t crc) {
  ArjEntry m = member(name, data);
  m.file_type = type;
  m.host = host;
  m.access_mode = access;
  m.data_crc = crc;
  m.stamp = STAMP;
  return m;
}

TEST(Listing, EveryColumnAndFlagLetter) {
  testing_support::ScratchDir dir;
  fixtures::ArjArchive a;
  a.main.stamp = STAMP;
  // Access 0x21 is archive (0x20) plus read-only (0x01), shown as A--R. Without the read-only bit
  // the last letter is W.
  a.members.push_back(entry("docs/readme.txt", std::string(1000, 'r'), 0, 2, 0x21, 0x1234ABCD));
  // Host 0 leaves the attribute column blank even though the access mode is 0x21. The packed bytes
  // are mere filler that L does not unpack, so the sizes are set directly: 523 / 1000 gives 0.523.
  ArjEntry long_name = entry("a_rather_long_name.txt", "", 0, 0, 0x21, 0xABCD);
  long_name.method = 1;
  long_name.packed = std::vector<std::uint8_t>(523, 0x55);
  long_name.unpacked_size = 1000;
  long_name.flags = fixtures::ARJ_FLAG_GARBLED | fixtures::ARJ_FLAG_VOLUME | fixtures::ARJ_FLAG_EXTFILE;
  a.members.push_back(long_name);
  // Twelve characters just fill the name column and stay on one line; the next entry has 13 and
  // moves its columns to a second line.
  a.members.push_back(entry("ABCDEFGH.TXT", "x\n", 1, 2, 0x00, 0x1));
  a.members.push_back(entry("ABCDEFGHI.TXT", "", 0, 2, 0x06, 0));
  a.members.push_back(entry("docs", "", 3, 2, 0x10, 0));
  a.members.push_back(entry("VOLUME", "", 4, 2, 0x00, 0));
  // An unlisted type such as 7 is shown with the letter D, like type 3.
  a.members.push_back(entry("ODD", "", 7, 2, 0x00, 0));
  // Clearing the top bit turns 0xC9 into 0x49, the letter I, hence CAFI.TXT in the expected text.
  a.members.push_back(entry("CAF\xC9.TXT", "cafe", 0, 0, 0x00, 0xC0FFEE));  // other host: 7 bits
  a.members.push_back(entry("sub/dir/x", "", 0, 2, 0x20, 0));
  const std::string archive = put_archive(dir, "list.arj", a);

  const auto run = tessick({"l", archive, SHELL}, dir.path);
  //                      name         Original Compressed Ratio  DateTime            CRC-32   Attr TPMGVX
  const std::string expected =
      line(HEADING) + line(HEADING_RULE) +
      line("readme.txt         1000       1000 1.000 93-01-01 12:00:00 1234ABCD A--R B+0   ") +
      line("a_rather_long_name.txt\n                   1000        523 0.523 93-01-01 12:00:00 0000ABCD      B 1GVX") +
      line("ABCDEFGH.TXT          2          2 1.000 93-01-01 12:00:00 00000001 ---W T 0   ") +
      line("ABCDEFGHI.TXT\n                      0          0 0.000 93-01-01 12:00:00 00000000 -SHW B 0   ") +
      line("docs                  0          0 0.000 93-01-01 12:00:00 00000000 ---W D 0   ") +
      line("VOLUME                0          0 0.000 93-01-01 12:00:00 00000000 ---W V 0   ") +
      line("ODD                   0          0 0.000 93-01-01 12:00:00 00000000 ---W D 0   ") +
      line("CAFI.TXT              4          4 1.000 93-01-01 12:00:00 00C0FFEE      B 0   ") +
      line("x                     0          0 0.000 93-01-01 12:00:00 00000000 A--W B+0   ") +
      line(TOTALS_RULE) + line("     9 files       2006       1529 0.762 93-01-01 12:00:00") + exit_line(0);
  // The totals add up as 1000 + 1000 + 2 + 4 = 2006 original and 1000 + 523 + 2 + 4 = 1529
  // compressed, a ratio of 0.762. An original size of zero gives 0.000 instead of a division.
  EXPECT_EQ(run.transcript, expected);
}

// The headings are missing because they come with the first member. The upper-case L shows that
// the command letter's case does not matter.
TEST(Listing, EmptyArchiveSendsOnlyTheRuleAndZeroTotals) {
  testing_support::ScratchDir dir;
  fixtures::ArjArchive a;
  a.main.stamp = STAMP;
  const std::string archive = put_archive(dir, "empty.arj", a);
  const auto run = tessick({"L", archive, SHELL}, dir.path);
  EXPECT_EQ(run.transcript,
            line(TOTALS_RULE) + line("     0 files          0          0 0.000 93-01-01 12:00:00") + exit_line(0));
}

TEST(Listing, TotalsShowTheArchiveDateNotAMembersDate) {
  testing_support::ScratchDir dir;
  fixtures::ArjArchive a;
  // The member keeps the 1993 stamp, so the totals line can only get its zero date from the main
  // header. Month 0 and day 0 are printed as they are.
  a.main.stamp = 0x00000000;  // 1980-00-00 00:00:00 as stored
  a.members.push_back(entry("A", "abc", 0, 2, 0x20, 0x352441C2));
  const auto run = tessick({"l", put_archive(dir, "a.arj", a), SHELL}, dir.path);
  const auto lines = report_lines(run.transcript);
  // Two heading lines, one member, the rule and the totals, so the member is at index 2 and the
  // totals at 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "A                     3          3 1.000 93-01-01 12:00:00 352441C2 A--W B 0   ");
  EXPECT_EQ(lines[4], "     1 files          3          3 1.000 80-00-00 00:00:00");
}

}  // namespace
