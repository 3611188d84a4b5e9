// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// 7-Zip as an independent decoder of the Shrink and Implode encoders: each case becomes a
// one-member archive that `7zz t` must pass (it checks the CRC-32). Skipped when 7zz is
// not on the PATH. 7-Zip does not read Reduce; reduce_test.cpp has its own reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/encoders/samples.hpp"
#include "tools/fixtures/bench_members.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Encodes sample data with the project's encoders, stores each stream beside the bytes it should
// expand to, and lets a separate program decide whether the two agree. The fixture gives a test
// its own temporary folder, and one helper carries a case from bytes to verdict: build the
// archive, write it, run the command, read its log. The tests differ in the data and encoder
// options they feed that helper. The log of the latest run is kept as shared state, so a failure
// message must use it before the next run replaces it.
bool have_7zz() { return std::system("command -v 7zz >/dev/null 2>&1") == 0; }

class SevenZip : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here at once, so the test body does not run and dir_ stays empty. The
  // process id in the folder name keeps test processes running side by side apart.
  void SetUp() override {
    if (!have_7zz()) GTEST_SKIP() << "7zz not on the PATH";
    dir_ = fs::temp_directory_path() / ("encoder-oracle-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too; an empty dir_ means no folder was made.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes one member and runs `7zz t`; returns true when 7-Zip found it sound. Its
  // output stays in a file (and in the failure message), never on our output.
  bool seven_zip_passes(const std::string& name, const Bytes& data, std::uint16_t method, const Bytes& packed,
                        std::uint16_t flags = 0, std::optional<std::uint32_t> crc = std::nullopt) {
    fixtures::ZipArchive archive;
    fixtures::ZipMember m;
    m.name = name + ".bin";
    m.data = data;
    m.method = method;
    m.packed = packed;
    m.flags = flags;
    // Only the wrong-CRC test passes a value here.
    m.crc = crc;
    m.version_needed = 10;
    archive.members.push_back(m);
    const Bytes zip = fixtures::write_zip(archive);
    const fs::path path = dir_ / (name + ".zip"), log = dir_ / (name + ".log");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // archive before 7zz opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
    // The order of the redirections matters: stdout goes to the log first, then stderr follows it
    // there, so error texts can be searched too. The quotes allow spaces in the path, but a name
    // must not contain a single quote.
    const std::string command = "7zz t -bd '" + path.string() + "' >'" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream output;
    // A log that is empty or cannot be opened leaves last_output_ empty, and the result is then
    // false.
    output << std::ifstream(log).rdbuf();
    last_output_ = output.str();
    return status == 0 && last_output_.find("Everything is Ok") != std::string::npos;
  }

  fs::path dir_;
  std::string last_output_;
};

// Data and stream belong together and only the CRC is wrong. Looking for the CRC message tells
// this refusal from another failure, such as an unreadable archive.
TEST_F(SevenZip, RefusesAWrongCrc) {
  // The harness itself: a member whose CRC does not match must fail.
  const Bytes data = encoder_samples::text(5000);
  const Bytes packed = fixtures::shrink(data);
  EXPECT_FALSE(seven_zip_passes("wrong_crc", data, 1, packed, 0, 0x12345678u)) << last_output_;
  EXPECT_NE(last_output_.find("CRC Failed"), std::string::npos) << last_output_;
}

TEST_F(SevenZip, DecodesShrunkMembers) {
  using namespace encoder_samples;
  struct Case {
    std::string name;
    Bytes data;
    fixtures::ShrinkOptions options;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, {}});
  cases.push_back({"one_byte", {'x'}, {}});
  // In LZW a run of one byte makes the encoder send a code that the decoder is only just about to
  // define.
  cases.push_back({"kwkwk_run", repeated(5000, 'a'), {}});
  cases.push_back({"text", text(100000), {}});
  cases.push_back({"random_clears_when_full", random(300000, 2), {}});
  fixtures::ShrinkOptions no_clear;
  no_clear.clear_when_full = false;
  // The same random bytes as the case before, so only the clearing option differs.
  cases.push_back({"random_full_table_kept", random(300000, 2), no_clear});
  fixtures::ShrinkOptions widens;
  for (std::size_t p = 100; p < 40000; p += 3000) widens.controls.push_back({p, fixtures::SHRINK_WIDEN});
  cases.push_back({"forced_widens", text(60000, 7), widens});
  fixtures::ShrinkOptions sparse_clears;
  for (std::size_t p = 500; p < 60000; p += 4000) sparse_clears.controls.push_back({p, fixtures::SHRINK_PARTIAL_CLEAR});
  cases.push_back({"forced_clears", text(60000, 7), sparse_clears});
  fixtures::ShrinkOptions dense_clears;
  for (std::size_t p = 10; p < 60000; p += 97) dense_clears.controls.push_back({p, fixtures::SHRINK_PARTIAL_CLEAR});
  // These clears at 1001, 2001, 3001 and 4001 fall between those of the loop above and are
  // appended after its last one, 59956, so the list is not in ascending order.
  for (std::size_t p = 1000; p < 5000; p += 1000) dense_clears.controls.push_back({p + 1, fixtures::SHRINK_PARTIAL_CLEAR});
  cases.push_back({"clears_over_gaps", text(60000, 7), dense_clears});

  for (const Case& c : cases) {
    fixtures::ShrinkStats stats;
    const Bytes packed = fixtures::shrink(c.data, c.options, &stats);
    EXPECT_TRUE(seven_zip_passes("shrink_" + c.name, c.data, 1, packed)) << c.name << "\n" << last_output_;
    // A sound archive alone would not show that the clears met gaps; the counters prove that the
    // case reached them.
    if (c.name == "clears_over_gaps") {
      EXPECT_GT(stats.clears_over_gaps, 0u);
      EXPECT_GT(stats.orphans, 0u);
    }
  }

  const fixtures::BenchMember bench = fixtures::make_bench_member(1, 1u << 20);
  EXPECT_TRUE(seven_zip_passes("bench_shrunk", bench.data, 1, bench.packed)) << last_output_;
}

TEST_F(SevenZip, DecodesImplodedMembers) {
  using namespace encoder_samples;
  const std::pair<const char*, Bytes> inputs[] = {
      {"empty", {}}, {"run", repeated(5000, 'a')}, {"text", text(100000)}, {"random", random(50000, 3)}};
  for (bool large : {false, true}) {
    for (bool literal_tree : {false, true}) {
      fixtures::ImplodeOptions o;
      o.large_dictionary = large;
      o.literal_tree = literal_tree;
      const std::string variant = std::string(large ? "8k" : "4k") + (literal_tree ? "_3trees" : "_2trees");
      for (const auto& [name, data] : inputs) {
        const auto r = fixtures::implode(data, o);
        // The flags must go into the header: they tell the decoder the dictionary size and whether
        // a literal tree comes first.
        EXPECT_TRUE(seven_zip_passes("implode_" + variant + "_" + name, data, 6, r.packed, r.flags))
            << variant << " " << name << "\n" << last_output_;
      }

      // Copies at the limits: shortest, longest (length code 63 with extra byte 255), the
      // codes either side of 63, the farthest distance, and a copy from before the start.
      const auto shortest = std::uint16_t(fixtures::implode_min_length(o));
      const auto longest = std::uint16_t(fixtures::implode_max_length(o));
      const auto farthest = std::uint16_t(fixtures::implode_max_distance(o));
      // Only one byte is out when this copy reaches back 40, so its whole source lies before the
      // start and expands to zeros.
      std::vector<fixtures::ImplodeToken> tokens = {fixtures::ImplodeToken::lit('s'),
                                                    fixtures::ImplodeToken::copy(shortest + 5, 40)};
      // 9000 literals put more than 8192 bytes behind the next copy, so even the farthest distance
      // lands inside the output.
      for (std::uint8_t b : random(9000, 11)) tokens.push_back(fixtures::ImplodeToken::lit(b));
      // With a shortest copy of 2, lengths 64, 65 and 66 give code 62, code 63 plus 0 and code 63
      // plus 1. The last copy overlaps itself, repeating one byte.
      for (const auto t : {fixtures::ImplodeToken::copy(longest, farthest), fixtures::ImplodeToken::copy(shortest, 1),
                           fixtures::ImplodeToken::copy(std::uint16_t(shortest + 62), 64),
                           fixtures::ImplodeToken::copy(std::uint16_t(shortest + 63), std::uint16_t(farthest - 1)),
                           fixtures::ImplodeToken::copy(std::uint16_t(shortest + 64), 65),
                           fixtures::ImplodeToken::copy(longest, 1)})
        tokens.push_back(t);
      // 37 and 70 share no factor, so the 111 or more steps go through all 70 lengths from the
      // shortest up, on both sides of code 63.
      for (unsigned d = 1; d <= farthest; d += 37)
        tokens.push_back(fixtures::ImplodeToken::copy(std::uint16_t(shortest + d % 70), std::uint16_t(d)));
      const auto r = fixtures::implode_tokens(tokens, o);
      // These tokens come from no input, so their expansion serves as the expected data.
      EXPECT_TRUE(seven_zip_passes("implode_" + variant + "_limits", fixtures::implode_expand_tokens(tokens), 6,
                                   r.packed, r.flags))
          << variant << "\n" << last_output_;
    }
  }

  // Literal codes up to 16 bits, from lengths given by the caller.
  std::vector<std::uint64_t> freq(256, 1);
  std::uint64_t a = 1, b = 1;
  for (unsigned i = 0; i < 40; ++i) {
    // Fibonacci counts, 1, 1, 2, 3 from symbol 255 downwards, make a very uneven tree; the other
    // symbols keep a count of 1.
    freq[255 - i] = a;
    b = a + b;
    a = b - a;
  }
  fixtures::ImplodeOptions deep;
  deep.literal_lengths = fixtures::implode_code_lengths(freq);
  // Without a 16-bit code the case would pass without testing the limit.
  ASSERT_EQ(*std::max_element(deep.literal_lengths->begin(), deep.literal_lengths->end()), 16);
  Bytes every_byte;
  // 7 is odd, so 256 steps visit each byte value once. The first 256 bytes hold no repeat to copy
  // and must go out as literals, which uses every literal code.
  for (unsigned i = 0; i < 4096; ++i) every_byte.push_back(std::uint8_t(i * 7));
  const auto r = fixtures::implode(every_byte, deep);
  EXPECT_TRUE(seven_zip_passes("implode_16_bit_codes", every_byte, 6, r.packed, r.flags)) << last_output_;

  const fixtures::BenchMember bench = fixtures::make_bench_member(6, 1u << 20);
  EXPECT_TRUE(seven_zip_passes("bench_imploded", bench.data, 6, bench.packed, bench.flags)) << last_output_;
}

}  // namespace
