// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Replays through the fuzz entry points every input saved under fuzz/regressions/<target>/
// (inputs that once broke a target) and every seed of the target's corpus. A broken
// property or a memory fault (under the sanitizers) fails the test, naming the input.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/seeds.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"

namespace {

std::vector<std::string> failures;

void record_failure(std::string_view what) { failures.emplace_back(what); }

// Runs `entry` on `bytes`; the broken properties it met, joined.
std::string replay(pelmora_fuzz::Entry entry, const std::vector<std::uint8_t>& bytes) {
  failures.clear();
  pelmora_fuzz::set_failure_handler(record_failure);
  entry(bytes);
  pelmora_fuzz::set_failure_handler(nullptr);
  std::string joined;
  for (const std::string& f : failures) joined += f + "\n";
  return joined;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (const pelmora_fuzz::Target& t : pelmora_fuzz::all_targets()) names.emplace_back(t.name);
  return names;
}

class FuzzReplay : public testing::TestWithParam<std::string> {
 protected:
  pelmora_fuzz::Entry entry() const { return pelmora_fuzz::find_target(GetParam())->entry; }
};

TEST_P(FuzzReplay, SavedRegressionInputs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(PELMORA_FUZZ_REGRESSIONS_DIR) / GetParam();
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename().string().front() == '.') continue;
    EXPECT_EQ(replay(entry(), read_file(it->path())), "") << it->path().filename();
  }
}

TEST_P(FuzzReplay, Seeds) {
  const std::vector<pelmora_fuzz::Seed> seeds = pelmora_fuzz::seeds_for(GetParam());
  EXPECT_FALSE(seeds.empty());
  for (const pelmora_fuzz::Seed& seed : seeds) EXPECT_EQ(replay(entry(), seed.bytes), "") << seed.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(target_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
