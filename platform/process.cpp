// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "platform/process.hpp"

#include <csignal>
#include <cstdlib>

#include <sched.h>
#include <time.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/interrupt.hpp"

namespace platform {

namespace {

// Puts something harmless on a descriptor the program was started without. A descriptor
// that is free is the lowest free one, so open() gives that very number; should /dev/null
// be missing (a bare chroot), a pipe with its other end closed stands in: end of input on
// reading, a failed write on writing.
void occupy(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int got = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (got < 0) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    const bool reading = fd == STDIN_FILENO;
    ::close(reading ? ends[1] : ends[0]);
    got = reading ? ends[0] : ends[1];
  }
  if (got != fd) {
    ::dup2(got, fd);
    ::close(got);
  }
}

}  // namespace

void prepare_process() {
  // In this order: after 0 is taken, 1 is the lowest free descriptor, and so on.
  occupy(STDIN_FILENO);
  occupy(STDOUT_FILENO);
  occupy(STDERR_FILENO);
  std::signal(SIGXFSZ, SIG_IGN);
  install_interrupt_handlers();
}

void settle_time_zone() {
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  ::tzset();
}

int decode_threads() {
  if (const char* text = std::getenv("PELMORA_THREADS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno == 0 && *end == '\0' && n >= 1 && n <= 1024) return int(n);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int n = CPU_COUNT(&cpus);
  return n >= 1 ? n : 1;
}

std::size_t inflate_chunk_size() {
  if (const char* text = std::getenv("PELMORA_INFLATE_CHUNK"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno == 0 && *end == '\0' && n >= 4096 && n <= (1ll << 30)) return std::size_t(n);
  }
  return 0;
}

}  // namespace platform
