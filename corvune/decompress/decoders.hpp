// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The decoders of the ZIP methods. Each takes the member's compressed bytes from its
// context's source (the plain forms a byte request at a time: next_compressed_byte or the
// context's bit buffer) and hands its output to the context's sink, directly or through a
// window (decode_io.hpp).
#pragma once

#include <cstdint>
#include <memory>

#include "corvune/decompress/decode_io.hpp"
#include "corvune/decompress/window.hpp"

namespace corvune {

// Inflate (method 8): 0 success; 1 invalid data; 2 reserved block type or an
// over-subscribed code; 3 out of memory; 4 the output went past the member's output
// limit and decoding stopped there (the CRC judges what was produced).
inline constexpr int INFLATE_OK = 0;
inline constexpr int INFLATE_BAD_DATA = 1;
inline constexpr int INFLATE_BAD_CODE = 2;
inline constexpr int INFLATE_NO_MEMORY = 3;
inline constexpr int INFLATE_SIZE_REACHED = 4;
DecodeResult inflate_member(DecodeContext& context);
// A sink that takes whole rounds of window decoded elsewhere together, with their CRC-32:
// `size` bytes in rounds of `round` bytes whose CRC-32 (complemented, of these bytes
// alone) is `crc`, the same as writing the rounds one by one. A sink that only checks what
// it is handed (a test) takes them without their bytes (`bytes` empty), so blocks decoded
// elsewhere need keep only their ends.
class RoundSink {
 public:
  virtual bool checks_only() const = 0;
  virtual void write_rounds(std::span<const std::uint8_t> bytes, std::uint64_t size, std::size_t round,
                            std::uint32_t crc) = 0;

 protected:
  ~RoundSink() = default;
};
// The line Inflate writes to standard error with a failure, if any: " incomplete literal
// tree\n" or " incomplete distance tree\n".
enum class InflateNote : std::uint8_t { NONE, INCOMPLETE_LITERAL_TREE, INCOMPLETE_DISTANCE_TREE };
// A context's Inflate tables, new (null when out of memory).
struct InflateTablesDeleter {
  void operator()(InflateTables* tables) const;
};
using InflateTablesPtr = std::unique_ptr<InflateTables, InflateTablesDeleter>;
InflateTablesPtr make_inflate_tables();
// The same for Explode's flat tables and Unshrink's buffers.
struct ExplodeTablesDeleter {
  void operator()(ExplodeTables* tables) const;
};
using ExplodeTablesPtr = std::unique_ptr<ExplodeTables, ExplodeTablesDeleter>;
ExplodeTablesPtr make_explode_tables();
struct ShrinkBuffersDeleter {
  void operator()(ShrinkBuffers* buffers) const;
};
using ShrinkBuffersPtr = std::unique_ptr<ShrinkBuffers, ShrinkBuffersDeleter>;
ShrinkBuffersPtr make_shrink_buffers();
// The windows and tables a decoding works with besides the shared window, made together
// and kept from member to member (the run's, a worker's). Not `ready()` when any of them
// could not be had.
struct DecoderTables {
  LinearWindow linear;
  InflateTablesPtr inflate = make_inflate_tables();
  ExplodeTablesPtr explode = make_explode_tables();
  ShrinkBuffersPtr shrink = make_shrink_buffers();
  TableAllocationHook allocations;

  bool ready() const { return inflate && explode && shrink; }
  // A decode's context over them (only when ready).
  DecodeContext context(DecoderInput& in, CompressedSource& source, DecodeSink& sink, WorkArea& shared) {
    return {in, source, sink, shared, linear, *inflate, *explode, *shrink, allocations};
  }
};

// Inflate keeps the fixed code's tables from their first use on; this lets them go, so
// that the next use builds them again (a test counting allocations).
void release_inflate_tables(InflateTables& tables);
// The same decoder with the byte-at-a-time bit input, kept as the reference that the
// fast form is tested against.
DecodeResult inflate_member_plain(DecodeContext& context);

// Explode (method 6): 0 success; 1 invalid data; 2 over-subscribed code; 3 out of
// memory; 4 malformed tree description; 5 decoded, but compressed bytes left over or
// missing.
// General purpose flag bits of an imploded member: an 8 KB window (else 4 KB), and a
// literal tree (else literals are 8 plain bits).
inline constexpr std::uint16_t FLAG_IMPLODE_8K = 0x0002;
inline constexpr std::uint16_t FLAG_IMPLODE_LITERALS = 0x0004;
inline constexpr int EXPLODE_OK = 0;
inline constexpr int EXPLODE_BAD_DATA = 1;
inline constexpr int EXPLODE_BAD_CODE = 2;
inline constexpr int EXPLODE_NO_MEMORY = 3;
inline constexpr int EXPLODE_BAD_TREE = 4;
inline constexpr int EXPLODE_SIZE_MISMATCH = 5;
DecodeResult explode_member(DecodeContext& context);
DecodeResult explode_member_plain(DecodeContext& context);  // reference form with byte-at-a-time input
// Where Explode reports the progress reached within the member between symbols, and the
// last percentage reached (it reports again only once that may grow).
class ExplodeProgress {
 public:
  virtual void progress(std::int32_t bytes_done) = 0;
  virtual std::int32_t last_percent() const = 0;

 protected:
  ~ExplodeProgress() = default;
};

// Unshrink (method 1) and Unreduce (methods 2 to 5): no result; the CRC judges them.
DecodeResult unshrink_member(DecodeContext& context);
DecodeResult unreduce_member(DecodeContext& context);
DecodeResult unshrink_member_plain(DecodeContext& context);  // reference forms with the context's bit buffer
DecodeResult unreduce_member_plain(DecodeContext& context);

}  // namespace corvune
