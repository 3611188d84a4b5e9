// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The variable-length fields of the central records against the 2048-byte blocks of the
// archive input: a file comment or the cut part of a long name that is skipped ends just
// before, on or just after a block boundary, or spans several blocks, and the records
// after it are still read where they are; fields that run past the end of the file end
// the run with the early-end code instead of passing for read.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "tests/corvune/in_process.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using corvune_test::InProcessRun;
using corvune_test::run_corvune;
using fixtures::ZipArchive;
using fixtures::ZipMember;

constexpr std::size_t BLOCK = 2048;

ZipMember stored(const std::string& name) {
  ZipMember m;
  m.name = name;
  m.data = fixtures::to_bytes("data of " + name);
  m.host_made_by = 3;
  return m;
}

ZipArchive members(int count) {
  ZipArchive a;
  for (int i = 0; i < count; ++i) a.members.push_back(stored('m' + std::to_string(i) + ".txt"));
  return a;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool has_text(const InProcessRun& r, const std::string& text) {
  for (const auto& t : r.texts())
    if (t == text) return true;
  return false;
}

struct FieldCase {
  const char* label;
  int members;
  int carrier;             // the member whose central record carries the long field
  std::size_t comment;     // its file comment's length
  std::size_t name = 0;    // when not 0: its name's length (259 characters are kept)
  long boundary_delta = 0;  // where the field ends, from a block boundary of the file
};

TEST(CentralFields, SkippedFieldsAcrossBlockBoundaries) {
  const FieldCase cases[] = {
      {"comment ending a byte before a boundary", 3, 1, 700, 0, -1},
      {"comment ending on a boundary", 3, 1, 700, 0, 0},
      {"comment ending a byte after a boundary", 3, 1, 700, 0, 1},
      {"comment of one whole block", 3, 1, BLOCK, 0, 0},
      {"comment over several blocks", 3, 1, 5 * BLOCK + 17, 0, 3},
      {"largest comment, last record", 3, 2, 65535, 0, 1},
      {"comment on the first record, ending on a boundary", 3, 0, 3000, 0, 0},
      {"last record of the first batch", 66, 63, 3000, 0, 1},
      {"long name cut before a boundary", 3, 1, 0, 300, -1},
      {"long name cut, rest ending on a boundary", 3, 1, 0, 300, 0},
      {"long name cut, rest over several blocks", 3, 1, 0, 9000, 5},
  };
  for (const FieldCase& c : cases) {
    ZipArchive a = members(c.members);
    ZipMember& carrier = a.members[std::size_t(c.carrier)];
    carrier.comment.assign(c.comment, 'c');
    if (c.name != 0) carrier.name = std::string(c.name - 4, 'n') + ".txt";
    // Bytes in front move the whole archive so that the field ends where the case says.
    fixtures::ZipLayout layout;
    fixtures::write_zip(a, layout);
    const std::size_t field_end = layout.central_offsets[std::size_t(c.carrier)] + fixtures::ZIP_CENTRAL_HEADER_SIZE +
                                  carrier.name.size() + carrier.extra.size() + carrier.comment.size();
    const long shift = (c.boundary_delta - long(field_end % BLOCK) + 2 * long(BLOCK)) % long(BLOCK);
    a.prefix.assign(std::size_t(shift), 0);
    a.adjust_offsets = true;
    const auto zip = fixtures::write_zip(a, layout);
    const std::size_t end = layout.central_offsets[std::size_t(c.carrier)] + fixtures::ZIP_CENTRAL_HEADER_SIZE +
                            carrier.name.size() + carrier.comment.size();
    ASSERT_EQ(long(end % BLOCK), (c.boundary_delta + long(BLOCK)) % long(BLOCK)) << c.label;

    const int warned = c.name != 0 ? 1 : 0;  // the name was cut
    const auto l = run_corvune(zip, "-l");
    EXPECT_EQ(l.exit_code, warned) << c.label;
    const auto lines = l.texts();
    ASSERT_EQ(lines.size(), std::size_t(c.members + 3)) << c.label;
    for (int i = 0; i < c.members; ++i) {
      const std::string shown = i == c.carrier && c.name != 0 ? std::string(259, 'n') : a.members[std::size_t(i)].name;
      const std::string& line = lines[std::size_t(i)];
      ASSERT_GT(line.size(), shown.size()) << c.label << ", member " << i;
      EXPECT_EQ(line.substr(line.size() - shown.size()), shown) << c.label << ", member " << i;
    }
    EXPECT_EQ(lines.back(), "No Errors") << c.label;

    const auto t = run_corvune(zip, "-t");
    EXPECT_EQ(t.exit_code, warned) << c.label;
    EXPECT_EQ(count_of(t.out, " OK\n"), c.members) << c.label;
    EXPECT_EQ(t.err.find("didn't find end-of-central-dir"), std::string::npos) << c.label << ": " << t.err;
  }
}

// The last record's field claims more bytes than the file has left: the records before
// it are listed and tested, and the run ends with 51.
TEST(CentralFields, FieldsRunningPastTheEndOfTheFile) {
  struct PastEndCase {
    const char* label;
    std::optional<std::uint16_t> ZipMember::*length;
    const char* test_line;  // how the test run reports the member
  };
  const PastEndCase cases[] = {
      {"file comment", &ZipMember::comment_length, "m2.txt:  bad file comment length"},
      {"name", &ZipMember::name_length, ":  bad filename length (central)"},
  };
  for (const PastEndCase& c : cases) {
    ZipArchive a = members(3);
    a.members[2].*c.length = 4000;  // past the end record, and past the block after it
    const auto zip = fixtures::write_zip(a);
    ASSERT_LT(zip.size(), 2 * BLOCK);

    const auto l = run_corvune(zip, "-l");
    EXPECT_EQ(l.exit_code, 51) << c.label;
    ASSERT_GE(l.texts().size(), 2u) << c.label;
    EXPECT_NE(l.texts()[0].find("m0.txt"), std::string::npos) << c.label;
    EXPECT_NE(l.texts()[1].find("m1.txt"), std::string::npos) << c.label;

    const auto t = run_corvune(zip, "-t");
    EXPECT_EQ(t.exit_code, 51) << c.label;
    EXPECT_EQ(count_of(t.out, " OK\n"), 2) << c.label;
    const auto reports = t.texts();
    ASSERT_FALSE(reports.empty()) << c.label;
    const std::string& report = reports[0];
    EXPECT_TRUE(report.size() >= std::strlen(c.test_line) &&
                report.compare(report.size() - std::strlen(c.test_line), std::string::npos, c.test_line) == 0)
        << c.label << ": " << report;
    EXPECT_FALSE(has_text(t, "No errors detected in a.zip.")) << c.label;
  }
}

}  // namespace
