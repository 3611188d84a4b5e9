// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/decode/archive_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dosfile.hpp"

namespace tessick {

// Keeps one window of the file in memory, with buffer_start_ + index_ as the stream position.
// Reads drain the window and fill() loads the next one from that sum, so seeking needs no system
// call. Both open functions begin with close(), which resets the position to 0 and leaves a failed
// open closed.
ArchiveStream::~ArchiveStream() { close(); }

bool ArchiveStream::open(const char* path) {
  close();
  const int fd = platform::open_for_reading(path);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  buffer_.reset(new (std::nothrow) std::uint8_t[BUFFER_SIZE]);
  if (!buffer_) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  owns_fd_ = true;
  size_ = std::uint64_t(st.st_size);
  buffer_start_ = 0;
  index_ = filled_ = 0;
  return true;
}

bool ArchiveStream::open_same(SharedFile file) {
  close();
  if (file.descriptor < 0) return false;
  buffer_.reset(new (std::nothrow) std::uint8_t[BUFFER_SIZE]);
  if (!buffer_) return false;
  fd_ = file.descriptor;
  owns_fd_ = false;
  size_ = file.size;
  return true;
}

void ArchiveStream::close() {
  // A descriptor taken through open_same() is only forgotten here, since its opener closes it.
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
  size_ = 0;
  buffer_start_ = 0;
  index_ = filled_ = 0;
}

void ArchiveStream::seek(std::uint64_t position) {
  // The end of the window counts as inside: with buffer_start_ 1000 and filled_ 500, seeking to
  // 1500 keeps the buffer, 1501 drops it.
  if (position >= buffer_start_ && position - buffer_start_ <= filled_) {
    index_ = std::size_t(position - buffer_start_);
    return;
  }
  buffer_start_ = position;
  index_ = filled_ = 0;
}

bool ArchiveStream::fill() {
  if (fd_ < 0) return false;
  // Folding index_ into the start first keeps tell() unchanged even when nothing is read.
  buffer_start_ += index_;
  index_ = 0;
  filled_ = buffer_start_ < size_ ? platform::read_at(fd_, buffer_.get(), BUFFER_SIZE, buffer_start_) : 0;
  return filled_ > 0;
}

std::size_t ArchiveStream::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (index_ == filled_) {
      // Large remainders go straight into the caller's memory.
      const std::size_t want = out.size() - done;
      if (want >= BUFFER_SIZE && fd_ >= 0) {
        // Empties the window so that buffer_start_ alone carries the position while bytes bypass
        // the buffer.
        buffer_start_ += index_;
        index_ = filled_ = 0;
        const std::size_t got = buffer_start_ < size_ ? platform::read_at(fd_, out.data() + done, want, buffer_start_) : 0;
        buffer_start_ += got;
        done += got;
        if (got < want) break;
        continue;
      }
      if (!fill()) break;
    }
    const std::size_t n = std::min(filled_ - index_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.get() + index_, n);
    index_ += n;
    done += n;
  }
  return done;
}

}  // namespace tessick
