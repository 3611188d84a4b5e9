// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "platform/dosfile.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "shared/dos_time.hpp"

namespace platform {

FileStatus file_status(const char* path) {
  FileStatus status;
  struct stat st;
  if (::stat(path, &st) != 0) return status;
  status.exists = true;
  status.is_directory = S_ISDIR(st.st_mode);
  status.size = std::uint64_t(st.st_size);
  status.mtime = std::int64_t(st.st_mtime);
  return status;
}

std::size_t read_at(int fd, std::uint8_t* to, std::size_t count, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t k = ::pread(fd, to + done, count - done, off_t(offset + done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += std::size_t(k);
  }
  return done;
}

bool is_open_file(const char* path, int fd) {
  struct stat named, open;
  return ::stat(path, &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

bool is_same_file(int fd_a, int fd_b) {
  struct stat a, b;
  return ::fstat(fd_a, &a) == 0 && ::fstat(fd_b, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::int64_t dos_local_to_time(std::uint16_t date, std::uint16_t time) {
  const pelmora::DosDateTime t = pelmora::split_dos_stamp(date, time);
  std::tm tm{};
  tm.tm_year = int(t.year) - 1900;
  // Month fields 0 and 13 to 15 name no month. They are read as the existing-file test
  // reads them, 0 as January and 13 to 15 as December, so that a file just extracted
  // never counts as older than its member. Day 0 and hours, minutes or seconds past
  // their range carry over into the next field, in both places alike.
  tm.tm_mon = int(std::clamp(t.month, 1u, 12u)) - 1;
  tm.tm_mday = int(t.day);
  tm.tm_hour = int(t.hour);
  tm.tm_min = int(t.minute);
  tm.tm_sec = int(t.second);
  tm.tm_isdst = -1;  // let the TZ rules decide whether daylight saving time applies
  tzset();
  return std::int64_t(std::mktime(&tm));
}

namespace {
void fill_times(struct timespec (&times)[2], std::uint16_t date, std::uint16_t time) {
  const std::int64_t when = dos_local_to_time(date, time);
  times[0].tv_sec = time_t(when);
  times[0].tv_nsec = 0;
  times[1] = times[0];
}
}  // namespace

bool set_file_time_dos(int fd, std::uint16_t date, std::uint16_t time) {
  struct timespec times[2];
  fill_times(times, date, time);
  return ::futimens(fd, times) == 0;
}

bool apply_dos_attributes(const char* path, std::uint16_t attributes) {
  if ((attributes & pelmora::DOS_ATTR_READ_ONLY) == 0) return true;
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  return ::chmod(path, st.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) & 07777) == 0;
}

namespace {

// Keeps `fd` only when it is a regular file; -1 otherwise. A descriptor for reading is
// put in blocking mode; one for writing keeps O_NONBLOCK, which a regular file ignores
// (and write_bytes waits out a write that would block all the same): two system calls
// less per extracted file.
int keep_regular(int fd, bool for_reading) {
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (for_reading) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

int create_file(const char* path) {
  // O_NONBLOCK keeps a named pipe in the file's place from blocking the open; such a name,
  // like a device, is not a file to write a member into.
  constexpr int flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path, flags, 0666);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link in the file's place is replaced, never written through: the member
    // goes into this directory tree, not wherever the link points.
    if (::unlink(path) == 0) fd = ::open(path, flags | O_EXCL, 0666);
  }
  return keep_regular(fd, false);
}

int create_new_file(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0 || errno == EEXIST) return fd;
  return create_file(path);
}

int open_for_reading(const char* path) {
  return keep_regular(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), true);
}

bool make_directory(const char* path) { return ::mkdir(path, 0777) == 0; }

namespace {

// Writes as much as the file takes; returns the number of bytes written. A descriptor in
// non-blocking mode (a standard output shared with another process) is waited for.
std::size_t write_some(int fd, const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::write(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (k <= 0) break;
    done += std::size_t(k);
  }
  return done;
}

}  // namespace

std::size_t write_bytes(int fd, std::span<const std::uint8_t> bytes, bool text_mode) {
  if (!text_mode) return write_some(fd, bytes.data(), bytes.size());
  // Text mode: the input is expanded a chunk at a time (each LF as CR LF) and each chunk
  // goes out in one write. After a short write, the input bytes whose whole output got
  // out are counted: a LF whose CR was written but not the LF itself does not count.
  constexpr std::size_t CHUNK = 4096;
  std::uint8_t out[2 * CHUNK];
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::span<const std::uint8_t> in = bytes.subspan(done, std::min(CHUNK, bytes.size() - done));
    std::size_t filled = 0;
    for (std::size_t i = 0; i < in.size();) {
      const void* lf = std::memchr(in.data() + i, '\n', in.size() - i);
      const std::size_t run = (lf ? static_cast<const std::uint8_t*>(lf) - in.data() : in.size()) - i;
      std::memcpy(out + filled, in.data() + i, run);
      filled += run;
      i += run;
      if (lf != nullptr) {
        out[filled++] = '\r';
        out[filled++] = '\n';
        ++i;
      }
    }
    const std::size_t written = write_some(fd, out, filled);
    if (written == filled) {
      done += in.size();
      continue;
    }
    std::size_t output_used = 0;
    for (std::uint8_t b : in) {
      output_used += b == '\n' ? 2 : 1;
      if (output_used > written) break;
      ++done;
    }
    return done;
  }
  return bytes.size();
}

}  // namespace platform
