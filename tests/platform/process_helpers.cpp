// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tests/platform/process_helpers.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/channel.hpp"

// In a coverage build (PELMORA_COVERAGE) the profile runtime writes its counters at exit;
// _exit skips that, so the child writes them itself. Elsewhere the symbol is absent.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

namespace platform_test {

namespace {

// The caller owns the returned descriptor, which stands at offset 0. Close-on-exec covers this
// descriptor only: the copies dup2 makes for the standard streams lack the flag, so they survive
// execv.
int memory_file(const std::string& bytes) {
  const int fd = ::memfd_create("capture", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
    throw std::runtime_error("cannot fill a memory file");
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The rewind is needed because a forked child shares the file offset: after it has written 10
// bytes, the parent's descriptor stands at 10 too and would read nothing.
std::string read_from_start(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t k; (k = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, std::size_t(k));
  return bytes;
}

// The child ends what it writes to the terminal with this mark, so that the parent knows
// when it has read everything.
constexpr char TERMINAL_END[] = "\x01<end>";

// Searches everything received so far on each pass, so a mark split between two reads is still
// found. The 5000 ms limit applies to each wait, not to the total. On a timeout, error or end of
// input, the text so far is returned without a mark to cut at.
std::string read_terminal(int master) {
  std::string bytes;
  char chunk[4096];
  while (bytes.find(TERMINAL_END) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t k = ::read(master, chunk, sizeof chunk);
    if (k <= 0) break;
    bytes.append(chunk, std::size_t(k));
  }
  const std::size_t end = bytes.find(TERMINAL_END);
  if (end != std::string::npos) bytes.resize(end);
  return bytes;
}

bool read_byte(int fd, char& c) {
  for (;;) {
    const ssize_t k = ::read(fd, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    return k == 1;
  }
}

}  // namespace

Terminal open_terminal() {
  Terminal t;
  t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master < 0 || ::grantpt(t.master) != 0 || ::unlockpt(t.master) != 0) throw std::runtime_error("no pty");
  t.slave_name = ::ptsname(t.master);
  return t;
}

int open_raw_slave(const std::string& slave_name) {
  const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  return slave;
}

ChildOutcome run_in_child(const std::function<int()>& body, const ChildSetup& setup) {
  const int in = memory_file(setup.stdin_bytes);
  const int out = memory_file({});
  const int err = memory_file({});
  Terminal terminal;
  if (setup.stderr_is_terminal) terminal = open_terminal();
  const int master = terminal.master;
  // Output still buffered at the fork would exist in both processes, and the child's own flush
  // would put it into the capture.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    if (setup.stderr_is_terminal) {
      const int slave = open_raw_slave(terminal.slave_name);
      ::dup2(slave, STDERR_FILENO);
      // stdout_is_terminal counts only together with stderr_is_terminal; alone, it leaves standard
      // output in the capture file.
      if (setup.stdout_is_terminal) ::dup2(slave, STDOUT_FILENO);
    } else {
      ::dup2(err, STDERR_FILENO);
    }
    if (setup.shell_channel) {
      ::setenv("SHELL_CHANNEL", setup.shell_channel->c_str(), 1);
    } else {
      ::unsetenv("SHELL_CHANNEL");
    }
    platform::set_channel_capture(nullptr);
    platform::channel_reset();
    const int code = body();
    // The flush comes before the mark, or buffered text would arrive after it and be cut off. A
    // body that replaces the process through exec_program never gets here and sends no mark.
    std::fflush(nullptr);
    if (setup.stderr_is_terminal) (void)!::write(STDERR_FILENO, TERMINAL_END, sizeof TERMINAL_END - 1);
    if (__llvm_profile_write_file != nullptr) __llvm_profile_write_file();
    // The parent sees only the low 8 bits of the result: 256 is reported as 0.
    _exit(code);
  }
  ChildOutcome outcome;
  if (setup.while_running) setup.while_running();
  // The terminal is drained before waitpid because its buffer is limited: a child blocked on a
  // full one would never exit.
  if (master >= 0) outcome.err = read_terminal(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.out = read_from_start(out);
  if (master < 0) outcome.err = read_from_start(err);
  for (int fd : {in, out, err, master})
    if (fd >= 0) ::close(fd);
  return outcome;
}

int exec_program(std::vector<std::string> args, const std::string& dir) {
  std::vector<char*> argv;
  // The pointers refer into args, so the strings must stay unchanged until execv. args needs at
  // least the program path.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) return 126;
  ::setenv("TZ", "UTC", 1);
  ::execv(argv[0], argv.data());
  return 127;
}

// Returns nothing only if the channel ends or fails before the first byte; a record cut short
// later is returned as far as it came.
std::optional<std::string> read_record(int read_fd) {
  std::string record;
  char c;
  if (!read_byte(read_fd, c)) return std::nullopt;
  // The byte is appended before it is tested, so the newline stays in the record.
  while (record += c, c != '\n') {
    if (!read_byte(read_fd, c)) break;
  }
  // The header says how many bytes follow: SEND <hwnd> <msg> <n>, BOX <style> <c> <t>.
  std::istringstream header(record);
  std::string kind;
  unsigned long a = 0, b = 0, n = 0;
  header >> kind >> a >> b >> n;
  std::size_t payload = 0;
  if (kind == "SEND") payload = n + 1;
  // For "BOX 0 5 12" this gives 5 + 12 + 1 = 18 bytes after the header line. Other kinds than SEND
  // and BOX have no payload.
  if (kind == "BOX") payload = b + n + 1;
  char chunk[65536];
  while (payload > 0) {
    // Asking for no more than the remaining payload keeps the next record's bytes in the channel.
    const ssize_t k = ::read(read_fd, chunk, std::min(payload, sizeof chunk));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    record.append(chunk, std::size_t(k));
    payload -= std::size_t(k);
  }
  return record;
}

std::vector<std::string> serve_records(int read_fd, int write_fd, const ShellScript& script) {
  std::vector<std::string> records;
  std::size_t answered = 0;
  for (;;) {
    // With answer_count 2 and read_unanswered, two records are answered, and the third is stored
    // before the second check ends the loop.
    if (answered == script.answer_count && !script.read_unanswered) break;
    std::optional<std::string> record = read_record(read_fd);
    if (!record) break;
    records.push_back(std::move(*record));
    if (answered == script.answer_count) break;
    std::string line;
    if (!script.reply_bytes.empty()) {
      // Past the end of reply_bytes the line stays empty; writing zero bytes still counts as an
      // answer.
      if (answered < script.reply_bytes.size()) line = script.reply_bytes[answered];
    } else {
      line = std::to_string(answered < script.replies.size() ? script.replies[answered] : 0) + "\n";
    }
    if (::write(write_fd, line.data(), line.size()) != ssize_t(line.size())) break;
    ++answered;
  }
  ::close(read_fd);
  // A socket pair uses one descriptor for both directions, which must be closed only once.
  if (write_fd != read_fd) ::close(write_fd);
  return records;
}

// The caller owns all the descriptors. serve_records sees the end of the channel only when every
// copy of the program's writing end is closed, the parent's included. All are close-on-exec, so a
// program started by execv keeps its ends only if that flag is cleared first.
ChannelEnds make_channel(bool pipes) {
  ChannelEnds ends;
  if (pipes) {
    int to_program[2], from_program[2];
    if (::pipe2(to_program, O_CLOEXEC) != 0 || ::pipe2(from_program, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    ends.program_read = to_program[0];
    ends.shell_write = to_program[1];
    ends.shell_read = from_program[0];
    ends.program_write = from_program[1];
    // Reading end first, such as "fd:5,8"; a socket pair gives a single number.
    ends.setting = "fd:" + std::to_string(ends.program_read) + "," + std::to_string(ends.program_write);
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
    ends.shell_read = ends.shell_write = pair[0];
    ends.program_read = ends.program_write = pair[1];
    ends.setting = "fd:" + std::to_string(pair[1]);
  }
  return ends;
}

std::vector<std::string> screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char c : bytes) {
    std::string& line = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      // Only the column moves, so later text overwrites: "abc\rX" shows "Xbc".
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (c != '\a') {
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  // For a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, which erases the
  // whole line.
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace platform_test
