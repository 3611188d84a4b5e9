// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Test-side Deflate writer (RFC 1951) over the LSB-first bit writer: block headers,
// stored blocks, the fixed code, and dynamic blocks from given code lengths, with the
// code-length sequence either written plainly or given symbol by symbol. Huffman codes
// go out first bit most significant (put_code); every other field least significant
// bit first (put).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "tools/fixtures/bit_writer.hpp"

namespace deflate_test {

inline constexpr std::array<std::uint16_t, 29> length_base = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint16_t, 30> distance_base = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint8_t, 30> distance_extra = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header lists the code-length code's lengths.
inline constexpr std::array<std::uint8_t, 19> code_length_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                                   11, 4, 12, 3, 13, 2, 14, 1, 15};

// Canonical codes of RFC 1951 3.2.2 for a list of lengths.
struct HuffmanCode {
  std::vector<std::uint16_t> lengths;
  std::vector<std::uint32_t> codes;

  explicit HuffmanCode(std::vector<std::uint16_t> l) : lengths(std::move(l)), codes(lengths.size()) {
    std::array<std::uint32_t, 17> count{}, next{};
    for (auto len : lengths) ++count[len];
    count[0] = 0;
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits <= 16; ++bits) {
      code = (code + count[bits - 1]) << 1;
      next[bits] = code;
    }
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  void put(fixtures::LsbBitWriter& w, unsigned symbol) const { w.put_code(codes[symbol], lengths[symbol]); }
};

inline std::vector<std::uint16_t> fixed_literal_lengths() {
  std::vector<std::uint16_t> l(288);
  for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return l;
}

// Lengths of a complete prefix code with `n` codes of at most `max_length` bits, made
// by splitting leaves of a code tree at random; `deep` favours splitting the deepest
// leaf, which gives long codes.
inline std::vector<std::uint16_t> random_complete_lengths(std::mt19937& rng, std::size_t n, unsigned max_length,
                                                          bool deep) {
  std::vector<std::uint16_t> leaves = {0};
  while (leaves.size() < n) {
    std::size_t pick = rng() % leaves.size();
    if (deep && rng() % 2) pick = std::size_t(std::max_element(leaves.begin(), leaves.end()) - leaves.begin());
    if (leaves[pick] >= max_length) {
      pick = std::size_t(std::min_element(leaves.begin(), leaves.end()) - leaves.begin());
      if (leaves[pick] >= max_length) break;
    }
    leaves[pick]++;
    leaves.push_back(leaves[pick]);
  }
  if (leaves.size() == 1) leaves[0] = 1;  // a single code still needs a bit
  std::shuffle(leaves.begin(), leaves.end(), rng);
  return leaves;
}

struct DeflateWriter {
  fixtures::LsbBitWriter w;
  HuffmanCode literals{fixed_literal_lengths()};
  HuffmanCode distances{std::vector<std::uint16_t>(32, 5)};  // symbols 30, 31 included

  void block_header(bool final, unsigned type) {
    w.put(final ? 1 : 0, 1);  // BFINAL
    w.put(type, 2);           // BTYPE: 0 stored, 1 fixed, 2 dynamic, 3 reserved
  }

  void stored(std::span<const std::uint8_t> data, bool final, bool good_complement = true) {
    block_header(final, 0);
    w.align();                                  // stored data start on a byte boundary
    const std::uint32_t len = std::uint32_t(data.size());
    w.put(len, 16);                             // LEN
    w.put(good_complement ? ~len & 0xFFFF : len, 16);  // NLEN, one's complement of LEN
    for (auto b : data) w.put(b, 8);            // the bytes as they are
  }

  void fixed(bool final) {
    block_header(final, 1);
    literals = HuffmanCode(fixed_literal_lengths());
    distances = HuffmanCode(std::vector<std::uint16_t>(32, 5));
  }

  // Dynamic header whose code lengths go out one code-length symbol each, through a
  // code-length code giving symbols 0 to 15 four bits.
  void dynamic(bool final, std::vector<std::uint16_t> literal_lengths, std::vector<std::uint16_t> distance_lengths) {
    std::vector<std::pair<unsigned, unsigned>> sequence;  // (code-length symbol, extra value)
    for (auto l : literal_lengths) sequence.push_back({l, 0});
    for (auto l : distance_lengths) sequence.push_back({l, 0});
    std::array<std::uint16_t, 19> cl{};
    for (unsigned s = 0; s < 16; ++s) cl[s] = 4;
    dynamic_raw(final, unsigned(literal_lengths.size()) - 257, unsigned(distance_lengths.size()) - 1, cl, 19,
                sequence);
    literals = HuffmanCode(std::move(literal_lengths));
    distances = HuffmanCode(std::move(distance_lengths));
  }

  // Dynamic header field by field: HLIT and HDIST as written, the code-length code's
  // lengths (the first `cl_count` in code_length_order), then the code-length symbols
  // with their repeat values (2 bits for 16, 3 for 17, 7 for 18).
  void dynamic_raw(bool final, unsigned hlit, unsigned hdist, const std::array<std::uint16_t, 19>& cl,
                   unsigned cl_count, const std::vector<std::pair<unsigned, unsigned>>& sequence) {
    block_header(final, 2);
    w.put(hlit, 5);           // HLIT: literal/length codes - 257
    w.put(hdist, 5);          // HDIST: distance codes - 1
    w.put(cl_count - 4, 4);   // HCLEN: code-length codes - 4
    for (unsigned i = 0; i < cl_count; ++i) w.put(cl[code_length_order[i]], 3);  // 3 bits each
    const HuffmanCode cl_code(std::vector<std::uint16_t>(cl.begin(), cl.end()));
    for (auto [symbol, value] : sequence) {
      cl_code.put(w, symbol);
      if (symbol == 16) w.put(value, 2);  // repeat previous 3 + value times
      if (symbol == 17) w.put(value, 3);  // 3 + value zeros
      if (symbol == 18) w.put(value, 7);  // 11 + value zeros
    }
  }

  void literal(unsigned symbol) { literals.put(w, symbol); }
  void end_of_block() { literals.put(w, 256); }

  // A match: its length symbol and extra bits, then its distance symbol and extra bits.
  void match(unsigned length, unsigned distance) {
    unsigned ls = 28;
    while (length_base[ls] > length) --ls;
    literals.put(w, 257 + ls);
    w.put(length - length_base[ls], length_extra[ls]);
    unsigned ds = 29;
    while (distance_base[ds] > distance) --ds;
    distances.put(w, ds);
    w.put(distance - distance_base[ds], distance_extra[ds]);
  }

  std::vector<std::uint8_t> finish() { return w.finish(); }
};

}  // namespace deflate_test
