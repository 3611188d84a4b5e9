// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "fuzz/support/sandbox.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora_fuzz {

namespace fs = std::filesystem;

namespace {

// Surrounds one run of program code with replaced process-wide state and puts it back afterwards.
// QuietStreams and CapturedChannel make their changes in the constructor and undo them in the
// destructor, so their lifetimes bracket the run; Scratch does the same for the current directory,
// with enter() before a run and leave() after it. Broken properties go through one replaceable
// handler, while a failed memfd_create, mkdtemp or chdir aborts whatever handler is set.
void abort_on_failure(std::string_view what) {
  const std::string line = "fuzz property failed: " + std::string(what) + "\n";
  // Straight to descriptor 2: the C stream may be pointed into memory just now.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
  std::abort();
}

FailureHandler failure_handler = abort_on_failure;

// Carries on after a short write: with 4 of 10 bytes taken, the next call offers the other 6. An
// error ends the loop silently.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k <= 0) break;
    done += std::size_t(k);
  }
}

// An anonymous in-memory file holding `text`, read from its start.
int file_holding(std::string_view text) {
  const int fd = memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) abort_on_failure("memfd_create failed");
  // Writing leaves the offset at the end; without the seek back, the first read would report end
  // of file. The caller owns the descriptor.
  write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Makes every entry below `dir` writable by its owner, so that it can be removed.
void unlock_tree(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // fs::permissions follows links, so a link left by a run could otherwise change the mode of a
    // file outside the tree.
    if (it->is_symlink(ec)) continue;
    // This comes before the increment, which opens the subdirectory, so a directory without read
    // or search permission can still be descended into.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// Holds exactly the one entry `only` (or nothing when `only` is empty).
bool holds_only(const fs::path& dir, const std::string& only) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string() != only) return false;
  return true;
}

}  // namespace

void fail_property(std::string_view what) { failure_handler(what); }

void set_failure_handler(FailureHandler handler) { failure_handler = handler ? handler : abort_on_failure; }

// ---------------------------------------------------------------------------------------

QuietStreams::QuietStreams(std::string_view input) {
  // Text still buffered belongs to the caller and must reach the real descriptors before they are
  // replaced.
  std::fflush(stdout);
  std::fflush(stderr);
  const int in = input.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : file_holding(input);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  saved_in_ = ::dup(STDIN_FILENO);
  saved_out_ = ::dup(STDOUT_FILENO);
  ::dup2(in, STDIN_FILENO);
  ::dup2(null_out, STDOUT_FILENO);
  ::close(in);
  ::close(null_out);
  __fpurge(stdin);
  std::clearerr(stdin);
  memory_ = open_memstream(&memory_data_, &memory_size_);
  if (memory_ != nullptr) {
    saved_err_ = stderr;
    stderr = memory_;
  }
}

QuietStreams::~QuietStreams() {
  // Done while descriptor 1 is still /dev/null, so leftover output of the run is discarded rather
  // than printed after the restore.
  std::fflush(stdout);
  if (saved_err_ != nullptr) stderr = saved_err_;
  if (memory_ != nullptr) std::fclose(memory_);
  // The buffer is released only after fclose, which may still write to it or move it.
  std::free(memory_data_);
  ::dup2(saved_in_, STDIN_FILENO);
  ::dup2(saved_out_, STDOUT_FILENO);
  ::close(saved_in_);
  ::close(saved_out_);
  __fpurge(stdin);
  std::clearerr(stdin);
  std::clearerr(stdout);
}

std::string QuietStreams::text() {
  if (memory_ == nullptr) return {};
  // open_memstream guarantees a current pointer and size only after a flush or close.
  std::fflush(memory_);
  return std::string(memory_data_, memory_size_);
}

// ---------------------------------------------------------------------------------------

CapturedChannel::CapturedChannel() { platform::set_channel_capture(&capture_); }

CapturedChannel::~CapturedChannel() {
  // capture_ is about to be destroyed, so the channel must let go of its address first.
  platform::set_channel_capture(nullptr);
  platform::set_console_data_on_stdout(false);
}

std::vector<platform::ChannelRecord> CapturedChannel::take() {
  std::vector<platform::ChannelRecord> records = std::move(capture_.records);
  capture_.records.clear();
  return records;
}

// ---------------------------------------------------------------------------------------

Scratch& Scratch::get() {
  static Scratch scratch;
  return scratch;
}

Scratch::Scratch() {
  std::error_code ec;
  original_ = fs::current_path(ec).string();
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelmora-fuzz-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) abort_on_failure("cannot make a scratch directory");
  root_ = templ;
  outer_ = root_ + "/outer";
  inner_ = outer_ + "/inner";
  work_ = inner_ + "/work";
  fs::create_directories(work_, ec);
  // The exit handler needs its own copy: Scratch finishes construction after the handler is
  // registered, so it is destroyed before the handler runs. This string is constructed earlier and
  // outlives the handler.
  static std::string root_to_remove;
  root_to_remove = root_;
  std::atexit([] {
    std::error_code ignored;
    unlock_tree(root_to_remove);
    fs::remove_all(root_to_remove, ignored);
  });
}

void Scratch::enter() {
  std::error_code ec;
  fs::create_directories(work_, ec);  // again, should a cleaner of the temporary directory have removed it
  unlock_tree(work_);
  for (auto it = fs::directory_iterator(work_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    fs::remove_all(it->path(), ec);
  if (::chdir(work_.c_str()) != 0) abort_on_failure("cannot enter the scratch directory");
}

void Scratch::leave() {
  if (::chdir(original_.c_str()) != 0) abort_on_failure("cannot return from the scratch directory");
  // From work, ../a lands in inner, ../../a in outer and ../../../a in root; the first two make
  // holds_only return false, the third fails the name test below.
  check(holds_only(inner_, "work") && holds_only(outer_, "inner"),
        "a file was created outside the directory of the run");
  // The root also holds the decoder inputs written by root_file.
  std::error_code ec;
  for (auto it = fs::directory_iterator(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    check(name == "outer" || name.rfind("input-", 0) == 0, "a file was created outside the directory of the run");
  }
}

std::string Scratch::root_file(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string path = root_ + "/input-" + std::string(name);
  std::error_code ec;
  fs::create_directories(root_, ec);
  write_file(path, bytes);
  return path;
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, bytes);
  ::close(fd);
}

// The count includes the descriptor the iteration itself holds on the directory, so compare two
// counts instead of reading one as exact.
std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// ---------------------------------------------------------------------------------------

MemoryFile::MemoryFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) abort_on_failure("memfd_create failed");
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

void MemoryFile::assign(std::span<const std::uint8_t> bytes) {
  // Cutting to zero first keeps the tail of a longer earlier input from surviving behind a shorter
  // one.
  if (::ftruncate(fd_, 0) != 0) abort_on_failure("ftruncate failed");
  ::lseek(fd_, 0, SEEK_SET);
  write_all(fd_, bytes);
  ::lseek(fd_, 0, SEEK_SET);
}

std::uint64_t MemoryFile::size() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

std::vector<std::uint8_t> MemoryFile::contents() const {
  std::vector<std::uint8_t> bytes(size());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t k = ::pread(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
    if (k <= 0) break;
    done += std::size_t(k);
  }
  bytes.resize(done);
  return bytes;
}

// ---------------------------------------------------------------------------------------

std::uint32_t InputReader::take(std::size_t bytes) {
  // bytes must be at most 4, since a shift of 32 or more is undefined. Example: take(3) on the two
  // bytes 34 12 (hex) gives 0x1234 and leaves data empty.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (i < data.size()) value |= std::uint32_t(data[i]) << (8 * i);
  }
  data = data.subspan(std::min(bytes, data.size()));
  return value;
}

}  // namespace pelmora_fuzz
