// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ZIP archives whose headers lie to make Corvune write what the user did not choose, or
// to make a small archive produce enormous output: a local name that the member pattern
// would not have selected, a local method no decoder knows in front of an existing file,
// data that run past the size the directory records, and directory entries that point
// into bytes an earlier member already took.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/hostile/hostile.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using namespace hostile;
using fixtures::ZipMember;

ZipMember member(const std::string& name, std::string_view text, std::uint16_t method = 0) {
  return zip_member(name, text, method);
}

// Both forms of input and output (fast, and CORVUNE_PLAIN_IO=1) must give the same run.
ShellRun run_both_ways(const std::vector<std::string>& line, const std::string& cwd,
                       const std::function<void()>& reset = [] {}) {
  reset();
  const ShellRun fast = testing_support::run_under_shell(line, in(cwd));
  reset();
  ShellRunOptions plain = in(cwd);
  plain.env = {{"CORVUNE_PLAIN_IO", "1"}};
  const ShellRun slow = testing_support::run_under_shell(line, plain);
  EXPECT_EQ(fast.transcript, slow.transcript);
  EXPECT_EQ(fast.out, slow.out);
  EXPECT_EQ(fast.err, slow.err);
  return fast;
}

TEST(LyingArchives, PatternSelectsTheCentralNameButTheLocalNameDiffers) {
  ZipMember m = member("README.txt", "payload");
  m.local_name = ".bashrc";
  Fence fence;
  fence.write("a.zip", zip_of({m, member("other.txt", "other")}));
  fence.write(".bashrc", std::string_view("the user's own"));
  const FileSnapshot before = snapshot(fence.in_tree(".bashrc"));
  const ShellRun r = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7", "README.txt", "0"}, in(fence.tree));
  EXPECT_EQ(r.transcript,
            "SEND 7 0x0401 \".bashrc:  local name differs from the selected name README.txt, not extracted\"\n"
            "SEND 7 0x0401 \"No Errors\"\nEXIT 2\n");
  EXPECT_EQ(snapshot(fence.in_tree(".bashrc")), before);
  EXPECT_FALSE(fence.exists("README.txt"));

  // A local name that matches the pattern too is written under the local name, as always;
  // testing and printing write no file and are not affected.
  ZipMember same = member("doc/readme.txt", "payload");
  same.local_name = "doc/README.TXT";
  Fence second;
  second.write("a.zip", zip_of({same}));
  const ShellRun ok = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7", "doc/*", "0"}, in(second.tree));
  EXPECT_EQ(ok.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(second.read("doc/README.TXT"), "payload");
  const ShellRun printed = testing_support::run_under_shell({corvune(), "-p", "a.zip", "7", "README.txt", "0"},
                                                            in(fence.tree));
  EXPECT_EQ(printed.out, "payload");
  EXPECT_EQ(printed.exit_code, 0);
}

TEST(LyingArchives, UnknownLocalMethodLeavesTheExistingFileAlone) {
  ZipMember m = member("x.txt", "new content", 8);
  m.local_method = 12;
  Fence fence;
  fence.write("a.zip", zip_of({m, member("after.txt", "after")}));
  fence.write("x.txt", std::string_view("old content"));
  const FileSnapshot before = snapshot(fence.in_tree("x.txt"));
  const ShellRun r = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"x.txt:  unknown compression method\"\nSEND 7 0x0401 \"No Errors\"\nEXIT 1\n");
  EXPECT_EQ(snapshot(fence.in_tree("x.txt")), before);
  EXPECT_EQ(fence.read("after.txt"), "after");
  // Nor is a file created for such a member.
  Fence empty;
  empty.write("a.zip", zip_of({m}));
  const ShellRun created = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(empty.tree));
  EXPECT_EQ(created.exit_code, 1);
  EXPECT_FALSE(empty.exists("x.txt"));
}

// --- Data past the recorded size ---------------------------------------------------

struct OversizeCase {
  const char* label;
  std::uint16_t method;
  std::size_t real_size;      // bytes the data decode to
  std::uint32_t recorded;     // uncompressed size in the directory
  bool descriptor;            // sizes after the data (local header says 0)
};

TEST(LyingArchives, OutputStopsAtTheRecordedSize) {
  const OversizeCase cases[] = {
      {"stored, 20 bytes recorded as 10", 0, 20, 10, false},
      {"stored over several drains", 0, 300000, 70000, false},
      {"deflated, 2 MB recorded as 10", 8, 2 << 20, 10, false},
      {"deflated, cut in the middle of a window", 8, 2 << 20, 100000, false},
      {"deflated, cut at a window boundary", 8, 2 << 20, 65536, false},
      {"deflated with a data descriptor", 8, 1 << 20, 5000, true},
      {"deflated, recorded as 0", 8, 50000, 0, false},
  };
  for (const OversizeCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    for (std::size_t i = 0; text.size() < c.real_size; ++i) text += "line " + std::to_string(i % 977) + "\n";
    text.resize(c.real_size);
    ZipMember m = member("big.txt", text, c.method);
    m.uncompressed_size = c.recorded;
    if (c.descriptor) m.flags = fixtures::ZIP_FLAG_DATA_DESCRIPTOR;
    Fence fence;
    fence.write("a.zip", zip_of({m, member("after.txt", "after")}));
    const ShellRun t = run_both_ways({corvune(), "-t", "a.zip", "7"}, fence.tree);
    EXPECT_NE(t.transcript.find("SEND 7 0x0401 \"Bad CRC "), std::string::npos) << t.transcript;
    EXPECT_EQ(t.exit_code, 1) << t.transcript;
    EXPECT_NE(t.out.find("Testing: after.txt               OK"), std::string::npos) << t.out;

    const ShellRun x = run_both_ways({corvune(), "-o", "a.zip", "7"}, fence.tree);
    EXPECT_EQ(x.exit_code, 1) << x.transcript;
    EXPECT_TRUE(fence.read("big.txt") == text.substr(0, c.recorded)) << fence.read("big.txt").size();
    EXPECT_EQ(fence.read("after.txt"), "after");

    const ShellRun p = testing_support::run_under_shell({corvune(), "-p", "a.zip", "7", "big.txt", "0"}, in(fence.tree));
    // The name in front of the CRC line follows the bytes printed.
    EXPECT_TRUE(p.out == text.substr(0, c.recorded) + "big.txt               : ") << p.out.substr(0, 200);
  }
}

TEST(LyingArchives, ADamagedStreamOfTheRecordedSizeIsStillInvalid) {
  // The limit stops only output that goes past it: a stream cut short is invalid data.
  const std::string text(100000, 'q');
  ZipMember m = member("q.txt", text, 8);
  std::vector<std::uint8_t> packed = fixtures::raw_deflate(fixtures::to_bytes(text), 6);
  packed.pop_back();
  m.packed = packed;
  Fence fence;
  fence.write("a.zip", zip_of({m}));
  const ShellRun whole = testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree));
  EXPECT_NE(whole.transcript.find("invalid compressed data for inflate format"), std::string::npos) << whole.transcript;
}

// --- Members that overlap ----------------------------------------------------------

TEST(LyingArchives, EntriesPointingAtOneMemberAreRefusedAfterTheFirst) {
  const std::string text(200000, 'z');
  fixtures::ZipArchive a;
  a.members.push_back(member("bomb.txt", text, 8));
  for (int i = 1; i <= 5; ++i) {
    ZipMember copy = member("copy" + std::to_string(i) + ".txt", text, 8);
    copy.local_header_offset = 0;
    a.members.push_back(copy);
  }
  a.members.push_back(member("last.txt", "last"));
  Fence fence;
  fence.write("a.zip", fixtures::write_zip(a));
  std::string refused;
  for (int i = 1; i <= 5; ++i)
    refused += "SEND 7 0x0401 \"file #" + std::to_string(i) +
               ":  overlaps an earlier member of the archive (possible zip bomb), skipped\"\n";
  const ShellRun t = testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(t.transcript, refused + "SEND 7 0x0401 \"No Errors\"\nEXIT 3\n");
  EXPECT_EQ(t.out, "  Testing: bomb.txt                OK\n  Testing: last.txt                OK\n");
  const ShellRun x = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(x.transcript, refused + "SEND 7 0x0401 \"No Errors\"\nEXIT 3\n");
  EXPECT_EQ(fence.inside(), (std::set<std::string>{"a.zip", "bomb.txt", "last.txt"}));
}

TEST(LyingArchives, AMemberInsideAnotherMembersDataIsRefusedInEitherOrder) {
  // "outer" is stored; its data are a whole local header and data of "inner".
  const ZipMember inner = member("inner.txt", "inner data");
  fixtures::ZipArchive inner_archive;
  inner_archive.members = {inner};
  fixtures::ZipLayout inner_layout;
  const std::vector<std::uint8_t> inner_zip = fixtures::write_zip(inner_archive, inner_layout);
  const std::vector<std::uint8_t> inner_local(inner_zip.begin(), inner_zip.begin() + std::ptrdiff_t(inner_layout.directory_offset));
  ZipMember outer = member("outer.txt", "");
  outer.data = inner_local;
  const std::uint32_t inner_offset = std::uint32_t(fixtures::ZIP_LOCAL_HEADER_SIZE + outer.name.size());

  for (const bool outer_first : {true, false}) {
    SCOPED_TRACE(outer_first ? "outer listed first" : "inner listed first");
    ZipMember inner_entry = inner;
    inner_entry.local_header_offset = inner_offset;
    fixtures::ZipArchive a;
    // outer's local header comes first in the file either way; the directory order varies.
    a.members = {outer, inner_entry};
    fixtures::ZipLayout layout;
    std::vector<std::uint8_t> bytes = fixtures::write_zip(a, layout);
    if (!outer_first) {
      // Swap the two central records (they have the same length only by accident, so
      // rebuild the directory from the records).
      const std::size_t first = layout.central_offsets[0], second = layout.central_offsets[1];
      const std::vector<std::uint8_t> rec0(bytes.begin() + std::ptrdiff_t(first), bytes.begin() + std::ptrdiff_t(second));
      const std::vector<std::uint8_t> rec1(bytes.begin() + std::ptrdiff_t(second),
                                           bytes.begin() + std::ptrdiff_t(layout.end_record_offset));
      std::vector<std::uint8_t> swapped(bytes.begin(), bytes.begin() + std::ptrdiff_t(first));
      swapped.insert(swapped.end(), rec1.begin(), rec1.end());
      swapped.insert(swapped.end(), rec0.begin(), rec0.end());
      swapped.insert(swapped.end(), bytes.begin() + std::ptrdiff_t(layout.end_record_offset), bytes.end());
      bytes = swapped;
    }
    Fence fence;
    fence.write("a.zip", bytes);
    const ShellRun t = testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree));
    EXPECT_EQ(t.transcript,
              "SEND 7 0x0401 \"file #1:  overlaps an earlier member of the archive (possible zip bomb), skipped\"\n"
              "SEND 7 0x0401 \"No Errors\"\nEXIT 3\n");
    EXPECT_EQ(t.out, outer_first ? "  Testing: outer.txt               OK\n" : "  Testing: inner.txt               OK\n");
  }
}

// The quoted-overlap bomb: every member's directory size is 5, so the members' ranges by
// the directory only touch, while its local size runs to the directory. Its 5 bytes are a
// stored block that quotes the next member's local header and goes on into that member's
// data, so each member decodes to every later header and the last member's payload.
std::vector<std::uint8_t> quoted_overlap_bomb(int members, std::size_t payload_size, bool directory_reversed) {
  std::vector<ZipMember> all;
  for (int i = 0; i < members; ++i) {
    ZipMember m = member('f' + std::to_string(100 + i) + ".txt", "", 8);
    const std::uint16_t quoted = std::uint16_t(fixtures::ZIP_LOCAL_HEADER_SIZE + m.name.size());
    m.packed = std::vector<std::uint8_t>{0x00, std::uint8_t(quoted), std::uint8_t(quoted >> 8),
                                         std::uint8_t(~quoted), std::uint8_t(~quoted >> 8)};
    all.push_back(m);
  }
  const std::vector<std::uint8_t> payload(payload_size, 'x');
  all.back().data = payload;
  all.back().packed = fixtures::raw_deflate(payload, 9);
  // Each member's content is made of the later members' headers, so they are settled
  // from the last member to the first.
  fixtures::ZipArchive archive;
  fixtures::ZipLayout layout;
  std::vector<std::uint8_t> bytes;
  for (int i = members - 1; i >= 0; --i) {
    archive.members = all;
    bytes = fixtures::write_zip(archive, layout);
    if (i == members - 1) continue;
    const std::size_t next = std::size_t(i) + 1;
    std::vector<std::uint8_t> content(bytes.begin() + std::ptrdiff_t(layout.local_offsets[next]),
                                      bytes.begin() + std::ptrdiff_t(layout.data_offsets[next]));
    content.insert(content.end(), all[next].data.begin(), all[next].data.end());
    all[std::size_t(i)].data = content;
    all[std::size_t(i)].local_compressed_size = std::uint32_t(layout.directory_offset - layout.data_offsets[std::size_t(i)]);
  }
  archive.members = all;
  bytes = fixtures::write_zip(archive, layout);
  if (!directory_reversed) return bytes;
  std::vector<std::uint8_t> reversed(bytes.begin(), bytes.begin() + std::ptrdiff_t(layout.directory_offset));
  for (int i = members - 1; i >= 0; --i) {
    const std::size_t from = layout.central_offsets[std::size_t(i)];
    const std::size_t to = i + 1 < members ? layout.central_offsets[std::size_t(i) + 1] : layout.end_record_offset;
    reversed.insert(reversed.end(), bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to));
  }
  reversed.insert(reversed.end(), bytes.begin() + std::ptrdiff_t(layout.end_record_offset), bytes.end());
  return reversed;
}

TEST(LyingArchives, ALocalSizeThatRunsIntoLaterMembersCoversThem) {
  constexpr int members = 12;
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "directory in reverse order" : "directory in file order");
    Fence fence;
    fence.write("a.zip", quoted_overlap_bomb(members, 1 << 20, reversed));
    std::string refused;
    for (int i = 1; i < members; ++i)
      refused += "SEND 7 0x0401 \"file #" + std::to_string(i) +
                 ":  overlaps an earlier member of the archive (possible zip bomb), skipped\"\n";
    // Only the first member the directory names is decoded, and it decodes whole.
    const std::string first = reversed ? "f111.txt" : "f100.txt";
    const ShellRun t = testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree));
    EXPECT_EQ(t.transcript, refused + "SEND 7 0x0401 \"No Errors\"\nEXIT 3\n");
    EXPECT_EQ(t.out, "  Testing: " + first + "                OK\n");
    const ShellRun x = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree));
    EXPECT_EQ(x.transcript, refused + "SEND 7 0x0401 \"No Errors\"\nEXIT 3\n");
    EXPECT_EQ(fence.inside(), (std::set<std::string>{"a.zip", first}));
  }
}

TEST(LyingArchives, MembersThatFollowEachOtherDoNotOverlap) {
  // Touching ranges, a data descriptor between members, and bytes between members.
  ZipMember described = member("d.txt", "described", 8);
  described.flags = fixtures::ZIP_FLAG_DATA_DESCRIPTOR;
  Fence fence;
  fence.write("a.zip", zip_of({member("a.txt", "a"), described, member("e.txt", ""), member("b.txt", "b", 8)}));
  const ShellRun t = testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(t.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
}

}  // namespace
