// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tests/support/decode_harness.hpp"

#include <cstdio>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/extract/output.hpp"
#include "corvune/run/options.hpp"

namespace testing_support {

namespace {

// The result is an anonymous file in memory, rewound so that the next read starts at its first
// byte. One write may take fewer bytes than asked, so the loop carries on from `done`. The caller
// closes the descriptor.
int memory_file(const char* name, std::span<const std::uint8_t> bytes) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k <= 0) break;
    done += std::size_t(k);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first, because a file just written to has its offset at the end, where a read would give
// nothing. The descriptor stays open for the caller.
std::vector<std::uint8_t> read_all(int fd) {
  std::vector<std::uint8_t> bytes;
  ::lseek(fd, 0, SEEK_SET);
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t k = ::read(fd, chunk, sizeof chunk);
    if (k <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + k);
  }
  return bytes;
}

// Captures standard error into a memory file while alive.
struct StderrCapture {
  int saved = -1;
  int fd = -1;
  // The flush comes first so that text already buffered goes to the real standard error and not
  // into the capture.
  StderrCapture() {
    std::fflush(stderr);
    fd = memfd_create("stderr", MFD_CLOEXEC);
    saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  // Flushes while descriptor 2 still names the memory file, so that buffered text lands in the
  // capture, and only then puts the real standard error back. Call it once: it closes both
  // descriptors.
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    const std::vector<std::uint8_t> bytes = read_all(fd);
    ::close(fd);
    return {bytes.begin(), bytes.end()};
  }
};

}  // namespace

DecodeOutcome run_decoder(std::span<const std::uint8_t> compressed, const DecodeSetup& setup,
                          const std::function<int()>& decoder) {
  using namespace corvune;
  reset_all_state();
  run.input_buffer.reset(new std::uint8_t[INPUT_BUFFER_SIZE]());
  run.output_buffer.reset(new std::uint8_t[OUTPUT_BUFFER_SIZE]());
  input.buffer = run.input_buffer.get();
  output.buffer = run.output_buffer.get();

  // With leading_bytes 3 and a stream of 10 bytes the archive is 13 bytes long, and the seek below
  // goes to offset 3.
  std::vector<std::uint8_t> archive(setup.leading_bytes, 0x5A);
  archive.insert(archive.end(), compressed.begin(), compressed.end());
  input.archive_handle = memory_file("archive", archive);
  input.offset_adjust = 0;
  seek_archive(std::int64_t(setup.leading_bytes));

  output.output_handle = memory_file("output", {});
  headers.local_header.general_flags = setup.general_flags;
  headers.local_header.method = setup.method;
  headers.local_header.uncompressed_size = setup.uncompressed_size;
  decoder_input.uncompressed_size = setup.uncompressed_size;
  decoder_input.method = setup.method;
  decoder_input.general_flags = setup.general_flags;
  // A negative size stands for the stream's own length: a 10-byte stream gives 10 by default, but
  // 4 if compressed_size is 4.
  decoder_input.compressed_remaining =
      std::int32_t(setup.compressed_size >= 0 ? setup.compressed_size : std::int64_t(compressed.size()));
  reset_member_output();
  decoder_input.output_limit = setup.output_limit;

  DecodeOutcome outcome;
  StderrCapture err;
  outcome.result = decoder();
  // Must come before the capture ends and the output file is read back, so that both take in what
  // the flush writes.
  flush_output_buffer();
  outcome.err = err.finish();
  outcome.crc = ~output.running_crc;
  outcome.compressed_remaining = decoder_input.compressed_remaining;
  outcome.output = read_all(output.output_handle);
  ::close(output.output_handle);
  ::close(input.archive_handle);
  reset_all_state();
  return outcome;
}

}  // namespace testing_support
