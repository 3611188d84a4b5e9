// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Runs Corvune's main routine inside the test process, on an archive written to a scratch
// directory, with the shell channel captured and the standard streams collected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/channel.hpp"

namespace corvune_test {

struct InProcessRun {
  int exit_code = 0;
  std::vector<platform::ChannelRecord> records;
  std::string out;
  std::string err;
  std::vector<std::string> texts() const;  // the SEND texts, in order
};

// A fresh scratch directory made the current directory while alive.
struct ScratchCwd {
  std::string path;
  std::string original;
  ScratchCwd();
  ~ScratchCwd();
  ScratchCwd(const ScratchCwd&) = delete;
  ScratchCwd& operator=(const ScratchCwd&) = delete;
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;  // "" when missing
  bool exists(const std::string& name) const;
};

// Writes `archive` as `name` in the current directory and runs
// corvune_main({"corvune", options, name, "7", extra...}) there.
InProcessRun run_corvune_here(const std::vector<std::uint8_t>& archive, const std::string& options,
                              const std::vector<std::string>& extra = {}, const std::string& name = "a.zip",
                              const std::string& stdin_text = "");

// Writes `archive` as `name` in a fresh scratch directory and runs
// corvune_main({"corvune", options, name, "7", extra...}) there.
InProcessRun run_corvune(const std::vector<std::uint8_t>& archive, const std::string& options,
                         const std::vector<std::string>& extra = {}, const std::string& name = "a.zip",
                         const std::string& stdin_text = "");

}  // namespace corvune_test
