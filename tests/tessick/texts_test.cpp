// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The small text and name rules: listing ratio, date-time and attribute texts, the
// archive-name extension rule, the name filter and the path safety rule.
#include <gtest/gtest.h>

#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/extract.hpp"
#include "tessick/frontend/listing.hpp"

namespace {

TEST(PackRatio, ThousandthsRoundedAndScaledWithoutOverflow) {
  const struct {
    std::int32_t packed, unpacked;
    std::uint16_t ratio;
  } cases[] = {
      {523, 1000, 523},
      {1000, 1000, 1000},  // stored: 1.000
      {2, 3, 667},         // rounded to the nearest thousandth
      {0, 1000, 0},
      {0, 0, 0},           // empty member: 0.000
      {5, 0, 0},
      // Near 2^31: the unpacked size is divided down instead of the packed one multiplied,
      // and the rounding sum is halved when it would overflow.
      {2147483647, 2147483647, 1000},
      {214748364, 214748364, 1000},
      {2000000000, 1000000000, 2000},
      {1000000000, 2000000000, 500},
      {1, 2147483647, 0},
      // A ratio above 65.535 keeps the low 16 bits: 10^9 mod 2^16.
      {1000000, 1, 51712},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tessick::pack_ratio(c.packed, c.unpacked), c.ratio) << c.packed << " / " << c.unpacked;
}

TEST(StampText, DateInTheHighHalfTimeInTheLowHalfFieldsUnchecked) {
  EXPECT_EQ(tessick::stamp_text(0x1A216000), "1993-01-01 12:00:00");
  EXPECT_EQ(tessick::stamp_text(0x00000000), "1980-00-00 00:00:00");
  EXPECT_EQ(tessick::stamp_text(0xFFFFFFFF), "2107-15-31 31:63:62");
  EXPECT_EQ(tessick::stamp_text(0x21210001), "1996-09-01 00:00:02");
}

TEST(AttrText, LettersForArchiveSystemHiddenAndReadOnly) {
  const struct {
    std::uint16_t attributes;
    const char* text;
  } cases[] = {
      {0x00, "---W"}, {0x21, "A--R"}, {0x27, "ASHR"}, {0x02, "--HW"}, {0x04, "-S-W"}, {0x20, "A--W"}, {0xFFD8, "---W"},
  };
  for (const auto& c : cases) EXPECT_EQ(tessick::attr_text(c.attributes), c.text) << c.attributes;
}

TEST(ExtensionRule, DotRemovedOrArjAddedByTheNameAfterTheLastSlash) {
  const struct {
    const char* given;
    const char* opened;
  } cases[] = {
      {"backup", "backup.arj"},
      {"backup.", "backup"},
      {"tools.old/backup", "tools.old/backup.arj"},
      {"C:\\TOOLS.OLD\\BACKUP", "C:\\TOOLS.OLD\\BACKUP"},  // the backslash is no separator here
      {"a.b/c.d", "a.b/c.d"},
      {"backup.arj", "backup.arj"},
      {"dir/", "dir/.arj"},
      {"", ".arj"},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tessick::apply_extension_rule(c.given), c.opened) << c.given;
}

TEST(NameFilter, FirstTwelveCharactersWithTheEndOfTextCounting) {
  const struct {
    const char* name;
    const char* filter;
    bool taken;
  } cases[] = {
      {"README.TXT", "README.TXT", true},
      {"README.TXT", "README.TX", false},
      {"README.TX", "README.TXT", false},
      {"docs/readme.txt", "docs/readme.doc", true},  // the first 12 agree
      {"docs/readme.txt", "docs/readme.", true},
      {"docs/readme.txt", "docs/readme", false},
      {"abc", "ABC", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tessick::filter_matches(c.name, c.filter), c.taken) << c.name << " " << c.filter;
}

TEST(PathSafety, AbsolutePathsAndDotDotComponentsAreRefused) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"a/b", true},        {"/etc/passwd", false}, {"\\x", false},    {"../x", false},
      {"a/../b", false},    {"a\\..\\b", false},    {"a/..", false},   {"..", false},
      {"...", true},        {"..a/b..", true},      {"a/./b", true},   {"C:/x", true},
      {"", true},           {"a//b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tessick::path_is_safe(c.path), c.safe) << c.path;
  EXPECT_EQ(tessick::file_system_name("DIR\\SUB\\FILE.TXT"), "DIR/SUB/FILE.TXT");
}

}  // namespace
