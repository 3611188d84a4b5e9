// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Name mapping: stored names to paths, the directories created on the way, the texts on
// standard error and the shell, and the refusal of every path that would leave the tree.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "corvune/archive/input.hpp"
#include "corvune/extract/mapname.hpp"
#include "corvune/run/options.hpp"
#include "tests/names/scratch.hpp"

namespace {

using names_test::ScratchTree;
using names_test::ShellCapture;
using names_test::StderrCapture;
using Tree = std::set<std::string>;

constexpr char V = 0x16;  // Ctrl-V: quotes the next stored byte

std::string q(char c) { return std::string{V, c}; }  // a quoted byte

struct Conditions {
  bool junk_paths = false;
  bool keep_spaces = true;
  bool keep_version = false;
  bool may_create = true;
  std::vector<std::string> directories;  // made before the call
  std::vector<std::string> files;        // made before the call

  Conditions with_junk(bool on = true) const { return with([on](Conditions& c) { c.junk_paths = on; }); }
  Conditions without_spaces() const { return with([](Conditions& c) { c.keep_spaces = false; }); }
  Conditions with_versions() const { return with([](Conditions& c) { c.keep_version = true; }); }
  Conditions with_freshen(bool on = true) const { return with([on](Conditions& c) { c.may_create = !on; }); }
  Conditions with_dirs(std::vector<std::string> d) const { return with([&](Conditions& c) { c.directories = d; }); }
  Conditions with_files(std::vector<std::string> f) const { return with([&](Conditions& c) { c.files = f; }); }

 private:
  template <class Change>
  Conditions with(Change change) const {
    Conditions copy = *this;
    change(copy);
    return copy;
  }
};

struct Outcome {
  int result = -1;
  std::string name;  // member_name after the call
  std::string err;
  std::vector<std::string> shell;
  Tree tree;
  Tree beside;
};

Outcome run_mapname(const std::string& stored, const Conditions& setup = {}) {
  ScratchTree scratch;
  for (const std::string& d : setup.directories) names_test::fs::create_directories(d);
  for (const std::string& f : setup.files) std::ofstream(f) << "x";
  corvune::reset_all_state();
  corvune::options.junk_paths = setup.junk_paths;
  corvune::options.keep_spaces = setup.keep_spaces;
  corvune::options.keep_version = setup.keep_version;
  EXPECT_LT(stored.size(), corvune::input.member_name.size());
  std::memcpy(corvune::input.member_name.data(), stored.c_str(), stored.size() + 1);

  Outcome outcome;
  ShellCapture shell;
  StderrCapture err;
  outcome.result = corvune::mapname(setup.may_create);
  outcome.err = err.finish();
  outcome.shell = shell.texts();
  outcome.name = corvune::input.member_name.data();
  outcome.tree = scratch.tree();
  outcome.beside = scratch.beside();
  return outcome;
}

struct MapCase {
  const char* what;
  std::string stored;
  Conditions setup;
  int result;
  std::string mapped;  // member_name afterwards (the stored name when not mapped)
  Tree tree;           // the working tree afterwards
  std::string err = "";
  std::vector<std::string> shell = {};
};

void check(const MapCase& c) {
  SCOPED_TRACE(c.what);
  const Outcome got = run_mapname(c.stored, c.setup);
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.name, c.mapped);
  EXPECT_EQ(got.tree, c.tree);
  EXPECT_EQ(got.err, c.err);
  EXPECT_EQ(got.shell, c.shell);
  EXPECT_TRUE(got.beside.empty()) << *got.beside.begin();
}

const Conditions plain;
const Conditions junk = plain.with_junk();
const Conditions no_spaces = plain.without_spaces();
const Conditions versions = plain.with_versions();
const Conditions freshen = plain.with_freshen();

TEST(Mapname, MapsCharactersAndComponents) {
  const std::string oem = "\x80\x9a\xfe";
  const MapCase cases[] = {
      {"last dot of a component stays", "docs/read.me.txt", {}, 0, "docs/read_me.txt", {"docs/"}},
      {"VMS directory and version dropped", "[USER.LIB]FILE.C;3", {}, 0, "FILE.C", {}},
      {"spaces kept by default", "a b.txt", {}, 0, "a b.txt", {}},
      {"spaces become underscores with s", "a b.txt", no_spaces, 0, "a_b.txt", {}},
      {"colon", "x:y", {}, 0, "x_y", {}},
      {"junk paths keep the last component", "dir.ext/file", junk, 0, "file", {}},
      {"junk paths with backslashes", "a\\b\\c.d.e", junk, 0, "c_d.e", {}},
      {"several dots", "a.b.c", {}, 0, "a_b.c", {}},
      {"each component keeps its own dot", "a.b/c.d.e", {}, 0, "a.b/c_d.e", {"a.b/"}},
      {"version dropped", "name;1", {}, 0, "name", {}},
      {"version kept with V", "name;1", versions, 0, "name;1", {}},
      {"dots after the version are not seen", "a.b;1.2", {}, 0, "a.b", {}},
      {"quoted dot is never marked", "x.y" + q('.') + "z", {}, 0, "x.y.z", {}},
      {"unquoted dots", "x.y.z", {}, 0, "x_y.z", {}},
      {"quoted space and colon copied", "a" + q(' ') + "b" + q(':'), no_spaces, 0, "a b:", {}},
      {"angle part dropped", "a<b.c>d", {}, 0, "ad", {}},
      {"closing brackets alone are copied", "a>b]c", {}, 0, "a>b]c", {}},
      {"unclosed bracket drops the rest", "ab[cd/ef", {}, 0, "ab", {}},
      {"punctuation MS-DOS refuses is still copied", "*?|\"", {}, 0, "*?|\"", {}},
      {"control bytes, DEL and 0xFF dropped", "a\x01\x1f\x7f\xff" "b", {}, 0, "ab", {}},
      {"OEM bytes stay", oem, {}, 0, oem, {}},
      {"backslash is a separator", "a\\b.c\\d", {}, 0, "a/b.c/d", {"a/", "a/b.c/"}},
      {"existing directories are used", "a/b/c", plain.with_dirs({"a/b"}), 0, "a/b/c", {"a/", "a/b/"}},
      {"unquoted .. is defused", "../x", {}, 0, "_./x", {"_./"}},
      {"unquoted .. as a file", "..", {}, 0, "_.", {}},
      {"a quoted separator stays inside a component", "a" + q('/') + "b", {}, 0, "a/b", {}},
      {"name of 259 bytes", std::string(259, 'n'), {}, 0, std::string(259, 'n'), {}},
  };
  for (const MapCase& c : cases) check(c);
}

TEST(Mapname, DirectoryEntries) {
  const MapCase cases[] = {
      {"created directory is announced", "tmp/", {}, 2, "tmp/", {"tmp/"}, "   Creating: tmp/\n"},
      {"nested", "a/b/", {}, 2, "a/b/", {"a/", "a/b/"}, "   Creating: a/b/\n"},
      {"existing directory: nothing written", "tmp/", plain.with_dirs({"tmp"}), 2, "tmp/", {"tmp/"}},
      {"partly existing is announced", "a/b/", plain.with_dirs({"a"}), 2, "a/b/", {"a/", "a/b/"},
       "   Creating: a/b/\n"},
      {"junk paths: nothing created", "tmp/", junk, 2, "tmp/", {}},
      {"freshen: nothing created", "tmp/", freshen, 2, "tmp/", {}},
      // Only "/" at the end marks a directory entry: a trailing backslash leaves an empty
      // last component.
      {"trailing backslash", "tmp\\", {}, 3, "tmp\\", {"tmp/"}, "mapname:  conversion of [tmp\\] failed\n"},
  };
  for (const MapCase& c : cases) check(c);
}

TEST(Mapname, FreshenCreatesNothing) {
  const MapCase cases[] = {
      {"missing directories", "new/dir/file", freshen, 2, "new/dir/file", {}},
      {"existing directories", "old/file", freshen.with_dirs({"old"}), 0, "old/file",
       {"old/"}},
      {"stops at the first missing one", "old/new/file", freshen.with_dirs({"old"}), 2,
       "old/new/file", {"old/"}},
  };
  for (const MapCase& c : cases) check(c);
}

TEST(Mapname, FailureTexts) {
  const std::string long_component(256, 'd');  // longer than any POSIX file name
  const MapCase cases[] = {
      {"only a VMS directory", "[DIR]", {}, 3, "[DIR]", {}, "mapname:  conversion of [[DIR]] failed\n"},
      {"only control bytes", "\x01\x02", {}, 3, "\x01\x02", {}, "mapname:  conversion of [\x01\x02] failed\n"},
      {"junk paths: empty last component", "a/[b]", junk, 3, "a/[b]", {},
       "mapname:  conversion of [a/[b]] failed\n"},
      {"component is a file", "a/b", plain.with_files({"a"}), 3, "a/b", {"a"},
       "mapname:  a exists but is not a directory\nmapame:  unable to process [a/b]\n"},
      {"deeper component is a file", "a/b/c", plain.with_dirs({"a"}).with_files({"a/b"}), 3, "a/b/c",
       {"a/", "a/b"}, "mapname:  a/b exists but is not a directory\nmapame:  unable to process [a/b/c]\n"},
      {"directory cannot be created", long_component + "/f", {}, 3, long_component + "/f", {},
       "mapame:  unable to process [" + long_component + "/f]\n", {long_component}},
  };
  for (const MapCase& c : cases) check(c);
}

// A path several folders deep: the folders there already, some of them, or one that is a
// file. The outcome is the prefix-by-prefix walk's in every case.
TEST(Mapname, DeepPaths) {
  const Tree all = {"a/", "a/b/", "a/b/c/"};
  const MapCase cases[] = {
      {"all there", "a/b/c/f", plain.with_dirs({"a/b/c"}), 0, "a/b/c/f", all},
      {"the top one there", "a/b/c/f", plain.with_dirs({"a"}), 0, "a/b/c/f", all},
      {"all but the deepest", "a/b/c/f", plain.with_dirs({"a/b"}), 0, "a/b/c/f", all},
      {"the deepest a file", "a/b/c/f", plain.with_dirs({"a/b"}).with_files({"a/b/c"}), 3, "a/b/c/f",
       {"a/", "a/b/", "a/b/c"}, "mapname:  a/b/c exists but is not a directory\nmapame:  unable to process [a/b/c/f]\n"},
      {"a middle one a file", "a/b/c/f", plain.with_dirs({"a"}).with_files({"a/b"}), 3, "a/b/c/f", {"a/", "a/b"},
       "mapname:  a/b exists but is not a directory\nmapame:  unable to process [a/b/c/f]\n"},
      {"freshen, all there", "a/b/c/f", freshen.with_dirs({"a/b/c"}), 0, "a/b/c/f", all},
      {"freshen, the deepest missing", "a/b/c/f", freshen.with_dirs({"a/b"}), 2, "a/b/c/f", {"a/", "a/b/"}},
      {"mapped components", "a b/c.d/f", no_spaces.with_dirs({"a_b/c.d"}), 0, "a_b/c.d/f", {"a_b/", "a_b/c.d/"}},
  };
  for (const MapCase& c : cases) check(c);
}

// An empty component (a leading separator, two in a row, or a component that maps to
// nothing) names no directory: it fails as creating it would, and never reaches the root.
TEST(Mapname, EmptyComponentsFail) {
  const MapCase cases[] = {
      {"leading slash", "/etc/x", {}, 3, "/etc/x", {}, "mapame:  unable to process [/etc/x]\n", {""}},
      {"leading backslash", "\\etc\\x", {}, 3, "\\etc\\x", {}, "mapame:  unable to process [\\etc\\x]\n", {""}},
      {"lone slash", "/", {}, 3, "/", {}, "mapame:  unable to process [/]\n", {""}},
      {"double separator", "a//b", {}, 3, "a//b", {"a/"}, "mapame:  unable to process [a//b]\n", {"a/"}},
      {"mixed double separator", "a/\\b", {}, 3, "a/\\b", {"a/"}, "mapame:  unable to process [a/\\b]\n", {"a/"}},
      {"component mapped to nothing", "[DIR]/f", {}, 3, "[DIR]/f", {}, "mapame:  unable to process [[DIR]/f]\n",
       {""}},
      {"leading slash, freshen", "/etc/x", freshen, 2, "/etc/x", {}},
      {"double separator, freshen", "a//b", freshen.with_dirs({"a"}), 2, "a//b", {"a/"}},
      {"leading slash, junk paths", "/etc/x", junk, 0, "x", {}},
  };
  for (const MapCase& c : cases) check(c);
}

// Quoted dots and separators can spell "." and ".." components or an absolute path; such
// a name is refused before any directory of it is looked up or made.
TEST(Mapname, UnsafePathsAreRefused) {
  const std::string dotdot = q('.') + q('.');
  const std::vector<std::string> stored = {
      dotdot + "/x",                                  // ".." then a real separator
      "." + q('.') + "/x",                            // marked dot restored beside a quoted one
      q('.') + "./x",                                 // quoted dot, then the marked one
      dotdot + "\\x",                                 // backslash separator
      "a/" + dotdot + "/" + dotdot + "/x",            // climbing out from a subdirectory
      dotdot,                                         // ".." as the file itself
      "a/" + dotdot,                                  // ... below a directory
      "./x",                                          // "." component
      "a/./b",                                        //
      ".",                                            // "." as the file itself
      q('/') + "etc/passwd",                          // absolute prefix from a quoted "/"
      q('/') + "tmp" + q('/') + "x",                  // absolute file name, no real separator
      q('\\') + "tmp" + q('\\') + "x",                // the same with backslashes
      "a" + q('/') + dotdot + q('/') + "b",           // ".." between quoted separators
      "a" + q('\\') + dotdot + q('\\') + "b",         //
      "a" + q('/') + dotdot + "/b",                   // ... inside a directory component
      "a/b" + q('/') + dotdot,                        // ... at the end
  };
  for (const std::string& name : stored) {
    for (bool junk_paths : {false, true}) {
      for (bool may_create : {true, false}) {
        SCOPED_TRACE(name + (junk_paths ? " junk" : "") + (may_create ? "" : " freshen"));
        const Outcome got = run_mapname(name, plain.with_junk(junk_paths).with_freshen(!may_create));
        EXPECT_TRUE(got.beside.empty());
        EXPECT_TRUE(got.shell.empty());
        if (got.result == 3) {
          EXPECT_EQ(got.err, "mapname:  unsafe path [" + name + "]\n");
          EXPECT_EQ(got.name, name);
        } else if (got.result == 2) {
          // With freshen a missing safe directory ends the mapping first.
          EXPECT_FALSE(may_create);
          EXPECT_TRUE(got.tree.empty());
          EXPECT_TRUE(got.err.empty());
        } else {
          // With junk paths only the last component counts.
          EXPECT_TRUE(junk_paths) << got.result;
          EXPECT_FALSE(corvune::path_leaves_tree(got.name)) << got.name;
          EXPECT_TRUE(got.err.empty());
        }
        for (const std::string& entry : got.tree) EXPECT_EQ(entry.find(".."), std::string::npos) << entry;
      }
    }
  }
}

TEST(Mapname, UnsafeRefusalHappensBeforeTheDirectoryIsTouched) {
  // "a" is made (it is safe), the ".." after it is not looked up: its would-be target is
  // beside the working directory and stays absent.
  const std::string dotdot = q('.') + q('.');
  const MapCase cases[] = {
      {"climbing out", "a/" + dotdot + "/" + dotdot + "/x/y", {}, 3, "a/" + dotdot + "/" + dotdot + "/x/y", {"a/"},
       "mapname:  unsafe path [a/" + dotdot + "/" + dotdot + "/x/y]\n"},
      {"absolute", q('/') + "tmp/x", {}, 3, q('/') + "tmp/x", {}, "mapname:  unsafe path [" + q('/') + "tmp/x]\n"},
  };
  for (const MapCase& c : cases) check(c);
}

TEST(Mapname, PathLeavesTree) {
  struct Row {
    const char* path;
    bool leaves;
  };
  const Row rows[] = {
      {"", false},     {"a", false},     {"a/b", false},    {"_./x", false}, {"...", false}, {".a", false},
      {"a.", false},   {"a//b", false},  {"a/", false},     {"/", true},     {"\\", true},   {"/a", true},
      {"\\a", true},   {".", true},      {"..", true},      {"./a", true},   {"a/.", true},  {"a\\..\\b", true},
      {"a/..", true},  {"a\\.", true},   {"a/.\\b", true},
  };
  for (const Row& row : rows) EXPECT_EQ(corvune::path_leaves_tree(row.path), row.leaves) << row.path;
}

// The mapping alone, with no file system asked: the folders that would be looked up or
// made, in order, and how the mapping ends (its path where it has one: the file's, or the
// folder's that can never exist).
TEST(MapStoredName, FoldersAndEndings) {
  using corvune::NameEnding;
  using Folders = std::vector<std::string>;
  const corvune::NameRules rules, junk_rules{.junk_paths = true}, version_rules{.keep_version = true};
  const std::string dotdot = q('.') + q('.');
  const std::string half(129, 'n');
  struct Row {
    const char* what;
    std::string stored;
    corvune::NameRules rules;
    NameEnding ending;
    std::string path;  // checked for FILE and EMPTY_FOLDER
    Folders folders;
  };
  const Row rows[] = {
      {"a folder per separator, either kind", "a\\b/c", rules, NameEnding::FILE, "a/b/c", {"a", "a/b"}},
      {"drive letter", "C:\\dos\\cmd.com", rules, NameEnding::FILE, "C_/dos/cmd.com", {"C_", "C_/dos"}},
      {"drive letter, junk paths", "C:\\dos\\cmd.com", junk_rules, NameEnding::FILE, "cmd.com", {}},
      {"a quoted separator stays inside its folder", "a" + q('/') + "b/c", rules, NameEnding::FILE, "a/b/c", {"a/b"}},
      {"each folder keeps its own last dot", "a.b.c/d.e/f.g.h", rules, NameEnding::FILE, "a_b.c/d.e/f_g.h",
       {"a_b.c", "a_b.c/d.e"}},
      {"VMS directory inside a path", "a/[x.y]b/c", rules, NameEnding::FILE, "a/b/c", {"a", "a/b"}},
      {"a version in a folder ends the name", "dir;1/file", rules, NameEnding::FILE, "dir", {}},
      {"versions kept with V", "dir;1/file;2", version_rules, NameEnding::FILE, "dir;1/file;2", {"dir;1"}},
      {"unquoted .. folders defused", "../../x", rules, NameEnding::FILE, "_./_./x", {"_.", "_./_."}},
      {"longest name", half + "/" + half, rules, NameEnding::FILE, half + "/" + half, {half}},
      {"longer than member_name holds", std::string(260, 'n'), rules, NameEnding::CONVERSION_FAILED, "", {}},
      {"directory entry", "a/b/", rules, NameEnding::DIRECTORY_ENTRY, "", {"a", "a/b"}},
      {"directory entry cut short by a version", "a;1/", rules, NameEnding::DIRECTORY_ENTRY, "", {}},
      {"trailing backslash leaves no file name", "a\\", rules, NameEnding::CONVERSION_FAILED, "", {"a"}},
      {"two separators", "a//b", rules, NameEnding::EMPTY_FOLDER, "a/", {"a"}},
      {"leading separator", "\\x", rules, NameEnding::EMPTY_FOLDER, "", {}},
      {"folder mapped to nothing", "a/<b>/c", rules, NameEnding::EMPTY_FOLDER, "a/", {"a"}},
      {"folder ending in a quoted separator", "a" + q('\\') + "/b", rules, NameEnding::EMPTY_FOLDER, "a\\", {}},
      {"empty components, junk paths", "//a\\\\b", junk_rules, NameEnding::FILE, "b", {}},
      {"quoted .. folder: the folders above it stay", "a/" + dotdot + "/x", rules, NameEnding::UNSAFE_PATH, "", {"a"}},
      {"quoted .. as the file", "a/b/" + dotdot, rules, NameEnding::UNSAFE_PATH, "", {"a", "a/b"}},
      {"absolute through a quoted separator", q('/') + "x", rules, NameEnding::UNSAFE_PATH, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const corvune::MappedName mapped = corvune::map_stored_name(row.stored, row.rules);
    EXPECT_EQ(mapped.ending, row.ending);
    if (row.ending == NameEnding::FILE || row.ending == NameEnding::EMPTY_FOLDER) {
      EXPECT_EQ(mapped.path(), row.path);
      EXPECT_EQ(std::strlen(mapped.text.data()), mapped.length);
    }
    Folders folders;
    for (std::size_t i = 0; i < mapped.folders; ++i) folders.emplace_back(mapped.folder(i));
    EXPECT_EQ(folders, row.folders);
  }
}

}  // namespace
