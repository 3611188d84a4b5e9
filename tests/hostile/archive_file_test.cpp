// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The archive itself in odd states, for both programs: a directory, unreadable, empty,
// a named pipe, a device, and files larger than 4 GiB (sparse, so they cost no disk):
// a small archive behind or in front of a hole of more than 4 GiB, and members whose
// data lie beyond 2 GiB. Each run must end, with the message and code that the
// program gives for the case or a clear one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/hostile/hostile.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using namespace hostile;

fixtures::ZipMember zip_stored(const std::string& name, std::string_view text) {
  fixtures::ZipMember m;
  m.name = name;
  m.data = fixtures::to_bytes(text);
  m.host_made_by = fixtures::ZIP_HOST_UNIX;
  return m;
}

fixtures::ArjEntry arj_stored(const std::string& name, std::string_view text) {
  fixtures::ArjEntry m;
  m.name = name;
  m.data = fixtures::to_bytes(text);
  return m;
}

std::vector<std::uint8_t> small_zip() {
  fixtures::ZipArchive a;
  a.members = {zip_stored("one.txt", "one"), zip_stored("two.txt", "two")};
  return fixtures::write_zip(a);
}

std::vector<std::uint8_t> small_arj() {
  fixtures::ArjArchive a;
  a.members = {arj_stored("one.txt", "one"), arj_stored("two.txt", "two")};
  return fixtures::write_arj(a);
}

const std::string NO_END_RECORD =
    "  End-of-central-directory signature not found.  Either this file is not a zipfile, or it constitutes one disk "
    "of a multi-part archive.  In the latter case the central directory and zipfile comment will be found on the "
    "last disk(s) of this archive.";

std::string not_found_line(const std::string& name) {
  return "SEND 7 0x0401 \"File:  " + name + NO_END_RECORD + "\"\n";
}

// A file of `size` bytes holding `pieces` at their offsets and a hole everywhere else.
void write_sparse(const std::string& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0) << "the file system takes no sparse file of this size";
  for (const auto& [offset, bytes] : pieces)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  ::close(fd);
}

constexpr std::uint64_t FOUR_GIB = std::uint64_t(1) << 32;

TEST(ArchiveFile, ADirectoryInTheArchivesPlace) {
  Fence fence;
  ASSERT_EQ(::mkdir(fence.in_tree("a.zip").c_str(), 0755), 0);
  // The name rule adds ".zip" to a directory's name.
  EXPECT_EQ(testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree)).transcript,
            "SEND 7 0x0401 \"Error: can't find zipfile [ a.zip.zip ]\"\nEXIT 9\n");
  // Both names directories: the second is taken and cannot be read as a file.
  ASSERT_EQ(::mkdir(fence.in_tree("a.zip.zip").c_str(), 0755), 0);
  const ShellRun both = testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree));
  EXPECT_TRUE(ended_cleanly(both)) << both.err;
  EXPECT_TRUE(both.exit_code == 2 || both.exit_code == 9) << both.transcript;
  if (tessick().empty()) return;
  ASSERT_EQ(::mkdir(fence.in_tree("a.arj").c_str(), 0755), 0);
  const ShellRun t = testing_support::run_under_shell({tessick(), "t", "a.arj", "7"}, in(fence.tree));
  EXPECT_TRUE(ended_cleanly(t)) << t.err;
  EXPECT_TRUE(t.transcript == "SEND 7 0x0401 \"Can't open a.arj\"\nEXIT 1\n" ||
              t.transcript == "SEND 7 0x0401 \"a.arj is not an ARJ archive\"\nEXIT 1\n")
      << t.transcript;
}

TEST(ArchiveFile, LinkLoopInTheArchivesPlace) {
  Fence fence;
  ASSERT_EQ(::symlink("loop.zip", fence.in_tree("loop.zip").c_str()), 0);
  ASSERT_EQ(::symlink("loop.arj", fence.in_tree("loop.arj").c_str()), 0);
  EXPECT_EQ(testing_support::run_under_shell({corvune(), "-t", "loop.zip", "7"}, in(fence.tree)).transcript,
            "SEND 7 0x0401 \"Error: can't find zipfile [ loop.zip.zip ]\"\nEXIT 9\n");
  if (tessick().empty()) return;
  EXPECT_EQ(testing_support::run_under_shell({tessick(), "t", "loop.arj", "7"}, in(fence.tree)).transcript,
            "SEND 7 0x0401 \"Can't open loop.arj\"\nEXIT 1\n");
}

TEST(ArchiveFile, UnreadableArchive) {
  Fence fence;
  fence.write("a.zip", small_zip());
  fence.write("a.arj", small_arj());
  fence.open_to_everyone();
  ASSERT_EQ(::chmod(fence.in_tree("a.zip").c_str(), 0), 0);
  ASSERT_EQ(::chmod(fence.in_tree("a.arj").c_str(), 0), 0);
  const auto zip_line = as_unprivileged({corvune(), "-t", "a.zip", "7"});
  if (zip_line.empty()) GTEST_SKIP() << "running as root without setpriv: permission bits would not stop the reads";
  const ShellRun z = testing_support::run_under_shell(zip_line, in(fence.tree));
  EXPECT_EQ(z.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 9\n");
  EXPECT_EQ(z.err, "error:  can't open zipfile [ a.zip ]\n");
  if (tessick().empty()) return;
  const ShellRun t = testing_support::run_under_shell(as_unprivileged({tessick(), "t", "a.arj", "7"}), in(fence.tree));
  EXPECT_EQ(t.transcript, "SEND 7 0x0401 \"Can't open a.arj\"\nEXIT 1\n");
}

TEST(ArchiveFile, EmptyArchive) {
  Fence fence;
  fence.write("a.zip", std::string_view());
  fence.write("a.arj", std::string_view());
  EXPECT_EQ(testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree)).transcript,
            not_found_line("a.zip") + "SEND 7 0x0401 \"No Errors\"\nEXIT 2\n");
  EXPECT_EQ(testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree)).transcript,
            not_found_line("a.zip") + "SEND 7 0x0401 \"No Errors\"\nEXIT 2\n");
  if (tessick().empty()) return;
  for (const char* command : {"t", "l", "e", "x"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(testing_support::run_under_shell({tessick(), command, "a.arj", "7"}, in(fence.tree)).transcript,
              "SEND 7 0x0401 \"a.arj is not an ARJ archive\"\nEXIT 1\n");
  }
  for (const char* locate : {"-999", "-998"}) {
    SCOPED_TRACE(locate);
    EXPECT_EQ(testing_support::run_under_shell({tessick(), "l", "a.arj", "7", locate}, in(fence.tree)).transcript,
              "SEND 7 0x0401 \"-1\"\nEXIT 0\n");
  }
  EXPECT_EQ(fence.inside(), (std::set<std::string>{"a.arj", "a.zip"}));
}

TEST(ArchiveFile, DeviceInTheArchivesPlace) {
  Fence fence;
  ASSERT_EQ(::symlink("/dev/zero", fence.in_tree("z.zip").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", fence.in_tree("z.arj").c_str()), 0);
  // Only a regular file is an archive.
  const ShellRun z = testing_support::run_under_shell({corvune(), "-t", "z.zip", "7"}, in(fence.tree));
  EXPECT_EQ(z.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 9\n");
  EXPECT_EQ(z.err, "error:  can't open zipfile [ z.zip ]\n");
  if (tessick().empty()) return;
  const ShellRun t = testing_support::run_under_shell({tessick(), "t", "z.arj", "7"}, in(fence.tree));
  EXPECT_EQ(t.transcript, "SEND 7 0x0401 \"Can't open z.arj\"\nEXIT 1\n");
}

// Runs `body` while a watchdog waits; if the run has not ended after a few seconds the
// watchdog opens the pipe for writing and closes it again, which gives a reader blocked
// in open() the end of the file. Returns whether that was needed.
bool needed_the_writer(const std::string& fifo, const std::function<void()>& body) {
  std::atomic<bool> done{false}, rescued{false};
  std::thread watchdog([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!done) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        rescued = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  body();
  done = true;
  watchdog.join();
  return rescued;
}

TEST(ArchiveFile, NamedPipeInTheArchivesPlace) {
  Fence fence;
  ASSERT_EQ(::mkfifo(fence.in_tree("p.zip").c_str(), 0644), 0);
  ShellRun z;
  EXPECT_FALSE(needed_the_writer(fence.in_tree("p.zip"), [&] {
    z = testing_support::run_under_shell({corvune(), "-t", "p.zip", "7"}, in(fence.tree));
  })) << "corvune blocked opening a named pipe";
  // Only a regular file is an archive.
  EXPECT_EQ(z.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 9\n");
  EXPECT_EQ(z.err, "error:  can't open zipfile [ p.zip ]\n");
  if (tessick().empty()) return;
  ASSERT_EQ(::mkfifo(fence.in_tree("p.arj").c_str(), 0644), 0);
  ShellRun t;
  EXPECT_FALSE(needed_the_writer(fence.in_tree("p.arj"), [&] {
    t = testing_support::run_under_shell({tessick(), "t", "p.arj", "7"}, in(fence.tree));
  })) << "tessick blocked opening a named pipe";
  EXPECT_EQ(t.transcript, "SEND 7 0x0401 \"Can't open p.arj\"\nEXIT 1\n");
}

// --- Beyond 4 GiB -----------------------------------------------------------------

TEST(ArchiveFile, ZipFollowedByAHoleOfOver4GiB) {
  Fence fence;
  const std::vector<std::uint8_t> zip = small_zip();
  write_sparse(fence.in_tree("a.zip"), FOUR_GIB + 4096, {{0, zip}});
  // The end record is searched for only near the end of the file: not found.
  EXPECT_EQ(testing_support::run_under_shell({corvune(), "-t", "a.zip", "7"}, in(fence.tree)).transcript,
            not_found_line("a.zip") + "SEND 7 0x0401 \"No Errors\"\nEXIT 2\n");
}

TEST(ArchiveFile, ZipBehindAHoleOfOver4GiB) {
  Fence fence;
  const std::vector<std::uint8_t> zip = small_zip();
  // 2^32 + 100 bytes in front: a 32-bit file size or shift would see only 100 of them.
  const std::uint64_t front = FOUR_GIB + 100;
  write_sparse(fence.in_tree("a.zip"), front + zip.size(), {{front, zip}});
  const ShellRun r = testing_support::run_under_shell({corvune(), "-tq", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(r.transcript,
            "BEEP 48\n"
            "BOX exclamation \"Pelmora Unzip\" \"Warning:  extra 4294967396 bytes at beginning or within zipfile "
            "(attempting to process anyway)\" -> OK\n"
            "SEND 7 0x0401 \"No errors detected in a.zip.\"\n"
            "SEND 7 0x0401 \"No Errors\"\nEXIT 1\n");
  const ShellRun x = testing_support::run_under_shell({corvune(), "-oq", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(x.exit_code, 1) << x.transcript;
  EXPECT_EQ(fence.read("one.txt"), "one");
  EXPECT_EQ(fence.read("two.txt"), "two");
}

// A stored member of 0x90000000 bytes (a hole of zeros), then a small one whose local
// header lies beyond 2 GiB, where a signed 32-bit offset turns negative.
TEST(ArchiveFile, ZipMemberBeyond2GiB) {
  constexpr std::uint32_t HOLE = 0x90000000u;
  fixtures::ZipMember zeros = zip_stored("zeros.bin", "");
  zeros.compressed_size = HOLE;
  zeros.uncompressed_size = HOLE;
  zeros.crc = 0;  // not checked: only the second member is decoded
  fixtures::ZipArchive a;
  a.members = {zeros, zip_stored("far.txt", "far away")};
  fixtures::ZipLayout layout;
  fixtures::write_zip(a, layout);
  a.members[1].local_header_offset = std::uint32_t(layout.local_offsets[1] + HOLE);
  a.directory_offset = std::uint32_t(layout.directory_offset + HOLE);
  const std::vector<std::uint8_t> bytes = fixtures::write_zip(a);
  const std::size_t split = layout.data_offsets[0];  // the hole goes here
  Fence fence;
  write_sparse(fence.in_tree("a.zip"), bytes.size() + HOLE,
               {{0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(split))},
                {split + HOLE, std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(split), bytes.end())}});
  const ShellRun t = testing_support::run_under_shell({corvune(), "-tq", "a.zip", "7", "far.txt", "9"}, in(fence.tree));
  EXPECT_EQ(t.exit_code, 0) << t.transcript;
  EXPECT_TRUE(t.transcript.ends_with("SEND 9 0x000C \"100\"\n"
                                     "SEND 7 0x0401 \"No errors detected in a.zip for the 1 file tested.\"\n"
                                     "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n"))
      << t.transcript;
  const ShellRun x = testing_support::run_under_shell({corvune(), "-oq", "a.zip", "7", "far.txt", "0"}, in(fence.tree));
  EXPECT_EQ(x.exit_code, 0) << x.transcript;
  EXPECT_EQ(fence.read("far.txt"), "far away");
  // The listing shows the sizes as signed 32-bit numbers, as its format says.
  const ShellRun l = testing_support::run_under_shell({corvune(), "-lqq", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(l.exit_code, 0) << l.transcript;
  EXPECT_NE(l.transcript.find("\"      8  Stored       8   0%  01-01-00  12:00  5e57cf07   far.txt\""), std::string::npos)
      << l.transcript;
}

TEST(ArchiveFile, ArjFollowedByAHoleOfOver4GiB) {
  if (tessick().empty()) GTEST_SKIP() << "this build has no tessick";
  Fence fence;
  write_sparse(fence.in_tree("a.arj"), FOUR_GIB + 4096, {{0, small_arj()}});
  EXPECT_EQ(testing_support::run_under_shell({tessick(), "t", "a.arj", "7"}, in(fence.tree)).transcript,
            "SEND 7 0x0401 \"No errors found in file \\na.arj\"\nEXIT 0\n");
  EXPECT_EQ(testing_support::run_under_shell({tessick(), "l", "a.arj", "7", "-999"}, in(fence.tree)).transcript,
            "SEND 7 0x0401 \"0\"\nEXIT 0\n");
}

TEST(ArchiveFile, ArjBehindAHoleOfOver4GiB) {
  if (tessick().empty()) GTEST_SKIP() << "this build has no tessick";
  Fence fence;
  const std::vector<std::uint8_t> arj = small_arj();
  const std::uint64_t front = FOUR_GIB + 100;
  write_sparse(fence.in_tree("a.arj"), front + arj.size(), {{front, arj}});
  // The first header is looked for only in the first 25000 bytes.
  EXPECT_EQ(testing_support::run_under_shell({tessick(), "t", "a.arj", "7"}, in(fence.tree)).transcript,
            "SEND 7 0x0401 \"a.arj is not an ARJ archive\"\nEXIT 1\n");
  EXPECT_EQ(testing_support::run_under_shell({tessick(), "l", "a.arj", "7", "-999"}, in(fence.tree)).transcript,
            "SEND 7 0x0401 \"-1\"\nEXIT 0\n");
}

TEST(ArchiveFile, ArjMemberBeyond2GiB) {
  if (tessick().empty()) GTEST_SKIP() << "this build has no tessick";
  constexpr std::uint32_t HOLE = 0x90000000u;
  fixtures::ArjArchive a;
  fixtures::ArjEntry zeros = arj_stored("zeros.bin", "");
  zeros.packed_size = HOLE;
  zeros.unpacked_size = HOLE;
  a.members = {zeros, arj_stored("far.txt", "far away")};
  fixtures::ArjLayout layout;
  const std::vector<std::uint8_t> bytes = fixtures::write_arj(a, layout);
  const std::size_t split = layout.data_offsets[1];  // the first member's data: the hole
  Fence fence;
  write_sparse(fence.in_tree("a.arj"), bytes.size() + HOLE,
               {{0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(split))},
                {split + HOLE, std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(split), bytes.end())}});
  // Extracting only the far member skips the first one's data by seeking.
  const ShellRun x = testing_support::run_under_shell({tessick(), "far.txt", "a.arj", "7"}, in(fence.tree));
  EXPECT_EQ(x.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(fence.read("far.txt"), "far away");
  EXPECT_FALSE(fence.exists("zeros.bin"));
  // The listing shows the sizes as signed 32-bit numbers, as its format says.
  const ShellRun l = testing_support::run_under_shell({tessick(), "l", "a.arj", "7"}, in(fence.tree));
  EXPECT_EQ(l.exit_code, 0) << l.transcript;
  EXPECT_NE(l.transcript.find("\"far.txt               8          8 1.000"), std::string::npos) << l.transcript;
}

}  // namespace
