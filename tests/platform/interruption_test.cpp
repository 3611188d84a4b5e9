// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The real programs interrupted while they write a member: SIGINT, SIGTERM and SIGHUP
// remove that member's file and nothing else, end a progress bar's line on a terminal,
// and end the process by the signal itself. Every run is held where the program waits
// for something the test keeps back (the shell's reply to a percentage or a line, an
// answer on standard input, or, at a terminal, under ptrace, the first system call after
// the bar is drawn), so the signal always comes while the member's file is open.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/dos_time.hpp"
#include "tests/platform/process_helpers.hpp"
#include "tests/support/shell_run.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/zip_writer.hpp"

extern char** environ;

namespace {

using testing_support::ScratchDir;

constexpr std::size_t BIG_SIZE = std::size_t(8) << 20;  // the member being written, zeros
constexpr long DISK_LIMIT = 64 * 1024;                   // RLIMIT_FSIZE for the disk-full runs
// How long a run may stay silent before the test gives up on it, instead of hanging: a
// guard against a program that was not ended, far beyond any run's time.
constexpr int SILENCE_LIMIT_MS = 60000;
constexpr char HALFWAY[] = "SEND 5 12 2\n50\n";  // percentage 50 to progress window 5

// The members of both programs' archives: an earlier member, written whole before the
// big one begins, and the big one. An earlier member holding bytes would use up the
// run's percentages (1 to 100 once a run), so where the run is held at a percentage it
// is empty.
struct Program {
  std::string path;
  std::string archive;  // the archive's name in the scratch folder
  std::string big;      // the big member's file
  std::time_t first_stamp;  // the earlier member's DOS stamp as the file's time (UTC)
};

std::time_t utc_time(std::uint16_t date, std::uint16_t time) {
  const pelmora::DosDateTime t = pelmora::split_dos_stamp(date, time);
  std::tm tm{};
  tm.tm_year = int(t.year) - 1900;
  tm.tm_mon = int(t.month) - 1;
  tm.tm_mday = int(t.day);
  tm.tm_hour = int(t.hour);
  tm.tm_min = int(t.minute);
  tm.tm_sec = int(t.second);
  return ::timegm(&tm);
}

// The earlier member and the big one, for either program's writer.
template <typename Member>
std::vector<Member> two_members(const std::string& first_text, const std::string& big_name) {
  std::vector<Member> members(2);
  members[0].name = "first.txt";
  members[0].data = fixtures::to_bytes(first_text);
  members[1].name = big_name;
  members[1].data.assign(BIG_SIZE, 0);
  return members;
}

Program corvune_with(const ScratchDir& dir, const std::string& first_text) {
  fixtures::ZipArchive zip;
  zip.members = two_members<fixtures::ZipMember>(first_text, "data/big.bin");  // its folder is made, and stays
  zip.members[1].method = 8;
  const fixtures::ZipMember& first = zip.members[0];
  dir.write_file("t.zip", fixtures::write_zip(zip));
  return {testing_support::corvune_path(), "t.zip", "data/big.bin", utc_time(first.date, first.time)};
}

Program tessick_with(const ScratchDir& dir, const std::string& first_text) {
  fixtures::ArjArchive arj;
  arj.members = two_members<fixtures::ArjEntry>(first_text, "big.bin");
  const fixtures::ArjEntry& first = arj.members[0];
  dir.write_file("t.arj", fixtures::write_arj(arj));
  return {testing_support::tessick_path(), "t.arj", "big.bin",
          utc_time(std::uint16_t(first.stamp >> 16), std::uint16_t(first.stamp))};
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::uint64_t(st.st_size);
}

std::time_t file_time(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// The environment for a program: the test's own, without SHELL_CHANNEL, PELMORA_THREADS
// and TZ, plus the given entries and TZ=UTC. Made before fork, so the child only execs.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  explicit Environment(std::vector<std::string> added) : entries(std::move(added)) {
    entries.emplace_back("TZ=UTC");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('='));
      if (name != "SHELL_CHANNEL" && name != "PELMORA_THREADS" && name != "TZ") entries.emplace_back(entry);
    }
    for (std::string& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
};

struct Arguments {
  std::vector<std::string> words;
  std::vector<char*> pointers;
  explicit Arguments(std::vector<std::string> given) : words(std::move(given)) {
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
};

// In the child after fork: the signals at their default action and unblocked (SIGHUP
// ignored when asked, as under nohup), then the program.
[[noreturn]] void exec_program(const std::string& dir, const Arguments& args, const Environment& env,
                               bool hangup_ignored) {
  for (const int s : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ}) std::signal(s, SIG_DFL);
  std::signal(SIGHUP, hangup_ignored ? SIG_IGN : SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(dir.c_str()) == 0) ::execve(args.pointers[0], args.pointers.data(), env.pointers.data());
  _exit(127);
}

// A thread of the process other than its first: a worker that decodes ahead.
std::optional<pid_t> worker_thread(pid_t pid) {
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* e = ::readdir(tasks)) {
    const pid_t tid = pid_t(std::atol(e->d_name));
    if (tid > 0 && tid != pid) found = tid;
  }
  ::closedir(tasks);
  return found;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// ---------------------------------------------------------------------------------------
// Over the channel.

// Every member has a default initializer, so that designated initializers may leave any
// of them out.
struct ChannelRun {
  std::vector<std::string> args{};      // without the program, which comes first
  std::string hold_at_record{};         // a record containing this is not answered...
  std::string hold_at_error{};          // ...or: standard error ends with this, and the program reads its answer
  int signal = SIGINT;
  bool to_worker = false;               // to a worker thread of a run of 4 threads, not to the process
  long file_size_limit = -1;
  bool hangup_ignored = false;
  bool resume = false;                  // after the signal, answer the held record and serve to the end
  std::string standard_output = "/dev/null";  // relative to the scratch folder unless absolute
};

struct ChannelOutcome {
  bool held = false;                    // the run reached the place it was to be held at
  std::optional<std::uint64_t> member_size_when_held;
  bool signal_sent = false;
  int status = 0;                       // waitpid's
  std::string err;
};

ChannelOutcome run_held(const ScratchDir& dir, const Program& program, const ChannelRun& run) {
  ChannelOutcome outcome;
  platform_test::ChannelEnds channel = platform_test::make_channel(false);
  int input[2], errors[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string out_path = run.standard_output[0] == '/' ? run.standard_output : dir.file(run.standard_output);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::vector<std::string> words{program.path};
  words.insert(words.end(), run.args.begin(), run.args.end());
  const Arguments args(words);
  const Environment env({"SHELL_CHANNEL=" + channel.setting, run.to_worker ? "PELMORA_THREADS=4" : "PELMORA_THREADS=1"});
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(errors[1], STDERR_FILENO);
    ::fcntl(channel.program_read, F_SETFD, 0);  // the program's end stays open across exec
    if (run.file_size_limit >= 0) {
      const rlimit limit{rlim_t(run.file_size_limit), rlim_t(run.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    exec_program(dir.path, args, env, run.hangup_ignored);
  }
  for (const int fd : {channel.program_read, input[0], errors[1], out}) ::close(fd);

  pollfd fds[2] = {{channel.shell_read, POLLIN, 0}, {errors[0], POLLIN, 0}};
  auto answer = [&] { return ::write(channel.shell_write, "0\n", 2) == 2; };
  auto take_errors = [&] {
    char chunk[4096];
    const ssize_t k = ::read(errors[0], chunk, sizeof chunk);
    if (k <= 0) fds[1].fd = -1;
    else outcome.err.append(chunk, std::size_t(k));
  };
  // Serves the channel and reads standard error until the program has gone (both ends
  // closed); `hold` says whether a record or the errors so far reach the place to hold.
  auto serve = [&](bool hold) {
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 2, SILENCE_LIMIT_MS) == 0) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "the run went silent";
        return;
      }
      if (fds[1].revents != 0) {
        take_errors();
        if (hold && !run.hold_at_error.empty() && outcome.err.ends_with(run.hold_at_error)) {
          outcome.held = true;
          return;
        }
      }
      if (fds[0].revents != 0) {
        const std::optional<std::string> record = platform_test::read_record(channel.shell_read);
        if (!record) {
          fds[0].fd = -1;
          continue;
        }
        if (hold && !run.hold_at_record.empty() && record->find(run.hold_at_record) != std::string::npos) {
          outcome.held = true;
          return;
        }
        answer();
      }
    }
  };
  serve(true);
  if (outcome.held) {
    outcome.member_size_when_held = file_size(dir.file(program.big));
    if (run.to_worker) {
      if (const std::optional<pid_t> worker = worker_thread(pid))
        outcome.signal_sent = ::syscall(SYS_tgkill, pid, *worker, run.signal) == 0;
    } else {
      outcome.signal_sent = ::kill(pid, run.signal) == 0;
    }
    if (!outcome.signal_sent) ::kill(pid, SIGKILL);
    if (run.resume) answer();
    serve(false);
  }
  outcome.status = wait_for(pid);
  for (const int fd : {channel.shell_read, input[1], errors[0]}) ::close(fd);
  return outcome;
}

std::string signal_name(int s) { return s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "?"; }

bool ended_by(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

// Where a run is held, for each program: at the big member's percentage 50, and at the
// question or line after a write failed at the file size limit.
enum class HeldAt { HALFWAY, DISK_FULL };

struct HeldRun {
  Program program;
  ChannelRun run;
  std::string first_text;
};

HeldRun corvune_setup(const ScratchDir& dir, HeldAt where) {
  if (where == HeldAt::HALFWAY)
    return {corvune_with(dir, ""), {.args = {"-x", "t.zip", "7", "*", "5"}, .hold_at_record = HALFWAY}, ""};
  // The question is asked on standard error and answered on standard input, which the
  // test keeps open without writing.
  return {corvune_with(dir, "earlier\n"),
          {.args = {"-x", "t.zip", "7"}, .hold_at_error = "Continue? (y/n/^C) ", .file_size_limit = DISK_LIMIT},
          "earlier\n"};
}

HeldRun tessick_setup(const ScratchDir& dir, HeldAt where) {
  if (where == HeldAt::HALFWAY)
    return {tessick_with(dir, ""), {.args = {"x", "t.arj", "7", "5"}, .hold_at_record = HALFWAY}, ""};
  // The fatal error is a line to the shell, whose reply the test keeps back.
  return {tessick_with(dir, "earlier\n"),
          {.args = {"x", "t.arj", "7"}, .hold_at_record = "Can't write file. Disk full?", .file_size_limit = DISK_LIMIT},
          "earlier\n"};
}

bool have_tessick() { return !testing_support::tessick_path().empty(); }

TEST(Interruption, TheMemberBeingWrittenIsRemovedAndTheRunEndsByTheSignal) {
  struct Case {
    HeldRun (*setup)(const ScratchDir&, HeldAt);
    const char* program;
    HeldAt where;
    int signal;
    bool to_worker;
  };
  const Case cases[] = {
      {corvune_setup, "corvune", HeldAt::HALFWAY, SIGINT, false},
      {corvune_setup, "corvune", HeldAt::HALFWAY, SIGTERM, false},
      {corvune_setup, "corvune", HeldAt::HALFWAY, SIGHUP, false},
      {corvune_setup, "corvune", HeldAt::DISK_FULL, SIGINT, false},
      {corvune_setup, "corvune", HeldAt::DISK_FULL, SIGTERM, false},
      {corvune_setup, "corvune", HeldAt::HALFWAY, SIGINT, true},
      {corvune_setup, "corvune", HeldAt::DISK_FULL, SIGHUP, true},
      {tessick_setup, "tessick", HeldAt::HALFWAY, SIGINT, false},
      {tessick_setup, "tessick", HeldAt::HALFWAY, SIGTERM, false},
      {tessick_setup, "tessick", HeldAt::HALFWAY, SIGHUP, false},
      {tessick_setup, "tessick", HeldAt::DISK_FULL, SIGINT, false},
      {tessick_setup, "tessick", HeldAt::DISK_FULL, SIGTERM, false},
      {tessick_setup, "tessick", HeldAt::HALFWAY, SIGINT, true},
      {tessick_setup, "tessick", HeldAt::DISK_FULL, SIGHUP, true},
  };
  for (const Case& c : cases) {
    if (c.setup == tessick_setup && !have_tessick()) continue;
    SCOPED_TRACE(std::string(c.program) + (c.where == HeldAt::HALFWAY ? " halfway, " : " at the disk-full stop, ") +
                 signal_name(c.signal) + (c.to_worker ? " to a worker thread" : ""));
    ScratchDir dir;
    dir.write_file("unrelated.txt", "not the archive's\n");
    HeldRun s = c.setup(dir, c.where);
    s.run.signal = c.signal;
    s.run.to_worker = c.to_worker;
    const ChannelOutcome o = run_held(dir, s.program, s.run);
    ASSERT_TRUE(o.held) << o.err << " status " << o.status;
    ASSERT_TRUE(o.member_size_when_held.has_value()) << "the member's file is open";
    EXPECT_GT(*o.member_size_when_held, 0u) << "and holds part of the member";
    EXPECT_LT(*o.member_size_when_held, BIG_SIZE);
    ASSERT_TRUE(o.signal_sent);
    EXPECT_TRUE(ended_by(o.status, c.signal)) << "status " << o.status;
    EXPECT_FALSE(dir.exists(s.program.big)) << "the partial file is removed";
    // The earlier member stays as written, and so does everything else.
    EXPECT_EQ(dir.read_file("first.txt"), fixtures::to_bytes(s.first_text));
    EXPECT_EQ(file_time(dir.file("first.txt")), s.program.first_stamp);
    EXPECT_TRUE(dir.exists("unrelated.txt"));
    EXPECT_TRUE(dir.exists(s.program.archive));
  }
}

// A file that was there and is replaced (corvune -o) is truncated when the member's
// file is created: interrupted, it is removed too.
TEST(Interruption, AFileBeingReplacedIsRemovedToo) {
  ScratchDir dir;
  const Program program = corvune_with(dir, "");
  dir.write_file(program.big, "the old contents\n");
  const ChannelOutcome o =
      run_held(dir, program, {.args = {"-o", "t.zip", "7", "*", "5"}, .hold_at_record = HALFWAY, .signal = SIGTERM});
  ASSERT_TRUE(o.held) << o.err << " status " << o.status;
  EXPECT_GT(o.member_size_when_held.value_or(0), 0u);
  EXPECT_TRUE(ended_by(o.status, SIGTERM)) << "status " << o.status;
  EXPECT_FALSE(dir.exists(program.big));
}

// Where no file is open for the member, an interruption removes nothing: at the replace
// question (the existing file not yet truncated), and while the member's data go to
// standard output, even with a file of the member's name in the folder.
TEST(Interruption, NothingIsRemovedWhereNoMembersFileIsOpen) {
  struct Case {
    const char* what;
    ChannelRun run;
  };
  const Case cases[] = {
      {"at the replace question", {.args = {"-x", "t.zip", "7"}, .hold_at_error = "[r]ename: "}},
      {"writing to standard output",
       {.args = {"-c", "t.zip", "7", "*", "5"}, .hold_at_record = HALFWAY, .standard_output = "data.out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const Program program = corvune_with(dir, "");
    dir.write_file(program.big, "the old contents\n");
    const ChannelOutcome o = run_held(dir, program, c.run);
    ASSERT_TRUE(o.held) << o.err << " status " << o.status;
    EXPECT_TRUE(ended_by(o.status, SIGINT)) << "status " << o.status;
    EXPECT_EQ(dir.read_file(program.big), fixtures::to_bytes("the old contents\n"));
  }
}

// A signal that the program was started with ignored (nohup's SIGHUP) stays ignored:
// the run goes on to its end and the member is complete.
TEST(Interruption, ASignalIgnoredAtTheStartStaysIgnored) {
  for (const bool corvune : {true, false}) {
    if (!corvune && !have_tessick()) continue;
    SCOPED_TRACE(corvune ? "corvune" : "tessick");
    ScratchDir dir;
    HeldRun s = corvune ? corvune_setup(dir, HeldAt::HALFWAY) : tessick_setup(dir, HeldAt::HALFWAY);
    s.run.signal = SIGHUP;
    s.run.hangup_ignored = true;
    s.run.resume = true;
    const ChannelOutcome o = run_held(dir, s.program, s.run);
    ASSERT_TRUE(o.held) << o.err << " status " << o.status;
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << "status " << o.status << " " << o.err;
    EXPECT_EQ(file_size(dir.file(s.program.big)), BIG_SIZE);
  }
}

// ---------------------------------------------------------------------------------------
// At a terminal, traced.

struct TracedOutcome {
  bool traced = false;   // ptrace could be used
  bool stopped = false;  // the program reached the stop point and was sent the signal there
  int status = 0;
  std::string terminal;  // every byte the terminal received
};

// Up to 256 bytes of the program's memory at `address`.
std::string bytes_at(pid_t pid, std::uint64_t address, std::uint64_t count) {
  std::string bytes(std::min<std::uint64_t>(count, 256), '\0');
  const iovec local{bytes.data(), bytes.size()};
  const iovec remote{reinterpret_cast<void*>(address), bytes.size()};
  const ssize_t k = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  bytes.resize(k > 0 ? std::size_t(k) : 0);
  return bytes;
}

// Where a traced run is sent its signal: at the entry of the system call that `at`
// picks, or (`after`) of the next one.
struct StopPoint {
  bool (*at)(pid_t, const __ptrace_syscall_info&);
  bool after;
};

// A write to standard error that draws a percentage: once it is done, the bar stands and
// the program knows it.
const StopPoint AFTER_FIRST_BAR{[](pid_t pid, const __ptrace_syscall_info& call) {
                                  return call.entry.nr == SYS_write && call.entry.args[0] == STDERR_FILENO &&
                                         bytes_at(pid, call.entry.args[1], call.entry.args[2]).find('%') !=
                                             std::string::npos;
                                },
                                true};
// The creation of the big member's file: the signal comes while it is being created.
const StopPoint CREATING_BIG{[](pid_t pid, const __ptrace_syscall_info& call) {
                               return call.entry.nr == SYS_openat &&
                                      bytes_at(pid, call.entry.args[1], 256).find("big.bin") != std::string::npos;
                             },
                             false};

// Runs the program with standard output and error on a new pseudo-terminal, traced, and
// sends it `signal` at `stop`, then lets it go.
TracedOutcome interrupt_traced(const std::string& dir, const std::vector<std::string>& words, StopPoint stop,
                               int signal) {
  constexpr int TRACE_REFUSED = 125;
  TracedOutcome outcome;
  const platform_test::Terminal terminal = platform_test::open_terminal();
  const int master = terminal.master;
  const Arguments args(words);
  // One thread: the signal, sent to the process as a terminal's Ctrl-C sends it, waits
  // for the stopped thread, which takes it as the system call it stands at begins (a
  // write to the terminal then writes nothing) or, for a file, once it returns.
  const Environment env({"PELMORA_THREADS=1"});
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int slave = platform_test::open_raw_slave(terminal.slave_name);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, STDIN_FILENO);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(TRACE_REFUSED);
    exec_program(dir, args, env, false);
  }
  int status = wait_for(pid);  // stopped at the exec
  if (WIFEXITED(status) && WEXITSTATUS(status) == TRACE_REFUSED) {
    ::close(master);
    return outcome;
  }
  outcome.traced = true;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool marked = false;
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    deliver = 0;
    status = wait_for(pid);
    if (!WIFSTOPPED(status)) break;  // the program ended before the stop point
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      if (WSTOPSIG(status) != SIGTRAP) deliver = WSTOPSIG(status);  // a signal for the program
      continue;
    }
    __ptrace_syscall_info call{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0 || call.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    const bool here = marked || (!stop.after && stop.at(pid, call));
    marked = marked || (stop.after && stop.at(pid, call));
    if (here) {
      // Sent while the program stands still; it is taken as the program goes on.
      ::kill(pid, signal);
      ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
      outcome.stopped = true;
      status = wait_for(pid);
      break;
    }
  }
  outcome.status = status;
  // Everything the terminal received, up to the end of the program's side.
  char chunk[4096];
  for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, SILENCE_LIMIT_MS) > 0;) {
    const ssize_t k = ::read(master, chunk, sizeof chunk);
    if (k <= 0) break;
    outcome.terminal.append(chunk, std::size_t(k));
  }
  ::close(master);
  return outcome;
}

std::vector<std::string> command(const Program& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.path);
  return args;
}

// A person's Ctrl-C while the bar stands: the bar's line is ended, so that the shell's
// prompt starts on a line of its own; the member's file is removed, the earlier one stays.
TEST(Interruption, AtATerminalTheBarsLineIsEnded) {
  for (const bool corvune : {true, false}) {
    if (!corvune && !have_tessick()) continue;
    SCOPED_TRACE(corvune ? "corvune" : "tessick");
    ScratchDir dir;
    const Program program = corvune ? corvune_with(dir, "") : tessick_with(dir, "");
    const TracedOutcome o =
        interrupt_traced(dir.path, command(program, corvune ? std::vector<std::string>{"-x", "t.zip", "0", "*", "5"}
                                                            : std::vector<std::string>{"x", "t.arj", "0", "5"}),
                         AFTER_FIRST_BAR, SIGINT);
    if (!o.traced) GTEST_SKIP() << "ptrace is not permitted here";
    ASSERT_TRUE(o.stopped) << o.terminal;
    EXPECT_TRUE(ended_by(o.status, SIGINT)) << "status " << o.status;
    // The last line shows the bar, and a line end follows it. Corvune's bar follows the
    // member's words (the name in 22 columns and a blank); Tessick's stands on a line of
    // its own, after the earlier member's line. The signal comes after the first bar; a
    // sanitizer's runtime, which holds a signal back to a point of its own, may let the
    // next one be drawn first.
    const std::vector<std::string> lines = platform_test::screen(o.terminal);
    ASSERT_GE(lines.size(), 2u) << o.terminal;
    const std::string& last = lines.back();
    const std::string words = corvune ? "  Inflating: data/big.bin           " : "";
    EXPECT_EQ(lines[lines.size() - 2], corvune ? " Extracting: first.txt" : "No Errors");
    EXPECT_TRUE(last.starts_with(words + "[") && last.ends_with("%") && last.size() == words.size() + 27) << last;
    EXPECT_TRUE(o.terminal.ends_with("%\n")) << o.terminal;
    EXPECT_FALSE(dir.exists(program.big));
    EXPECT_TRUE(dir.exists("first.txt"));
  }
}

// A signal that comes while the member's file is being created is taken once the file
// is there, and the file removed: it never stays behind empty.
TEST(Interruption, ASignalWhileTheFileIsBeingCreatedRemovesIt) {
  for (const bool corvune : {true, false}) {
    if (!corvune && !have_tessick()) continue;
    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(corvune ? "corvune " : "tessick ") + signal_name(signal));
      ScratchDir dir;
      const Program program = corvune ? corvune_with(dir, "") : tessick_with(dir, "");
      const TracedOutcome o = interrupt_traced(
          dir.path, command(program, corvune ? std::vector<std::string>{"-x", "t.zip", "0"}
                                             : std::vector<std::string>{"x", "t.arj", "0"}),
          CREATING_BIG, signal);
      if (!o.traced) GTEST_SKIP() << "ptrace is not permitted here";
      ASSERT_TRUE(o.stopped) << o.terminal;
      EXPECT_TRUE(ended_by(o.status, signal)) << "status " << o.status;
      EXPECT_FALSE(dir.exists(program.big));
      EXPECT_TRUE(dir.exists("first.txt"));
    }
  }
}

}  // namespace
