// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Helpers of the name tests: a scratch directory tree to run in, and the capture of
// standard error (file descriptor 2) and of the shell lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/channel.hpp"

namespace names_test {

namespace fs = std::filesystem;

// A fresh directory `outer/work` made current for the object's life. `outer` is there so
// that a test can see that nothing was created beside the tree it runs in.
class ScratchTree {
 public:
  ScratchTree() {
    std::string pattern = (fs::temp_directory_path() / "names-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    outer_ = pattern;
    fs::create_directory(outer_ / "work");
    previous_ = fs::current_path();
    fs::current_path(outer_ / "work");
  }
  ~ScratchTree() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(outer_, ignored);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  // Everything below the working directory: directories end with "/".
  std::set<std::string> tree() const { return listing(outer_ / "work"); }
  // Everything beside the working directory (it should be nothing).
  std::set<std::string> beside() const {
    std::set<std::string> all = listing(outer_);
    std::set<std::string> others;
    for (const std::string& entry : all)
      if (entry.rfind("work/", 0) != 0) others.insert(entry);
    return others;
  }

 private:
  static std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string relative = fs::relative(entry.path(), root).string();
      if (entry.is_directory()) relative += "/";
      entries.insert(relative);
    }
    return entries;
  }
  fs::path outer_;
  fs::path previous_;
};

// Collects what is written to file descriptor 2 while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string finish() {
    restore();
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(char(c));
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Records the shell channel while the object lives.
struct ShellCapture {
  platform::ChannelCapture capture;
  ShellCapture() { platform::set_channel_capture(&capture); }
  ~ShellCapture() { platform::set_channel_capture(nullptr); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& record : capture.records)
      if (record.kind == platform::ChannelRecord::SEND) out.push_back(record.text);
    return out;
  }
};

}  // namespace names_test
