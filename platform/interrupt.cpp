// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The interruption handler and the member's file it removes.
//
// The handler does its work on the thread that installed it, the one that writes the
// members' files and draws the bar (the program's main thread): a signal that reaches
// another thread is passed on to it. So nothing is drawn after the line end, and no
// file is written or created, while the handler runs.
//
// Ownership: the path buffer is written only by guard_output_file, while the state says
// OPENING, in which the handler reads nothing from it; the handler reads it only in
// state OPEN, which it takes to TAKEN for good. The state changes only by compare-and-
// exchange on a lock-free atomic, which a signal handler may use, and the path is written
// before the state becomes OPEN.
//
// A signal that comes while the file is being created cannot tell whether the file is
// there yet: the handler then leaves the state as INTERRUPTED_WHILE_OPENING plus the
// signal's number and returns, and guard_output_file, once `create` has returned (it
// never waits: a named pipe is opened without blocking), removes what it created and
// ends the process by that signal.
#include "platform/interrupt.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

#include <errno.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::array<int, 3> INTERRUPTIONS = {SIGINT, SIGTERM, SIGHUP};

enum GuardState : int {
  IDLE = 0,      // no member's file is open
  OPENING = 1,   // the path is kept and the file is being created
  OPEN = 2,      // the file at the path is the run's: an interruption removes it
  TAKEN = 3,     // a handler is ending the process
  INTERRUPTED_WHILE_OPENING = 0x100,  // plus the signal's number
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");
std::atomic<int> guard{IDLE};
std::atomic<int> bar_drawn{0};
std::atomic<pid_t> driver_thread{0};  // the thread that installed the handler
std::array<char, PATH_MAX> guarded_path{};  // always NUL-terminated

constexpr char LINE_END[] = "\n";

void end_bar_line() {
  if (bar_drawn.load() != 0) (void)!::write(STDERR_FILENO, LINE_END, sizeof LINE_END - 1);
}

void on_interruption(int signal_number) {
  if (const pid_t driver = driver_thread.load(); ::gettid() != driver) {
    ::tgkill(::getpid(), driver, signal_number);
    return;
  }
  int state = guard.load();
  for (;;) {
    if (state == OPENING) {
      if (guard.compare_exchange_weak(state, INTERRUPTED_WHILE_OPENING + signal_number)) return;
    } else if (state == IDLE || state == OPEN) {
      if (guard.compare_exchange_weak(state, TAKEN)) break;
    } else {
      return;  // an earlier signal is ending the process already
    }
  }
  if (state == OPEN) ::unlink(guarded_path.data());
  end_bar_line();
  // The signal is blocked while its handler runs: raised again, it takes its default
  // action (the end of the process) as the handler returns.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// The end of the process by a signal that came while its file was being created.
[[noreturn]] void end_by(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action of each signal ends the process
}

}  // namespace

void install_interrupt_handlers() {
  driver_thread.store(::gettid());
  struct sigaction action {};
  action.sa_handler = on_interruption;
  sigemptyset(&action.sa_mask);
  for (const int s : INTERRUPTIONS) sigaddset(&action.sa_mask, s);
  // No SA_RESTART: a call that the signal interrupts on a worker, which only passes it
  // on, comes back with EINTR, which the workers' reads retry and their waits take as a
  // spurious wake-up; and where a sanitizer's runtime calls the handler only once the
  // interrupted call has returned, a read blocked on a question or on the shell's reply
  // returns to it instead of waiting on.
  action.sa_flags = 0;
  for (const int s : INTERRUPTIONS) {
    struct sigaction at_start {};
    if (::sigaction(s, nullptr, &at_start) != 0 || at_start.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

int guard_output_file(const char* path, CreateFile create) {
  const std::size_t length = std::strlen(path);
  if (length >= guarded_path.size()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int state = guard.load();
  for (;;) {
    // The process is ending (a handler installed by another thread): nothing more is created.
    if (state == TAKEN) {
      for (;;) ::pause();
    }
    if (guard.compare_exchange_weak(state, OPENING)) break;
  }
  std::memcpy(guarded_path.data(), path, length + 1);
  const int fd = create(path);
  int expected = OPENING;
  if (guard.compare_exchange_strong(expected, fd >= 0 ? OPEN : IDLE)) return fd;
  if (fd >= 0) ::unlink(guarded_path.data());
  end_bar_line();
  end_by(expected - INTERRUPTED_WHILE_OPENING);
}

void release_output_file() {
  int expected = OPEN;
  guard.compare_exchange_strong(expected, IDLE);
}

void note_progress_bar(bool drawn) { bar_drawn.store(drawn ? 1 : 0); }

}  // namespace platform
