// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// What every fuzz entry point needs around one run of program code: the standard streams
// quietened (standard input empty or a fixed text, standard output discarded, the C
// standard error stream collected in memory), the shell channel captured, property
// failures reported, and a private scratch directory for runs that create files.
//
// The sanitizers write their reports to file descriptor 2, which is never redirected:
// only the C stream `stderr` is pointed elsewhere while a run is inside a QuietStreams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.hpp"

namespace pelmora_fuzz {

// A broken property: the failure handler runs. By default it writes the report to file
// descriptor 2 and aborts, which the fuzzer records as a crash with its input.
void fail_property(std::string_view what);
inline void check(bool holds, std::string_view what) {
  if (!holds) fail_property(what);
}

// The regression replay installs a handler that records the failure and returns; the
// entry point then goes on (a property check never guards memory safety).
using FailureHandler = void (*)(std::string_view what);
void set_failure_handler(FailureHandler handler);

// While alive: descriptor 0 reads `input` (by default nothing), descriptor 1 goes to
// /dev/null, and the C stream `stderr` writes into memory (text()). What the C stream
// `stdin` has buffered is dropped at both ends, so that no run reads another's input.
class QuietStreams {
 public:
  explicit QuietStreams(std::string_view input = {});
  ~QuietStreams();
  QuietStreams(const QuietStreams&) = delete;
  QuietStreams& operator=(const QuietStreams&) = delete;
  std::string text();  // what was written to `stderr` so far

 private:
  int saved_in_ = -1, saved_out_ = -1;
  std::FILE* saved_err_ = nullptr;
  std::FILE* memory_ = nullptr;
  char* memory_data_ = nullptr;
  std::size_t memory_size_ = 0;
};

// The shell channel captured while alive (boxes answered OK / No).
class CapturedChannel {
 public:
  CapturedChannel();
  ~CapturedChannel();
  CapturedChannel(const CapturedChannel&) = delete;
  CapturedChannel& operator=(const CapturedChannel&) = delete;
  std::vector<platform::ChannelRecord> take();

 private:
  platform::ChannelCapture capture_;
};

// A directory of the process's own under the temporary directory, removed at exit:
//   root/outer/inner/work   runs take place in work; root, outer and inner must hold
//   nothing but the next level afterwards, so that a name climbing up to three levels
//   out of the work directory is caught.
class Scratch {
 public:
  static Scratch& get();
  const std::string& work() const { return work_; }
  // Empties the work directory (read-only entries included) and makes it current.
  void enter();
  // Back to the directory the process started in; checks that nothing escaped.
  void leave();
  // A file in the scratch root (outside work), for inputs of decoder runs.
  std::string root_file(std::string_view name, std::span<const std::uint8_t> bytes);

 private:
  Scratch();
  std::string root_, outer_, inner_, work_, original_;
};

void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Open file descriptors of the process, for checking that a whole run closes what it opens.
std::size_t open_descriptors();

// An anonymous in-memory file, reused from run to run.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  void assign(std::span<const std::uint8_t> bytes);  // contents replaced, offset 0
  void clear() { assign({}); }
  std::uint64_t size() const;
  std::vector<std::uint8_t> contents() const;

 private:
  int fd_ = -1;
};

// Little-endian fields at the front of a fuzz input; missing bytes read as 0.
struct InputReader {
  std::span<const std::uint8_t> data;
  std::uint32_t take(std::size_t bytes);
  std::span<const std::uint8_t> rest() const { return data; }
};

}  // namespace pelmora_fuzz
