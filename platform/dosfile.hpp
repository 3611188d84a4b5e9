// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Stand-in for the MS-DOS file services that the two programs use, on POSIX:
//   - file status: exists, size, modification time, directory;
//   - files created with mode 0666 and directories with 0777, both less the umask;
//   - a DOS date and time, taken as local time in the TZ rules, set as the
//     modification (and access) time;
//   - DOS attributes: read-only clears the write bits; hidden, system and archive have
//     no POSIX counterpart and are ignored;
//   - text mode: every LF written is preceded by a CR; nothing else changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

struct FileStatus {
  bool exists = false;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 UTC
};
FileStatus file_status(const char* path);

// Reads `count` bytes at file position `offset` without moving the descriptor's position
// (so that threads may read one file at once); fewer only at the end of the file or on
// an error.
std::size_t read_at(int fd, std::uint8_t* to, std::size_t count, std::uint64_t offset);

// True when `path` names the file open on `fd` (the same device and inode).
bool is_open_file(const char* path, int fd);
bool is_same_file(int fd_a, int fd_b);

// The instant that a DOS date and time name as local time; fields out of range are
// carried over (month 13 is January of the next year) as the C library's mktime does.
std::int64_t dos_local_to_time(std::uint16_t date, std::uint16_t time);

// Sets the modification and access time of an open file; false on failure.
bool set_file_time_dos(int fd, std::uint16_t date, std::uint16_t time);

// Applies DOS attribute bits to a path; false on failure.
bool apply_dos_attributes(const char* path, std::uint16_t attributes);

// Creates or truncates a file for reading and writing; returns the descriptor or -1.
// A symbolic link in the file's place is replaced by the new file; a name that is not a
// regular file (a named pipe, a device, a directory) gives -1.
int create_file(const char* path);
// The same for a name that was just found missing: a file created anew is regular, so
// it needs no check (one system call less). If the name has been taken since the lookup,
// -1 with errno EEXIST and nothing touched (the caller's rules for existing files
// decide); if the creation fails otherwise, it is create_file's outcome.
int create_new_file(const char* path);

// Opens a regular file for reading, without blocking on a named pipe; -1 for anything
// that is not a regular file or does not open.
int open_for_reading(const char* path);

// Creates one directory; false on failure.
bool make_directory(const char* path);

// Writes all bytes (text mode: each LF as CR LF). Returns the number of input bytes
// whose output was written completely; less than bytes.size() on a short write.
std::size_t write_bytes(int fd, std::span<const std::uint8_t> bytes, bool text_mode);

}  // namespace platform
