// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate: the input is a raw Deflate stream, the member's whole compressed data.
// Checks: the fast and the plain decoder agree in everything, also with an output limit
// (a member holding more than its recorded size) taken from the input; and a stream that zlib
// inflates to its end decodes with result 0 to the same bytes (the converse does not
// hold: Corvune reads whatever the window holds for a distance before the first byte,
// where zlib refuses).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "corvune/decompress/decoders.hpp"
#include "fuzz/support/corvune_bench.hpp"
#include "fuzz/support/sandbox.hpp"
#include "fuzz/targets.hpp"

#if PELMORA_FUZZ_ZLIB
#include <zlib.h>
#endif

namespace pelmora_fuzz {

namespace {

#if PELMORA_FUZZ_ZLIB
struct ZlibResult {
  bool complete = false;  // reached the end of the final block
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

ZlibResult zlib_inflate(std::span<const std::uint8_t> data) {
  ZlibResult r;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return r;
  static std::vector<unsigned char> out(1 << 16);
  zs.next_in = const_cast<unsigned char*>(data.data());
  zs.avail_in = uInt(data.size());
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int status = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = out.size() - zs.avail_out;
    crc = crc32(crc, out.data(), uInt(got));
    r.size += got;
    if (status == Z_STREAM_END) {
      r.complete = true;
      break;
    }
    if (status != Z_OK || got == 0) break;
  }
  inflateEnd(&zs);
  r.crc = std::uint32_t(crc);
  return r;
}
#endif

}  // namespace

void fuzz_inflate(std::span<const std::uint8_t> data) {
  CorvuneMember member;
  member.method = 8;
  member.uncompressed_size = 65536;  // only the percentages depend on it
  const CorvuneOutcome fast = run_corvune_decoder(data, member, corvune::inflate_member);
  const CorvuneOutcome plain = run_corvune_decoder(data, member, corvune::inflate_member_plain);
  expect_same(fast, plain, "inflate fast/plain");
  if (!data.empty()) {
    // Up to 255 KiB, within 128 bytes of a multiple of 1 KiB: the ends of rounds of
    // 32 KiB and of the linear window among them.
    const std::int64_t limit = (std::int64_t(data[data.size() / 2]) << 10) + data[0] - 128;
    member.output_limit = std::uint64_t(std::max<std::int64_t>(limit, 0));
    const CorvuneOutcome fast_cut = run_corvune_decoder(data, member, corvune::inflate_member);
    const CorvuneOutcome plain_cut = run_corvune_decoder(data, member, corvune::inflate_member_plain);
    expect_same(fast_cut, plain_cut, "inflate fast/plain with an output limit");
    member.output_limit = UINT64_MAX;
  }
#if PELMORA_FUZZ_ZLIB
  const ZlibResult z = zlib_inflate(data);
  if (z.complete) {
    check(fast.result == corvune::INFLATE_OK, "inflate: zlib decodes the stream, Corvune reports an error");
    check(fast.size == z.size && fast.crc == z.crc, "inflate: output differs from zlib's");
  }
#endif
}

}  // namespace pelmora_fuzz
