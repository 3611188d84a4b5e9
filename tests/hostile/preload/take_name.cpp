// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Preloaded into a program under test: the first exclusive creation of the file named by
// PELMORA_TAKE_NAME finds a symbolic link (to PELMORA_TAKE_TARGET) put there just before
// it, as another process could between the program's lookup of the name and its
// creation. This makes that race happen every time.
#include <cstdarg>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

void take_name_before(const char* path, int flags) {
  static bool taken = false;
  const char* name = ::getenv("PELMORA_TAKE_NAME");
  const char* target = ::getenv("PELMORA_TAKE_TARGET");
  if (taken || name == nullptr || target == nullptr) return;
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) || std::strcmp(path, name) != 0) return;
  taken = true;
  if (::symlink(target, path) != 0) ::_exit(121);
}

// On 64-bit glibc, open and open64 are one function.
int real_open(const char* path, int flags, mode_t mode) {
  take_name_before(path, flags);
  static const OpenFunction next = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return real_open(path, flags, mode);
}

// The same function under its large-file name.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

}  // extern "C"
