// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The end-record search and the checks of the directory: every damaged or unusual
// directory gives its beep, box, lines and code.
#include <gtest/gtest.h>

#include "tests/corvune/in_process.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using corvune_test::run_corvune;
using fixtures::ZipArchive;
using fixtures::ZipMember;
using Record = platform::ChannelRecord;

// Each test starts from this well-formed archive and then changes a field or two, so the reported
// error comes from that change. The larger size is used where the file must exceed the distance
// the search covers.
ZipArchive one_member(std::size_t size = 5) {
  ZipArchive a;
  ZipMember m;
  m.name = "hello.txt";
  m.host_made_by = 3;
  m.data = std::vector<std::uint8_t>(size, 'h');
  a.members.push_back(m);
  return a;
}

// Matches a whole line and not a substring, so a line that merely contains the text does not
// count.
bool has_text(const corvune_test::InProcessRun& r, const std::string& text) {
  for (const auto& t : r.texts())
    if (t == text) return true;
  return false;
}

// Records are compared whole, so the caption and the numbers must match as well as the text.
Record box(const std::string& text) { return {Record::BOX, 0, 0x30, "Pelmora Unzip", text, 1}; }
// A beep carries the same 0x30 as the box but no caption or text. It comes directly before its
// box, hence the pairs at indexes 0 and 1, then 2 and 3.
Record beep() { return {Record::BEEP, 0, 0x30, {}, {}, 0}; }

// Archives whose size modulo 2048 puts the end record at every interesting place
// relative to the block boundaries the search reads.
TEST(EndRecordSearch, FoundWhateverTheTail) {
  // The end record is 22 bytes and its signature 4. With tail 18 the signature ends exactly at the
  // last block boundary; with 19, 20 and 21 the boundary cuts it after 3, 2 and 1 bytes; with 22
  // the record starts on the boundary, and with 0 the file ends on one.
  for (const std::size_t tail : {0u, 1u, 18u, 19u, 20u, 21u, 22u, 23u, 100u, 2047u}) {
    for (const std::size_t blocks : {1u, 2u, 40u}) {
      ZipArchive a = one_member();
      const std::size_t plain = fixtures::write_zip(a).size();
      const std::size_t target = blocks * 2048 + tail;
      // Both sizes are unsigned, so without this guard the subtraction below would wrap to a huge
      // prefix length.
      if (target < plain) continue;
      a.prefix.assign(target - plain, 0);
      // With the stored offsets counting the prefix, the padding is no error and the exit code
      // stays 0. Without this the run would warn of extra bytes, as in LeadingBytesAreCompensated.
      a.adjust_offsets = true;
      const auto bytes = fixtures::write_zip(a);
      ASSERT_EQ(bytes.size() % 2048, tail);
      const auto r = run_corvune(bytes, "-lqq");
      EXPECT_EQ(r.exit_code, 0) << "tail " << tail << " blocks " << blocks;
      // Two lines are the member's own and the closing "No Errors".
      EXPECT_EQ(r.texts().size(), 2u) << "tail " << tail << " blocks " << blocks;
    }
  }
}

TEST(EndRecordSearch, SignatureStraddlingABlockBoundary) {
  // A 4096-byte file whose end record starts at 2046: the tail is 0, and the signature's
  // last two bytes are in the second block.
  ZipArchive a = one_member();
  // With no comment yet, the end record is the last 22 bytes, so this is the length of everything
  // ahead of it. A prefix of 2046 minus that length puts the record at 2046.
  const std::size_t before = fixtures::write_zip(a).size() - 22;
  a.prefix.assign(2046 - before, 0);
  a.adjust_offsets = true;
  // The comment follows the end record and fills the file to two whole blocks: 4096 - 2046 - 22 =
  // 2028 bytes.
  a.comment = std::string(4096 - 2046 - 22, 'c');
  fixtures::ZipLayout layout;
  const auto bytes = fixtures::write_zip(a, layout);
  ASSERT_EQ(bytes.size(), 4096u);
  ASSERT_EQ(layout.end_record_offset, 2046u);
  const auto r = run_corvune(bytes, "-lq");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has_text(r, "No Errors"));
}

TEST(EndRecordSearch, TheSignatureNearestTheEndWins) {
  ZipArchive a = one_member();
  fixtures::ZipLayout layout;
  auto bytes = fixtures::write_zip(a, layout);
  // A copy of the end record after the real one: it is taken, so the directory seems
  // shifted by 22 bytes.
  bytes.insert(bytes.end(), bytes.end() - 22, bytes.end());
  const auto r = run_corvune(bytes, "-lqq");
  EXPECT_EQ(r.exit_code, 2);
  // The second box shows the first one's number with its sign turned: 22 extra bytes become a
  // directory length that is -22 bytes too long. DirectorySizeTooLarge is the mirror case, with 10
  // missing bytes and a length 10 too long.
  ASSERT_GE(r.records.size(), 5u);
  EXPECT_EQ(r.records[0], beep());
  EXPECT_EQ(r.records[1], box("Warning:  extra 22 bytes at beginning or within zipfile (attempting to process anyway)"));
  // The directory is then found only without the shift.
  EXPECT_EQ(r.records[3], box("Error:  reported length of central directory is -22 bytes too long (Atari STZIP "
                              "zipfile?  P.Q. Varn ZIPSPLIT zipfile?). Compensating..."));
}

// The comment length is a 16-bit field, so 65535 is its largest value and the end record starts
// 65535 + 22 = 65557 bytes before the end. The 100000-byte member makes the file longer than that,
// so the start of the file does not bound the search.
TEST(EndRecordSearch, LargestCommentAtTheSearchLimit) {
  ZipArchive a = one_member(100000);
  a.comment = std::string(65535, 'z');
  const auto bytes = fixtures::write_zip(a);
  const auto r = run_corvune(bytes, "-lqq");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.texts().size(), 2u);
}

TEST(EndRecordSearch, NotFound) {
  const std::string failure =
      "File:  a.zip  End-of-central-directory signature not found.  Either this file is not a zipfile, or it "
      "constitutes one disk of a multi-part archive.  In the latter case the central directory and zipfile "
      "comment will be found on the last disk(s) of this archive.";
  // The sizes are an empty file, one byte less than an end record, more than one 2048-byte block,
  // and more than the 65557 bytes an end record can lie from the end. The filler 'P' is the
  // signature's first byte, so every position looks like a possible start.
  for (const std::size_t size : {0u, 21u, 3000u, 70000u}) {
    std::vector<std::uint8_t> junk(size, 'P');
    const auto r = run_corvune(junk, "-l");
    EXPECT_EQ(r.exit_code, 2) << size;
    // The closing line says "No Errors" even when the exit code is 2, so callers must judge a run
    // by its code.
    EXPECT_EQ(r.texts(), (std::vector<std::string>{failure, "No Errors"})) << size;
  }
}

// An archive without members is the bare 22-byte end record. It is a warning with code 1, not a
// failure.
TEST(Directory, EmptyArchive) {
  ZipArchive a;
  const auto bytes = fixtures::write_zip(a);
  ASSERT_EQ(bytes.size(), 22u);
  const auto r = run_corvune(bytes, "-l");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"Warning:  zipfile is empty", "No Errors"}));
}

TEST(Directory, LeadingBytesAreCompensated) {
  ZipArchive a = one_member();
  // The stored offsets are left counting from the zip's own start, so the end record is found 5000
  // bytes later than they imply. That difference is the number in the box, and the member is still
  // listed.
  a.prefix.assign(5000, 'S');
  const auto r = run_corvune(fixtures::write_zip(a), "-lqq");
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(r.records[0], beep());
  EXPECT_EQ(r.records[1], box("Warning:  extra 5000 bytes at beginning or within zipfile (attempting to process anyway)"));
  EXPECT_NE(r.records[2].text.find("hello.txt"), std::string::npos);
}

TEST(Directory, DirectorySizeTooLarge) {
  ZipArchive a = one_member();
  fixtures::ZipLayout layout;
  // This first write only yields the layout. The true directory size is the distance from the
  // directory to the end record, and the second write stores that plus 10.
  fixtures::write_zip(a, layout);
  a.directory_size = std::uint32_t(layout.end_record_offset - layout.directory_offset + 10);
  const auto r = run_corvune(fixtures::write_zip(a), "-lqq");
  EXPECT_EQ(r.exit_code, 2);
  ASSERT_GE(r.records.size(), 5u);
  EXPECT_EQ(r.records[0], beep());
  EXPECT_EQ(r.records[1], box("Error:  missing 10 bytes in zipfile (attempting to process anyway)"));
  EXPECT_EQ(r.records[2], beep());
  EXPECT_EQ(r.records[3], box("Error:  reported length of central directory is 10 bytes too long (Atari STZIP "
                              "zipfile?  P.Q. Varn ZIPSPLIT zipfile?). Compensating..."));
  EXPECT_NE(r.records[4].text.find("hello.txt"), std::string::npos);
}

TEST(Directory, NullDirectoryOffset) {
  ZipArchive a = one_member();
  a.prefix.assign(100, 'S');
  a.adjust_offsets = true;
  // A zero offset with a directory present gets its own message instead of the extra-bytes
  // warning, and the member is still listed. The code is 2, as for other errors the run carries on
  // from.
  a.directory_offset = 0;
  const auto r = run_corvune(fixtures::write_zip(a), "-lqq");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.records[1], box("Error:  NULL central directory offset (attempting to process anyway)"));
  EXPECT_NE(r.records[2].text.find("hello.txt"), std::string::npos);
}

TEST(Directory, DiskNumbers) {
  ZipArchive pak = one_member();
  // Disk numbers are stored from zero, so 1 is printed as "disk 2". When both fields are 1 the run
  // warns and carries on.
  pak.this_disk = 1;
  pak.directory_disk = 1;
  const auto r = run_corvune(fixtures::write_zip(pak), "-lqq");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.records[0], beep());
  EXPECT_EQ(r.records[1].caption, "Pelmora Unzip");
  // A position of 0 from rfind means the text starts with this sentence; the rest of the message
  // is not compared.
  EXPECT_EQ(r.records[1].text.rfind("Warning:  zipfile claims to be disk 2 of a two-part archive; ", 0), 0u);

  ZipArchive multi = one_member();
  // Only this disk's number is raised here, so the two fields disagree and the archive is refused
  // with code 11.
  multi.this_disk = 2;
  const auto m = run_corvune(fixtures::write_zip(multi), "-l");
  EXPECT_EQ(m.exit_code, 11);
  EXPECT_EQ(m.texts(), (std::vector<std::string>{"Error:  zipfile is part of multi-disk archive (sorry, not supported).",
                                                 "No Errors"}));

  ZipArchive start_disk_only = one_member();
  // The directory's disk number alone has no effect: the listing succeeds with code 0.
  start_disk_only.directory_disk = 3;
  EXPECT_EQ(run_corvune(fixtures::write_zip(start_disk_only), "-lqq").exit_code, 0);
}

// The end record stays intact, so the search succeeds and the failure comes from checking the
// directory's first bytes.
TEST(Directory, StartNotFound) {
  ZipArchive a = one_member();
  fixtures::ZipLayout layout;
  auto bytes = fixtures::write_zip(a, layout);
  bytes[layout.directory_offset + 3] = 9;  // the central signature, damaged
  const auto r = run_corvune(bytes, "-l");
  EXPECT_EQ(r.exit_code, 3);
  const auto t = r.texts();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 3], "Error:  start of central directory not found; zipfile corrupt.");
  EXPECT_EQ(t[t.size() - 2], "(please check that you have transferred or created the zipfile in the appropriate "
                             "BINARY mode and that you have compiled unzip properly)");
}

TEST(Directory, SeekBeforeTheStart) {
  ZipArchive a = one_member();
  // A claimed size of 256 MiB, far more than the file holds, puts the computed directory start
  // before byte 0. The message goes to the error stream.
  a.directory_size = 0x10000000;
  const auto r = run_corvune(fixtures::write_zip(a), "-lqq");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "Error: attempt to seek before beginning of zipfile (please check that you have transferred or "
                   "created the zipfile in the appropriate BINARY mode and that you have compiled unzip properly)");
}

TEST(Directory, EntryCountsThatDisagree) {
  ZipArchive more;
  more.members = {one_member().members[0], one_member().members[0]};
  more.members[1].name = "second.txt";
  // Two headers are present but three are promised, so the third read meets something else. The
  // message counts files from zero, hence "#2" for the third.
  more.total_entries = 3;
  const auto r = run_corvune(fixtures::write_zip(more), "-lqq");
  EXPECT_EQ(r.exit_code, 3);
  const auto t = r.texts();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2], "Error: expected central file header signature not found (file #2).");

  ZipArchive fewer = more;
  // With one entry promised, the reader stops after the first member and meets the second header
  // where the end record should be. That is only a warning, with code 1.
  fewer.total_entries = 1;
  const auto f = run_corvune(fixtures::write_zip(fewer), "-lqq");
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.texts()[1], "Warning: didn't find end-of-central-dir signature at end of central dir.");
}

TEST(Directory, CommentShownAndTruncated) {
  ZipArchive a = one_member();
  // A CR directly before an LF is dropped and any other CR is kept, so "\r\r\n" comes out as
  // "\r\n".
  a.comment = "line one\r\nline two\r\r\n";
  const auto r = run_corvune(fixtures::write_zip(a), "-l");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "line one\nline two\r\n");
  EXPECT_EQ(r.err, "[a.zip] comment:\n");

  // With -z the comment is shown without the heading that -l writes to the error stream.
  const auto z = run_corvune(fixtures::write_zip(a), "-z");
  EXPECT_EQ(z.exit_code, 0);
  EXPECT_EQ(z.out, "line one\nline two\r\n");
  EXPECT_EQ(z.err, "");
  EXPECT_EQ(z.texts(), std::vector<std::string>{"No Errors"});

  ZipArchive cut = one_member();
  // The stored length exceeds the 5 bytes present. Those 5 are still shown, then the caution
  // follows and the code is 1.
  cut.comment = "short";
  cut.comment_length = 3000;  // the second 2048-byte chunk finds nothing
  const auto c = run_corvune(fixtures::write_zip(cut), "-l");
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.out, "short");
  EXPECT_EQ(c.err, "[a.zip] comment:\n\ncaution:  zipfile comment truncated\n");
}

}  // namespace
