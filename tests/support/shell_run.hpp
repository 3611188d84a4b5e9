// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Runs a program under the reference shell (refshell) and collects what it produced:
// the transcript of its channel records and how it ended, and its standard output and
// standard error, each apart. Also scratch directories and the paths of the programs
// and fixtures. Used by every end-to-end test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// Every member has a default initializer, so that designated initializers may leave any
// of them out without a warning.
struct ShellRunOptions {
  std::string cwd{};                        // working directory of the program; empty: the test's
  std::optional<std::string> stdin_text{};  // the program's standard input; none: /dev/null
  std::string answers{};                    // refshell --answers LIST (ok, yes, no); empty: defaults
  std::vector<std::pair<std::string, std::string>> env{};  // added to (or replacing in) the environment
  // RLIMIT_FSIZE in bytes for the program (disk-full tests), -1 for none. The program
  // starts with SIGXFSZ at its default action, as under a real `ulimit -f`.
  long file_size_limit = -1;
  // Standard descriptors (0, 1, 2) the program starts without.
  std::vector<int> closed_descriptors{};
  // Standard error into the same pipe as standard output (`out` then holds both, in the
  // order they were written, and `err` stays empty).
  bool errors_into_output = false;
  // Further refshell options, placed before the program (for example {"--transport", "pipes"}).
  std::vector<std::string> refshell_options{};
  // The program starts where no thread can be created: through prlimit(1), with 1 GiB of
  // stack for every thread and 400 MB of address space in all (a process limit as a
  // non-root user would meet it). Sanitizer builds, which reserve far more address space,
  // cannot run so: tests skip there (threads_unavailable_testable).
  bool without_threads = false;
};

// Whether `without_threads` can be used here: prlimit is installed and the programs are
// not built with a sanitizer.
bool threads_unavailable_testable();

struct ShellRun {
  std::string transcript;  // refshell's transcript, exactly
  std::string out;         // the program's standard output
  std::string err;         // the program's standard error (and refshell's own complaints)
  int exit_code = -1;      // refshell's exit code: the program's, or 128 + signal
};

// TZ is UTC unless `env` sets it.
ShellRun run_under_shell(const std::vector<std::string>& program_and_args, const ShellRunOptions& options = {});

std::string corvune_path();
std::string tessick_path();   // "" while the build has no tessick
std::string refshell_path();

// Folder of the published real archives, or "" when it is not there (tests then skip).
std::string fixtures_dir();

// A fresh directory under the temporary folder, removed with everything in it (read-only
// files and folders included) when the object goes.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path;

  // `rel` is relative to `path`; missing parent folders are created.
  void write_file(const std::string& rel, std::string_view bytes) const;
  void write_file(const std::string& rel, std::span<const std::uint8_t> bytes) const;
  std::vector<std::uint8_t> read_file(const std::string& rel) const;  // empty when missing
  bool exists(const std::string& rel) const;
  std::string file(const std::string& rel) const { return path + "/" + rel; }
};

}  // namespace testing_support
