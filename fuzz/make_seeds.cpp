// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Writes the seed corpus of each named fuzz target: make_seeds DIR TARGET... creates
// DIR/TARGET/ with one file per seed (files of earlier runs are replaced).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/seeds.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_seeds DIR TARGET...\n");
    return 2;
  }
  namespace fs = std::filesystem;
  for (int i = 2; i < argc; ++i) {
    const fs::path dir = fs::path(argv[1]) / argv[i];
    fs::create_directories(dir);
    const std::vector<pelmora_fuzz::Seed> seeds = pelmora_fuzz::seeds_for(argv[i]);
    if (seeds.empty()) {
      std::fprintf(stderr, "make_seeds: no seeds for %s\n", argv[i]);
      return 1;
    }
    for (const pelmora_fuzz::Seed& seed : seeds) {
      std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seed.bytes.data()), std::streamsize(seed.bytes.size()));
    }
  }
  return 0;
}
