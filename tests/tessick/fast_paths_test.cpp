// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The boundaries of the fast decoders' own paths, each reached on purpose and held to the
// plain forms (same bytes, CRC-32, messages and place left in the archive):
//   - match copies 8 and 16 bytes at a time, and by pattern for distances below 8;
//   - matches that cross the end of a window block, where the output moves back to the
//     front of the fast window;
//   - the tables that give a symbol and its length in one load: long main codes (past the
//     12-bit table), distance codes of 9 and 10 bits (found in the wider fast table) and
//     longer (looked up the plain way), and both long in one symbol;
//   - tables left over from damaged data, whose lengths no longer fit the table;
//   - method 4's count of the bits in fast_reg, by table, which decides where the archive
//     is left: decoding stopped after every item;
//   - the stored copy in large chunks and the text-mode conversion of large blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tessick/decode/decoders.hpp"
#include "tessick/frontend/extract.hpp"
#include "tessick/frontend/headers.hpp"
#include "tessick/frontend/run.hpp"
#include "shared/crc32.hpp"
#include "tests/tessick/tessick_support.hpp"
#include "tools/fixtures/arj_encoder.hpp"
#include "tools/fixtures/bit_writer.hpp"

namespace {

using fixtures::ArjToken;
using fixtures::MsbBitWriter;
using tessick::Status;
using tessick_test::DecodeOutcome;
using tessick_test::DecodeSetup;
using tessick_test::run_decoder;

using Bytes = std::vector<std::uint8_t>;
using Tokens = std::vector<ArjToken>;

using tessick_test::DecoderPair;
using tessick_test::FAST;
using tessick_test::LZH;

using tessick_test::decode_both;

void add_literals(Tokens& tokens, std::size_t n, std::mt19937& rng) {
  for (std::size_t i = 0; i < n; ++i) tokens.push_back(ArjToken::lit(std::uint8_t(rng())));
}

// Encodes `tokens` for the method, decodes them both ways in full (with percentages) and
// checks the bytes against the tokens' expansion.
void expect_tokens_decode(int method, const Tokens& tokens, const std::string& what) {
  SCOPED_TRACE(what + ", method " + std::to_string(method));
  const Bytes expected = fixtures::arj_expand_tokens(tokens);
  const Bytes packed = method == 4 ? fixtures::arj_fast_encode_tokens(tokens) : fixtures::arj_lzh_encode_tokens(tokens);
  const DecodeOutcome o = decode_both(method == 4 ? FAST : LZH, packed,
                                      {.unpacked_size = std::int32_t(expected.size()), .progress_hwnd = 9});
  EXPECT_EQ(o.status, Status::OK);
  EXPECT_EQ(o.output == expected, true) << "output differs from the tokens";
  EXPECT_EQ(o.end_offset, packed.size());
}

TEST(FastPaths, MatchesOfEveryCopyWidthAndLengthDecodeAlike) {
  // Distance + 1 below 8 repeats a pattern, 8 to 15 copies 8 bytes a step, 16 and more 16
  // bytes; lengths around the steps' multiples.
  const unsigned distances[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 14, 15, 16, 17, 30, 31, 32, 100, 4000, 15871};
  const unsigned lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65, 100, 255, 256};
  for (const int method : {1, 4}) {
    std::mt19937 rng(5);
    Tokens tokens;
    add_literals(tokens, 16000, rng);  // history for the longest distance
    for (const unsigned d : distances)
      for (const unsigned l : lengths) {
        tokens.push_back(ArjToken::match(std::uint16_t(l), std::uint16_t(d)));
        add_literals(tokens, rng() % 3, rng);
      }
    expect_tokens_decode(method, tokens, "copy widths");
  }
}

TEST(FastPaths, MatchesCrossingTheEndOfEveryWindowBlockDecodeAlike) {
  // Five blocks of 26624 bytes: the output moves back to the front of the fast window
  // after the fourth, with the bytes that the crossing match wrote past it. After each
  // crossing, a match reaches back over the boundary as far as the method allows.
  const unsigned before_end[] = {1, 2, 15, 16, 17, 200, 255};
  const unsigned distances[] = {0, 6, 16, 15871};
  for (const int method : {1, 4}) {
    const unsigned farthest = method == 4 ? 15871 : 26623;
    for (const unsigned d : distances) {
      std::mt19937 rng(d);
      Tokens tokens;
      std::size_t size = 0;
      for (unsigned block = 1; block <= 5; ++block) {
        const unsigned back = before_end[(block + d) % std::size(before_end)];
        const std::size_t literals = block * fixtures::ARJ_WINDOW_SIZE - back - size;
        add_literals(tokens, literals, rng);
        tokens.push_back(ArjToken::match(256, std::uint16_t(d)));
        tokens.push_back(ArjToken::match(40, std::uint16_t(farthest)));
        tokens.push_back(ArjToken::match(3, std::uint16_t(farthest - 300)));
        size += literals + 256 + 40 + 3;
      }
      add_literals(tokens, 10, rng);
      expect_tokens_decode(method, tokens, "crossing with distance " + std::to_string(d));
    }
  }
}

// Tokens whose literals, match lengths and distance slots come with Fibonacci frequencies,
// so that their optimal codes are as deep as the 16-bit limit lets them be, in a random
// order, after 26624 literals of history.
Tokens skewed_tokens(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned> fib{1, 1};
  while (fib.size() < 22) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  Tokens body;
  for (unsigned i = 0; i < 21; ++i) body.insert(body.end(), fib[i], ArjToken::lit(std::uint8_t('a' + i)));
  std::vector<std::uint16_t> lengths;
  for (unsigned i = 0; i < 12; ++i) lengths.insert(lengths.end(), fib[i], std::uint16_t(3 + i * 21));
  std::shuffle(lengths.begin(), lengths.end(), rng);
  auto distance_of = [&](unsigned slot) {
    if (slot == 0) return 0u;
    const unsigned base = 1u << (slot - 1);
    return base + unsigned(rng() % std::min(base, 26624u - base));  // within the window
  };
  // The two rarest slots come with a length of their own, whose code is as rare.
  std::size_t next_length = 0;
  for (unsigned slot = 0; slot <= 15; ++slot)
    for (unsigned k = 0; k < fib[15 - slot]; ++k)
      body.push_back(ArjToken::match(slot >= 14 ? 256 : lengths[next_length++ % lengths.size()],
                                     std::uint16_t(distance_of(slot))));
  std::shuffle(body.begin(), body.end(), rng);
  Tokens tokens;
  add_literals(tokens, 26624, rng);
  tokens.insert(tokens.end(), body.begin(), body.end());
  return tokens;
}

TEST(FastPaths, LongMainAndDistanceCodesDecodeAlike) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const Tokens tokens = skewed_tokens(seed);
    const Bytes expected = fixtures::arj_expand_tokens(tokens);
    // One block of literals for the history, one of the skewed symbols.
    const std::vector<Tokens> blocks{Tokens(tokens.begin(), tokens.begin() + 26624),
                                     Tokens(tokens.begin() + 26624, tokens.end())};
    std::vector<fixtures::ArjBlockInfo> info;
    const Bytes packed = fixtures::arj_lzh_encode_blocks(blocks, {}, &info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_GT(info[1].longest_main_code, 12u) << "no main code past the table";
    EXPECT_GT(info[1].longest_distance_code, 10u) << "no distance code past the fast table";
    SCOPED_TRACE("seed " + std::to_string(seed));
    const DecodeOutcome o = decode_both(LZH, packed, {.unpacked_size = std::int32_t(expected.size())});
    EXPECT_EQ(o.output == expected, true);
    if (seed != 1) continue;
    // Prefixes of the skewed block's data: long codes cut short by the end of the data.
    const std::size_t first_block_bytes = fixtures::arj_lzh_encode_blocks({&blocks[0], 1}).size();
    for (std::size_t cut = first_block_bytes - 2; cut < packed.size(); cut += 1 + cut % 61) {
      const Bytes prefix(packed.begin(), packed.begin() + std::ptrdiff_t(cut));
      decode_both(LZH, prefix, {.unpacked_size = std::int32_t(expected.size()), .keep_output = false});
    }
  }
}

TEST(FastPaths, TablesLeftOverFromDamagedDataDecodeAlike) {
  // A sound block, then one whose main code and distance code are sent with lengths that
  // are all zero: the tables stay as the first block left them, the lengths are all 0.
  // Its distance code's lengths are then those of the length code's table (symbols 17
  // and 18 included), which the plain lookup reads as tree nodes.
  std::mt19937 rng(77);
  for (int round = 0; round < 40; ++round) {
    MsbBitWriter w;
    // Block 1: 2 symbols.
    w.put(2, 16);
    w.put(4, 5);                                // length code: 4 lengths
    w.put(0, 3), w.put(0, 3), w.put(1, 3);      // symbol 2: 1 bit ("0")
    w.put(0, 2);                                // no zero lengths after the third
    w.put(1, 3);                                // symbol 3: 1 bit ("1")
    w.put(510, 9);                              // main code: 510 lengths
    w.put(0, 1), w.put(45, 9);                  // 65 zero lengths
    w.put(1, 1);                                // 'A': a length of 1
    w.put(0, 1), w.put(423, 9);                 // 443 zero lengths
    w.put(1, 1);                                // symbol 509: a length of 1
    w.put(2, 5);                                // distance code: 2 lengths, 1 bit each
    w.put(1, 3), w.put(1, 3);
    w.put(0, 1);                                // 'A'
    w.put(1, 1), w.put(0, 1);                   // a match of 256, slot 0
    // Block 2: 300 symbols, length code of 18 lengths, main and distance codes all zero.
    w.put(300, 16);
    w.put(18, 5);
    // Length code of 18 symbols, complete: 2 of 3 bits (symbols 0 and 1: "000", "001"),
    // 9 of 4, 5 of 5, 2 of 6 (symbol 17).
    const unsigned lens[18] = {3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6};
    for (unsigned i = 0; i < 18; ++i) {
      w.put(lens[i], 3);
      if (i == 2) w.put(0, 2);                  // no zero lengths after the third
    }
    const unsigned main_n = 1 + rng() % 9;
    w.put(main_n, 9);                           // main code: main_n lengths ...
    for (unsigned i = 0; i < main_n; ++i) w.put(0, 3);  // ... each symbol 0, one zero
    const unsigned distance_n = 3 + rng() % 14;
    w.put(distance_n, 5);                       // distance code: lengths 0 (3 bits each)
    for (unsigned i = 0; i < distance_n; ++i) w.put(0, 3);
    for (int i = 0; i < 80; ++i) w.put(rng() & 0xFF, 8);  // whatever the symbols read
    const Bytes stream = w.finish();
    decode_both(LZH, stream, {.unpacked_size = std::int32_t(1000 + rng() % 70000), .progress_hwnd = 9});
  }
}

TEST(FastPaths, Method4StoppedAfterEveryItemLeavesTheArchiveAlike) {
  // Items of every kind: literals, length codes of 1 to 7 one-bits and distance codes of 0
  // to 4; decoding stops wherever the unpacked size says, and where the archive is left
  // depends on the bits held in fast_reg.
  std::mt19937 rng(11);
  Tokens tokens;
  add_literals(tokens, 16000, rng);
  const unsigned lengths[] = {3, 4, 5, 9, 10, 17, 18, 33, 34, 65, 66, 129, 130, 256};
  const unsigned distances[] = {0, 511, 512, 1535, 1536, 3583, 3584, 7679, 7680, 15871};
  for (int i = 0; i < 60; ++i) {
    if (rng() % 3 == 0) add_literals(tokens, 1 + rng() % 3, rng);
    tokens.push_back(ArjToken::match(std::uint16_t(lengths[rng() % std::size(lengths)]),
                                     std::uint16_t(distances[rng() % std::size(distances)])));
  }
  const Bytes packed = fixtures::arj_fast_encode_tokens(tokens);
  // Only where an item ends matters (a match is copied whole): stop there and one byte on.
  std::size_t end = 16000;
  for (std::size_t i = 16000; i < tokens.size(); ++i) {
    for (const std::size_t size : {end, end + 1})
      decode_both(FAST, packed, {.unpacked_size = std::int32_t(size), .trailing = {0x60, 0xEA}, .keep_output = false});
    end += tokens[i].length == 0 ? 1 : tokens[i].length;
  }
}

TEST(FastPaths, Methods1To3StoppedAfterSymbolsLeavesTheArchiveAlike) {
  const Tokens tokens = skewed_tokens(9);
  const Bytes packed = fixtures::arj_lzh_encode_tokens(tokens, 4000);
  std::size_t end = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i >= 26000 && i % 97 == 0)
      decode_both(LZH, packed, {.unpacked_size = std::int32_t(end), .trailing = {0x60, 0xEA}, .keep_output = false});
    end += tokens[i].length == 0 ? 1 : tokens[i].length;
  }
}

// ---------------------------------------------------------------------------------------
// Output: the stored copy and the output file.

struct StoredCopy {
  Status status;
  Bytes output;
  std::uint32_t crc;
  std::uint64_t end;
  std::vector<std::string> texts;
};

StoredCopy copy_stored_member(const Bytes& data, std::size_t leading, std::size_t in_file, bool text_mode = false) {
  tessick::reset_all_state();
  tessick::run.shell_hwnd = 7;
  tessick::run.progress_hwnd = 9;
  Bytes file(leading, 0x60);
  file.insert(file.end(), data.begin(), data.begin() + std::ptrdiff_t(std::min(in_file, data.size())));
  const std::string path = tessick_test::scratch_file("stored.arj", file);
  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  StoredCopy c{};
  {
    tessick::ArchiveStream archive;
    archive.open(path.c_str());
    archive.seek(leading);
    tessick::run.headers.entry.packed_size = std::uint32_t(data.size());
    tessick::OutputFile output;
    output.create((path + ".out").c_str(), text_mode);
    tessick::MemberSink sink;
    sink.start(&output, std::int32_t(data.size()));
    c.status = tessick::copy_stored(archive, sink);
    c.crc = ~sink.crc;
    c.end = archive.tell();
    (void)output.flush();
    output.close();
  }
  platform::set_channel_capture(nullptr);
  c.output = tessick_test::read_whole_file(path + ".out");
  for (const auto& r : capture.records) c.texts.push_back(r.text);
  return c;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

TEST(FastPaths, StoredMembersAreCopiedWholeAcrossTheirChunks) {
  // Chunks of 1 MiB, the first ending on a 4096-byte boundary of the archive.
  const std::size_t sizes[] = {1, 4095, 4096, 4097, (1u << 20) - 1, 1u << 20, (1u << 20) + 4097, (3u << 20) + 5};
  const std::size_t leadings[] = {0, 1, 4095, 5000};
  std::vector<std::string> percentages;
  for (int p = 1; p <= 100; ++p) percentages.push_back(std::to_string(p));
  for (const std::size_t n : sizes)
    for (const std::size_t leading : leadings) {
      SCOPED_TRACE("size " + std::to_string(n) + " at " + std::to_string(leading));
      const Bytes data = random_bytes(n, unsigned(n + leading));
      const StoredCopy c = copy_stored_member(data, leading, SIZE_MAX);
      EXPECT_EQ(c.status, Status::OK);
      EXPECT_EQ(c.output == data, true);
      EXPECT_EQ(c.crc, pelmora::crc32_of(data));
      EXPECT_EQ(c.end, leading + n);
      EXPECT_EQ(c.texts, percentages);
    }
}

TEST(FastPaths, StoredMemberCutShortIsAReadError) {
  const Bytes data = random_bytes((2u << 20) + 100, 3);
  for (const std::size_t in_file : {std::size_t(0), std::size_t(4000), std::size_t(1u << 20), data.size() - 1}) {
    const StoredCopy c = copy_stored_member(data, 10, in_file);
    EXPECT_EQ(c.status, Status::FATAL) << in_file;
    ASSERT_FALSE(c.texts.empty());
    EXPECT_EQ(c.texts.back(), "Can't read file or unexpected end of file") << in_file;
    EXPECT_LE(c.output.size(), in_file);
  }
}

// What a text member's bytes become: the top bit cleared, each line feed as CR LF.
Bytes as_text(const Bytes& data) {
  Bytes out;
  for (const std::uint8_t b : data) {
    const std::uint8_t c = b & 0x7F;
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

TEST(FastPaths, OutputFileWritesBlocksOfEverySizeAlikeInBothModes) {
  // Blocks around the window size and the buffer size, with line feeds dense enough that
  // the converted text fills the buffer at every alignment.
  const std::size_t blocks[] = {1, 2, 3, 26624, 65535, 65536, 65537, 131071, 131072, 131073, 300000, 7};
  for (const bool text : {false, true}) {
    std::mt19937 rng(text ? 1 : 2);
    Bytes all;
    tessick::reset_all_state();
    const std::string path = tessick_test::scratch_file(text ? "text.out.src" : "binary.out.src", {}) + ".out";
    {
      tessick::OutputFile out;
      ASSERT_TRUE(out.create(path.c_str(), text));
      for (const std::size_t n : blocks) {
        Bytes b(n);
        for (auto& x : b) x = rng() % 4 == 0 ? std::uint8_t('\n' | (rng() & 0x80)) : std::uint8_t(rng());
        ASSERT_EQ(out.write(b), Status::OK);
        all.insert(all.end(), b.begin(), b.end());
      }
      ASSERT_EQ(out.flush(), Status::OK);
      out.close();
    }
    EXPECT_EQ(tessick_test::read_whole_file(path) == (text ? as_text(all) : all), true) << (text ? "text" : "binary");
  }
}

}  // namespace
