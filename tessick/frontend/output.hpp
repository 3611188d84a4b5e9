// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The output side of a member: every decoded run of bytes goes through
// MemberSink::emit_block, which folds it into the member's CRC-32 and, unless testing,
// writes it to the output file; MemberSink::report_progress turns the count of decoded
// bytes into percentages for the progress window.
//
// Output files are created new (never over an existing name), mode 0666 less the umask,
// and written through a buffer. A text member is written with the top bit of every byte
// cleared and each line feed as carriage return plus line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "tessick/decode/decoders.hpp"
#include "tessick/frontend/driver.hpp"

namespace tessick {

class OutputFile {
 public:
  static constexpr std::size_t BUFFER_SIZE = 128 * 1024;

  OutputFile() = default;
  // A file still open here is flushed as far as it goes and closed: after a fatal error
  // the partly written file stays on disk.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates `path`, which must not exist yet; false when it cannot be created.
  bool create(const char* path, bool text_mode);
  Status write(std::span<const std::uint8_t> bytes);
  // Writes out what is buffered ("Can't write file. Disk full?" on failure).
  Status flush();
  int descriptor() const { return fd_; }
  void close();

 private:
  bool drain();

  int fd_ = -1;
  bool text_mode_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t filled_ = 0;
};

// Percentages run on across the members of a run: the last one sent is never reset.
struct ProgressState {
  std::int32_t last_percent = 0;
};

class MemberSink final : public DecodeSink {
 public:
  std::uint32_t crc = 0xFFFFFFFFu;  // running CRC-32 of the decoded bytes
  OutputFile* file = nullptr;       // null while testing (test_only)
  std::int32_t unpacked_size = 0;

  // Starts a member: CRC-32 at 0xFFFFFFFF, progress threshold (next_report) from the last
  // percentage; never when no percentage can be sent (no progress window, or an unpacked
  // size of 0 or less).
  void start(OutputFile* output, std::int32_t unpacked);

  Status emit_block(std::span<const std::uint8_t> bytes) override;

  // Sends every whole percentage from the one after the last sent up to the one that
  // `done` bytes make: done * 100 / unpacked_size + 1, at most 100.
  void report_progress(std::int64_t done) override;

  Status fail(FatalFormat format) override { return fatal_error(format); }

  bool crc_matches(std::uint32_t stored) const { return ~crc == stored; }
};

}  // namespace tessick
