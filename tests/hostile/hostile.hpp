// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Helpers for the hardening tests: both programs run end to end under the reference
// shell, in a working directory that sits inside a second folder ("the fence"), so that
// anything written outside the working tree can be seen; snapshots of existing files
// (bytes and modification time) to prove they were left alone; and a way to run a
// program as an unprivileged user when the tests run as root, where permission bits do
// not stop anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/shell_run.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace hostile {

using testing_support::ShellRun;
using testing_support::ShellRunOptions;

std::string corvune();
std::string tessick();  // "" while the build has no tessick

// A scratch folder holding the working directory `tree` (and nothing else unless a test
// puts it there). `tree` is where the programs run; `outside()` lists what the fence holds
// besides `tree`, which must stay as the test left it.
struct Fence {
  Fence();
  testing_support::ScratchDir root;
  std::string tree;  // root.path + "/tree"

  std::string in_tree(const std::string& rel) const { return tree + "/" + rel; }
  void write(const std::string& rel, std::string_view bytes) const;   // relative to tree
  void write(const std::string& rel, const std::vector<std::uint8_t>& bytes) const;
  std::string read(const std::string& rel) const;                     // "" when missing
  bool exists(const std::string& rel) const;                          // lstat, links included
  // Every path under the fence root but outside `tree`, relative to the root.
  std::set<std::string> outside() const;
  // Every path under `tree`, relative to it ("dir/", files without a slash at the end).
  std::set<std::string> inside() const;
  // Lets an unprivileged user (see `as_unprivileged`) enter and write the tree.
  void open_to_everyone() const;
};

// Bytes and modification time (with nanoseconds) of a file, or of a link itself.
struct FileSnapshot {
  bool exists = false;
  std::string bytes;
  std::int64_t mtime_ns = 0;
  unsigned mode = 0;
  bool operator==(const FileSnapshot&) const = default;
};
FileSnapshot snapshot(const std::string& path);
std::ostream& operator<<(std::ostream& out, const FileSnapshot& s);

// Sets a file's modification time (seconds since 1970, UTC).
void set_mtime(const std::string& path, std::int64_t seconds);

bool running_as_root();
// The command line that runs `program_and_args` as an unprivileged user (nobody) when
// the tests run as root, else unchanged. Empty when root and no way to drop privileges
// exists; callers skip then.
std::vector<std::string> as_unprivileged(const std::vector<std::string>& program_and_args);

// A ZIP member made on Unix (so names keep their case) holding `text`, stored unless
// another method is given (8: the writer deflates it).
fixtures::ZipMember zip_member(const std::string& name, std::string_view text, std::uint16_t method = 0);
// The archive of `members`, written in that order.
std::vector<std::uint8_t> zip_of(std::vector<fixtures::ZipMember> members);

// One run, timed.
struct TimedRun {
  ShellRun run;
  double seconds = 0;
};
TimedRun timed_run(const std::vector<std::string>& program_and_args, const ShellRunOptions& options);

// Options for a run in `cwd`.
ShellRunOptions in(const std::string& cwd, std::optional<std::string> stdin_text = std::nullopt,
                   long file_size_limit = -1);

// The program ended by itself (no signal, no refshell failure, no sanitizer report).
bool ended_cleanly(const ShellRun& run);

// Corvune's codes for a run that met damage or trouble but went on by its rules.
bool is_corvune_code(int code);

}  // namespace hostile
