// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Times the pieces of Inflate in chunks on one thread against the sequential fast Inflate,
// on the first deflated member of a ZIP archive held in memory:
//
//   chunk_inflate_timing ARCHIVE [--runs N] [--chunk MIB]
//
//   sequential  inflate_member on a context of its own (the input from memory, a sink
//               that folds each handed-on round into the CRC), as a worker decodes ahead
//   stage 2     decode_chunk from bit 0 with the (zero) window known: bytes only, no CRC
//   unknown     decode_chunk with an unknown window from the block start that stage 1
//               finds after the first eighth of the data, to the end (16-bit values until
//               32 KiB pass without a marker, then bytes)
//   stage 1     find_block_start from each chunk's first bit (the time per chunk)
//   chunked     chunked_inflate with chunks of --chunk MiB (default 4): all three stages
//               and the CRC, one thread
//
// Each prints the best of --runs (default 5) and its output rate; every result is checked
// against the member's CRC (or, for the unknown window, against the sequential bytes).
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/decompress/chunk_inflate.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "shared/crc32.hpp"
#include "tools/reference/chunked_inflate.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

class MemorySource final : public corvune::CompressedSource {
 public:
  MemorySource(corvune::DecoderInput& in, std::span<const std::uint8_t> data) : in_(in), data_(data) {}
  std::span<const std::uint8_t> take_run(std::size_t max) override {
    if (max == 0) return {};
    const std::span<const std::uint8_t> run = data_.first(corvune::take_counted(in_, data_.size(), max));
    data_ = data_.subspan(run.size());
    return run;
  }

 private:
  corvune::DecoderInput& in_;
  std::span<const std::uint8_t> data_;
};

class CrcSink final : public corvune::DecodeSink {
 public:
  void write(std::span<const std::uint8_t> bytes) override {
    crc = pelmora::update_crc(crc, bytes);
    size += bytes.size();
  }
  void note(pelmora::StaticText) override {}
  std::uint32_t crc = pelmora::CRC32_INITIAL;
  std::uint64_t size = 0;
};

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void report(const char* what, double seconds, std::uint64_t bytes, bool ok) {
  std::printf("%-11s %8.4f s  %7.0f MB/s%s\n", what, seconds, double(bytes) / 1e6 / seconds, ok ? "" : "  (WRONG)");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvune;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [--runs N] [--chunk MIB]\n", argv[0]);
    return 2;
  }
  int runs = 5;
  std::size_t chunk = std::size_t(4) << 20;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--chunk") == 0) chunk = std::size_t(std::atof(argv[++i]) * (1 << 20));
  }
  Bytes zip;
  {
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) return 2;
    std::uint8_t block[65536];
    for (std::size_t k; (k = std::fread(block, 1, sizeof block, f)) > 0;) zip.insert(zip.end(), block, block + k);
    std::fclose(f);
  }
  // The first deflated member (zipfile writes the sizes in the local header).
  Bytes data;
  std::uint32_t crc = 0, uncompressed = 0;
  for (std::size_t at = 0; at + 30 <= zip.size() && get_le32(&zip[at]) == SIG_LOCAL;) {
    const std::uint8_t* h = &zip[at];
    const std::uint32_t compressed = get_le32(h + 18);
    const std::size_t data_at = at + 30 + get_le16(h + 26) + get_le16(h + 28);
    if (get_le16(h + 8) == 8) {
      crc = get_le32(h + 14);
      uncompressed = get_le32(h + 22);
      data.assign(zip.begin() + std::ptrdiff_t(data_at), zip.begin() + std::ptrdiff_t(data_at + compressed));
      break;
    }
    at = data_at + compressed;
  }
  if (data.empty()) return 2;
  std::printf("member: %.1f MB compressed, %.1f MB\n", double(data.size()) / 1e6, double(uncompressed) / 1e6);

  {
    auto shared = std::make_unique<WorkArea>();
    auto linear = std::make_unique<LinearWindow>();
    InflateTablesPtr tables = make_inflate_tables();
    ExplodeTablesPtr explode = make_explode_tables();
    ShrinkBuffersPtr shrink = make_shrink_buffers();
    TableAllocationHook allocations;
    bool ok = true;
    const double s = best_of(runs, [&] {
      DecoderInput in;
      in.compressed_remaining = std::int32_t(data.size());
      in.uncompressed_size = uncompressed;
      MemorySource source(in, data);
      CrcSink sink;
      DecodeContext context{in, source, sink, *shared, *linear, *tables, *explode, *shrink, allocations};
      ok = inflate_member(context).code == 0 && ~sink.crc == crc;
    });
    report("sequential", s, uncompressed, ok);
  }

  ChunkTablesPtr tables = make_chunk_tables();
  const std::array<std::uint8_t, CHUNK_HISTORY> zeros{};
  ChunkOutput whole;
  {
    const double s = best_of(runs, [&] { decode_chunk(data, 0, NO_STOP, zeros.data(), *tables, whole); });
    report("stage 2", s, whole.size, whole.result == 0 && pelmora::crc32_of(whole.output()) == crc);
    const double c = best_of(runs, [&] { (void)pelmora::crc32_of(whole.output()); });
    report("(crc-32)", c, whole.size, true);
  }
  {
    const std::uint64_t start = find_block_start(data, 8 * (data.size() / 8), 8 * data.size(), *tables);
    if (start == NO_BLOCK_START) {
      std::printf("unknown     no block start found\n");
    } else {
      ChunkOutput out;
      const double s = best_of(runs, [&] { decode_chunk(data, start, NO_STOP, nullptr, *tables, out); });
      const std::size_t before = whole.size - out.size;
      resolve_markers(out, std::span<const std::uint8_t, CHUNK_HISTORY>(whole.bytes.data() + before, CHUNK_HISTORY));
      const bool ok = out.result == 0 &&
                      std::memcmp(out.output().data(), whole.output().data() + before, out.size) == 0;
      report("unknown", s, out.size, ok);
    }
  }
  {
    std::size_t found = 0, chunks = 0;
    const double s = best_of(runs, [&] {
      found = chunks = 0;
      for (std::size_t at = chunk; at < data.size(); at += chunk, ++chunks)
        found += find_block_start(data, 8 * at, 8 * std::min(at + chunk, data.size()), *tables) != NO_BLOCK_START;
    });
    std::printf("stage 1     %8.4f s  for %zu chunks, %zu found, %.3f ms a chunk\n", s, chunks, found,
                chunks ? 1e3 * s / double(chunks) : 0.0);
  }
  {
    ChunkedInflate r;
    const double s = best_of(runs, [&] { r = chunked_inflate(data, chunk); });
    report("chunked", s, r.output.size(), r.result == 0 && r.crc == crc);
    std::printf("            %zu chunks, %zu found, %zu taken\n", r.chunks, r.chunks_found, r.chunks_accepted);
  }
  return 0;
}
