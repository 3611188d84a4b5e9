// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Linked into every program of a coverage build (PELMORA_COVERAGE), never into others.
// The disk-full tests run the programs under a file-size limit, under which the profile
// runtime cannot write the counters at exit (and says so on standard error, which the
// tests compare). Such a process sends them instead to the collector that
// tools/coverage.sh listens with on the socket named by PELMORA_COVERAGE_SOCKET.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
int __llvm_profile_register_write_file_atexit(void);
void __llvm_profile_set_filename(const char* pattern);
void __llvm_profile_set_file_object(FILE* file, int enable_merge);
void __llvm_profile_set_dumped(void);
}

namespace {

void send_counters_past_the_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const char* path = std::getenv("PELMORA_COVERAGE_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FILE* stream = nullptr;
  if (path != nullptr && std::strlen(path) < sizeof address.sun_path && fd >= 0) {
    std::strcpy(address.sun_path, path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      stream = ::fdopen(fd, "wb");
  }
  if (stream == nullptr) {
    // Nowhere to put them: lost, but quietly.
    if (fd >= 0) ::close(fd);
    __llvm_profile_set_dumped();
    return;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  // A plain name first: with a merging pattern (%m) the runtime would try to read the
  // stream back and merge.
  __llvm_profile_set_filename("/dev/null");
  __llvm_profile_set_file_object(stream, 0);
}

// Exit handlers run last-registered first: the runtime's writer is registered here
// (registering it again later does nothing), this one after it.
[[maybe_unused]] const bool registered = [] {
  __llvm_profile_register_write_file_atexit();
  return std::atexit(send_counters_past_the_limit) == 0;
}();

}  // namespace
