#include "platform/process.hpp"

#include <csignal>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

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
}

}  // namespace platform
