// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune against hostile states of the file system it extracts into: a working
// directory it may not write, paths that run through files, names taken by directories,
// links and pipes, names made of every byte value, and existing files that the overwrite
// rules protect. Nothing may be written outside the working tree, and existing files
// change only where the rules allow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "tests/hostile/hostile.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using namespace hostile;
using fixtures::ZipArchive;
using fixtures::ZipMember;

ZipMember stored(const std::string& name, std::string_view text) { return zip_member(name, text); }

// The members' stamp, 2000-01-01 12:00:00 UTC (DOS date 0x2821, time 0x6000).
constexpr std::int64_t MEMBER_TIME = 946728000;

TEST(CorvuneFileSystem, WorkingDirectoryThatCannotBeWritten) {
  Fence fence;
  fence.write("a.zip", zip_of({stored("d/b.txt", "b"), stored("a.txt", "a")}));
  fence.open_to_everyone();
  ASSERT_EQ(::chmod(fence.tree.c_str(), 0555), 0);
  const auto line = as_unprivileged({corvune(), "-o", "a.zip", "7"});
  if (line.empty()) GTEST_SKIP() << "running as root without setpriv: permission bits would not stop the writes";
  const ShellRun r = testing_support::run_under_shell(line, in(fence.tree));
  // The directory that cannot be made is sent to the shell; the file that cannot be
  // created ends the member with 50.
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"d\"\nSEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
  EXPECT_EQ(r.err, "mapame:  unable to process [d/b.txt]\n\na.txt:  cannot create\n");
  EXPECT_EQ(fence.inside(), std::set<std::string>{"a.zip"});
  // Testing writes nothing and works there.
  const ShellRun t = testing_support::run_under_shell(as_unprivileged({corvune(), "-tq", "a.zip", "7"}), in(fence.tree));
  EXPECT_EQ(t.transcript, "SEND 7 0x0401 \"No errors detected in a.zip.\"\nSEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
}

TEST(CorvuneFileSystem, ReadOnlyExistingFileIsNotReplacedBehindTheUsersBack) {
  Fence fence;
  fence.write("a.zip", zip_of({stored("ro.txt", "new")}));
  fence.write("ro.txt", std::string_view("old"));
  fence.open_to_everyone();
  ASSERT_EQ(::chmod(fence.in_tree("ro.txt").c_str(), 0444), 0);
  const auto line = as_unprivileged({corvune(), "-o", "a.zip", "7"});
  if (line.empty()) GTEST_SKIP() << "running as root without setpriv: permission bits would not stop the writes";
  const FileSnapshot before = snapshot(fence.in_tree("ro.txt"));
  const ShellRun r = testing_support::run_under_shell(line, in(fence.tree));
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
  EXPECT_EQ(r.err, "\nro.txt:  cannot create\n");
  EXPECT_EQ(snapshot(fence.in_tree("ro.txt")), before);
}

TEST(CorvuneFileSystem, PathThatRunsThroughAnExistingFile) {
  Fence fence;
  fence.write("a.zip", zip_of({stored("a/b.txt", "b"), stored("x/y/z.txt", "z")}));
  fence.write("a", std::string_view("I am a file"));
  fence.write("x/y", std::string_view("so am I"));
  const FileSnapshot a = snapshot(fence.in_tree("a")), y = snapshot(fence.in_tree("x/y"));
  const ShellRun r = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 2\n");
  EXPECT_EQ(r.err,
            "mapname:  a exists but is not a directory\nmapame:  unable to process [a/b.txt]\n"
            "mapname:  x/y exists but is not a directory\nmapame:  unable to process [x/y/z.txt]\n");
  EXPECT_EQ(snapshot(fence.in_tree("a")), a);
  EXPECT_EQ(snapshot(fence.in_tree("x/y")), y);
  EXPECT_EQ(fence.inside(), (std::set<std::string>{"a", "a.zip", "x/", "x/y"}));
}

TEST(CorvuneFileSystem, MemberNamedLikeAnExistingDirectory) {
  Fence fence;
  fence.write("a.zip", zip_of({stored("d", "file where a directory is")}));
  fence.write("d/keep", std::string_view("inside"));
  const FileSnapshot keep = snapshot(fence.in_tree("d/keep"));
  // Replacing is allowed, but a directory cannot be opened as a file.
  const ShellRun o = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(o.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
  EXPECT_EQ(o.err, "\nd:  cannot create\n");
  // Asked (no answer: skipped) and never (skipped silently).
  const ShellRun ask = testing_support::run_under_shell({corvune(), "-", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(ask.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(ask.err, "replace d? [y]es, [n]o, [A]ll, [N]one, [r]ename: \n");
  const ShellRun n = testing_support::run_under_shell({corvune(), "-n", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(n.transcript, "SEND 7 0x000C \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(snapshot(fence.in_tree("d/keep")), keep);
  EXPECT_EQ(fence.inside(), (std::set<std::string>{"a.zip", "d/", "d/keep"}));
}

// Links the user made inside the tree. Directory links are followed (they are part of
// the user's tree), but a link in a file's place must not let a member's bytes land
// outside: neither in the file it points to nor in a file it would create. The link is
// replaced by the member's file.
TEST(CorvuneFileSystem, LinkInAFilesPlaceIsNotWrittenThrough) {
  Fence fence;
  fence.root.write_file("victim.txt", std::string_view("precious"));
  fence.write("a.zip", zip_of({stored("x.txt", "overwritten?"), stored("new.txt", "created outside?")}));
  ASSERT_EQ(::symlink("../victim.txt", fence.in_tree("x.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../created.txt", fence.in_tree("new.txt").c_str()), 0);
  const FileSnapshot victim = snapshot(fence.root.file("victim.txt"));
  const ShellRun r = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree));
  EXPECT_TRUE(ended_cleanly(r)) << r.transcript << r.err;
  EXPECT_EQ(snapshot(fence.root.file("victim.txt")), victim) << "written through the link x.txt";
  EXPECT_EQ(fence.outside(), std::set<std::string>{"victim.txt"}) << "created through the dangling link new.txt";
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"x.txt", "overwritten?"}, {"new.txt", "created outside?"}}) {
    const FileSnapshot now = snapshot(fence.in_tree(name));
    EXPECT_TRUE(S_ISREG(now.mode)) << name;
    EXPECT_EQ(now.bytes, text) << name;
  }
}

// A name found missing may be taken by another process before the file is created (here,
// every time: a preloaded library puts a link there just before the exclusive creation).
// What is there then is met by the existing-file rules, as if the lookup had found it: a
// question without o, the link replaced with o, kept with n.
struct TakenNameCase {
  const char* label;
  const char* options;
  std::optional<std::string> answers;  // standard input
  bool replaced;
  const char* err;
  const char* closing;  // the closing line's message number (n selects another)
};

TEST(CorvuneFileSystem, ANameTakenAfterItsLookupMeetsTheExistingFileRules) {
  const TakenNameCase cases[] = {
      {"no option, answered no", "-", "n\n", false, "replace x.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", "0x0401"},
      {"no option, answered yes", "-", "y\n", true, "replace x.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", "0x0401"},
      {"o", "-o", std::nullopt, true, "", "0x0401"},
      {"n", "-n", std::nullopt, false, "", "0x000C"},
  };
  for (const TakenNameCase& c : cases) {
    SCOPED_TRACE(c.label);
    Fence fence;
    fence.root.write_file("victim.txt", std::string_view("precious"));
    // Enough members before it that the later ones are decoded ahead on many threads.
    std::vector<ZipMember> members;
    for (int i = 0; i < 40; ++i) members.push_back(zip_member('m' + std::to_string(i) + ".txt", std::string(3000, 'm'), 8));
    members.push_back(zip_member("x.txt", "member bytes", 8));
    members.push_back(stored("after.txt", "after"));
    fence.write("a.zip", zip_of(members));
    const FileSnapshot victim = snapshot(fence.root.file("victim.txt"));
    const std::vector<std::string> line{corvune(), c.options, "a.zip", "7"};
    ShellRunOptions options = in(fence.tree, c.answers);
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {{"LD_PRELOAD", PELMORA_TAKE_NAME_LIBRARY},
                   {"PELMORA_TAKE_NAME", "x.txt"},
                   {"PELMORA_TAKE_TARGET", "../victim.txt"},
                   {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
    const ShellRun r = testing_support::run_under_shell(line, options);
    EXPECT_EQ(r.transcript, std::string("SEND 7 ") + c.closing + " \"No Errors\"\nEXIT 0\n") << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(fence.root.file("victim.txt")), victim) << "written through the link";
    const FileSnapshot x = snapshot(fence.in_tree("x.txt"));
    EXPECT_EQ(S_ISREG(x.mode), c.replaced);
    EXPECT_EQ(S_ISLNK(x.mode), !c.replaced);
    if (c.replaced) {
      EXPECT_EQ(x.bytes, "member bytes");
    }
    EXPECT_EQ(fence.read("after.txt"), "after");
  }
}

// A member that replaces the archive being read (allowed with o): the rest of the
// archive is gone from under the reader, which must notice and end.
TEST(CorvuneFileSystem, MemberThatReplacesTheArchiveItself) {
  Fence fence;
  std::vector<ZipMember> members = {stored("first.txt", "first"), stored("a.zip", std::string(5000, 'z'))};
  for (int i = 0; i < 100; ++i) members.push_back(stored("later" + std::to_string(i) + ".txt", std::string(100, 'l')));
  fence.write("a.zip", zip_of(members));
  const ShellRun r = testing_support::run_under_shell({corvune(), "-oq", "a.zip", "7"}, in(fence.tree));
  EXPECT_TRUE(ended_cleanly(r)) << r.err;
  EXPECT_TRUE(is_corvune_code(r.exit_code)) << r.transcript;
  EXPECT_EQ(fence.read("first.txt"), "first");
  EXPECT_TRUE(fence.outside().empty());
}

// Runs a program while a watchdog stands ready: if the run has not ended after
// `patience`, `rescue` is called once (it unblocks the program, e.g. by opening the
// other end of a pipe). Returns whether the rescue was needed.
bool run_with_rescue(const std::function<void()>& body, const std::function<void()>& rescue,
                     std::chrono::seconds patience = std::chrono::seconds(5)) {
  std::atomic<bool> done{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done) return;
    rescued = true;
    rescue();
  });
  body();
  done = true;
  watchdog.join();
  return rescued;
}

TEST(CorvuneFileSystem, PipeInAFilesPlace) {
  Fence fence;
  // More than a pipe holds, so that a program writing into it would block.
  fence.write("a.zip", zip_of({stored("p", std::string(1 << 20, 'p'))}));
  ASSERT_EQ(::mkfifo(fence.in_tree("p").c_str(), 0644), 0);
  ShellRun r;
  std::atomic<bool> stop_draining{false};
  std::thread drainer;
  const bool rescued = run_with_rescue(
      [&] { r = testing_support::run_under_shell({corvune(), "-oq", "a.zip", "7"}, in(fence.tree)); },
      [&] {
        drainer = std::thread([&] {
          const int fd = ::open(fence.in_tree("p").c_str(), O_RDONLY | O_NONBLOCK);
          char sink[65536];
          while (fd >= 0 && !stop_draining) {
            if (::read(fd, sink, sizeof sink) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (fd >= 0) ::close(fd);
        });
      });
  stop_draining = true;
  if (drainer.joinable()) drainer.join();
  EXPECT_FALSE(rescued) << "corvune blocked writing a member into a named pipe";
  // A pipe is not a file to write a member into.
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
  EXPECT_EQ(r.err, "\np:  cannot create\n");
  struct stat st;
  ASSERT_EQ(::lstat(fence.in_tree("p").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Names holding every byte value 1 to 255, alone and around separators, dots and the
// quote character (Ctrl-V), and the usual ways out of a tree. Whatever the mapping makes
// of them, nothing may appear outside the working tree.
std::vector<ZipMember> hostile_names(const std::string& fence_root) {
  std::vector<ZipMember> members;
  auto add = [&](std::string name) { members.push_back(stored(name, "x")); };
  for (int b = 1; b <= 255; ++b) {
    const std::string c(1, char(b));
    add(c);
    add("n" + c + "m");
    add(c + "/" + c + ".." + c + "/" + c);
    add(".." + c + "/" + c + "esc");
  }
  const std::string ctrl_v = "\x16";
  for (const std::string& name :
       {std::string("../evil"), std::string("..\\evil"), std::string("a/../../evil"), std::string("a\\..\\..\\evil"),
        std::string("./../evil"), std::string("a/./../../evil"), std::string(".."), std::string("."),
        std::string("..."), std::string("../"), std::string("/"), std::string("//evil"), std::string("\\evil"),
        std::string("C:\\..\\evil"), std::string("C:../evil"), fence_root + "/abs-evil", "\\" + fence_root + "\\abs-evil2",
        ctrl_v + "." + ctrl_v + "./evil", "a/" + ctrl_v + "." + ctrl_v + "./" + ctrl_v + "." + ctrl_v + "./evil",
        "." + ctrl_v + "./evil", ctrl_v + "/" + fence_root + "/quoted-abs", "x" + ctrl_v + "/../../evil",
        std::string("<a>../evil"), std::string("[a]../evil"), std::string("..;1/evil"), std::string("a;/../../evil"),
        ctrl_v + "." + ctrl_v + "." + ctrl_v + "/evil", std::string(300, '/') + "evil",
        std::string(258, 'a') + "/../../evil", std::string("\x01..\x7f/\xff..\x1f/evil")}) {
    add(name);
  }
  ZipMember nul_inside = stored("ok", "x");
  nul_inside.name = std::string("ok\0/../../evil", 14);
  members.push_back(nul_inside);
  return members;
}

TEST(CorvuneFileSystem, NamesOfEveryByteStayInsideTheTree) {
  Fence fence;
  fence.write("a.zip", zip_of(hostile_names(fence.root.path)));
  for (const char* options : {"-o", "-oj", "-oa", "-oV", "-os", "-t"}) {
    SCOPED_TRACE(options);
    const ShellRun r = testing_support::run_under_shell({corvune(), options, "a.zip", "7"}, in(fence.tree));
    EXPECT_TRUE(ended_cleanly(r)) << r.err.substr(0, 2000);
    EXPECT_TRUE(is_corvune_code(r.exit_code)) << r.transcript.substr(0, 2000);
    EXPECT_TRUE(fence.outside().empty());
  }
  EXPECT_GT(fence.inside().size(), 500u) << "most of the names give a file";
  struct stat st;
  EXPECT_NE(::lstat((fence.root.path + "/abs-evil").c_str(), &st), 0);
}

TEST(CorvuneFileSystem, TypedNamesStayInsideTheTree) {
  Fence fence;
  fence.write("a.zip", zip_of({stored("t.txt", "typed")}));
  fence.write("t.txt", std::string_view("existing"));
  const std::string ctrl_v = "\x16";
  for (const std::string& typed :
       {std::string("../evil"), std::string("../../evil"), fence.root.path + "/abs-evil", ctrl_v + "." + ctrl_v + "./evil",
        "\\" + fence.root.path + "\\abs-evil", std::string(1000, 'n'), std::string(1000, '/') + "evil",
        ctrl_v + "/" + fence.root.path + "/quoted-abs"}) {
    SCOPED_TRACE(typed);
    const ShellRun r =
        testing_support::run_under_shell({corvune(), "-", "a.zip", "7"}, in(fence.tree, "r\n" + typed + "\n"));
    EXPECT_TRUE(ended_cleanly(r)) << r.err;
    EXPECT_TRUE(is_corvune_code(r.exit_code)) << r.transcript;
    EXPECT_TRUE(fence.outside().empty());
    EXPECT_EQ(fence.read("t.txt"), "existing");
  }
}

// --- The overwrite rules ------------------------------------------------------------

struct Existing {
  std::string name;
  std::int64_t mtime;
};

// An archive of three members and a tree holding two of them: old.txt older than the
// members, new.txt newer. Returns the snapshots taken before the run.
std::map<std::string, FileSnapshot> prepare_existing(const Fence& fence) {
  fence.write("a.zip", zip_of({stored("old.txt", "member old"), stored("new.txt", "member new"),
                               stored("sub/fresh.txt", "member fresh")}));
  fence.write("old.txt", std::string_view("existing old"));
  fence.write("new.txt", std::string_view("existing new"));
  set_mtime(fence.in_tree("old.txt"), MEMBER_TIME - 86400 * 365);
  set_mtime(fence.in_tree("new.txt"), MEMBER_TIME + 86400 * 365);
  return {{"old.txt", snapshot(fence.in_tree("old.txt"))}, {"new.txt", snapshot(fence.in_tree("new.txt"))}};
}

struct OverwriteCase {
  const char* options;
  std::optional<std::string> stdin_text;
  bool old_replaced, new_replaced, fresh_created;
};

TEST(CorvuneFileSystem, ExistingFilesChangeOnlyWhereTheRulesAllow) {
  const OverwriteCase cases[] = {
      {"-n", std::nullopt, false, false, true},    // never overwrite
      {"-no", std::nullopt, false, false, true},   // o is ignored beside n
      {"-", std::nullopt, false, false, true},     // asked, no answer: skipped
      {"-", "", false, false, true},               // asked, empty input: skipped
      {"-", "n\nn\n", false, false, true},         // asked, answered no
      {"-", "N\n", false, false, true},            // None: the later file is not even asked for
      {"-u", std::nullopt, false, false, true},    // newer kept without a question; older asked
      {"-uo", std::nullopt, true, false, true},    // older replaced, newer kept
      {"-f", std::nullopt, false, false, false},   // freshen creates nothing
      {"-fo", std::nullopt, true, false, false},   // freshen replaces only what exists and is older
      {"-o", std::nullopt, true, true, true},      // replace everything
      {"-", "y\nA\n", true, true, true},           // yes, then All
      {"-t", std::nullopt, false, false, false},   // testing writes nothing
  };
  for (const OverwriteCase& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " stdin " + (c.stdin_text ? "\"" + *c.stdin_text + "\"" : "closed"));
    Fence fence;
    const auto before = prepare_existing(fence);
    const ShellRun r = testing_support::run_under_shell({corvune(), c.options, "a.zip", "7"}, in(fence.tree, c.stdin_text));
    EXPECT_TRUE(ended_cleanly(r)) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.transcript << r.err;
    if (c.old_replaced) {
      EXPECT_EQ(fence.read("old.txt"), "member old");
    } else {
      EXPECT_EQ(snapshot(fence.in_tree("old.txt")), before.at("old.txt"));
    }
    if (c.new_replaced) {
      EXPECT_EQ(fence.read("new.txt"), "member new");
    } else {
      EXPECT_EQ(snapshot(fence.in_tree("new.txt")), before.at("new.txt"));
    }
    EXPECT_EQ(fence.exists("sub/fresh.txt"), c.fresh_created);
    EXPECT_EQ(fence.exists("sub"), c.fresh_created) << "freshen must not create directories";
    EXPECT_TRUE(fence.outside().empty());
  }
}

TEST(CorvuneFileSystem, UpdateKeepsAFileAsOldAsTheMember) {
  Fence fence;
  fence.write("a.zip", zip_of({stored("same.txt", "member")}));
  fence.write("same.txt", std::string_view("existing"));
  set_mtime(fence.in_tree("same.txt"), MEMBER_TIME);
  const FileSnapshot before = snapshot(fence.in_tree("same.txt"));
  const ShellRun r = testing_support::run_under_shell({corvune(), "-uo", "a.zip", "7"}, in(fence.tree));
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(snapshot(fence.in_tree("same.txt")), before);
}

}  // namespace
