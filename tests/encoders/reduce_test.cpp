// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The Reduce encoder against a reference decoder written here from PKWARE's application
// note. No archiver available to us decodes Reduce, so the reference decoder is first
// checked on the reduced members of real PKZIP archives (their CRC-32s), and then judges
// the encoder's streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/crc32.hpp"
#include "tests/encoders/samples.hpp"
#include "tools/fixtures/bench_members.hpp"
#include "tools/fixtures/bit_writer.hpp"
#include "tools/fixtures/reduce_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::ReduceOptions;
using fixtures::ReduceToken;

// ---- Reference decoder -------------------------------------------------------------

struct ReferenceBits {
  // Held by reference, so the packed bytes must outlive the reader.
  const Bytes& data;
  // Absolute bit position. It keeps counting past the end of the data, so a stream that is too
  // short shows up in the total.
  std::size_t bit = 0;
  // Fields are packed from the least significant bit up: from a byte 0x41, get(6) gives 1 (the low
  // six bits) and get(2) then gives 1 (bits 6 and 7). Bits past the end read as 0.
  unsigned get(unsigned n) {
    unsigned value = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) {
      const unsigned byte = bit / 8 < data.size() ? data[bit / 8] : 0;
      value |= ((byte >> (bit % 8)) & 1u) << i;
    }
    return value;
  }
};

// Bits of a follower index for a set of n bytes, as the note tabulates it.
unsigned index_bits(std::size_t n) {
  // Even a single follower takes one index bit. The widths round up, so three followers take 2
  // bits and index 3 can be coded though no such follower exists.
  if (n <= 2) return 1;
  if (n <= 4) return 2;
  if (n <= 8) return 3;
  if (n <= 16) return 4;
  if (n <= 32) return 5;
  return 6;
}

// What the decoder produced, plus the two facts that let a test judge the stream itself and not
// just the bytes that came out.
struct Unreduced {
  Bytes out;
  std::size_t bits_read = 0;
  // Set when decoding stopped at a follower index its set doesn't have; `out` then holds only what
  // came before.
  bool index_outside_set = false;
};

// Decodes until at least `size` bytes are out; a last copy may go past, which the caller
// sees (the encoder never needs it).
Unreduced reference_unreduce(const Bytes& packed, int factor, std::size_t size) {
  ReferenceBits in{packed};
  std::array<Bytes, 256> sets;
  // The sets precede the data and run from byte 255 down to 0. Reading them in rising order would
  // attach them to the wrong context bytes.
  for (int x = 255; x >= 0; --x) {
    // Six bits limit a set to 63 followers; an empty set costs just this size field.
    const unsigned n = in.get(6);
    for (unsigned i = 0; i < n; ++i) sets[x].push_back(std::uint8_t(in.get(8)));
  }
  // The command byte keeps its low 8 - factor bits for the length and its high bits for the
  // distance: factor 1 gives mask 0x7f, factor 4 gives 0x0f.
  const unsigned length_mask = (1u << (8 - factor)) - 1;
  Unreduced result;
  Bytes& out = result.out;
  // The first stream byte is coded as if a 0 came before it, so it uses set 0.
  unsigned last = 0, state = 0, command = 0, length = 0;
  // Ends even on a truncated stream: past the end the reader yields zeros, and at most four stream
  // bytes pass before something is added to `out`.
  while (out.size() < size) {
    unsigned c;
    const Bytes& set = sets[last];
    // The order of the test matters: after a byte with an empty set the stream has no flag bit, so
    // none may be read. Otherwise flag 1 means a plain 8-bit byte and flag 0 a follower index.
    if (set.empty() || in.get(1) == 1) {
      c = in.get(8);
    } else {
      const unsigned i = in.get(index_bits(set.size()));
      if (i >= set.size()) {
        result.index_outside_set = true;
        break;
      }
      c = set[i];
    }
    // The context is the previous stream byte, not the previous output byte, so escapes, commands,
    // lengths and distances also choose the next set.
    last = c;
    // States: 0 expects a literal or the escape 0x90, 1 the byte after the escape, 2 an extra
    // length byte, 3 the low distance byte.
    switch (state) {
      case 0:
        if (c == 0x90) state = 1;
        else out.push_back(std::uint8_t(c));
        break;
      case 1:
        // Escape then 0 stands for a literal 0x90. A command byte of 0 is therefore unusable,
        // which rules out length 3 at distances up to 256.
        if (c == 0) {
          out.push_back(0x90);
          state = 0;
        } else {
          command = c;
          length = c & length_mask;
          // A length field of all ones means that one more byte follows to be added to it, even if
          // that byte is 0.
          state = length == length_mask ? 2 : 3;
        }
        break;
      case 2:
        length += c;
        state = 3;
        break;
      default: {
        // With factor 4, command 0x2A and low byte 0x41 the distance is 2 * 256 + 65 + 1 = 578,
        // and the length is 10 + 3 = 13.
        const std::size_t distance = std::size_t(command >> (8 - factor)) * 256 + c + 1;
        // Copied one byte at a time because source and destination may overlap: distance 1 repeats
        // the last byte. Positions before the start of the output give 0.
        for (unsigned k = 0; k < length + 3; ++k)
          out.push_back(out.size() >= distance ? out[out.size() - distance] : 0);
        state = 0;
      }
    }
  }
  result.bits_read = in.bit;
  return result;
}

// Checks that the reference decoder gives back `expected` from exactly the packed bytes.
void expect_decodes_to(const Bytes& packed, int factor, const Bytes& expected) {
  // The decoder stops once the expected size is reached, so a last copy that runs over shows as a
  // size mismatch.
  const Unreduced r = reference_unreduce(packed, factor, expected.size());
  EXPECT_FALSE(r.index_outside_set);
  EXPECT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected);
  // Rounding up allows for at most seven padding bits. Unused trailing bytes make the packed size
  // larger than the count, and reads past the end make it smaller.
  EXPECT_EQ((r.bits_read + 7) / 8, packed.size()) << "stream longer or shorter than what it codes";
}

// ---- The reference decoder on real archives ------------------------------------------

// Little-endian field; 0 past the end (some real archives are damaged on purpose).
std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, shifting as it goes: bytes 0x50, 0x4B give 0x4B50.
  for (int i = n; i-- > 0;) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

struct RealMember {
  std::string name;
  unsigned method = 0;
  std::uint32_t crc = 0, uncompressed = 0;
  // Stays empty when the member's data range doesn't fit in the file; the member is still listed.
  Bytes packed;
};

// Members of a ZIP archive, found through its central directory.
std::vector<RealMember> read_zip(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const Bytes zip((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<RealMember> members;
  // The end record takes at least 22 bytes; this also keeps the subtraction below from wrapping.
  if (zip.size() < 22) return members;
  // Searched backwards because an archive comment may follow the end record. The search can stop
  // at 0 without a match, hence the second signature check.
  std::size_t end = zip.size() - 22;
  while (end > 0 && le(zip, end, 4) != 0x06054b50u) --end;
  if (le(zip, end, 4) != 0x06054b50u) return members;
  std::size_t at = le(zip, end + 16, 4);
  for (unsigned i = 0, n = le(zip, end + 10, 2); i < n && at + 46 <= zip.size(); ++i) {
    // A damaged entry ends the walk, and the members found before it are still returned.
    if (le(zip, at, 4) != 0x02014b50u) break;
    RealMember m;
    m.method = le(zip, at + 10, 2);
    m.crc = le(zip, at + 16, 4);
    const std::uint32_t packed_size = le(zip, at + 20, 4);
    m.uncompressed = le(zip, at + 24, 4);
    const std::size_t name_length = le(zip, at + 28, 2);
    if (at + 46 + name_length > zip.size()) break;
    m.name.assign(zip.begin() + std::ptrdiff_t(at + 46), zip.begin() + std::ptrdiff_t(at + 46 + name_length));
    const std::size_t local = le(zip, at + 42, 4);
    // The name and extra lengths are read from the local header, since its extra field may differ
    // in length from the one in the central directory.
    const std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    if (local < zip.size() && data + packed_size <= zip.size())
      m.packed.assign(zip.begin() + std::ptrdiff_t(data), zip.begin() + std::ptrdiff_t(data + packed_size));
    // The next entry starts after the 46 fixed bytes, the name, the extra field and the comment.
    at += 46 + name_length + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    members.push_back(std::move(m));
  }
  return members;
}

TEST(ReduceReference, DecodesTheReducedMembersOfRealArchives) {
  const std::filesystem::path folder = std::filesystem::path(PELMORA_FIXTURES_DIR) / "zip";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no real archives";
  std::vector<std::filesystem::path> archives;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".zip") archives.push_back(entry.path());
  // Directory iteration has no defined order; sorting keeps the reports in a stable one.
  std::sort(archives.begin(), archives.end());
  unsigned decoded = 0;
  // Indexed by method number, so slots 0 and 1 stay unused.
  bool factors_seen[6] = {};
  for (const auto& path : archives) {
    for (const RealMember& m : read_zip(path)) {
      // Methods 2 to 5 are Reduce with factors 1 to 4, hence the `- 1` in the call.
      if (m.method < 2 || m.method > 5) continue;
      SCOPED_TRACE(path.filename().string() + " " + m.name);
      const Unreduced r = reference_unreduce(m.packed, int(m.method) - 1, m.uncompressed);
      Bytes out = r.out;
      // Cuts off what a last copy wrote past the member's size. Output that came out short is
      // padded with zeros, and the CRC decides.
      out.resize(m.uncompressed);
      EXPECT_EQ(pelmora::crc32_of(out), m.crc);
      ++decoded;
      factors_seen[m.method] = true;
    }
  }
  if (decoded == 0) GTEST_SKIP() << "no reduced members among the real archives";
  // Once any reduced member is found, all four factors must have been seen, or the reference
  // decoder would be unproven for some of them.
  for (unsigned method = 2; method <= 5; ++method) EXPECT_TRUE(factors_seen[method]) << method;
}

// ---- Encoder -------------------------------------------------------------------------

TEST(ReduceEncoder, FactorLimits) {
  // The limits follow from the command byte: the longest copy is mask + 255 + 3 (factor 4: 15 +
  // 258 = 273), the farthest 256 << factor (factor 1: 512).
  struct Case {
    int factor;
    unsigned mask, max_length, max_distance;
  };
  for (const Case& c : {Case{1, 0x7f, 385, 512}, Case{2, 0x3f, 321, 1024}, Case{3, 0x1f, 289, 2048},
                        Case{4, 0x0f, 273, 4096}}) {
    EXPECT_EQ(fixtures::reduce_length_mask(c.factor), c.mask);
    EXPECT_EQ(fixtures::reduce_max_length(c.factor), c.max_length);
    EXPECT_EQ(fixtures::reduce_max_distance(c.factor), c.max_distance);
  }
  for (std::size_t n = 1; n <= 63; ++n) EXPECT_EQ(fixtures::reduce_index_bits(n), index_bits(n)) << n;
  EXPECT_THROW(fixtures::reduce_max_length(0), std::invalid_argument);
  EXPECT_THROW(fixtures::reduce_max_length(5), std::invalid_argument);
}

// Checks the bytes before follower coding. For example, factor 2, length 66, distance 1024: 66 - 3
// = 63 fills the mask, 1023 is 3 * 256 + 255, so the command is 3 << 6 | 63 = 0xFF, then extra
// length 0 and low distance 0xFF.
TEST(ReduceEncoder, EscapesLiteralsAndCopiesAsTheFormatSays) {
  struct Case {
    int factor;
    ReduceToken token;
    Bytes stream;
  };
  const Case cases[] = {
      {1, ReduceToken::lit('A'), {'A'}},
      {1, ReduceToken::lit(0x90), {0x90, 0x00}},                       // literal escape byte
      {1, ReduceToken::copy(4, 1), {0x90, 0x01, 0x00}},                // shortest copy from 1 back
      {2, ReduceToken::copy(3, 257), {0x90, 0x40, 0x00}},              // length 3 needs distance > 256
      {4, ReduceToken::copy(13, 2 * 256 + 0x41 + 1), {0x90, 0x2A, 0x41}},
      {4, ReduceToken::copy(17, 1), {0x90, 0x0E, 0x00}},               // mask - 1: no extra byte
      {4, ReduceToken::copy(18, 4096), {0x90, 0xFF, 0x00, 0xFF}},      // mask: extra byte 0
      {1, ReduceToken::copy(385, 512), {0x90, 0xFF, 0xFF, 0xFF}},      // longest and farthest
      {3, ReduceToken::copy(289, 2048), {0x90, 0xFF, 0xFF, 0xFF}},
      {2, ReduceToken::copy(66, 1024), {0x90, 0xFF, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    const ReduceToken tokens[] = {c.token};
    EXPECT_EQ(fixtures::reduce_escape(tokens, c.factor), c.stream) << "factor " << c.factor << " length "
                                                                   << c.token.length;
  }
}

TEST(ReduceEncoder, RefusesCopiesTheFactorCannotExpress) {
  const ReduceToken bad[][1] = {
      {ReduceToken::copy(3, 256)},   // command byte would be 0, the literal escape
      {ReduceToken::copy(3, 1)},
      {ReduceToken::copy(2, 300)},
      {ReduceToken::copy(386, 1)},
      {ReduceToken::copy(10, 513)},
      {ReduceToken::copy(10, 0)},
  };
  // Each token is tried alone, so one refusal can't hide another that is missing. At factor 1 the
  // limits are length 385 and distance 512.
  for (const auto& tokens : bad) EXPECT_THROW(fixtures::reduce_escape(tokens, 1), std::invalid_argument);
  // One past the farthest distance of the largest factor.
  const ReduceToken far[] = {ReduceToken::copy(10, 4097)};
  EXPECT_THROW(fixtures::reduce_escape(far, 4), std::invalid_argument);
}

TEST(ReduceEncoder, EmptySetsGivePlainBytes) {
  const ReduceToken tokens[] = {ReduceToken::lit('A'), ReduceToken::lit(0x90), ReduceToken::copy(4, 1)};
  ReduceOptions options;
  // With no followers there are no flag bits either, so after the 192 bytes of set sizes each
  // stream byte fills a whole byte.
  options.max_followers = 0;
  fixtures::LsbBitWriter w;
  for (int x = 0; x < 256; ++x) w.put(0, 6);  // 256 set sizes of 0, for bytes 255 down to 0
  w.put('A', 8);                              // literal
  w.put(0x90, 8);                             // escape ...
  w.put(0x00, 8);                             // ... 0: literal 144
  w.put(0x90, 8);                             // escape ...
  w.put(0x01, 8);                             // ... command: length 1 + 3, distance high 0
  w.put(0x00, 8);                             // distance low: 0 + 1
  EXPECT_EQ(fixtures::reduce_tokens(tokens, 2, options), w.finish());
}

TEST(ReduceEncoder, CodesBytesThroughTheFollowerSets) {
  fixtures::FollowerSets sets;
  sets[0] = {'A'};            // 1 byte: 1 index bit
  // The order within a set matters, as a follower is coded by its position: 'A' is index 2 here.
  sets['A'] = {'B', 'C', 'A'};  // 3 bytes: 2 index bits
  ReduceOptions options;
  options.follower_sets = sets;
  const Bytes stream = {'A', 'A', 'C', 'B', 'B'};
  fixtures::LsbBitWriter w;
  for (int x = 255; x >= 0; --x) {
    w.put(unsigned(sets[x].size()), 6);  // set size
    for (std::uint8_t b : sets[x]) w.put(b, 8);
  }
  w.put(0, 1), w.put(0, 1);     // after 0: 'A' is follower 0
  w.put(0, 1), w.put(2, 2);     // after 'A': 'A' is follower 2
  w.put(0, 1), w.put(1, 2);     // after 'A': 'C' is follower 1
  w.put('B', 8);                // after 'C' (empty set): 8 bits
  w.put('B', 8);                // after 'B' (empty set): 8 bits
  EXPECT_EQ(fixtures::reduce_code_bytes(stream, options), w.finish());

  // A miss costs 9 bits where an empty set would cost 8, so a set pays off only if it is hit often
  // enough.
  const Bytes miss = {'Z'};     // after 0, not in the set: 1, then 8 bits
  fixtures::LsbBitWriter m;
  for (int x = 255; x >= 0; --x) {
    m.put(unsigned(sets[x].size()), 6);
    for (std::uint8_t b : sets[x]) m.put(b, 8);
  }
  m.put(1, 1), m.put('Z', 8);
  EXPECT_EQ(fixtures::reduce_code_bytes(miss, options), m.finish());
}

TEST(ReduceEncoder, FollowerIndicesOfEveryWidth) {
  // Byte s (1 to 63) gets a set of s followers 64.., and the data visit every index of
  // every set; each follower's own set is empty, so the next context byte takes 8 bits.
  fixtures::FollowerSets sets;
  Bytes data;
  std::size_t bits = 256 * 6;
  for (unsigned s = 1; s <= 63; ++s) {
    for (unsigned i = 0; i < s; ++i) sets[s].push_back(std::uint8_t(64 + i));
    // The set itself is listed in the header at 8 bits a follower.
    bits += 8 * s;
    for (unsigned i = 0; i < s; ++i) {
      data.push_back(std::uint8_t(s));
      data.push_back(std::uint8_t(64 + i));
      // Byte s follows 0 or a byte from 64 up, whose sets are empty, so it takes 8 bits. Its
      // follower takes the flag bit and the index.
      bits += 8 + 1 + index_bits(s);
    }
  }
  ReduceOptions options;
  options.follower_sets = sets;
  // Copies would replace part of the data and upset the bit count. No byte here is above 126, so
  // there are no 0x90 escapes to count either, and the size is the same for each factor.
  options.literals_only = true;
  for (int factor = 1; factor <= 4; ++factor) {
    const Bytes packed = fixtures::reduce(data, factor, options);
    EXPECT_EQ(packed.size(), (bits + 7) / 8);
    expect_decodes_to(packed, factor, data);
  }
  fixtures::FollowerSets too_big;
  // 64 followers don't fit the six-bit size field, whose largest value is 63.
  too_big[7].assign(64, 1);
  options.follower_sets = too_big;
  EXPECT_THROW(fixtures::reduce(data, 1, options), std::invalid_argument);
}

TEST(ReduceEncoder, RoundTripsThroughTheReferenceDecoder) {
  using namespace encoder_samples;
  Bytes escapes = random(6000, 5, 3);
  for (auto& b : escapes) b = b == 2 ? 0x90 : b;  // 0x90, 0 and 1 only
  Bytes run = repeated(5000, 'x');
  // A byte not seen before can't be copied, so the stream must return to a literal after the run.
  run.push_back('y');
  const std::pair<const char*, Bytes> inputs[] = {
      {"empty", {}},
      {"one 144", {0x90}},
      {"text", text(30000, 2)},
      {"random", random(8000, 3)},
      {"escapes", escapes},
      {"run", run},
      {"bench data", fixtures::make_bench_data(100000, 4)},
  };
  struct Variant {
    const char* name;
    ReduceOptions options;
  };
  ReduceOptions literals, empty_sets, one_follower;
  literals.literals_only = true;
  empty_sets.max_followers = 0;
  one_follower.max_followers = 1;
  const Variant variants[] = {{"default", {}}, {"literals", literals}, {"empty sets", empty_sets},
                              {"one follower", one_follower}};
  for (const auto& [input_name, data] : inputs) {
    for (const Variant& v : variants) {
      for (int factor = 1; factor <= 4; ++factor) {
        SCOPED_TRACE(std::string(input_name) + ", " + v.name + ", factor " + std::to_string(factor));
        const Bytes packed = fixtures::reduce(data, factor, v.options);
        expect_decodes_to(packed, factor, data);
        // Empty sets: 192 bytes of set sizes, then every stream byte in 8 bits. Chosen sets
        // never make the stream longer than that.
        const std::size_t plain =
            192 + fixtures::reduce_escape(fixtures::reduce_parse(data, factor, v.options), factor).size();
        // Exact with empty sets, since nothing is left to choose; otherwise only an upper bound.
        if (v.options.max_followers == 0) EXPECT_EQ(packed.size(), plain);
        else EXPECT_LE(packed.size(), plain);
      }
    }
  }
}

TEST(ReduceEncoder, ParsesWithinTheFactorsLimits) {
  // Long runs and far repeats: the parse must use copies right up to each factor's limits.
  Bytes data = encoder_samples::random(4096, 7);
  // A separate copy, because inserting a vector's own range into itself is not allowed: growth
  // would invalidate the iterators.
  const Bytes head(data.begin(), data.end());
  // Only factor 4 reaches 4096 back; for the smaller factors this repeat lies out of range.
  data.insert(data.end(), head.begin(), head.end());  // repeat from 4096 back
  data.insert(data.end(), 2000, 'z');                 // a long run
  for (int factor = 1; factor <= 4; ++factor) {
    SCOPED_TRACE(factor);
    const auto tokens = fixtures::reduce_parse(data, factor);
    unsigned longest = 0, farthest = 0;
    for (const ReduceToken& t : tokens) {
      // Length 0 marks a literal.
      if (t.length == 0) continue;
      longest = std::max<unsigned>(longest, t.length);
      farthest = std::max<unsigned>(farthest, t.distance);
      // Such a copy would need command byte 0, which means a literal 0x90.
      EXPECT_FALSE(t.length == 3 && t.distance <= 256);
    }
    // The run of 2000 is longer than any factor's longest copy, so the limit must be met exactly.
    // The farthest distance is only held to its bound.
    EXPECT_EQ(longest, fixtures::reduce_max_length(factor));
    EXPECT_LE(farthest, fixtures::reduce_max_distance(factor));
    // Expanding the tokens directly tells a wrong parse apart from wrong coding, which the next
    // check covers.
    EXPECT_TRUE(fixtures::reduce_expand_tokens(tokens) == data);
    expect_decodes_to(fixtures::reduce(data, factor), factor, data);
  }
}

TEST(ReduceEncoder, CopiesAtTheLimitsAndBeforeTheStart) {
  for (int factor = 1; factor <= 4; ++factor) {
    SCOPED_TRACE(factor);
    const unsigned mask = fixtures::reduce_length_mask(factor);
    const auto longest = std::uint16_t(fixtures::reduce_max_length(factor));
    const auto farthest = std::uint16_t(fixtures::reduce_max_distance(factor));
    std::vector<ReduceToken> tokens = {ReduceToken::copy(20, 7)};  // before the first byte: zeros
    // 5000 literals give more history than the farthest distance of 4096, so the later copies at
    // the limits read real bytes and not the zeros before the start.
    for (std::uint8_t b : encoder_samples::random(5000, 9)) tokens.push_back(ReduceToken::lit(b));
    for (const ReduceToken t : {ReduceToken::copy(longest, farthest), ReduceToken::copy(longest, 1),
                                ReduceToken::copy(std::uint16_t(mask + 2), 300),  // longest without extra byte
                                ReduceToken::copy(std::uint16_t(mask + 3), 256),  // extra byte 0
                                ReduceToken::copy(3, 257), ReduceToken::copy(4, 256),
                                ReduceToken::copy(5, std::uint16_t(farthest - 1)), ReduceToken::lit(0x90),
                                ReduceToken::copy(9, 1)})
      tokens.push_back(t);
    // The tokens are chosen by hand and coded as they stand, so the limits are tested whether or
    // not the parser would pick such copies.
    const Bytes expected = fixtures::reduce_expand_tokens(tokens);
    EXPECT_TRUE(std::all_of(expected.begin(), expected.begin() + 20, [](std::uint8_t b) { return b == 0; }));
    expect_decodes_to(fixtures::reduce_tokens(tokens, factor), factor, expected);
  }
}

TEST(ReduceEncoder, BenchMembersDecode) {
  for (int method = 2; method <= 5; ++method) {
    const fixtures::BenchMember m = fixtures::make_bench_member(method, 300000);
    EXPECT_EQ(m.name, "reduced" + std::to_string(method - 1) + ".bin");
    EXPECT_EQ(m.crc, pelmora::crc32_of(m.data));
    // A stream could decode correctly and still hardly compress; the bench members must shrink by
    // more than a quarter.
    EXPECT_LT(m.packed.size(), m.data.size() * 3 / 4);
    expect_decodes_to(m.packed, method - 1, m.data);
  }
}

}  // namespace
