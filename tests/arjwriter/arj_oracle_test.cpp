// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Archives from the test-side ARJ writer and encoders, checked by independent ARJ readers:
// 7-Zip (`7zz t -tarj`) and The Unarchiver (`lsar -t`). Each test skips when its reader is
// not on PATH. The readers' output is captured and shown, folded onto one line, only when
// a check fails.
//
// Known differences of the readers, which these archives therefore avoid:
// - a block size field of 0 (65536 symbols) is rejected by both;
// - lsar takes a single extended header without the 0 size that ends the list, so it
//   misreads every archive with one (the extended-header archive goes to 7-Zip only);
// - 7-Zip rejects packed data that go on past the byte of the last code (ARJ's own
//   ending), while lsar reads ahead and fails on some methods 1-3 streams that end
//   there: lsar gets its archives with 16 zero bits after the last code;
// - 7-Zip finds an archive behind other data only when told the type (-tarj).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/shell_run.hpp"
#include "tools/fixtures/arj_writer.hpp"

namespace {

using fixtures::ArjArchive;
using fixtures::ArjEncodeOptions;
using fixtures::ArjEntry;
using fixtures::ArjToken;
using Bytes = std::vector<std::uint8_t>;

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int exit_code = -1;
  std::string output;  // standard output and error, newlines folded to " | "
};

Outcome run_captured(const std::string& command) {
  Outcome outcome;
  FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) outcome.output.append(chunk, n);
  const int status = ::pclose(pipe);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (char& c : outcome.output)
    if (c == '\n' || c == '\r') c = '|';
  return outcome;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (std::uint8_t& b : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = std::uint8_t(seed >> 24);
  }
  return out;
}

Bytes repeated(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Builds the archives; `tail_bits` zero bits follow the last code (0 for 7-Zip, 16 for lsar).
struct Builder {
  unsigned tail_bits = 0;

  ArjEntry member(const std::string& name, int method, Bytes data) const {
    ArjEntry m;
    m.name = name;
    m.method = std::uint8_t(method);
    m.data = std::move(data);
    m.encode.tail_bits = tail_bits;
    return m;
  }

  // Every method on inputs of several kinds, with comments, a text member and a directory.
  ArjArchive methods_archive() const {
    Bytes period9(100000);
    for (std::size_t i = 0; i < period9.size(); ++i) period9[i] = "abcabcabd"[i % 9];
    const std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty", {}},
        {"one", {'x'}},
        {"text", fixtures::make_arj_bench_data(200000, 2)},
        {"random", random_bytes(100000, 3)},
        {"same", Bytes(100000, 'A')},
        {"period9", period9},
        {"window", repeated(random_bytes(26624, 4), 3)},  // matches 26624 bytes back
        {"fastwindow", repeated(random_bytes(15872, 5), 3)},  // method 4's farthest
    };
    ArjArchive archive;
    archive.main.name = "methods.arj";
    archive.main.comment = "archive comment";
    for (int method = 0; method <= 4; ++method)
      for (const auto& [name, data] : inputs)
        archive.members.push_back(member('m' + std::to_string(method) + "/" + name, method, data));
    archive.members[3].comment = "member comment";
    ArjEntry text = member("m1/textfile.txt", 1, fixtures::make_arj_bench_data(5000, 6));
    text.file_type = fixtures::ARJ_TYPE_TEXT;
    archive.members.push_back(text);
    ArjEntry dir = member("m1", 0, {});
    dir.file_type = fixtures::ARJ_TYPE_DIRECTORY;
    dir.access_mode = 0x10;
    archive.members.push_back(dir);
    return archive;
  }

  // Streams with the special cases of methods 1-3, from the encoder options and from tokens.
  ArjArchive special_streams_archive() const {
    ArjArchive archive;
    archive.main.name = "special.arj";
    {  // every block of one symbol: all three codes with n = 0
      ArjEntry m = member("single_symbol_blocks", 1, Bytes(30000, 'A'));
      m.encode.block_symbols = 1;
      archive.members.push_back(m);
    }
    {  // each byte value once per block: all main lengths 8, the length code with n = 0
      Bytes d;
      for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 256; ++i) d.push_back(std::uint8_t((i * 97 + r * 31) & 0xFF));
      ArjEntry m = member("flat_literals", 2, d);
      m.encode.block_symbols = 256;
      m.encode.literals_only = true;
      archive.members.push_back(m);
    }
    {  // two literal values: main lengths 1 and 1
      Bytes d = random_bytes(5000, 7);
      for (std::uint8_t& b : d) b &= 1;
      ArjEntry m = member("two_symbols", 3, d);
      m.encode.literals_only = true;
      archive.members.push_back(m);
    }
    {  // small blocks of text and of a dominant byte: all four 2-bit zero counts
      ArjEntry m = member("small_blocks", 1, fixtures::make_arj_bench_data(100000, 3));
      m.encode.block_symbols = 300;
      archive.members.push_back(m);
      Bytes skewed = random_bytes(20000, 4);
      for (std::uint8_t& b : skewed)
        if (b % 4 != 0) b = 'e';
      ArjEntry dominant = member("dominant_byte", 1, skewed);
      dominant.encode.literals_only = true;
      dominant.encode.block_symbols = 300;
      archive.members.push_back(dominant);
    }
    {  // the largest block the readers take (65535 symbols) with geometric distance slots
      std::vector<ArjToken> tokens;
      for (std::uint8_t b : random_bytes(30000, 9)) tokens.push_back(ArjToken::lit(b));
      for (unsigned slot = 0; slot <= 15 && tokens.size() < 65535; ++slot)
        for (unsigned k = 0; k < (1u << slot) / 2 + 1 && tokens.size() < 65535; ++k)
          tokens.push_back(ArjToken::match(
              std::uint16_t(3 + k % 254),
              std::uint16_t(slot == 0 ? 0 : std::min(26623u, (1u << (slot - 1)) + k % (1u << (slot - 1))))));
      while (tokens.size() < 65535) tokens.push_back(ArjToken::lit(std::uint8_t(tokens.size())));
      ArjEntry m = member("skewed_distances", 1, fixtures::arj_expand_tokens(tokens));
      const std::vector<std::vector<ArjToken>> blocks = {tokens};
      m.packed = fixtures::arj_lzh_encode_blocks(blocks, {}, nullptr, tail_bits);
      archive.members.push_back(m);
    }
    {  // every match length, and the distance edges of both formats
      std::vector<ArjToken> tokens;
      for (std::uint8_t b : random_bytes(16000, 11)) tokens.push_back(ArjToken::lit(b));
      for (unsigned length = 3; length <= 256; ++length) tokens.push_back(ArjToken::match(std::uint16_t(length), std::uint16_t(length * 37)));
      for (unsigned d : {0u, 1u, 2u, 3u, 511u, 512u, 1535u, 1536u, 3583u, 3584u, 7679u, 7680u, 15871u})
        tokens.push_back(ArjToken::match(7, std::uint16_t(d)));
      const Bytes data = fixtures::arj_expand_tokens(tokens);
      ArjEntry lzh = member("edges_lzh", 1, data);
      lzh.packed = fixtures::arj_lzh_encode_tokens(tokens, 16384, nullptr, tail_bits);
      ArjEntry fast = member("edges_fast", 4, data);
      fast.packed = fixtures::arj_fast_encode_tokens(tokens, tail_bits);
      archive.members.push_back(lzh);
      archive.members.push_back(fast);
    }
    {  // header variants: a 34-byte fixed part, an MS-DOS host
      ArjEntry m = member("fixed34", 4, fixtures::make_arj_bench_data(3000, 8));
      m.fixed_extra = {0, 0, 0, 0};
      archive.members.push_back(m);
      ArjEntry dos = member("msdos", 3, fixtures::make_arj_bench_data(3000, 9));
      dos.host = fixtures::ARJ_HOST_MSDOS;
      dos.access_mode = 0x21;
      archive.members.push_back(dos);
    }
    return archive;
  }
};

class ArjOracle : public ::testing::Test {
 protected:
  testing_support::ScratchDir scratch;

  std::string save(const std::string& name, const ArjArchive& archive) {
    scratch.write_file(name, fixtures::write_arj(archive));
    return scratch.file(name);
  }

  static void expect_7zip_accepts(const std::string& seven, const std::string& file) {
    const Outcome o = run_captured(quoted(seven) + " t -tarj " + quoted(file));
    EXPECT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find("Everything is Ok"), std::string::npos) << o.output;
  }

  static void expect_lsar_accepts(const std::string& lsar, const std::string& file, std::size_t members) {
    const Outcome o = run_captured(quoted(lsar) + " -t " + quoted(file));
    EXPECT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find('|' + std::to_string(members) + " passed, 0 failed."), std::string::npos)
        << o.output;
  }
};

TEST_F(ArjOracle, SevenZipTestsEveryWriterArchive) {
  const std::string seven = find_on_path("7zz");
  if (seven.empty()) GTEST_SKIP() << "7zz is not on PATH";
  const Builder build;
  ArjArchive methods = build.methods_archive();
  expect_7zip_accepts(seven, save("methods.arj", methods));
  methods.prefix = random_bytes(5000, 12);
  expect_7zip_accepts(seven, save("prefixed.arj", methods));
  expect_7zip_accepts(seven, save("special.arj", build.special_streams_archive()));

  ArjArchive extended;
  extended.main.extended_headers = {Bytes(10, 1)};
  ArjEntry m = build.member("extended", 1, fixtures::make_arj_bench_data(20000, 13));
  m.extended_headers = {Bytes(5, 2), Bytes(300, 3)};
  extended.members.push_back(m);
  expect_7zip_accepts(seven, save("extended.arj", extended));
}

TEST_F(ArjOracle, SevenZipSeesADamagedMember) {
  const std::string seven = find_on_path("7zz");
  if (seven.empty()) GTEST_SKIP() << "7zz is not on PATH";
  ArjArchive archive;
  ArjEntry m = Builder{}.member("bad_crc", 1, fixtures::make_arj_bench_data(20000, 14));
  m.data_crc = 0x12345678;
  archive.members.push_back(m);
  const Outcome o = run_captured(quoted(seven) + " t -tarj " + quoted(save("bad.arj", archive)));
  EXPECT_NE(o.exit_code, 0) << o.output;
}

TEST_F(ArjOracle, TheUnarchiverTestsEveryWriterArchive) {
  const std::string lsar = find_on_path("lsar");
  if (lsar.empty()) GTEST_SKIP() << "lsar is not on PATH";
  const Builder build{.tail_bits = 16};
  ArjArchive methods = build.methods_archive();
  expect_lsar_accepts(lsar, save("methods.arj", methods), methods.members.size());
  methods.prefix = random_bytes(5000, 12);
  expect_lsar_accepts(lsar, save("prefixed.arj", methods), methods.members.size());
  const ArjArchive special = build.special_streams_archive();
  expect_lsar_accepts(lsar, save("special.arj", special), special.members.size());
}

}  // namespace
