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

// Writes `archive` as `name` in a fresh scratch directory and runs
// corvune_main({"corvune", options, name, "7", extra...}) there.
InProcessRun run_corvune(const std::vector<std::uint8_t>& archive, const std::string& options,
                         const std::vector<std::string>& extra = {}, const std::string& name = "a.zip",
                         const std::string& stdin_text = "");

}  // namespace corvune_test
