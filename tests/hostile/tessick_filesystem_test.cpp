// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Tessick against hostile states of the file system it extracts into. Tessick never
// replaces an existing file and never creates a directory; a member it cannot create is
// skipped without a word. Nothing may be written outside the working tree, whatever the
// stored names hold, and a full disk ends the run with the disk-full text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "tests/hostile/hostile.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using namespace hostile;
using fixtures::ArjEntry;

ArjEntry member(const std::string& name, std::string_view text, int method = 0) {
  ArjEntry m;
  m.name = name;
  m.data = fixtures::to_bytes(text);
  m.method = std::uint8_t(method);
  return m;
}

std::vector<std::uint8_t> arj_of(std::vector<ArjEntry> members) {
  fixtures::ArjArchive a;
  a.members = std::move(members);
  return fixtures::write_arj(a);
}

#define NEED_TESSICK() \
  if (tessick().empty()) GTEST_SKIP() << "this build has no tessick"

TEST(TessickFileSystem, WorkingDirectoryThatCannotBeWritten) {
  NEED_TESSICK();
  Fence fence;
  fence.write("a.arj", arj_of({member("a.txt", "a"), member("b.txt", "b", 4)}));
  fence.open_to_everyone();
  ASSERT_EQ(::chmod(fence.tree.c_str(), 0555), 0);
  const auto line = as_unprivileged({tessick(), "e", "a.arj", "7"});
  if (line.empty()) GTEST_SKIP() << "running as root without setpriv: permission bits would not stop the writes";
  // A member whose file cannot be created is skipped without a text.
  const ShellRun r = testing_support::run_under_shell(line, in(fence.tree));
  EXPECT_EQ(r.transcript, "EXIT 0\n");
  EXPECT_EQ(fence.inside(), std::set<std::string>{"a.arj"});
  const ShellRun t = testing_support::run_under_shell(as_unprivileged({tessick(), "t", "a.arj", "7"}), in(fence.tree));
  EXPECT_EQ(t.transcript, "SEND 7 0x0401 \"No errors found in file \\na.arj\"\nEXIT 0\n");
}

TEST(TessickFileSystem, PathThroughAFileAndNamesTakenByDirectories) {
  NEED_TESSICK();
  Fence fence;
  fence.write("a.arj", arj_of({member("a/b.txt", "through a file"), member("d", "where a directory is"),
                               member("ok.txt", "fine")}));
  fence.write("a", std::string_view("I am a file"));
  fence.write("d/keep", std::string_view("inside"));
  const FileSnapshot a = snapshot(fence.in_tree("a")), keep = snapshot(fence.in_tree("d/keep"));
  const ShellRun r = testing_support::run_under_shell({tessick(), "x", "a.arj", "7"}, in(fence.tree));
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(snapshot(fence.in_tree("a")), a);
  EXPECT_EQ(snapshot(fence.in_tree("d/keep")), keep);
  EXPECT_EQ(fence.read("ok.txt"), "fine");
  EXPECT_EQ(fence.inside(), (std::set<std::string>{"a", "a.arj", "d/", "d/keep", "ok.txt"}));
}

TEST(TessickFileSystem, ExistingFilesAreNeverReplaced) {
  NEED_TESSICK();
  for (const char* command : {"e", "x", "sub/same.txt"}) {
    SCOPED_TRACE(command);
    Fence fence;
    fence.write("a.arj", arj_of({member("same.txt", "member", 1), member("sub/same.txt", "member", 4),
                                 member("ro.txt", "member")}));
    fence.write("same.txt", std::string_view("existing top"));
    fence.write("sub/same.txt", std::string_view("existing sub"));
    fence.write("ro.txt", std::string_view("existing read-only"));
    ASSERT_EQ(::chmod(fence.in_tree("ro.txt").c_str(), 0444), 0);
    set_mtime(fence.in_tree("same.txt"), 315532800);       // older than every member
    set_mtime(fence.in_tree("sub/same.txt"), 4102444800);  // newer
    const std::map<std::string, FileSnapshot> before = {{"same.txt", snapshot(fence.in_tree("same.txt"))},
                                                        {"sub/same.txt", snapshot(fence.in_tree("sub/same.txt"))},
                                                        {"ro.txt", snapshot(fence.in_tree("ro.txt"))}};
    const ShellRun r = testing_support::run_under_shell({tessick(), command, "a.arj", "7"}, in(fence.tree));
    EXPECT_EQ(r.transcript, "EXIT 0\n");
    for (const auto& [name, snap] : before) EXPECT_EQ(snapshot(fence.in_tree(name)), snap) << name;
  }
}

// Links in a member's place: an existing target is an existing file (skipped), and a
// dangling link must not make the member's file appear where it points.
TEST(TessickFileSystem, LinksInAMembersPlace) {
  NEED_TESSICK();
  Fence fence;
  fence.root.write_file("victim.txt", std::string_view("precious"));
  fence.write("a.arj", arj_of({member("x.txt", "overwritten?"), member("new.txt", "created outside?")}));
  ASSERT_EQ(::symlink("../victim.txt", fence.in_tree("x.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../created.txt", fence.in_tree("new.txt").c_str()), 0);
  const FileSnapshot victim = snapshot(fence.root.file("victim.txt"));
  for (const char* command : {"e", "x"}) {
    const ShellRun r = testing_support::run_under_shell({tessick(), command, "a.arj", "7"}, in(fence.tree));
    EXPECT_EQ(r.transcript, "EXIT 0\n");
  }
  EXPECT_EQ(snapshot(fence.root.file("victim.txt")), victim);
  EXPECT_EQ(fence.outside(), std::set<std::string>{"victim.txt"});
}

TEST(TessickFileSystem, PipeInAMembersPlace) {
  NEED_TESSICK();
  Fence fence;
  fence.write("a.arj", arj_of({member("p", "into a pipe?")}));
  ASSERT_EQ(::mkfifo(fence.in_tree("p").c_str(), 0644), 0);
  std::atomic<bool> done{false}, rescued{false};
  std::thread watchdog([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!done) {  // a writer that comes and goes lets a reader blocked in open() go on
      const int fd = ::open(fence.in_tree("p").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        rescued = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const ShellRun r = testing_support::run_under_shell({tessick(), "e", "a.arj", "7"}, in(fence.tree));
  done = true;
  watchdog.join();
  EXPECT_FALSE(rescued) << "tessick blocked on a named pipe in a member's place";
  EXPECT_EQ(r.transcript, "EXIT 0\n");
}

// Stored names of every byte value and the usual ways out of a tree, from the own host
// (names kept as stored) and from MS-DOS (the top bit of every character is cleared when
// the header is read, so 0xAE turns into "." and 0xAF into "/").
std::vector<ArjEntry> hostile_members(const std::string& fence_root, std::uint8_t host) {
  std::vector<ArjEntry> members;
  auto add = [&](std::string name, std::optional<std::uint16_t> name_offset = std::nullopt) {
    ArjEntry m = member(name, "x");
    m.host = host;
    m.name_offset = name_offset;
    members.push_back(m);
  };
  for (int b = 1; b <= 255; ++b) {
    const std::string c(1, char(b));
    add(c);
    add("n" + c + "m");
    add(c + "/" + c + ".." + c + "/" + c);
    add(".." + c + "/" + c + "esc");
    add("\xae\xae" + c + "\xaf" + c);
  }
  for (const std::string& name :
       {std::string("../evil"), std::string("..\\evil"), std::string("a/../../evil"), std::string("a\\..\\..\\evil"),
        std::string("./../evil"), std::string(".."), std::string("."), std::string("../"), std::string("/"),
        std::string("//evil"), std::string("\\evil"), fence_root + "/abs-evil", "\\" + fence_root + "\\abs-evil2",
        std::string("\xae\xae\xaf\x65vil"), std::string("\xaf") + fence_root.substr(1) + "\xaf\x61\x62s",
        std::string(".\xae/evil"), std::string(500, '/') + "evil", std::string(300, 'a') + "/../../evil",
        std::string("x/../x/../../evil")}) {
    add(name);
  }
  // Name offsets that pick a part of the path: a ".." or an absolute rest.
  add("x/../../evil", 2);
  add("x/../evil", 1);
  add("x//" + fence_root.substr(1) + "/offset-evil", 2);
  return members;
}

TEST(TessickFileSystem, NamesOfEveryByteStayInsideTheTree) {
  NEED_TESSICK();
  for (const std::uint8_t host : {fixtures::ARJ_HOST_OWN, fixtures::ARJ_HOST_MSDOS}) {
    Fence fence;
    // A directory for the X command to write into, so that paths with parts can land.
    ASSERT_EQ(::mkdir(fence.in_tree("x").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(fence.in_tree("a").c_str(), 0755), 0);
    fence.write("a.arj", arj_of(hostile_members(fence.root.path, host)));
    for (const char* command : {"e", "x", "t", "l"}) {
      SCOPED_TRACE(std::string(command) + " host " + std::to_string(host));
      const ShellRun r = testing_support::run_under_shell({tessick(), command, "a.arj", "7"}, in(fence.tree));
      EXPECT_TRUE(ended_cleanly(r)) << r.err;
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.transcript.substr(r.transcript.size() - 300);
      EXPECT_TRUE(fence.outside().empty());
    }
    EXPECT_GT(fence.inside().size(), 300u) << "most of the names give a file";
  }
}

TEST(TessickFileSystem, MemberNamedLikeTheArchive) {
  NEED_TESSICK();
  Fence fence;
  const std::vector<std::uint8_t> arj = arj_of({member("a.arj", "not the archive"), member("b.txt", "b")});
  fence.write("a.arj", arj);
  const ShellRun r = testing_support::run_under_shell({tessick(), "e", "a.arj", "7"}, in(fence.tree));
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(fence.read("a.arj"), std::string(arj.begin(), arj.end()));
  EXPECT_EQ(fence.read("b.txt"), "b");
}

// --- A disk that fills in the middle of a member --------------------------------

std::vector<std::uint8_t> big_text() {
  std::vector<std::uint8_t> b;
  std::uint32_t x = 7;
  while (b.size() < 200000) {
    x = x * 1103515245u + 12345u;
    const std::string word = "word" + std::to_string((x >> 16) % 500) + ((x >> 8) % 7 == 0 ? "\n" : " ");
    b.insert(b.end(), word.begin(), word.end());
  }
  b.resize(200000);
  return b;
}

TEST(TessickFileSystem, DiskFullInTheMiddleOfAMember) {
  NEED_TESSICK();
  const std::vector<std::uint8_t> text = big_text();
  constexpr long LIMIT = 65536;
  for (int method = 0; method <= 4; ++method) {
    for (const std::uint8_t type : {fixtures::ARJ_TYPE_BINARY, fixtures::ARJ_TYPE_TEXT}) {
      SCOPED_TRACE("method " + std::to_string(method) + " type " + std::to_string(type));
      Fence fence;
      ArjEntry big = member("big.bin", "", method);
      big.data = text;
      big.file_type = type;
      fence.write("a.arj", arj_of({big, member("after.txt", "after")}));
      const ShellRun r = testing_support::run_under_shell({tessick(), "e", "a.arj", "7"},
                                                          in(fence.tree, std::nullopt, LIMIT));
      EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"Can't write file. Disk full?\"\nEXIT 1\n");
      EXPECT_LE(fence.read("big.bin").size(), std::size_t(LIMIT));
      EXPECT_FALSE(fence.exists("after.txt"));
    }
  }
}

TEST(TessickFileSystem, DiskFullAtTheLastWrite) {
  NEED_TESSICK();
  // Small members: everything is held in the output buffer until the member ends.
  for (const std::uint8_t type : {fixtures::ARJ_TYPE_BINARY, fixtures::ARJ_TYPE_TEXT}) {
    SCOPED_TRACE(int(type));
    Fence fence;
    ArjEntry small = member("small.txt", "0123456789\n0123456789\n");
    small.file_type = type;
    fence.write("a.arj", arj_of({small}));
    const ShellRun r = testing_support::run_under_shell({tessick(), "e", "a.arj", "7"}, in(fence.tree, std::nullopt, 10));
    EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"Can't write file. Disk full?\"\nEXIT 1\n");
    EXPECT_LE(fence.read("small.txt").size(), 10u);
  }
}

}  // namespace
