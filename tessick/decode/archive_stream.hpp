// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The open archive: a read-only, buffered byte stream over a regular file, with
// seeking. Reading at or past the end of the file yields nothing (get() gives -1, read()
// a short count) and leaves the position where it was; a seek past the end is allowed
// and makes every later read come up empty. The file is closed when the stream goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessick {

class ArchiveStream {
 public:
  static constexpr std::size_t BUFFER_SIZE = 64 * 1024;

  ArchiveStream() = default;
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // Opens a regular file for reading; false when it cannot be opened (directories and
  // other non-regular files included).
  bool open(const char* path);
  // The open file, by value, for other streams on it (open_same): they need nothing of
  // this stream but the file staying open.
  struct SharedFile {
    int descriptor = -1;
    std::uint64_t size = 0;
  };
  SharedFile shared_file() const { return {fd_, size_}; }
  // Reads `file` through a buffer of its own and at a position of its own (reads are
  // positioned, so streams on one file may read at once); the file stays its opener's to
  // close, and must stay open while this stream reads it.
  bool open_same(SharedFile file);
  bool is_open() const { return fd_ >= 0; }
  void close();

  std::uint64_t size() const { return size_; }
  std::uint64_t tell() const { return buffer_start_ + index_; }
  void seek(std::uint64_t position);
  void skip(std::uint64_t count) { seek(tell() + count); }

  // The next byte, or -1 at the end of the file.
  int get() {
    if (index_ == filled_ && !fill()) return -1;
    return buffer_[index_++];
  }

  // Reads up to out.size() bytes; fewer only at the end of the file.
  std::size_t read(std::span<std::uint8_t> out);

 private:
  bool fill();  // refills an empty buffer at the current position; false at the end

  int fd_ = -1;
  bool owns_fd_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::size_t index_ = 0;           // next byte in the buffer
  std::size_t filled_ = 0;          // bytes held in the buffer
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace tessick
