// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The ARJ decoders on hand-built streams (one comment per field) and on encoded data,
// with the plain and fast forms checked against each other: same bytes, CRC-32,
// percentages, messages and the same place left in the archive, for whole streams, for
// every truncated prefix and for damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tessick/decode/decoders.hpp"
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

using tessick_test::DecoderPair;
using tessick_test::FAST;
using tessick_test::LZH;

Bytes repeat(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

using tessick_test::decode_both;

std::vector<std::string> texts(const DecodeOutcome& o) {
  std::vector<std::string> out;
  for (const auto& r : o.records) out.push_back(r.text);
  return out;
}

// ---------------------------------------------------------------------------------------
// Method 4, hand-built.

TEST(Method4, ZeroBitThenEightBitsIsALiteral) {
  MsbBitWriter w;
  w.put(0, 1);     // length code 0: a literal
  w.put(0x41, 8);  // the byte
  const DecodeOutcome o = decode_both(FAST, w.finish(), {.unpacked_size = 1});
  EXPECT_EQ(o.output, Bytes{0x41});
}

TEST(Method4, LengthCodeTwoWithDistanceZeroRepeatsThePreviousByte) {
  MsbBitWriter w;
  w.put(0, 1), w.put('A', 8);  // literal A
  w.put(0b10, 2);              // one 1-bit, the 0 that ends it: k = 1
  w.put(1, 1);                 // x = 1: value 2^1 - 1 + 1 = 2, a match of 4
  w.put(0, 1);                 // distance: no 1-bits, the 0 that ends them
  w.put(0, 9);                 // x = 0: distance 0, one byte back
  const DecodeOutcome o = decode_both(FAST, w.finish(), {.unpacked_size = 5});
  EXPECT_EQ(o.output, repeat(5, 'A'));
}

TEST(Method4, SevenOnesAndFourOnesAreFollowedDirectlyByTheirValueBits) {
  MsbBitWriter w;
  for (unsigned i = 0; i < 8000; ++i) w.put(0, 1), w.put(i & 0xFF, 8);  // 8000 literals
  w.put(0x7F, 7);   // seven 1-bits, no terminating 0
  w.put(0x7F, 7);   // x = 127: value 254, a match of 256
  w.put(0xF, 4);    // four 1-bits, no terminating 0
  w.put(0, 13);     // x = 0: distance 7680, from 7681 back
  w.put(0, 1), w.put('Z', 8);
  const DecodeOutcome o = decode_both(FAST, w.finish(), {.unpacked_size = 8000 + 256 + 1});
  ASSERT_EQ(o.output.size(), 8257u);
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(o.output[8000 + k], o.output[8000 + k - 7681]) << k;
  EXPECT_EQ(o.output.back(), 'Z');
}

TEST(Method4, LargestDistanceReachesAcrossTheEndOfTheWindow) {
  // After 42494 literals the write position is 15870 into the second window, so 15872
  // back is window index 26622 and the copy's source wraps to index 0.
  std::vector<ArjToken> tokens;
  for (unsigned i = 0; i < 42494; ++i) tokens.push_back(ArjToken::lit(std::uint8_t(i * 7 + (i >> 8))));
  tokens.push_back(ArjToken::match(10, 15871));
  const Bytes expected = fixtures::arj_expand_tokens(tokens);
  const DecodeOutcome o =
      decode_both(FAST, fixtures::arj_fast_encode_tokens(tokens), {.unpacked_size = std::int32_t(expected.size())});
  EXPECT_EQ(o.output == expected, true);
}

TEST(Method4, MemberOfOneWindowAndOneByte) {
  Bytes data(26625);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i % 251);
  const Bytes packed = fixtures::arj_encode(4, data);
  const DecodeOutcome o = decode_both(FAST, packed, {.unpacked_size = std::int32_t(data.size())});
  EXPECT_EQ(o.output == data, true);
  EXPECT_EQ(o.end_offset, packed.size());
}

// ---------------------------------------------------------------------------------------
// Methods 1-3, hand-built.

TEST(Methods1To3, LengthCodeWithNZeroGivesEveryMainLengthWithoutBits) {
  MsbBitWriter w;
  w.put(3, 16);            // block of 3 symbols
  w.put(0, 5), w.put(3, 5);  // length code n = 0: every length-code symbol is 3 (a length of 1)
  w.put(2, 9);             // main code: 2 lengths, both 1 without bits: symbols 0 and 1
  w.put(0, 5), w.put(0, 5);  // distance code n = 0, slot 0
  w.put(0b011, 3);         // symbols 0, 1, 1
  const DecodeOutcome o = decode_both(LZH, w.finish(), {.unpacked_size = 3});
  EXPECT_EQ(o.output, (Bytes{0, 1, 1}));
}

TEST(Methods1To3, BlockSizeZeroStandsFor65536Symbols) {
  MsbBitWriter w;
  w.put(0, 16);                // block size 0: 65536 symbols
  w.put(0, 5), w.put(0, 5);    // length code: n = 0, symbol 0
  w.put(0, 9), w.put('A', 9);  // main code: n = 0, every symbol A, no bits
  w.put(0, 5), w.put(0, 5);    // distance code: n = 0, slot 0
  w.put(1, 16);                // the next block: 1 symbol
  w.put(0, 5), w.put(0, 5);
  w.put(0, 9), w.put('B', 9);  // every symbol B
  w.put(0, 5), w.put(0, 5);
  const DecodeOutcome o = decode_both(LZH, w.finish(), {.unpacked_size = 65537});
  Bytes expected = repeat(65536, 'A');
  expected.push_back('B');
  EXPECT_EQ(o.output == expected, true);
}

TEST(Methods1To3, ZeroCountOfTheLengthCodeComesRightAfterItsThirdLength) {
  MsbBitWriter w;
  w.put(4, 16);                   // block of 4 symbols
  w.put(6, 5);                    // length code: 6 lengths
  w.put(2, 3), w.put(2, 3), w.put(2, 3);  // lengths of symbols 0, 1, 2: 2 bits each
  w.put(2, 2);                    // after the third: 2 zero lengths (symbols 3 and 4)
  w.put(2, 3);                    // symbol 5: 2 bits. Codes: 0 "00", 1 "01", 2 "10", 5 "11"
  w.put(73, 9);                   // main code: 73 lengths
  w.put(0b10, 2), w.put(45, 9);   // symbol 2 of the length code: 45 + 20 = 65 zero lengths
  for (int i = 0; i < 8; ++i) w.put(0b11, 2);  // symbol 5: a length of 3 for A to H
  w.put(0, 5), w.put(0, 5);       // distance code n = 0
  w.put(0b000, 3), w.put(0b001, 3), w.put(0b010, 3), w.put(0b111, 3);  // A B C H
  const DecodeOutcome o = decode_both(LZH, w.finish(), {.unpacked_size = 4});
  EXPECT_EQ(o.output, (Bytes{'A', 'B', 'C', 'H'}));
}

// Main code with 'A' and symbol 509 (a match of 256), one bit each; the distance code
// is given as its single slot.
void put_a_and_longest_match_block(MsbBitWriter& w, unsigned symbols, unsigned distance_slot) {
  w.put(symbols, 16);
  w.put(4, 5);                                // length code: 4 lengths
  w.put(0, 3), w.put(0, 3), w.put(1, 3);      // symbols 0 and 1 unused, symbol 2: 1 bit
  w.put(0, 2);                                // no zero lengths after the third
  w.put(1, 3);                                // symbol 3: 1 bit. Codes: 2 "0", 3 "1"
  w.put(510, 9);                              // main code: 510 lengths
  w.put(0, 1), w.put(45, 9);                  // 65 zero lengths
  w.put(1, 1);                                // A: a length of 1
  w.put(0, 1), w.put(423, 9);                 // 443 zero lengths
  w.put(1, 1);                                // symbol 509: a length of 1
  w.put(0, 5), w.put(distance_slot, 5);       // distance code n = 0: the single slot
}

TEST(Methods1To3, MatchWithDistanceZeroRepeatsThePreviousByte) {
  MsbBitWriter w;
  put_a_and_longest_match_block(w, 2, 0);
  w.put(0, 1);  // A
  w.put(1, 1);  // a match of 256, slot 0: distance 0, no bits
  const DecodeOutcome o = decode_both(LZH, w.finish(), {.unpacked_size = 257});
  EXPECT_EQ(o.output, repeat(257, 'A'));
}

TEST(Methods1To3, DistanceBeyondTheWindowStaysInsideItAndReadsTheClearedWindow) {
  MsbBitWriter w;
  put_a_and_longest_match_block(w, 2, 16);
  w.put(1, 1), w.put(0x7FFF, 15);  // a match of 256, slot 16 with all extra bits set: 65535
  w.put(0, 1);                     // A
  const DecodeOutcome o = decode_both(LZH, w.finish(), {.unpacked_size = 257});
  Bytes expected = repeat(256, 0);
  expected.push_back('A');
  EXPECT_EQ(o.output, expected);
}

TEST(Methods1To3, EveryMemberStartsWithAClearedWindow) {
  MsbBitWriter first;
  put_a_and_longest_match_block(first, 2, 0);
  first.put(0, 1), first.put(1, 1);  // 257 A
  // Second member: a match of 256 at its first byte, from 26385 back (slot 15, 16384 +
  // 10000, plus one): window index 239, where the first member left an A.
  MsbBitWriter second;
  put_a_and_longest_match_block(second, 1, 15);
  second.put(1, 1), second.put(10000, 14);
  for (const auto& d : {LZH.plain, LZH.fast}) {
    ASSERT_EQ(run_decoder(d, first.finish(), {.unpacked_size = 257}).output, repeat(257, 'A'));
    const DecodeOutcome o = run_decoder(d, second.finish(), {.unpacked_size = 256, .keep_state = true});
    EXPECT_EQ(o.output, repeat(256, 0));
  }
}

TEST(Methods1To3, DamagedCodeDescriptionsAreBadHuffmanCodes) {
  const struct {
    const char* what;
    void (*write)(MsbBitWriter&);
  } cases[] = {
      {"length code with 20 lengths", [](MsbBitWriter& w) { w.put(1, 16), w.put(20, 5); }},
      {"length above 16", [](MsbBitWriter& w) {
         w.put(1, 16), w.put(1, 5);
         w.put(7, 3), w.put(0x3FF, 10), w.put(0, 1);  // 7 and ten more: 17
       }},
      {"incomplete length code", [](MsbBitWriter& w) { w.put(1, 16), w.put(1, 5), w.put(1, 3); }},
      {"single length-code symbol 19", [](MsbBitWriter& w) { w.put(1, 16), w.put(0, 5), w.put(19, 5); }},
      {"main code with 511 lengths", [](MsbBitWriter& w) {
         w.put(1, 16), w.put(0, 5), w.put(0, 5);
         w.put(511, 9);
       }},
      {"zero lengths past the 510th", [](MsbBitWriter& w) {
         w.put(1, 16), w.put(0, 5), w.put(2, 5);  // every length-code symbol is 2, no bits
         w.put(1, 9), w.put(511, 9);              // 531 zero lengths
       }},
      {"single main symbol 510", [](MsbBitWriter& w) { w.put(1, 16), w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put(510, 9); }},
      {"single distance slot 17", [](MsbBitWriter& w) {
         w.put(1, 16), w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put('A', 9);
         w.put(0, 5), w.put(17, 5);
       }},
  };
  for (const auto& c : cases) {
    MsbBitWriter w;
    c.write(w);
    const DecodeOutcome o = decode_both(LZH, w.finish(), {.unpacked_size = 10});
    EXPECT_EQ(o.status, Status::FATAL) << c.what;
    EXPECT_EQ(texts(o), std::vector<std::string>{"Bad Huffman code"}) << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// Encoded data, plain against fast.

Bytes sample_data(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"window ", "header ", "member ", "archive ", "\n", "the ", "of ", "ARJ "};
  Bytes out;
  while (out.size() < n) {
    const unsigned kind = rng() % 10;
    if (kind < 6) {
      const char* word = words[rng() % 8];
      out.insert(out.end(), word, word + std::strlen(word));
    } else if (kind < 8) {
      out.push_back(std::uint8_t(rng()));
    } else {
      out.insert(out.end(), rng() % 300, std::uint8_t(rng() % 4));
    }
  }
  out.resize(n);
  return out;
}

TEST(Decoders, EncodedDataOfEveryMethodDecodesAlikeInBothForms) {
  const std::size_t sizes[] = {1, 3, 1000, 26623, 26624, 26625, 90000};
  for (int method = 1; method <= 4; ++method) {
    const DecoderPair& d = method == 4 ? FAST : LZH;
    for (std::size_t n : sizes) {
      const Bytes data = sample_data(n, unsigned(n + method));
      fixtures::ArjEncodeOptions options;
      options.block_symbols = n == 26624 ? 7 : 0;  // many small blocks once
      const Bytes packed = fixtures::arj_encode(method, data, options);
      SCOPED_TRACE("method " + std::to_string(method) + " size " + std::to_string(n));
      const DecodeOutcome o = decode_both(d, packed, {.unpacked_size = std::int32_t(n), .progress_hwnd = 9});
      EXPECT_EQ(o.status, Status::OK);
      EXPECT_EQ(o.output == data, true);
      EXPECT_EQ(o.end_offset, packed.size());
      // Percentages 1 to 100, each once, to the progress window.
      std::vector<std::string> expected;
      for (int p = 1; p <= 100; ++p) expected.push_back(std::to_string(p));
      EXPECT_EQ(texts(o), expected);
    }
  }
}

TEST(Decoders, EveryTruncatedPrefixDecodesAlikeInBothForms) {
  const Bytes data = sample_data(5000, 99);
  for (int method : {1, 4}) {
    const DecoderPair& d = method == 4 ? FAST : LZH;
    const Bytes packed = fixtures::arj_encode(method, data);
    for (std::size_t cut = 0; cut <= packed.size(); ++cut) {
      SCOPED_TRACE("method " + std::to_string(method) + " cut " + std::to_string(cut));
      // packed_size cut short (the bytes after it read as zeros, the next header's bytes
      // stay unread) ...
      const Bytes prefix(packed.begin(), packed.begin() + std::ptrdiff_t(cut));
      decode_both(d, prefix, {.unpacked_size = 5000, .trailing = {0x60, 0xEA, 0, 0}, .keep_output = false});
      // ... and the file itself ending early (the missing bytes read as 0xFF).
      decode_both(d, packed, {.unpacked_size = 5000, .file_bytes = cut, .keep_output = false});
    }
  }
}

TEST(Decoders, RandomBytesDecodeAlikeInBothForms) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 400; ++round) {
    Bytes stream(rng() % 600);
    for (auto& b : stream) b = std::uint8_t(rng());
    const std::int32_t unpacked = std::int32_t(rng() % 70000);
    decode_both(round % 2 ? FAST : LZH, stream, {.unpacked_size = unpacked, .keep_output = false, .progress_hwnd = 9});
  }
}

}  // namespace

namespace {

// A block's code without any symbol keeps the table an earlier block left: the decode says
// so (a worker then leaves the member to the driver), in both forms; codes of their own do
// not.
TEST(Lzh, AnEmptyCodeIsNotedAsKeepingItsTable) {
  MsbBitWriter empty;
  empty.put(1, 16);     // one symbol in the block
  empty.put(3, 5);      // three length-code lengths,
  empty.put(0, 3 * 3);  // all 0
  empty.put(0, 2);
  empty.put(0, 32);
  empty.put(0, 32);
  const Bytes stream = empty.finish();
  for (const auto decoder : {LZH.plain, LZH.fast}) {
    const DecodeOutcome kept = run_decoder(decoder, stream, {.unpacked_size = 1});
    EXPECT_TRUE(kept.kept_table);
    EXPECT_GE(kept.blocks, 1u);
    const std::string text = "a sentence of its own, with codes of its own";
    const Bytes sound = fixtures::arj_encode(1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const DecodeOutcome own = run_decoder(decoder, sound, {.unpacked_size = std::int32_t(text.size())});
    EXPECT_FALSE(own.kept_table);
    EXPECT_EQ(own.blocks, 1u);
  }
}

}  // namespace
