// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tests/hostile/hostile.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostile {

namespace fs = std::filesystem;

std::string corvune() { return testing_support::corvune_path(); }
std::string tessick() { return testing_support::tessick_path(); }

// The tree path is built from root.path, which works because root is declared before tree and so
// is constructed first.
Fence::Fence() : tree(root.path + "/tree") {
  if (::mkdir(tree.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + tree);
}

void Fence::write(const std::string& rel, std::string_view bytes) const { root.write_file("tree/" + rel, bytes); }

void Fence::write(const std::string& rel, const std::vector<std::uint8_t>& bytes) const {
  root.write_file("tree/" + rel, std::span<const std::uint8_t>(bytes));
}

// A missing file gives a stream that yields nothing, so it reads the same as an empty one; use
// exists to tell them apart.
std::string Fence::read(const std::string& rel) const {
  std::ifstream in(in_tree(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Fence::exists(const std::string& rel) const {
  struct stat st;
  return ::lstat(in_tree(rel).c_str(), &st) == 0;
}

namespace {

// Passing an empty excluded path lists everything. The walk does not enter linked directories, and
// an iteration error ends it with the entries found so far.
std::set<std::string> list_tree(const fs::path& top, const fs::path& excluded) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!excluded.empty() && it->path() == excluded) {
      // Skipping the entry alone would still descend into it, and its children, whose paths differ
      // from excluded, would be listed.
      it.disable_recursion_pending();
      continue;
    }
    std::string rel = it->path().lexically_relative(top).string();
    // is_directory follows links, so the second test keeps a link to a directory from being shown
    // as a real one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
    found.insert(rel);
  }
  return found;
}

}  // namespace

std::set<std::string> Fence::outside() const { return list_tree(root.path, tree); }
std::set<std::string> Fence::inside() const { return list_tree(tree, {}); }

void Fence::open_to_everyone() const {
  ::chmod(root.path.c_str(), 0777);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root.path, ec), end; !ec && it != end; it.increment(ec)) {
    // chmod follows links, so without this skip the mode of a link's target, possibly outside the
    // fence, would change.
    if (it->is_symlink(ec)) continue;
    ::chmod(it->path().c_str(), it->is_directory(ec) ? 0777 : 0666);
  }
}

FileSnapshot snapshot(const std::string& path) {
  FileSnapshot s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    s.bytes = fs::read_symlink(path, ec).string();
  }
  return s;
}

std::ostream& operator<<(std::ostream& out, const FileSnapshot& s) {
  if (!s.exists) return out << "(missing)";
  // std::oct stays set on the stream, so std::dec must come back before the time and size are
  // printed.
  return out << "mode " << std::oct << s.mode << std::dec << ", mtime " << s.mtime_ns << " ns, " << s.bytes.size()
             << " bytes \"" << s.bytes.substr(0, 64) << (s.bytes.size() > 64 ? "...\"" : "\"");
}

void set_mtime(const std::string& path, std::int64_t seconds) {
  const struct timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + path);
}

bool running_as_root() { return ::geteuid() == 0; }

namespace {

bool in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // For "/usr/bin:/bin" the first colon is at 8, giving "/usr/bin"; nine characters are then
    // dropped and "/bin" is the last entry, where npos makes substr take the whole rest.
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::vector<std::string> as_unprivileged(const std::vector<std::string>& program_and_args) {
  if (!running_as_root()) return program_and_args;
  if (!in_path("setpriv")) return {};
  // Changing only the user and group would leave root's supplementary groups in force, hence
  // --clear-groups.
  std::vector<std::string> line = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  line.insert(line.end(), program_and_args.begin(), program_and_args.end());
  return line;
}

TimedRun timed_run(const std::vector<std::string>& program_and_args, const ShellRunOptions& options) {
  TimedRun t;
  const auto start = std::chrono::steady_clock::now();
  t.run = testing_support::run_under_shell(program_and_args, options);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

fixtures::ZipMember zip_member(const std::string& name, std::string_view text, std::uint16_t method) {
  fixtures::ZipMember m;
  m.name = name;
  m.data = fixtures::to_bytes(text);
  m.method = method;
  m.host_made_by = fixtures::ZIP_HOST_UNIX;
  return m;
}

std::vector<std::uint8_t> zip_of(std::vector<fixtures::ZipMember> members) {
  fixtures::ZipArchive a;
  a.members = std::move(members);
  return fixtures::write_zip(a);
}

// An empty string still counts as text, so only nullopt puts descriptor 0 on the closed list.
ShellRunOptions in(const std::string& cwd, std::optional<std::string> stdin_text, long file_size_limit) {
  ShellRunOptions o;
  o.cwd = cwd;
  // No text: the program starts with standard input closed, not on /dev/null.
  if (!stdin_text) o.closed_descriptors = {0};
  o.stdin_text = std::move(stdin_text);
  o.file_size_limit = file_size_limit;
  return o;
}

bool ended_cleanly(const ShellRun& run) {
  // Shells report 126 or 127 for a command they could not run and 128 plus the number for a
  // signal, so 139 (signal 11) fails here while an ordinary error code such as 50 passes.
  if (run.exit_code < 0 || run.exit_code >= 125) return false;
  if (run.transcript.find("SIGNAL ") != std::string::npos) return false;
  if (run.transcript.find("PROTOCOL-ERROR") != std::string::npos) return false;
  // Undefined-behaviour reports may say only "runtime error:" without the word Sanitizer, so both
  // texts are searched.
  return run.err.find("Sanitizer") == std::string::npos && run.err.find("runtime error:") == std::string::npos;
}

bool is_corvune_code(int code) {
  switch (code) {
    case 0: case 1: case 2: case 3: case 9: case 11: case 50: case 51: return true;
    default: return false;
  }
}

}  // namespace hostile
