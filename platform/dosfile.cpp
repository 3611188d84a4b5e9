#include "platform/dosfile.hpp"

#include <ctime>

#include <errno.h>
#include <fcntl.h>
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

std::int64_t dos_local_to_time(std::uint16_t date, std::uint16_t time) {
  const pelmora::DosDateTime t = pelmora::split_dos_stamp(date, time);
  std::tm tm{};
  tm.tm_year = int(t.year) - 1900;
  tm.tm_mon = int(t.month) - 1;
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

bool set_path_time_dos(const char* path, std::uint16_t date, std::uint16_t time) {
  struct timespec times[2];
  fill_times(times, date, time);
  return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool apply_dos_attributes(const char* path, std::uint16_t attributes) {
  if ((attributes & pelmora::DOS_ATTR_READ_ONLY) == 0) return true;
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  return ::chmod(path, st.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) & 07777) == 0;
}

int create_file(const char* path) {
  return ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool make_directory(const char* path) { return ::mkdir(path, 0777) == 0; }

namespace {
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= std::size_t(k);
  }
  return true;
}
}  // namespace

std::size_t write_bytes(int fd, std::span<const std::uint8_t> bytes, bool text_mode) {
  if (!text_mode) {
    // A short write reports how far the output got, in whole bytes.
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      done += std::size_t(k);
    }
    return done;
  }
  // Text mode: runs without LF are written whole, each LF as CR LF.
  static constexpr std::uint8_t crlf[2] = {'\r', '\n'};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '\n') continue;
    if (!write_all(fd, bytes.data() + start, i - start)) return start;
    if (i == bytes.size()) break;
    if (!write_all(fd, crlf, 2)) return i;
    start = i + 1;
  }
  return bytes.size();
}

}  // namespace platform
