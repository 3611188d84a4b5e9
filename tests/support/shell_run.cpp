// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tests/support/shell_run.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// An empty TMPDIR counts as unset; otherwise the paths built from it would start at the root
// folder.
std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The environment for refshell: ours, with the given pairs added or replaced, and TZ=UTC
// unless a pair sets TZ.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> all = pairs;
  bool has_tz = false;
  for (const auto& [name, value] : pairs) has_tz |= name == "TZ";
  if (!has_tz) all.emplace_back("TZ", "UTC");
  std::vector<std::string> env;
  // Inherited entries whose name is among the pairs are dropped rather than followed by a second
  // entry, since a lookup commonly stops at the first match. An entry "TZ=CET" has the name "TZ"
  // and so always gives way, either to the caller's TZ or to UTC.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& p : all) replaced |= p.first == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : all) env.push_back(name + "=" + value);
  return env;
}

// No text gives /dev/null, so the program never waits on the test's own input. Text is written in
// full to a memory file before the program starts, so nothing has to feed a pipe while the output
// is being drained. Returns -1 on failure; otherwise the caller closes the descriptor.
int stdin_for(const std::optional<std::string>& text) {
  if (!text) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text->size()) {
    const ssize_t k = ::write(fd, text->data() + done, text->size() - done);
    if (k <= 0) {
      ::close(fd);
      return -1;
    }
    done += std::size_t(k);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Reads both pipes until both report end of input.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together because a program blocked on one full pipe would never close
  // the other, and reading them one after the other could then wait forever.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char chunk[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed write end may be reported as POLLHUP
      // alone, and the read then returns 0 and ends that pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t k = ::read(fds[i].fd, chunk, sizeof chunk);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read. The read ends are closed here, not by the caller.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(chunk, std::size_t(k));
      }
    }
  }
}

}  // namespace

namespace {

ShellRun run_once(const std::vector<std::string>& program_and_args, const ShellRunOptions& options) {
  ShellRun run;
  // mkstemp replaces the X's in place and creates the file, which reserves the name. Only the path
  // is passed on, so the descriptor is closed at once.
  std::string transcript_path = temp_folder() + "/pelmora-transcript-XXXXXX";
  const int transcript_fd = ::mkstemp(transcript_path.data());
  if (transcript_fd < 0) throw std::runtime_error("cannot create a transcript file");
  ::close(transcript_fd);

  std::vector<std::string> args = {refshell_path(), "--transcript", transcript_path};
  if (!options.answers.empty()) {
    args.push_back("--answers");
    args.push_back(options.answers);
  }
  if (options.file_size_limit >= 0) {
    args.push_back("--fsize-limit");
    args.push_back(std::to_string(options.file_size_limit));
  }
  if (!options.closed_descriptors.empty()) {
    std::string list;
    // Joins the numbers with commas: 0 and 2 become "0,2".
    for (const int fd : options.closed_descriptors) {
      if (!list.empty()) list += ',';
      list += std::to_string(fd);
    }
    args.push_back("--close");
    args.push_back(list);
  }
  args.insert(args.end(), options.refshell_options.begin(), options.refshell_options.end());
  // Ends refshell's own options, so that arguments of the program that begin with a dash are not
  // taken for them.
  args.push_back("--");
  // glibc takes a new thread's default stack size from the stack limit. At 1 GiB that is more than
  // the roughly 400 MB of address space allowed, so creating such a thread fails while the program
  // itself can still run.
  if (options.without_threads) args.insert(args.end(), {"prlimit", "--stack=1073741824", "--as=400000000", "--"});
  args.insert(args.end(), program_and_args.begin(), program_and_args.end());

  // These pointers lead into the strings of `args` and `env`, so neither vector may change from
  // here until the exec. Building them before the fork also leaves the child no memory to
  // allocate.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int stdin_fd = stdin_for(options.stdin_text);
  // Close-on-exec keeps the original pipe ends out of refshell; the copies that dup2 makes on
  // descriptors 0 to 2 do not inherit the flag. A stray write end left open there would keep
  // drain() from seeing the end of input.
  int out_pipe[2], err_pipe[2];
  if (stdin_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot set up the program's standard streams");

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    // With errors_into_output both streams share one pipe, which keeps their writes in order.
    // `run.err` then stays empty unless the child fails before this point.
    if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(options.errors_into_output ? out_pipe[1] : err_pipe[1], STDERR_FILENO) < 0)
      _exit(125);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      const char message[] = "shell_run: cannot enter the working directory\n";
      (void)!::write(STDERR_FILENO, message, sizeof message - 1);
      _exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    const char message[] = "shell_run: cannot run refshell\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    // _exit rather than exit, so that the child neither runs the test program's exit handlers nor
    // flushes its copy of the parent's buffered output. The code 125 marks a failure to start.
    _exit(125);
  }
  ::close(stdin_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends had to be closed first, or end of input would never come. Draining
  // comes before waitpid because a child stuck on a full pipe would not exit.
  drain(out_pipe[0], err_pipe[0], run.out, run.err);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported the way shells do it: signal 9 gives 128 + 9 = 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.transcript = read_whole_file(transcript_path);
  ::unlink(transcript_path.c_str());
  return run;
}

// ---------------------------------------------------------------------------------------
// Runs compared: one thread against many

// A hash of a file's bytes; files of over 256 MiB (the sparse giants of the archive-file
// tests, which the programs only read) by their size alone.
std::string content_of(const fs::path& path, off_t size) {
  if (size > (off_t(256) << 20)) return "not read";
  std::ifstream in(path, std::ios::binary);
  std::uint64_t h = 1469598103934665603ull;
  char chunk[65536];
  // The last, short read sets the fail state but still delivers bytes, hence the check of gcount.
  // For 70000 bytes the reads give 65536, then 4464, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ std::uint8_t(chunk[i])) * 1099511628211ull;
  }
  return std::to_string(h);
}

// A folder's contents as a program leaves them: every entry's type and mode and, for
// files, bytes and modification time; for links, their target. A time from `now_since`
// on (a file made just before the runs, or one the program did not date) counts as "now".
std::string describe_tree(const fs::path& root, std::time_t now_since) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // lstat describes a link itself, so a link whose target is gone is still listed.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line = fs::relative(it->path(), root, ec).string() + " mode " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      line += st.st_mtime >= now_since ? " mtime now" : " mtime " + std::to_string(st.st_mtime);
      line += " size " + std::to_string(st.st_size) + " bytes " + content_of(it->path(), st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(it->path(), ec).string();
    }
    lines.push_back(line);
  }
  // Directory iteration has no fixed order, so two equal folders could otherwise give different
  // texts.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

int run_command(const std::string& command) { return std::system(command.c_str()); }
std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

void make_removable(const fs::path& dir);

// Empties `dir` and puts the copy in `from` back (times and modes kept).
void restore_folder(const std::string& dir, const std::string& from) {
  make_removable(dir);
  std::error_code ec;
  // Removes the entries but not `dir` itself, which stays the same folder for the second run.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
  // The "/." makes cp take the folder's contents, hidden files included, instead of creating a
  // subfolder.
  run_command("cp -a " + shell_quoted(from) + "/. " + shell_quoted(dir));
}

// How many threads the compared run asks for: every CPU here, at least 4.
std::string many_threads() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The lower bound also covers sysconf returning -1 when the count is not known.
  return std::to_string(std::max(4L, cpus));
}

}  // namespace

// Makes a single run unless PELMORA_COMPARE_THREADS is exactly "1". In a comparison the result is
// that of the run on many threads, and differences are reported as non-fatal test failures, so the
// caller's own checks still go on.
ShellRun run_under_shell(const std::vector<std::string>& program_and_args, const ShellRunOptions& options) {
  const char* compare = std::getenv("PELMORA_COMPARE_THREADS");
  if (compare == nullptr || std::strcmp(compare, "1") != 0) return run_once(program_and_args, options);

  // The run on one thread first, in a copy of the working folder's contents as they are;
  // then the folder is put back and the run repeated on many threads. Everything the
  // shell, the streams and the folder show must be the same.
  ShellRunOptions one = options, many = options;
  one.env.emplace_back("PELMORA_THREADS", "1");
  many.env.emplace_back("PELMORA_THREADS", many_threads());
  // Without a working folder there is nothing to save or restore, so only the transcript, the
  // streams and the exit code are compared.
  if (options.cwd.empty()) {
    const ShellRun a = run_once(program_and_args, one);
    const ShellRun b = run_once(program_and_args, many);
    EXPECT_EQ(a.transcript, b.transcript) << "transcripts of one thread and many differ";
    EXPECT_EQ(a.out, b.out) << "standard output of one thread and many differs";
    EXPECT_EQ(a.err, b.err) << "standard error of one thread and many differs";
    EXPECT_EQ(a.exit_code, b.exit_code);
    return b;
  }
  // The runs happen at different moments, so fresh times must not be compared exactly. If the
  // clock reads 1000, the bound is 998: files dated 999 and 1004 both show as "now", while one
  // dated 997 shows its exact time.
  const std::time_t now_since = std::time(nullptr) - 2;
  ScratchDir saved;
  run_command("cp -a " + shell_quoted(options.cwd) + "/. " + shell_quoted(saved.path));
  const ShellRun a = run_once(program_and_args, one);
  // Has to be taken before restore_folder() wipes what the first run left.
  const std::string tree_one = describe_tree(options.cwd, now_since);
  restore_folder(options.cwd, saved.path);
  const ShellRun b = run_once(program_and_args, many);
  const std::string tree_many = describe_tree(options.cwd, now_since);
  EXPECT_EQ(a.transcript, b.transcript) << "transcripts of one thread and many differ";
  EXPECT_EQ(a.out, b.out) << "standard output of one thread and many differs";
  EXPECT_EQ(a.err, b.err) << "standard error of one thread and many differs";
  EXPECT_EQ(a.exit_code, b.exit_code);
  EXPECT_EQ(tree_one, tree_many) << "the files of one thread and many differ";
  return b;
}

// Tells tests whether the `without_threads` option can work here. Sanitizers reserve far more
// address space than its limit allows, so a program built with one could not start; otherwise
// prlimit has to be installed.
bool threads_unavailable_testable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  return ::access("/usr/bin/prlimit", X_OK) == 0 || ::access("/bin/prlimit", X_OK) == 0;
}

std::string corvune_path() { return PELMORA_CORVUNE; }

// An empty string means that the build did not define a path for this program.
std::string tessick_path() {
#ifdef PELMORA_TESSICK
  return PELMORA_TESSICK;
#else
  return "";
#endif
}

std::string refshell_path() { return PELMORA_REFSHELL; }

// Gives an empty string when the folder does not exist, so that callers can check for it.
std::string fixtures_dir() {
  std::error_code ec;
  return fs::is_directory(PELMORA_FIXTURES_DIR, ec) ? PELMORA_FIXTURES_DIR : "";
}

ScratchDir::ScratchDir() {
  std::string pattern = temp_folder() + "/pelmora-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so `pattern` is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
  path = pattern;
}

namespace {

// Gives back the permissions that a test (or a read-only attribute) took away, so that
// everything can be removed.
void make_removable(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so links are ruled out separately; otherwise the chmod would
    // reach folders outside the tree. Plain files need no change, since removing one depends on
    // the permissions of its folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) make_removable(it->path());
  }
}

}  // namespace

// Removal uses the error-code form, so a leftover that cannot be deleted does not throw out of the
// destructor.
ScratchDir::~ScratchDir() {
  if (path.empty()) return;
  make_removable(path);
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Creates missing parent folders and replaces an existing file. A failed open also leaves the
// stream in a failed state, so the one check at the end covers it too.
void ScratchDir::write_file(const std::string& rel, std::string_view bytes) const {
  const fs::path target = fs::path(path) / rel;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

void ScratchDir::write_file(const std::string& rel, std::span<const std::uint8_t> bytes) const {
  write_file(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A missing file gives an empty vector; use exists() to tell the two apart.
std::vector<std::uint8_t> ScratchDir::read_file(const std::string& rel) const {
  const std::string bytes = read_whole_file(file(rel));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Looks at the entry itself without following it, so a link with a missing target counts as
// existing.
bool ScratchDir::exists(const std::string& rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(path) / rel, ec));
}

}  // namespace testing_support
