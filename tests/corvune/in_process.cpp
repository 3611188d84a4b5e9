// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tests/corvune/in_process.hpp"

#include <cstdio>
#include <filesystem>

#include <sys/mman.h>
#include <unistd.h>

#include "corvune/frontend/frontend.hpp"
#include "corvune/run/options.hpp"

namespace corvune_test {

namespace {

// Descriptors made by dup2 share one file offset, so after the writes through the target the
// offset of fd stands at the end. The seek back to 0 is what makes the text readable; without it
// the first read would return 0 and give an empty string.
std::string read_fd(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t k; (k = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, std::size_t(k));
  return text;
}

// Points a standard descriptor at an in-memory file until finish() puts the old one back. There is
// no destructor to do this, so each object needs exactly one finish(), which also closes both
// descriptors.
struct Redirect {
  int target, saved, fd;
  explicit Redirect(int which) : target(which) {
    fd = memfd_create("capture", MFD_CLOEXEC);
    // The duplicate has to be taken before dup2 replaces the target, or nothing would be left to
    // restore from.
    saved = ::dup(target);
    ::dup2(fd, target);
  }
  std::string finish() {
    ::dup2(saved, target);
    ::close(saved);
    std::string text = read_fd(fd);
    ::close(fd);
    return text;
  }
};

}  // namespace

std::vector<std::string> InProcessRun::texts() const {
  std::vector<std::string> t;
  for (const auto& r : records)
    if (r.kind == platform::ChannelRecord::SEND) t.push_back(r.text);
  return t;
}

ScratchCwd::ScratchCwd() {
  namespace fs = std::filesystem;
  original = fs::current_path().string();
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char templ[] = "/tmp/corvune-test-XXXXXX";
  path = ::mkdtemp(templ);
  fs::current_path(path);
}

ScratchCwd::~ScratchCwd() {
  namespace fs = std::filesystem;
  fs::current_path(original);
  // Read-only files and directories are made writable again so that they can be removed.
  std::error_code ec;
  // A directory gets its permissions in the loop body, before the increment descends into it, so
  // one without read permission can still be entered.
  for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator(); ++it)
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

// The name is resolved against the current directory, not against path.
void ScratchCwd::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void ScratchCwd::write(const std::string& name, const std::string& text) const {
  write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string ScratchCwd::read(const std::string& name) const {
  std::string text;
  if (FILE* f = std::fopen(name.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t k; (k = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, k);
    std::fclose(f);
  }
  return text;
}

bool ScratchCwd::exists(const std::string& name) const { return std::filesystem::exists(name); }

InProcessRun run_corvune_here(const std::vector<std::uint8_t>& archive, const std::string& options,
                              const std::vector<std::string>& extra, const std::string& name,
                              const std::string& stdin_text) {
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    if (!archive.empty()) std::fwrite(archive.data(), 1, archive.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> args = {"corvune", options, name, "7"};
  args.insert(args.end(), extra.begin(), extra.end());
  // These pointers go into the strings of args, which must not change from here until the run
  // ends.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_fd = memfd_create("stdin", MFD_CLOEXEC);
  if (::write(in_fd, stdin_text.data(), stdin_text.size()) < 0) {
  }
  ::lseek(in_fd, 0, SEEK_SET);
  // Input buffered from the old descriptor is dropped, and the end-of-file mark cleared below, so
  // that the run reads stdin_text from its start.
  std::fflush(stdin);
  const int saved_in = ::dup(STDIN_FILENO);
  ::dup2(in_fd, STDIN_FILENO);
  std::clearerr(stdin);

  InProcessRun run;
  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  corvune::reset_all_state();
  // Text the test itself has buffered must leave now, or it would be counted as the run's output.
  std::fflush(stdout);
  std::fflush(stderr);
  Redirect out(STDOUT_FILENO), err(STDERR_FILENO);
  run.exit_code = corvune::corvune_main(int(args.size()), argv.data());
  // Buffered output must reach the in-memory files before finish() puts the old descriptors back.
  std::fflush(stdout);
  std::fflush(stderr);
  run.out = out.finish();
  run.err = err.finish();
  // The capture is a local object, so its pointer must be withdrawn before this function returns.
  platform::set_channel_capture(nullptr);
  platform::set_console_data_on_stdout(false);
  corvune::reset_all_state();
  run.records = capture.records;

  std::fflush(stdin);
  ::dup2(saved_in, STDIN_FILENO);
  ::close(saved_in);
  ::close(in_fd);
  std::clearerr(stdin);
  return run;
}

InProcessRun run_corvune(const std::vector<std::uint8_t>& archive, const std::string& options,
                         const std::vector<std::string>& extra, const std::string& name,
                         const std::string& stdin_text) {
  // The directory goes when this function returns; a test that looks at extracted files holds its
  // own ScratchCwd and calls run_corvune_here.
  ScratchCwd scratch;
  return run_corvune_here(archive, options, extra, name, stdin_text);
}

}  // namespace corvune_test
