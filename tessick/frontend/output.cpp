// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/frontend/output.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/channel.hpp"
#include "platform/dosfile.hpp"
#include "platform/interrupt.hpp"
#include "shared/crc32.hpp"
#include "shared/progress.hpp"
#include "tessick/frontend/run.hpp"

namespace tessick {

OutputFile::~OutputFile() {
  if (fd_ >= 0) drain();
  close();
}

bool OutputFile::create(const char* path, bool text_mode) {
  close();
  buffer_.reset(new (std::nothrow) std::uint8_t[BUFFER_SIZE]);
  if (!buffer_) return false;
  // O_EXCL: the name was checked to be free; this also never follows a symbolic link.
  // Until close, an interruption removes the file.
  fd_ = platform::guard_output_file(
      path, [](const char* name) { return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  text_mode_ = text_mode;
  filled_ = 0;
  return fd_ >= 0;
}

bool OutputFile::drain() {
  const std::size_t n = filled_;
  filled_ = 0;
  return n == 0 || platform::write_bytes(fd_, {buffer_.get(), n}, false) == n;
}

Status OutputFile::flush() {
  if (!drain()) return fatal_error(MSG_WRITE_ERROR);
  return Status::OK;
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (text_mode_) {
    // The buffer is written out whenever fewer than 2 bytes are free before a byte; a run
    // of half the free room or less cannot fill it, so it needs no test per byte.
    while (!bytes.empty()) {
      if (BUFFER_SIZE - filled_ < 2 && !drain()) return fatal_error(MSG_WRITE_ERROR);
      const std::size_t n = std::min(bytes.size(), (BUFFER_SIZE - filled_) / 2);
      std::uint8_t* out = buffer_.get() + filled_;
      for (const std::uint8_t b : bytes.first(n)) {
        const std::uint8_t c = b & 0x7F;
        if (c == '\n') *out++ = '\r';
        *out++ = c;
      }
      filled_ = std::size_t(out - buffer_.get());
      bytes = bytes.subspan(n);
    }
    return Status::OK;
  }
  while (!bytes.empty()) {
    if (filled_ == 0 && bytes.size() >= BUFFER_SIZE) {
      if (platform::write_bytes(fd_, bytes, false) != bytes.size()) return fatal_error(MSG_WRITE_ERROR);
      return Status::OK;
    }
    const std::size_t n = std::min(BUFFER_SIZE - filled_, bytes.size());
    std::memcpy(buffer_.get() + filled_, bytes.data(), n);
    filled_ += n;
    bytes = bytes.subspan(n);
    if (filled_ == BUFFER_SIZE && !drain()) return fatal_error(MSG_WRITE_ERROR);
  }
  return Status::OK;
}

void OutputFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    platform::release_output_file();  // complete, or as a fatal error leaves it: an interruption keeps it
  }
  fd_ = -1;
  filled_ = 0;
}

namespace {

// The smallest count of decoded bytes whose percentage passes the last one sent.
// Percentages are reported only after bytes are decoded, so never below 1.
std::int64_t next_report_count(std::int32_t unpacked) {
  if (run.progress_hwnd == 0) return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(1, pelmora::first_count_past(run.progress.last_percent, unpacked));
}

}  // namespace

void MemberSink::start(OutputFile* output, std::int32_t unpacked) {
  crc = pelmora::CRC32_INITIAL;
  file = output;
  unpacked_size = unpacked;
  next_report = next_report_count(unpacked);
}

Status MemberSink::emit_block(std::span<const std::uint8_t> bytes) {
  crc = pelmora::update_crc(crc, bytes);
  if (file == nullptr) return Status::OK;
  return file->write(bytes);
}

void MemberSink::report_progress(std::int64_t done) {
  if (run.progress_hwnd == 0 || unpacked_size <= 0) return;
  const std::int64_t percent = pelmora::progress_percent(done, unpacked_size);
  while (run.progress.last_percent < percent) {
    ++run.progress.last_percent;
    platform::send_progress(pelmora::Hwnd(run.progress_hwnd), std::to_string(run.progress.last_percent));
  }
  next_report = next_report_count(unpacked_size);
}

}  // namespace tessick
