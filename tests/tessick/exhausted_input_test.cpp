// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Members whose data run out before their unpacked size. Valid data never use a bit past
// their end, so once more than 512 bits past it have been used the decoders stop after
// that symbol: the output ends short and the CRC-32 check reports the member. Bits read
// ahead do not count, so a stream that uses its very last bit, or exactly 512 bits past
// it, still decodes in full. Plain and fast forms are held to the same bytes, CRC-32,
// messages and final position throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tessick/decode/decoders.hpp"
#include "tests/tessick/tessick_support.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/bit_writer.hpp"

namespace {

using fixtures::MsbBitWriter;
using platform::ChannelRecord;
using tessick::Status;
using tessick_test::DecodeOutcome;
using tessick_test::DecodeSetup;
using tessick_test::run_decoder;

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t HUGE_SIZE = 0x7FFFFFFF;
const Bytes NEXT_HEADER{0x60, 0xEA, 0x2A, 0x00};  // what follows the member in the archive

using tessick_test::DecoderPair;
using tessick_test::FAST;
using tessick_test::LZH;

// Both forms, and the same place in the archive even after a fatal error.
DecodeOutcome decode_alike(const DecoderPair& d, const Bytes& stream, const DecodeSetup& setup) {
  return tessick_test::decode_both(d, stream, setup, true);
}

Bytes text_then(const std::string& text, std::size_t total, std::uint8_t fill) {
  Bytes out(text.begin(), text.end());
  out.resize(total, fill);
  return out;
}

// Method 4: literals A to H, 9 bits each: 72 bits, the last one at the end of byte 9.
Bytes method4_eight_literals() {
  MsbBitWriter w;
  for (char c = 'A'; c <= 'H'; ++c) {
    w.put(0, 1);  // length code 0: a literal
    w.put(std::uint32_t(c), 8);
  }
  return w.finish();
}

// Methods 1 to 3: one block of 65535 symbols with a main code of 'A' ("0") and 'B'
// ("1"), then B A B B A B: 66 + 6 bits, the last symbol at the end of byte 9. Past the
// data the zero bits are A, the ones B, one bit each.
Bytes lzh_a_b_block() {
  MsbBitWriter w;
  w.put(65535, 16);                       // symbols in the block
  w.put(4, 5);                            // length code: 4 lengths
  w.put(0, 3), w.put(0, 3), w.put(1, 3);  // symbols 0, 1 unused; 2: 1 bit ("0")
  w.put(0, 2);                            // no zero lengths after the third
  w.put(1, 3);                            // symbol 3: 1 bit ("1")
  w.put(67, 9);                           // main code: 67 lengths
  w.put(0, 1), w.put(45, 9);              // length-code symbol 2: 45 + 20 = 65 zero lengths
  w.put(1, 1), w.put(1, 1);               // symbol 3 twice: 'A' and 'B' get 1 bit each
  w.put(0, 5), w.put(0, 5);               // distance code: n = 0, slot 0
  for (const char c : std::string("BABBAB")) w.put(c == 'B' ? 1 : 0, 1);
  return w.finish();
}

TEST(ExhaustedInput, ValidStreamsUsingTheirLastBitDecodeInFull) {
  const struct {
    const DecoderPair& decoder;
    Bytes stream;
    std::string text;
  } cases[] = {
      {FAST, method4_eight_literals(), "ABCDEFGH"},
      {LZH, lzh_a_b_block(), "BABBAB"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.stream.size(), 9u) << c.decoder.name;
    const DecodeOutcome o = decode_alike(c.decoder, c.stream,
                                        {.unpacked_size = std::int32_t(c.text.size()), .trailing = NEXT_HEADER});
    EXPECT_EQ(o.status, Status::OK);
    EXPECT_EQ(o.output, Bytes(c.text.begin(), c.text.end())) << c.decoder.name;
    EXPECT_EQ(o.end_offset, 9u) << c.decoder.name;  // the next header is read from its first byte
  }
}

// The members' data end after `packed` bytes (zeros follow) or, with `file_bytes`, the
// file ends there and packed_size reaches past it (ones follow). Bits used past the end:
// method 4 after its 8th literal (the 64th bit ends byte 8) uses 9 zero bits per literal 0,
// or 8 one bits for the literal 0xFF and then 31 per match of 256 from 15872 back (in the
// cleared window: zeros); methods 1 to 3 one bit per A or B.
TEST(ExhaustedInput, DecodingStopsAfterTheSymbolThatUsesMoreThan512BitsPastTheEnd) {
  const Bytes m4 = method4_eight_literals();
  const Bytes m4_first_8(m4.begin(), m4.begin() + 8);
  const Bytes lzh = lzh_a_b_block();
  const struct {
    const char* what;
    const DecoderPair& decoder;
    Bytes stream;
    std::int32_t unpacked;
    std::size_t file_bytes;  // SIZE_MAX: the whole stream and the next header
    Bytes expected;
  } cases[] = {
      // 64 literals: 9 * 64 - 64 = 512 bits past the end, not more.
      {"method 4, 512 bits past", FAST, m4_first_8, 64, SIZE_MAX, text_then("ABCDEFG", 64, 0)},
      // The 65th uses the 521st: it is the last one.
      {"method 4, 521 bits past", FAST, m4_first_8, 65, SIZE_MAX, text_then("ABCDEFG", 65, 0)},
      {"method 4, one more wanted", FAST, m4_first_8, 66, SIZE_MAX, text_then("ABCDEFG", 65, 0)},
      {"method 4, huge size", FAST, m4_first_8, HUGE_SIZE, SIZE_MAX, text_then("ABCDEFG", 65, 0)},
      // Ones: 8 + 31 * 17 = 535 > 512 after the 17th match; 8 + 31 * 16 = 504.
      {"method 4, file ends", FAST, m4_first_8, HUGE_SIZE, 8, text_then("ABCDEFG\xFF", 8 + 17 * 256, 0)},
      // All eight literals, then 57 literals 0 (9 * 57 = 513).
      {"method 4, valid then huge", FAST, m4, HUGE_SIZE, SIZE_MAX, text_then("ABCDEFGH", 8 + 57, 0)},
      {"methods 1-3, 512 bits past", LZH, lzh, 6 + 512, SIZE_MAX, text_then("BABBAB", 6 + 512, 'A')},
      {"methods 1-3, 513 bits past", LZH, lzh, 6 + 513, SIZE_MAX, text_then("BABBAB", 6 + 513, 'A')},
      {"methods 1-3, one more wanted", LZH, lzh, 6 + 514, SIZE_MAX, text_then("BABBAB", 6 + 513, 'A')},
      {"methods 1-3, huge size", LZH, lzh, HUGE_SIZE, SIZE_MAX, text_then("BABBAB", 6 + 513, 'A')},
      {"methods 1-3, file ends", LZH, lzh, HUGE_SIZE, 9, text_then("BABBAB", 6 + 513, 'B')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeSetup setup{.unpacked_size = c.unpacked, .trailing = NEXT_HEADER, .progress_hwnd = 9};
    if (c.file_bytes != SIZE_MAX) {
      setup.packed_size = 1000;
      setup.file_bytes = c.file_bytes;
      setup.trailing.clear();  // the file ends with the data
    }
    const DecodeOutcome o = decode_alike(c.decoder, c.stream, setup);
    EXPECT_EQ(o.status, Status::OK);
    EXPECT_EQ(o.output, c.expected);
    // The data were all fetched and nothing after them.
    EXPECT_EQ(o.end_offset, std::min(c.stream.size(), c.file_bytes));
  }
}

TEST(ExhaustedInput, EveryPrefixOfAMemberDeclaringALargeSizeStopsPromptly) {
  constexpr std::int32_t LARGE_SIZE = 1 << 24;
  for (const auto* d : {&LZH, &FAST}) {
    const Bytes stream = d == &LZH ? lzh_a_b_block() : method4_eight_literals();
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(std::string(d->name) + " cut " + std::to_string(cut));
      const Bytes prefix(stream.begin(), stream.begin() + std::ptrdiff_t(cut));
      // Zeros after the cut (packed_size cut short) or ones (the file cut short). At
      // worst the block in progress and then blocks of no-bit symbols follow, 65536
      // symbols per block header of at least 54 bits: about ten blocks in 512 bits.
      for (const std::size_t file_bytes : {SIZE_MAX, cut}) {
        DecodeSetup setup{.unpacked_size = LARGE_SIZE, .file_bytes = file_bytes, .trailing = NEXT_HEADER};
        if (file_bytes != SIZE_MAX) setup.packed_size = std::int64_t(stream.size());
        const DecodeOutcome o = decode_alike(*d, file_bytes == SIZE_MAX ? prefix : stream, setup);
        EXPECT_LE(o.output.size(), 12u * 65536) << "decoded on past the end of the data";
      }
    }
  }
}

// Whole test runs: a member of each method whose header declares 2^31 - 1 bytes for a
// few bytes of data, followed by a sound member that must still be found and pass.
TEST(ExhaustedInput, TinyMemberDeclaringAHugeSizeIsACrcErrorAndTheRunGoesOn) {
  const std::string text = "hello hello hello, tiny data\n";
  for (int method = 1; method <= 4; ++method) {
    SCOPED_TRACE("method " + std::to_string(method));
    fixtures::ArjArchive a;
    for (const char* name : {"HUGE.BIN", "NEXT.TXT"}) {
      fixtures::ArjEntry m;
      m.name = name;
      m.data.assign(text.begin(), text.end());
      m.method = std::uint8_t(method);
      a.members.push_back(m);
    }
    a.members[0].unpacked_size = std::uint32_t(HUGE_SIZE);
    const std::string path = tessick_test::scratch_file("huge.arj", fixtures::write_arj(a));
    const auto fast = tessick_test::run_program({"t", path, "7", "9"}, false);
    const auto plain = tessick_test::run_program({"t", path, "7", "9"}, true);
    EXPECT_EQ(fast.records == plain.records, true) << "plain and fast runs differ";
    EXPECT_EQ(fast.exit_code, 1);
    EXPECT_EQ(fast.lines(), (std::vector<std::string>{"No errors found in file \n" + path, "Found     1 error(s)!"}));
    std::vector<std::string> boxes, percentages;
    for (const ChannelRecord& r : fast.records) {
      if (r.kind == ChannelRecord::BOX) boxes.push_back(r.caption + ": " + r.text);
      if (r.kind == ChannelRecord::SEND && r.hwnd == 9) percentages.push_back(r.text);
    }
    EXPECT_EQ(boxes, std::vector<std::string>{"Oprax: CRC Error"});
    // The huge member gets no further than 1 %; the sound one sends 2 to 100.
    std::vector<std::string> expected;
    for (int p = 1; p <= 100; ++p) expected.push_back(std::to_string(p));
    EXPECT_EQ(percentages, expected);
  }
}

}  // namespace
