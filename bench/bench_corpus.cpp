// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Makes the benchmark archives that need the test-side encoders, from a file of real data:
//
//   bench_corpus zip METHOD INPUT OUTPUT.zip
//       one member "data.bin" holding INPUT, packed by the fixture encoder of METHOD:
//       shrunk, reduced1 .. reduced4, imploded8t, imploded8, imploded4t, imploded4
//       (8/4: the 8 KB or 4 KB dictionary, t: with a literal tree)
//   bench_corpus arj METHOD INPUT OUTPUT.arj
//       ARJ archive of INPUT in members bench/partN.dat of 8 MiB, method 0 to 4
//   bench_corpus arjtree METHOD INPUT OUTPUT.arj
//       ARJ archive of INPUT in members dNN/fNNNNN.dat of 1 to 64 KiB (sizes from a fixed
//       pseudo-random sequence), method 0 to 4
//   bench_corpus ziplegacy COUNT INPUT OUTPUT.zip
//       ZIP archive of COUNT members lNN/mNNNNN.dat of 1 to 64 KiB of INPUT (the same
//       size sequence, INPUT read again from its start when it runs out), their methods
//       in turn shrunk, reduced1 .. reduced4, imploded8t, imploded8, imploded4t, imploded4
//
// The members are built as bench_members.cpp builds them (packed data given to the ZIP
// writer, so nothing is recompressed); only the content differs.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

std::vector<std::uint8_t> read_file(const char* path) {
  std::vector<std::uint8_t> out;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) throw std::runtime_error(std::string("cannot open ") + path);
  std::uint8_t buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

void write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    throw std::runtime_error(std::string("cannot write ") + path);
}

fixtures::ZipMember zip_member(const std::string& method, std::vector<std::uint8_t> data) {
  fixtures::ZipMember m;
  m.name = "data.bin";
  m.version_needed = 10;
  if (method == "shrunk") {
    m.method = 1;
    m.packed = fixtures::shrink(data);
  } else if (method.rfind("reduced", 0) == 0 && method.size() == 8 && method[7] >= '1' && method[7] <= '4') {
    const int factor = method[7] - '0';
    m.method = std::uint16_t(factor + 1);
    m.packed = fixtures::reduce(data, factor);
  } else if (method.rfind("imploded", 0) == 0) {
    const std::string variant = method.substr(8);
    if (variant != "8t" && variant != "8" && variant != "4t" && variant != "4")
      throw std::invalid_argument("no such implode variant: " + method);
    fixtures::ImplodeOptions options;
    options.large_dictionary = variant[0] == '8';
    options.literal_tree = variant.size() == 2;
    fixtures::ImplodeResult r = fixtures::implode(data, options);
    m.method = 6;
    m.flags = r.flags;
    m.packed = std::move(r.packed);
  } else {
    throw std::invalid_argument("no such method: " + method);
  }
  m.data = std::move(data);
  return m;
}

// `next_size()` gives each member's size, `name(index)` its name.
template <class Size, class Name>
std::vector<std::uint8_t> arj_archive(int method, const std::vector<std::uint8_t>& data, Size next_size, Name name) {
  fixtures::ArjArchive archive;
  archive.main.name = "bench.arj";
  std::size_t done = 0;
  for (std::uint32_t index = 0; done < data.size() || index == 0; ++index) {
    const std::size_t n = std::min<std::size_t>(next_size(), data.size() - done);
    fixtures::ArjEntry member;
    member.name = name(index);
    member.method = std::uint8_t(method);
    member.data.assign(data.begin() + std::ptrdiff_t(done), data.begin() + std::ptrdiff_t(done + n));
    archive.members.push_back(std::move(member));
    done += n;
  }
  return fixtures::write_arj(archive);
}

// Member sizes of 1 to 64 KiB from a fixed pseudo-random sequence.
struct TreeSizes {
  std::uint32_t state = 12345;
  std::size_t operator()() {
    state = state * 1103515245u + 12345u;
    return std::size_t(1024 + (state >> 8) % (63 * 1024));
  }
};

std::vector<std::uint8_t> legacy_zip(std::size_t count, const std::vector<std::uint8_t>& data) {
  static const char* const methods[] = {"shrunk",     "reduced1",  "reduced2",   "reduced3", "reduced4",
                                        "imploded8t", "imploded8", "imploded4t", "imploded4"};
  if (data.empty()) throw std::invalid_argument("no input data");
  fixtures::ZipArchive archive;
  TreeSizes size;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(size(), data.size());
    if (at + n > data.size()) at = 0;
    fixtures::ZipMember m = zip_member(methods[i % std::size(methods)],
                                       {data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n)});
    char name[32];
    std::snprintf(name, sizeof name, "l%02u/m%05u.dat", unsigned(i % 37), unsigned(i));
    m.name = name;
    archive.members.push_back(std::move(m));
    at += n;
  }
  return fixtures::write_zip(archive);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s zip|arj|arjtree|ziplegacy METHOD|COUNT INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    const std::string kind = argv[1], method = argv[2];
    std::vector<std::uint8_t> data = read_file(argv[3]);
    if (kind == "zip") {
      fixtures::ZipArchive archive;
      archive.members.push_back(zip_member(method, std::move(data)));
      write_file(argv[4], fixtures::write_zip(archive));
    } else if ((kind == "arj" || kind == "arjtree") && method.size() == 1 && method[0] >= '0' && method[0] <= '4') {
      if (kind == "arj") {
        write_file(argv[4], arj_archive(method[0] - '0', data, [] { return std::size_t(8) << 20; },
                                        [](std::uint32_t i) { return "bench/part" + std::to_string(i) + ".dat"; }));
      } else {
        const auto name = [](std::uint32_t i) {
          char text[32];
          std::snprintf(text, sizeof text, "d%02u/f%05u.dat", unsigned(i % 37), unsigned(i));
          return std::string(text);
        };
        write_file(argv[4], arj_archive(method[0] - '0', data, TreeSizes{}, name));
      }
    } else if (kind == "ziplegacy") {
      write_file(argv[4], legacy_zip(std::size_t(std::stoul(method)), data));
    } else {
      std::fprintf(stderr, "bench_corpus: unknown kind or method\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
