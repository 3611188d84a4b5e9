// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate in chunks against the sequential Inflate: every stream is decoded by
// chunked_inflate at several small chunk sizes and by inflate_member through the real
// input and output path, and the two must agree on the result, the bytes, the CRC-32, the
// note on standard error and the window the decode leaves (which pins the output position
// of a failure inside the last 32 KiB round, whose bytes the sequential decoder does not
// hand on). Streams: hand-built ones where false block starts are likely, zlib's at every
// level and strategy and with flushes, and damaged ones. Also the pieces: the block-start
// search, the markers of a chunk decoded without its window and their replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef PELMORA_HAVE_ZLIB
#include <zlib.h>
#endif

#include "corvune/decompress/chunk_inflate.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/parallel_inflate.hpp"
#include "corvune/decompress/window.hpp"
#include "fuzz/support/inflate_contexts.hpp"
#include "shared/crc32.hpp"
#include "tests/inflate/deflate_writer.hpp"
#include "tests/inflate/sample_data.hpp"
#include "tests/support/decode_harness.hpp"
#include "tests/support/shell_run.hpp"
#include "tools/fixtures/zip_writer.hpp"
#include "corvune/extract/output.hpp"
#include "tools/reference/chunked_inflate.hpp"

namespace {

using deflate_test::DeflateWriter;
using inflate_test::binary_data;
using inflate_test::random_data;
using inflate_test::text_data;
using Bytes = std::vector<std::uint8_t>;
using Window = std::array<std::uint8_t, corvune::CHUNK_HISTORY>;

Window zero_window() { return Window{}; }
Window pattern_window(unsigned seed) {
  Window w;
  std::mt19937 rng(seed);
  for (auto& b : w) b = std::uint8_t(rng());
  return w;
}

// ---------------------------------------------------------------------------------------
// The sequential reference

struct Sequential {
  int result = 0;
  Bytes output;  // what it handed on: whole 32 KiB rounds before a failure
  std::uint32_t crc = 0;
  std::string err;
  Window window{};  // the shared window as the decode left it
};

Sequential sequential(const Bytes& stream, const Window& before) {
  Sequential s;
  const auto outcome = testing_support::run_decoder(stream, {.uncompressed_size = 100000}, [&] {
    std::memcpy(corvune::work_area.bytes.data(), before.data(), before.size());
    const int r = corvune::inflate_member(corvune::main_decode_context()).code;
    std::memcpy(s.window.data(), corvune::work_area.bytes.data(), s.window.size());
    return r;
  });
  s.result = outcome.result;
  s.output = outcome.output;
  s.crc = outcome.crc;
  s.err = outcome.err;
  return s;
}

// The circular window after `n` bytes of `output` were written into `before`.
Window window_after(const Window& before, const Bytes& output) {
  Window w = before;
  for (std::size_t i = 0; i < output.size(); ++i) w[i % w.size()] = output[i];
  return w;
}

std::string note_text(corvune::InflateNote note) {
  switch (note) {
    case corvune::InflateNote::INCOMPLETE_LITERAL_TREE: return " incomplete literal tree\n";
    case corvune::InflateNote::INCOMPLETE_DISTANCE_TREE: return " incomplete distance tree\n";
    default: return "";
  }
}

struct Totals {
  std::size_t chunks = 0, found = 0, accepted = 0;
  std::size_t parallel_taken = 0;  // chunks whose output ParallelInflate took
  std::size_t parallel_resolved_ahead = 0;  // of them, with their markers replaced by a worker
};

// A ParallelInflate of three workers for each chunk size, kept for the whole test run;
// adaptive ones go on without jobs where the caller alone is faster.
corvune::ParallelInflate& parallel_for(std::size_t chunk_size, bool adaptive = false) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<corvune::ParallelInflate>> instances;
  std::unique_ptr<corvune::ParallelInflate>& p = instances[{chunk_size, adaptive}];
  if (!p) {
    p = std::make_unique<corvune::ParallelInflate>(3, chunk_size);
    p->set_adaptive(adaptive);
  }
  return *p;
}

// ParallelInflate at each chunk size of 4 KiB or more (smaller ones only multiply the jobs,
// each of which reads 96 KiB ahead), into a sink that hands every round on and into one
// that takes known CRCs, against the fast Inflate in the same context: everything the
// decode does that can be seen must agree.
struct ParallelTotals {
  std::size_t taken = 0, taken_slid = 0, resolved_ahead = 0;
};
ParallelTotals expect_parallel_as_sequential(const Bytes& stream, const std::vector<std::size_t>& chunk_sizes,
                                             const Window& before,
                                             std::uint64_t output_limit = corvune::NO_OUTPUT_LIMIT) {
  const pelmora_fuzz::InflateRun direct = pelmora_fuzz::run_inflate(stream, before, output_limit, nullptr);
  ParallelTotals taken;
  bool crc_sink_tried = false;
  using pelmora_fuzz::RoundsTaken;
  const auto named = [](RoundsTaken r) {
    return r == RoundsTaken::ONE_BY_ONE ? "" : r == RoundsTaken::TOGETHER ? ", rounds together" : ", known CRCs";
  };
  for (std::size_t chunk_size : chunk_sizes) {
    if (chunk_size < 4096) continue;
    for (RoundsTaken rounds : {RoundsTaken::ONE_BY_ONE, RoundsTaken::TOGETHER, RoundsTaken::CRC_ONLY}) {
      // one size is enough for the CRCs
      if (rounds == RoundsTaken::CRC_ONLY && std::exchange(crc_sink_tried, true)) continue;
      SCOPED_TRACE("parallel, chunk size " + std::to_string(chunk_size) + named(rounds));
      const pelmora_fuzz::InflateRun run =
          pelmora_fuzz::run_inflate(stream, before, output_limit, &parallel_for(chunk_size), rounds);
      EXPECT_EQ(pelmora_fuzz::inflate_difference(run, direct), "");
      taken.taken += run.stats.taken;
      taken.taken_slid += run.stats.taken_slid;
      taken.resolved_ahead += run.stats.resolved_ahead;
    }
  }
  // Whatever the adaptive decode makes of the jobs (waits cut short, jobs stopped, none
  // started), the outcome is the same.
  for (RoundsTaken rounds : {RoundsTaken::ONE_BY_ONE, RoundsTaken::TOGETHER, RoundsTaken::CRC_ONLY}) {
    SCOPED_TRACE(std::string("adaptive, chunk size 16384") + named(rounds));
    const pelmora_fuzz::InflateRun run =
        pelmora_fuzz::run_inflate(stream, before, output_limit, &parallel_for(16384, true), rounds);
    EXPECT_EQ(pelmora_fuzz::inflate_difference(run, direct), "");
  }
  return taken;
}

// Decodes `stream` in chunks of each size and requires the sequential decoder's outcome.
Totals expect_as_sequential(const Bytes& stream, const std::vector<std::size_t>& chunk_sizes,
                            const Window& before = zero_window()) {
  const Sequential s = sequential(stream, before);
  Totals t;
  const ParallelTotals p = expect_parallel_as_sequential(stream, chunk_sizes, before);
  t.parallel_taken = p.taken;
  t.parallel_resolved_ahead = p.resolved_ahead;
  for (std::size_t chunk_size : chunk_sizes) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk_size));
    const corvune::ChunkedInflate c = corvune::chunked_inflate(stream, chunk_size, before);
    t.chunks += c.chunks;
    t.found += c.chunks_found;
    t.accepted += c.chunks_accepted;
    EXPECT_EQ(c.result, s.result);
    EXPECT_EQ(note_text(c.note), s.err);
    EXPECT_EQ(c.crc, pelmora::crc32_of(c.output));
    if (c.result == corvune::INFLATE_OK) {
      EXPECT_EQ(c.output.size(), s.output.size());
      EXPECT_TRUE(c.output == s.output);
      EXPECT_EQ(c.crc, s.crc);
    } else {
      // The sequential decoder hands on whole rounds only.
      const std::size_t rounds = c.output.size() / corvune::CHUNK_HISTORY * corvune::CHUNK_HISTORY;
      EXPECT_EQ(s.output.size(), rounds) << "failure after " << c.output.size() << " bytes";
      EXPECT_TRUE(std::equal(s.output.begin(), s.output.end(), c.output.begin()));
    }
    EXPECT_TRUE(window_after(before, c.output) == s.window) << "the failure lies elsewhere";
    if (::testing::Test::HasFailure()) break;
  }
  return t;
}

const std::vector<std::size_t> small_chunks = {1024, 3000, 4096, 16384, 65536};

// ---------------------------------------------------------------------------------------
// Data and hand-built streams

Bytes mixed_data(std::size_t n, unsigned seed) {
  Bytes out;
  unsigned k = 0;
  while (out.size() < n) {
    const std::size_t piece = 20000 + (seed * 7919 + k * 104729) % 40000;
    const Bytes part = k % 3 == 0 ? text_data(piece, seed + k) : k % 3 == 1 ? binary_data(piece, seed + k)
                                                                            : random_data(piece / 8, seed + k);
    out.insert(out.end(), part.begin(), part.end());
    ++k;
  }
  out.resize(n);
  return out;
}

// Writes blocks of the kinds asked for, with random symbols: literals, and matches whose
// distance reaches at most `reach` bytes before the block's output (and never past the
// output so far unless `before_start`).
struct BlockMaker {
  DeflateWriter d;
  std::mt19937 rng;
  std::size_t produced = 0;
  bool before_start = false;

  explicit BlockMaker(unsigned seed) : rng(seed) {}

  void symbols(std::size_t count, unsigned max_distance) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t reach = before_start ? max_distance : std::min<std::size_t>(max_distance, produced);
      if (reach == 0 || rng() % 3 == 0) {
        d.literal(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 8);
        ++produced;
      } else {
        const unsigned length = rng() % 4 == 0 ? 3 + rng() % 256 : 3 + rng() % 12;
        const unsigned distance = unsigned(1 + rng() % reach);
        d.match(length, distance);
        produced += length;
      }
    }
  }
  void dynamic_block(std::size_t count, unsigned max_distance = 32768, bool final = false) {
    d.dynamic(final, deflate_test::random_complete_lengths(rng, 286, 15, rng() % 2),
              deflate_test::random_complete_lengths(rng, 30, 15, false));
    symbols(count, max_distance);
    d.end_of_block();
  }
  void fixed_block(std::size_t count, unsigned max_distance = 32768, bool final = false) {
    d.fixed(final);
    symbols(count, max_distance);
    d.end_of_block();
  }
  void stored_block(const Bytes& bytes, bool final = false) {
    d.stored(bytes, final);
    produced += bytes.size();
  }
  // The next block's first bit.
  std::uint64_t bit() const { return 8 * std::uint64_t(d.w.bytes.size()) + d.w.count; }
  Bytes finish() { return d.finish(); }
};

// The blocks of a sound stream: first bit, type and final flag, a block per decode.
struct BlockStart {
  std::uint64_t bit;
  unsigned type;
  bool final;
};
std::vector<BlockStart> block_starts(const Bytes& stream) {
  std::vector<BlockStart> blocks;
  auto tables = corvune::make_chunk_tables();
  const Window zeros{};
  corvune::ChunkOutput out;
  corvune::decode_chunk(stream, 0, 0, zeros.data(), *tables, out);
  while (!out.done()) {
    const std::uint64_t bit = out.end_bit;
    const unsigned header = unsigned(stream[bit / 8] | (bit / 8 + 1 < stream.size() ? stream[bit / 8 + 1] << 8 : 0)) >> (bit % 8);
    blocks.push_back({bit, (header >> 1) & 3, (header & 1) != 0});
    corvune::continue_chunk(stream, bit + 1, *tables, out);
  }
  EXPECT_EQ(out.result, 0);
  return blocks;
}

#ifdef PELMORA_HAVE_ZLIB
// zlib with a strategy, and a flush every `flush_every` bytes of input (0: none).
Bytes zlib_stream(const Bytes& data, int level, int strategy, std::size_t flush_every = 0, int flush = Z_SYNC_FLUSH,
                  int memory_level = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, memory_level, strategy), Z_OK);
  Bytes out(deflateBound(&z, uLong(data.size())) + 64 + (flush_every ? 16 * (data.size() / flush_every + 1) : 0));
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  std::size_t at = 0;
  do {
    const std::size_t n = flush_every ? std::min(flush_every, data.size() - at) : data.size() - at;
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = uInt(n);
    at += n;
    const bool last = at == data.size();
    const int r = deflate(&z, last ? Z_FINISH : flush);
    EXPECT_EQ(r, last ? Z_STREAM_END : Z_OK);
  } while (at < data.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What zlib makes of the stream: whether it reaches the final block's end, and the bytes
// it took.
std::size_t zlib_consumed(const Bytes& stream) {
  z_stream z{};
  inflateInit2(&z, -15);
  Bytes out(1 << 16);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    r = inflate(&z, Z_NO_FLUSH);
  }
  const std::size_t taken = r == Z_STREAM_END ? z.total_in : 0;
  inflateEnd(&z);
  return taken;
}
#endif

// ---------------------------------------------------------------------------------------
// Hand-built streams

struct Crafted {
  const char* name;
  Bytes (*make)();
};

// Stored blocks that hold the bytes of other block headers: a whole deflate stream of
// non-final dynamic and stored blocks, and headers of empty stored blocks at every bit
// offset (LEN and NLEN after zero bits) -- starts that stage 1 accepts and stage 3 must
// refuse.
Bytes stored_lookalikes() {
  BlockMaker inner(11);
  for (int i = 0; i < 6; ++i) inner.dynamic_block(3000);
  inner.stored_block(text_data(3000, 3));
  inner.dynamic_block(3000);
  const Bytes fake = inner.finish();
  BlockMaker m(12);
  for (std::size_t at = 0; at < fake.size(); at += 20000)
    m.stored_block(Bytes(fake.begin() + at, fake.begin() + std::min(fake.size(), at + 20000)));
  Bytes headers;
  for (int k = 0; k < 400; ++k) {
    const std::uint16_t len = std::uint16_t(k % 7 == 0 ? 0 : 1 + k % 50);
    headers.push_back(std::uint8_t(0x00));
    headers.push_back(std::uint8_t(len));
    headers.push_back(std::uint8_t(len >> 8));
    headers.push_back(std::uint8_t(~len));
    headers.push_back(std::uint8_t(~len >> 8));
    headers.insert(headers.end(), len, std::uint8_t('h'));
  }
  m.stored_block(headers);
  m.dynamic_block(5000);
  m.stored_block(Bytes(fake.begin(), fake.begin() + 30000), true);
  return m.finish();
}

// Thousands of tiny blocks of every kind, some empty.
Bytes tiny_blocks() {
  BlockMaker m(13);
  for (int i = 0; i < 3000; ++i) {
    switch (m.rng() % 4) {
      case 0: m.fixed_block(m.rng() % 6); break;
      case 1: m.dynamic_block(m.rng() % 10); break;
      case 2: m.stored_block(text_data(m.rng() % 5, i)); break;
      default: m.stored_block({}); break;
    }
  }
  m.fixed_block(3, 32768, true);
  return m.finish();
}

// Only fixed-code blocks, which stage 1 never takes: everything is decoded on from chunk 0.
Bytes fixed_only() {
  BlockMaker m(14);
  for (int i = 0; i < 60; ++i) m.fixed_block(2000 + m.rng() % 3000);
  m.fixed_block(100, 32768, true);
  return m.finish();
}

// Runs of 258 at distance 1 over many chunks, in dynamic blocks, with a byte change now and
// then.
Bytes long_runs() {
  BlockMaker m(15);
  for (int b = 0; b < 12; ++b) {
    m.d.dynamic(false, deflate_test::random_complete_lengths(m.rng, 286, 15, false),
                deflate_test::random_complete_lengths(m.rng, 30, 15, false));
    for (int i = 0; i < 3000; ++i) {
      if (i % 500 == 0) m.d.literal('a' + b);
      m.d.match(258, 1);
    }
    m.d.end_of_block();
  }
  m.d.fixed(true);
  m.d.literal('z');
  m.d.end_of_block();
  return m.finish();
}

// Matches 32768 and nearly that far back in every block: a chunk's copies reach into the
// previous chunk's last 32 KiB, markers copy markers, and some stay until the end.
Bytes far_matches() {
  BlockMaker m(16);
  m.stored_block(random_data(40000, 17));
  for (int b = 0; b < 40; ++b) {
    m.d.dynamic(false, deflate_test::random_complete_lengths(m.rng, 286, 15, true),
                deflate_test::random_complete_lengths(m.rng, 30, 15, false));
    for (int i = 0; i < 600; ++i) {
      const unsigned distance = i % 3 == 0 ? 32768 : 32768 - m.rng() % 4000;
      const unsigned length = 3 + m.rng() % 256;
      m.d.match(length, distance);
      if (i % 50 == 0) m.d.literal(m.rng() % 256);
    }
    m.d.end_of_block();
  }
  m.fixed_block(10, 32768, true);
  return m.finish();
}

// Runs 32768 back after 32 KiB of noise, in dynamic blocks: no copy ever lies inside the
// chunk, so a decode without the window never goes over to bytes.
Bytes runs_at_window_distance(int blocks) {
  BlockMaker m(31);
  m.stored_block(random_data(32768, 32));
  for (int b = 0; b < blocks; ++b) {
    m.d.dynamic(false, deflate_test::random_complete_lengths(m.rng, 286, 15, true),
                deflate_test::random_complete_lengths(m.rng, 30, 15, false));
    for (int i = 0; i < 1000; ++i) m.d.match(258, 32768);
    m.d.end_of_block();
  }
  m.fixed_block(10, 32768, true);
  return m.finish();
}

Bytes window_distance_runs() { return runs_at_window_distance(12); }

// Random mixtures of the three kinds with ordinary matches.
Bytes mixture() {
  BlockMaker m(18);
  for (int i = 0; i < 80; ++i) {
    switch (m.rng() % 5) {
      case 0: m.fixed_block(500 + m.rng() % 2000); break;
      case 1: m.stored_block(mixed_data(1000 + m.rng() % 30000, i)); break;
      default: m.dynamic_block(500 + m.rng() % 4000); break;
    }
  }
  m.dynamic_block(100, 32768, true);
  return m.finish();
}

// A dynamic block whose code lengths start with a repeat (16) of the previous length,
// which the sequential decoder takes as a repeat of 0 and stage 1 never takes as a start.
void repeat_first_block(BlockMaker& m) {
  std::vector<std::pair<unsigned, unsigned>> sequence = {{16, 0}};  // three zero lengths (literals 0-2)
  auto literal_lengths = deflate_test::random_complete_lengths(m.rng, 283, 15, false);
  literal_lengths.insert(literal_lengths.begin(), 3, 0);
  const auto distance_lengths = deflate_test::random_complete_lengths(m.rng, 30, 15, false);
  for (std::size_t i = 3; i < literal_lengths.size(); ++i) sequence.push_back({literal_lengths[i], 0});
  for (auto l : distance_lengths) sequence.push_back({l, 0});
  // The code-length code: 0-15 five bits, 16 two, 17 and 18 three: complete.
  std::array<std::uint16_t, 19> cl{};
  for (unsigned s = 0; s < 16; ++s) cl[s] = 5;
  cl[16] = 2;
  cl[17] = 3;
  cl[18] = 3;
  m.d.dynamic_raw(false, 286 - 257, 30 - 1, cl, 19, sequence);
  m.d.literals = deflate_test::HuffmanCode(literal_lengths);
  m.d.distances = deflate_test::HuffmanCode(distance_lengths);
  for (int i = 0; i < 3000; ++i) {
    if (m.rng() % 2) m.d.literal(3 + m.rng() % 200);
    else m.d.match(3 + m.rng() % 100, 1 + m.rng() % 1000);
  }
  m.d.end_of_block();
  m.produced += 1000;  // at least
}
Bytes repeat_first() {
  BlockMaker m(19);
  m.dynamic_block(4000);
  for (int b = 0; b < 20; ++b) repeat_first_block(m);
  m.fixed_block(5, 32768, true);
  return m.finish();
}

const std::vector<Crafted>& crafted_streams() {
  static const std::vector<Crafted> streams = {
      {"stored lookalikes", stored_lookalikes}, {"tiny blocks", tiny_blocks}, {"fixed only", fixed_only},
      {"long runs", long_runs},                 {"far matches", far_matches}, {"mixture", mixture},
      {"runs at the window's distance", window_distance_runs},
      {"repeat first", repeat_first},
  };
  return streams;
}

TEST(ChunkInflate, CraftedStreamsAsSequential) {
  for (const Crafted& c : crafted_streams()) {
    SCOPED_TRACE(c.name);
    const Bytes stream = c.make();
    ASSERT_EQ(sequential(stream, zero_window()).result, 0) << "the stream itself is sound";
    const Totals t = expect_as_sequential(stream, small_chunks);
    EXPECT_GT(t.chunks, std::size_t(5));
    if (std::string(c.name) == "stored lookalikes") {
      EXPECT_GT(t.found, t.accepted) << "no false start was met";
    }
    if (std::string(c.name) == "far matches" || std::string(c.name) == "mixture") {
      EXPECT_GT(t.accepted, 0u);
    }
  }
}

// Copies from before the first byte read the window given, in chunk 0 and after it.
TEST(ChunkInflate, GivenWindowAsSequential) {
  BlockMaker m(20);
  m.before_start = true;
  for (int i = 0; i < 20; ++i) m.dynamic_block(3000);
  m.fixed_block(3000, 32768, true);
  const Bytes stream = m.finish();
  const Window w = pattern_window(21);
  ASSERT_EQ(sequential(stream, w).result, 0);
  expect_as_sequential(stream, small_chunks, w);
}

// ---------------------------------------------------------------------------------------
// zlib's streams

#ifdef PELMORA_HAVE_ZLIB
TEST(ChunkInflate, ZlibLevelsAsSequential) {
  const Bytes data = mixed_data(600000, 1);
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    Bytes stream = fixtures::raw_deflate(data, level);
    expect_as_sequential(stream, small_chunks);
    // Every chunk whose first block boundary starts a stored or dynamic block is taken:
    // the decode before it stops there, and stage 1 finds it (no false start before it).
    const std::vector<BlockStart> blocks = block_starts(stream);
    ASSERT_GT(blocks.size(), level == 0 ? 9u : 2u);
    for (std::size_t chunk_size : small_chunks) {
      SCOPED_TRACE("chunk size " + std::to_string(chunk_size));
      std::size_t takeable = 0;
      for (std::size_t k = 1; k * chunk_size < stream.size(); ++k) {
        auto first = std::find_if(blocks.begin(), blocks.end(), [&](const BlockStart& b) { return b.bit >= 8 * k * chunk_size; });
        if (first != blocks.end() && first->bit < 8 * (k + 1) * chunk_size && !first->final && first->type != 1)
          ++takeable;
      }
      EXPECT_EQ(corvune::chunked_inflate(stream, chunk_size).chunks_accepted, takeable);
    }
    // The end of the final block: where zlib stops taking bytes, also with bytes after it.
    const std::size_t taken = zlib_consumed(stream);
    stream.insert(stream.end(), 100, 0x5C);
    for (std::size_t chunk_size : {1024u, 16384u}) {
      const corvune::ChunkedInflate c = corvune::chunked_inflate(stream, chunk_size);
      EXPECT_EQ(c.result, 0);
      EXPECT_TRUE(c.output == data);
      EXPECT_EQ((c.end_bit + 7) / 8, taken);
    }
  }
}

TEST(ChunkInflate, ZlibStrategiesAndFlushesAsSequential) {
  const Bytes data = mixed_data(300000, 2);
  struct Case {
    int level, strategy;
    std::size_t flush_every;
    int flush;
  };
  const Case cases[] = {
      {6, Z_FILTERED, 0, Z_NO_FLUSH},       {6, Z_HUFFMAN_ONLY, 0, Z_NO_FLUSH},  {6, Z_RLE, 0, Z_NO_FLUSH},
      {6, Z_FIXED, 0, Z_NO_FLUSH},          {1, Z_DEFAULT_STRATEGY, 5000, Z_SYNC_FLUSH},
      {9, Z_DEFAULT_STRATEGY, 777, Z_SYNC_FLUSH}, {6, Z_DEFAULT_STRATEGY, 20000, Z_FULL_FLUSH},
      {6, Z_DEFAULT_STRATEGY, 3000, Z_BLOCK},     {0, Z_DEFAULT_STRATEGY, 100, Z_SYNC_FLUSH},
      {6, Z_FIXED, 4000, Z_SYNC_FLUSH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " strategy " + std::to_string(c.strategy) + " flush " +
                 std::to_string(c.flush) + " every " + std::to_string(c.flush_every));
    const Bytes stream = zlib_stream(data, c.level, c.strategy, c.flush_every, c.flush);
    expect_as_sequential(stream, small_chunks);
  }
}
// Streams of many blocks (zlib's memory level sets a block's symbols: 1 << (level + 6)),
// so that chunks of 16 and 64 KiB hold several: the parallel decode takes chunks' output
// and still gives the sequential decoder's outcome.
TEST(ChunkInflate, ParallelTakesChunksOfManyBlocks) {
  const Bytes data = mixed_data(1500000, 5);
  for (int level : {1, 6, 9}) {
    for (int memory_level : {2, 4}) {
      SCOPED_TRACE("level " + std::to_string(level) + " memory level " + std::to_string(memory_level));
      const Bytes stream = zlib_stream(data, level, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, memory_level);
      const std::size_t chunks = stream.size() / 16384 + stream.size() / 65536;
      const Totals t = expect_as_sequential(stream, {16384, 65536});
      EXPECT_GT(t.parallel_taken, chunks) << "of " << chunks << " chunks, twice over";
      // The workers replaced the markers of most (all but chunk 1 and those whose start
      // the chunk before did not reach).
      EXPECT_GT(2 * t.parallel_resolved_ahead, t.parallel_taken);
    }
  }
}
#endif

// Streams of other encoders, when they are installed: 7-Zip's Deflate at its strongest
// (taken out of its zip) and libdeflate's level 12 (out of its gzip wrapping).
std::optional<Bytes> made_by(const std::string& tool, const Bytes& data) {
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  testing_support::ScratchDir dir;
  const std::string in = dir.path + "/data.bin";
  dir.write_file("data.bin", data);
  if (tool == "7zz") {
    const std::string zip = dir.path + "/data.zip";
    if (std::system(("7zz a -tzip -mm=Deflate -mx=9 -bd '" + zip + "' '" + in + "' >/dev/null 2>&1").c_str()) != 0)
      return std::nullopt;
    const Bytes z = dir.read_file("data.zip");
    if (z.size() < 30) return std::nullopt;
    const std::size_t size = z[18] | z[19] << 8 | z[20] << 16 | std::size_t(z[21]) << 24;
    const std::size_t at = 30 + (z[26] | z[27] << 8) + (z[28] | z[29] << 8);
    if (at + size > z.size()) return std::nullopt;
    return Bytes(z.begin() + std::ptrdiff_t(at), z.begin() + std::ptrdiff_t(at + size));
  }
  if (std::system(("libdeflate-gzip -12 -c '" + in + "' > '" + dir.path + "/data.gz' 2>/dev/null").c_str()) != 0)
    return std::nullopt;
  const Bytes g = dir.read_file("data.gz");
  if (g.size() < 18 || g[0] != 0x1F || g[1] != 0x8B) return std::nullopt;
  std::size_t at = 10;
  if (g[3] & 4) at += 2 + (g[10] | g[11] << 8);
  for (int flag : {8, 16})
    if (g[3] & flag)
      while (at < g.size() && g[at++] != 0) {
      }
  if (g[3] & 2) at += 2;
  if (at + 8 > g.size()) return std::nullopt;
  return Bytes(g.begin() + std::ptrdiff_t(at), g.end() - 8);
}

TEST(ChunkInflate, OtherEncodersAsSequential) {
  const Bytes data = mixed_data(2000000, 6);
  for (const char* tool : {"7zz", "libdeflate-gzip"}) {
    SCOPED_TRACE(tool);
    const std::optional<Bytes> stream = made_by(tool, data);
    if (!stream) {
      std::printf("%s is not installed: its streams are not tried\n", tool);
      continue;
    }
    ASSERT_TRUE(sequential(*stream, zero_window()).output == data);
    expect_as_sequential(*stream, {16384, 65536});
  }
}

// The member's output limit falls inside chunks taken, on a round boundary and between:
// the parallel decode stops where the sequential one does, with the same rounds.
TEST(ChunkInflate, ParallelStopsAtTheOutputLimitAsSequential) {
  const Bytes data = mixed_data(900000, 7);
  const Bytes stream = fixtures::raw_deflate(data, 6, 2);
  for (std::uint64_t limit : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(32768), std::uint64_t(32769),
                              std::uint64_t(300000), std::uint64_t(5 * 32768), std::uint64_t(data.size() - 1),
                              std::uint64_t(data.size()), std::uint64_t(data.size() + 1)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    expect_parallel_as_sequential(stream, {4096, 16384}, zero_window(), limit);
  }
}

// Chunks whose output is larger than the sliding span (a quarter MiB at these chunk
// sizes): into a sink that takes CRCs, the jobs keep only the ends of their output and the
// CRC of the rest; sound, damaged, cut and with output limits, as the sequential decoder.
TEST(ChunkInflate, ParallelSlidingOutputAsSequential) {
  const Bytes data = mixed_data(5000000, 8);
  const Bytes stream = fixtures::raw_deflate(data, 6, 4);
  std::vector<std::pair<std::string, Bytes>> cases = {{"sound", stream}};
  for (std::size_t at : {stream.size() / 3, stream.size() / 2 + 777, stream.size() - 5000}) {
    Bytes damaged = stream;
    damaged[at] ^= 0x08;
    cases.push_back({"flipped at " + std::to_string(at), damaged});
    cases.push_back({"cut at " + std::to_string(at), Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(at))});
  }
  std::size_t slid = 0;
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    slid += expect_parallel_as_sequential(s, {262144}, zero_window()).taken_slid;
  }
  EXPECT_GT(slid, 10u);
  for (std::uint64_t limit : {std::uint64_t(1000000), std::uint64_t(3 * 1048576 + 5), std::uint64_t(data.size() - 1)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    expect_parallel_as_sequential(stream, {262144}, zero_window(), limit);
  }
}

// ---------------------------------------------------------------------------------------
// Damaged streams

// A bit flipped early, in the middle, in the last block and at random places, and the
// stream cut inside every chunk: the same failure, after the same bytes.
TEST(ChunkInflate, DamagedStreamsFailAsSequential) {
  // A final fixed block after a stored one: its end-of-block code has the last byte to
  // itself (bits 11-17 of the block).
  BlockMaker end(30);
  for (int i = 0; i < 10; ++i) end.dynamic_block(3000);
  end.stored_block(text_data(100, 31));
  end.fixed_block(1, 32768, true);
  std::vector<std::pair<std::string, Bytes>> bases = {
      {"mixture", mixture()}, {"far matches", far_matches()}, {"last code alone", end.finish()}};
#ifdef PELMORA_HAVE_ZLIB
  bases.push_back({"zlib 6", fixtures::raw_deflate(mixed_data(400000, 3), 6)});
  bases.push_back({"zlib 0", fixtures::raw_deflate(mixed_data(150000, 4), 0)});
#endif
  const std::vector<std::size_t> chunks = {2048, 16384};
  for (const auto& [name, stream] : bases) {
    std::mt19937 rng(unsigned(stream.size()));
    std::vector<std::size_t> flips = {8 * 10 + 3, 8 * (stream.size() / 2) + 5, 8 * (stream.size() - 20) + 1};
    // The last bytes cut: the final end-of-block code reads zero bits.
    for (std::size_t cut : {1, 2, 3}) {
      SCOPED_TRACE(name + ": last " + std::to_string(cut) + " bytes cut");
      expect_as_sequential(Bytes(stream.begin(), stream.end() - std::ptrdiff_t(cut)), chunks);
    }
    for (int i = 0; i < 12; ++i) flips.push_back(rng() % (8 * stream.size()));
    for (std::size_t bit : flips) {
      SCOPED_TRACE(name + ": bit " + std::to_string(bit) + " flipped");
      Bytes damaged = stream;
      damaged[bit / 8] ^= std::uint8_t(1u << (bit % 8));
      expect_as_sequential(damaged, chunks);
    }
    // Inside every chunk of 16 KiB, and every seventh of 2 KiB.
    for (std::size_t chunk : chunks) {
      const std::size_t stride = chunk < 16384 ? 7 * chunk : chunk;
      for (std::size_t cut = chunk / 2; cut < stream.size(); cut += stride + 1) {
        SCOPED_TRACE(name + ": cut at " + std::to_string(cut));
        const Bytes prefix(stream.begin(), stream.begin() + cut);
        expect_as_sequential(prefix, {chunk});
      }
    }
  }
}

// Damage in a block's header: each of the sequential decoder's header checks, with the
// same result and note, at a block boundary inside a later chunk.
TEST(ChunkInflate, DamagedHeadersFailAsSequential) {
  struct Case {
    const char* name;
    void (*damage)(DeflateWriter& d);
  };
  const Case cases[] = {
      {"reserved type", [](DeflateWriter& d) { d.block_header(false, 3); }},
      {"stored complement", [](DeflateWriter& d) { d.stored(Bytes(10, 1), false, false); }},
      {"too many lengths",
       [](DeflateWriter& d) {
         std::array<std::uint16_t, 19> cl{};
         for (unsigned s = 0; s < 16; ++s) cl[s] = 4;
         d.dynamic_raw(false, 30, 0, cl, 19, {});
       }},
      {"over-subscribed literal code",
       [](DeflateWriter& d) {
         std::vector<std::uint16_t> lit(286, 8);
         d.dynamic(false, lit, std::vector<std::uint16_t>(30, 5));
       }},
      {"incomplete literal code",
       [](DeflateWriter& d) {
         std::vector<std::uint16_t> lit(286, 9);
         d.dynamic(false, lit, std::vector<std::uint16_t>(30, 5));
       }},
      {"incomplete distance code",
       [](DeflateWriter& d) {
         std::mt19937 rng(5);
         d.dynamic(false, deflate_test::random_complete_lengths(rng, 286, 15, false), std::vector<std::uint16_t>(30, 6));
       }},
      {"repeat past the end",
       [](DeflateWriter& d) {
         std::array<std::uint16_t, 19> cl{};
         for (unsigned s = 0; s < 16; ++s) cl[s] = 5;
         cl[16] = 2;
         cl[17] = 3;
         cl[18] = 3;
         std::vector<std::pair<unsigned, unsigned>> seq(2, {18, 127});  // 276 zeros, of 257 + 1
         d.dynamic_raw(false, 0, 0, cl, 19, seq);
       }},
      {"repeat of a length past the end",
       [](DeflateWriter& d) {
         // Literals 0-255 nine bits and the end of block one: complete; then a repeat of
         // that 1 for the single distance length, three times.
         std::array<std::uint16_t, 19> cl{};
         for (unsigned s = 0; s < 16; ++s) cl[s] = 5;
         cl[16] = 2;
         cl[17] = 3;
         cl[18] = 3;
         std::vector<std::pair<unsigned, unsigned>> seq(256, {9, 0});
         seq.push_back({1, 0});
         seq.push_back({16, 0});
         d.dynamic_raw(false, 0, 0, cl, 19, seq);
       }},
      {"invalid fixed symbol",
       [](DeflateWriter& d) {
         d.fixed(false);
         d.literal('a');
         d.literal(286);
       }},
      {"invalid fixed distance",
       [](DeflateWriter& d) {
         d.fixed(false);
         d.literal('a');
         d.literal(257);
         d.w.put_code(0b11110, 5);  // distance symbol 30
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockMaker m(22);
    for (int i = 0; i < 30; ++i) m.dynamic_block(2000);
    c.damage(m.d);
    m.d.w.put(0xFFFFFFFF, 32);  // read as codes if a check lets the damage through
    for (int i = 0; i < 10; ++i) m.dynamic_block(2000);
    const Bytes stream = m.finish();
    const Sequential s = sequential(stream, zero_window());
    EXPECT_NE(s.result, 0);
    expect_as_sequential(stream, {1024, 4096, 16384});
  }
}

// ---------------------------------------------------------------------------------------
// The pieces

// Stage 1 finds the first stored or dynamic block boundary of a range, and not a fixed
// block's, a final block's or one whose code lengths start with a repeat ('r').
TEST(ChunkInflate, FindsTheFirstPlausibleBlockStart) {
  BlockMaker m(23);
  std::vector<std::pair<char, std::uint64_t>> starts;  // kind and first bit of each block
  auto add = [&](char kind, auto write) {
    starts.push_back({kind, m.bit()});
    write();
  };
  add('d', [&] { m.dynamic_block(3000); });
  add('f', [&] { m.fixed_block(3000); });
  add('f', [&] { m.fixed_block(3000); });
  add('s', [&] { m.stored_block(text_data(20000, 24)); });
  add('d', [&] { m.dynamic_block(3000); });
  add('s', [&] { m.stored_block({}); });
  add('d', [&] { m.dynamic_block(5000); });
  add('r', [&] { repeat_first_block(m); });  // sound, but not taken
  add('f', [&] { m.fixed_block(20); });
  add('D', [&] { m.dynamic_block(3000, 32768, true); });  // the final block
  const Bytes stream = m.finish();
  auto tables = corvune::make_chunk_tables();
  ASSERT_TRUE(tables);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    // Searched from just after the previous block's start (a stored block's: after its
    // header's zero bits, which start the same block): the next stored or dynamic one.
    std::uint64_t from = i == 0 ? 0 : starts[i - 1].second + 1;
    if (i > 0 && starts[i - 1].first == 's') from = (starts[i - 1].second + 3 + 7) / 8 * 8;
    std::size_t j = i;
    while (j < starts.size() && starts[j].first != 'd' && starts[j].first != 's') ++j;
    const std::uint64_t found = corvune::find_block_start(stream, from, 8 * stream.size(), *tables);
    if (j == starts.size()) {
      EXPECT_EQ(found, corvune::NO_BLOCK_START);
    } else if (starts[j].first == 's') {
      // A stored block's header may be taken in the zero bits just before it.
      EXPECT_LE(found, starts[j].second);
      EXPECT_GE(found + 7, starts[j].second);
    } else {
      EXPECT_EQ(found, starts[j].second);
    }
    // Inside a block's body nothing is taken.
    if (i > 0) {
      EXPECT_EQ(corvune::find_block_start(stream, from, starts[i].second - 10, *tables), corvune::NO_BLOCK_START);
    }
  }
}

// Stage 2 without a window: copies from before the chunk become markers, which the
// window then replaces; the output goes over to bytes once 32 KiB hold no marker.
TEST(ChunkInflate, MarkersStandForTheWindowBeforeTheChunk) {
  BlockMaker m(25);
  m.stored_block(random_data(50000, 26));
  const std::uint64_t start = m.bit();
  m.d.dynamic(false, deflate_test::random_complete_lengths(m.rng, 286, 15, false),
              deflate_test::random_complete_lengths(m.rng, 30, 15, false));
  m.d.match(10, 32768);   // markers 0-9
  m.d.match(5, 100);      // markers 32668-32672
  m.d.literal('x');
  m.d.match(15, 16);      // copies the markers of the first match
  for (int i = 0; i < 40000; ++i) m.d.literal('a' + i % 26);
  m.d.match(258, 1);
  m.d.end_of_block();
  m.fixed_block(10, 30000, true);
  const Bytes stream = m.finish();
  const Sequential s = sequential(stream, zero_window());
  ASSERT_EQ(s.result, 0);

  auto tables = corvune::make_chunk_tables();
  corvune::ChunkOutput out;
  corvune::decode_chunk(stream, start, corvune::NO_STOP, nullptr, *tables, out);
  ASSERT_EQ(out.result, 0);
  EXPECT_TRUE(out.final_block);
  ASSERT_GE(out.wide_size, 31u);
  const std::uint16_t* v = out.wide.data();
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(v[i], 256 + i);
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(v[10 + i], 256 + 32768 - 90 + i) << i;
  EXPECT_EQ(v[15], 'x');
  for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(v[16 + i], v[i]) << i;
  // Decoded as bytes from 32 KiB after the last marker on.
  EXPECT_EQ(out.wide_size, 31u + 32768u);
  EXPECT_FALSE(out.wide_active);

  const std::size_t before = 50000;
  Window w;
  std::copy(s.output.begin() + before - w.size(), s.output.begin() + before, w.begin());
  corvune::resolve_markers(out, w);
  ASSERT_TRUE(out.resolved());
  const auto bytes = out.output();
  ASSERT_EQ(bytes.size(), s.output.size() - before);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), s.output.begin() + before));
}

// The caps bound a decode's buffers: one without the window stops at its cap on 16-bit
// values, one with a cap on all positions at that one, neither with a buffer larger than
// the cap can fill (a stored block's 65535 bytes and a match past it, and huge pages).
// Replacing the markers keeps the values' buffer, and a second decode into the same
// output takes no new memory.
TEST(ChunkInflate, CapsBoundTheBuffersKeptForTheNextDecode) {
  const Bytes stream = runs_at_window_distance(40);
  const Sequential s = sequential(stream, zero_window());
  ASSERT_EQ(s.result, 0);
  const std::uint64_t start = 8 * (5 + 32768);  // the first dynamic block
  constexpr std::size_t room = 65535 + 258 + 512;
  // Buffers of 4 MiB or more are mapped in whole huge pages.
  auto round_up = [](std::size_t bytes) {
    constexpr std::size_t huge_page = std::size_t(2) << 20;
    return bytes < 2 * huge_page ? bytes : (bytes + huge_page - 1) / huge_page * huge_page;
  };
  auto tables = corvune::make_chunk_tables();
  for (std::size_t wide_cap : {std::size_t(100000), std::size_t(3000000)}) {
    SCOPED_TRACE("cap on values " + std::to_string(wide_cap));
    corvune::ChunkOutput out;
    corvune::decode_chunk(stream, start, corvune::NO_STOP, nullptr, *tables, out, SIZE_MAX, 0, wide_cap);
    ASSERT_EQ(out.result, 0);
    EXPECT_TRUE(out.wide_active);
    EXPECT_GE(out.size, wide_cap);
    EXPECT_LE(out.size, wide_cap + room);
    EXPECT_LE(2 * out.wide.capacity(), round_up(2 * (wide_cap + room)));
    const std::uint16_t* const kept = out.wide.data();
    const std::size_t capacity = out.wide.capacity();
    Window w;
    std::copy(s.output.begin() + 32768 - w.size(), s.output.begin() + 32768, w.begin());
    corvune::resolve_markers(out, w);
    ASSERT_TRUE(out.resolved());
    EXPECT_TRUE(std::equal(out.output().begin(), out.output().end(), s.output.begin() + 32768));
    EXPECT_EQ(out.wide.data(), kept);
    EXPECT_EQ(out.wide.capacity(), capacity);
    corvune::decode_chunk(stream, start, corvune::NO_STOP, nullptr, *tables, out, SIZE_MAX, 0, wide_cap);
    EXPECT_EQ(out.wide.data(), kept);  // the same buffer again
  }
  const Window zeros{};
  for (std::size_t cap : {std::size_t(200000), std::size_t(5000000)}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    corvune::ChunkOutput out;
    corvune::decode_chunk(stream, 0, corvune::NO_STOP, zeros.data(), *tables, out, cap);
    ASSERT_EQ(out.result, 0);
    EXPECT_GE(out.size, cap);
    EXPECT_LE(out.size, cap + room);
    EXPECT_LE(out.bytes.capacity(), round_up(corvune::CHUNK_HISTORY + cap + room));
    EXPECT_TRUE(std::equal(out.output().begin(), out.output().end(), s.output.begin()));
    const std::uint8_t* const kept = out.bytes.data();
    corvune::decode_chunk(stream, 0, corvune::NO_STOP, zeros.data(), *tables, out, cap);
    EXPECT_EQ(out.bytes.data(), kept);
  }
}

// A job told to stop stops: before its search ends, or at the next block boundary, its
// outcome left for no one to use.
TEST(ChunkInflate, JobStopsWhenCancelled) {
  const Bytes stream = runs_at_window_distance(40);
  auto tables = corvune::make_chunk_tables();
  std::atomic<bool> cancel{true};
  corvune::ChunkJob job;
  job.from_bit = 0;
  job.to_bit = 8 * std::uint64_t(stream.size());
  job.stop_bit = corvune::NO_STOP;
  job.cancel = &cancel;
  job.run(stream, *tables);
  EXPECT_FALSE(job.found);
  corvune::ChunkOutput out;
  corvune::decode_chunk(stream, 8 * (5 + 32768), corvune::NO_STOP, nullptr, *tables, out, SIZE_MAX, 0, SIZE_MAX,
                        &cancel);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(out.blocks, 0u);
}

// A chunk decoded without a window stops at the first boundary at or after its stop bit,
// and one that starts at the same boundary goes on from there to the same bytes.
TEST(ChunkInflate, StopsAtTheFirstBoundaryAfterTheStopBit) {
  BlockMaker m(27);
  std::vector<std::uint64_t> boundaries;
  for (int i = 0; i < 8; ++i) {
    boundaries.push_back(m.bit());
    m.dynamic_block(2000);
  }
  boundaries.push_back(m.bit());
  m.fixed_block(10, 32768, true);
  const Bytes stream = m.finish();
  auto tables = corvune::make_chunk_tables();
  const Window zeros{};
  for (std::size_t i = 1; i + 1 < boundaries.size(); ++i) {
    for (std::uint64_t stop : {boundaries[i] - 1, boundaries[i], boundaries[i] + 1}) {
      corvune::ChunkOutput out;
      corvune::decode_chunk(stream, 0, stop, zeros.data(), *tables, out);
      ASSERT_EQ(out.result, 0);
      EXPECT_EQ(out.end_bit, stop <= boundaries[i] ? boundaries[i] : boundaries[i + 1]) << i;
      EXPECT_EQ(out.blocks, stop <= boundaries[i] ? i : i + 1);
      EXPECT_FALSE(out.final_block);
    }
  }
}

// Every output position of a chunk as a 16-bit value (markers unresolved).
std::vector<std::uint16_t> values_of(const corvune::ChunkOutput& out) {
  std::vector<std::uint16_t> v(out.size);
  const std::size_t wide = out.wide_active ? out.size : out.wide_size;
  for (std::size_t i = 0; i < out.size; ++i)
    v[i] = i < wide ? out.wide.data()[i] : out.bytes.data()[corvune::CHUNK_HISTORY + i];
  return v;
}

// A stored block's start found in the zero bits before its header (here the end of a
// fixed block, whose end-of-block code is seven zero bits): the decode before it is taken
// to continue there from exactly the bits from which the same decode follows (the header's
// three zero bits, then the same byte boundary), and from no other.
TEST(ChunkInflate, StoredStartContinuesFromItsZeroBitsOnly) {
  for (unsigned literals = 0; literals < 8; ++literals) {
    SCOPED_TRACE(std::to_string(literals) + " literals");
    BlockMaker m(28);
    m.stored_block(Bytes(5000, 0));
    m.fixed_block(literals, 1);
    const std::uint64_t header = m.bit();
    m.stored_block(text_data(20000, 29));
    m.dynamic_block(3000);
    m.fixed_block(10, 32768, true);
    const Bytes stream = m.finish();
    auto tables = corvune::make_chunk_tables();
    corvune::ChunkJob job;
    job.from_bit = 8 * 4000;
    job.to_bit = header + 64;
    job.stop_bit = corvune::NO_STOP;
    job.run(stream, *tables);
    ASSERT_TRUE(job.found);
    const std::uint64_t boundary = (header + 3 + 7) / 8 * 8;
    EXPECT_LE(job.output.start_bit, header);
    EXPECT_GE(job.output.start_bit + 7, header);
    EXPECT_EQ(job.output.start_bit_last, boundary - 3);
    ASSERT_EQ(job.output.result, 0);
    const std::vector<std::uint16_t> expected = values_of(job.output);
    for (std::uint64_t e = job.output.start_bit - 2; e <= boundary + 2; ++e) {
      corvune::ChunkOutput out;
      corvune::decode_chunk(stream, e, corvune::NO_STOP, nullptr, *tables, out);
      const bool same = out.result == 0 && out.end_bit == job.output.end_bit && values_of(out) == expected;
      EXPECT_EQ(job.output.continues_at(e), e >= job.output.start_bit && e <= boundary - 3) << e;
      if (job.output.continues_at(e)) {
        EXPECT_TRUE(same) << "from bit " << e;
      }
    }
  }
}

}  // namespace
