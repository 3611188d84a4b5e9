// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ method 4: the fast form, the extractor's (the decoder is fast_decoder.hpp; its plain
// reference form is made in the reference library, for tests, fuzz targets and benchmarks).
#include "tessick/decode/fast_decoder.hpp"

namespace tessick {

using namespace method4_detail;

Status decode_method_4(MemberDecode& m) {
  DecodeSink& sink = m.sink;
  const std::int32_t unpacked_size = m.unpacked_size;
  FlatWindow window;
  FastBitInput source(m.archive, m.packed_size);
  if (!window.allocate() || !source.allocated()) return sink.fail(MSG_OUT_OF_MEMORY);
  FastState s;
  s.w = source.start();
  s.pos = window.start();
  const std::int64_t target = unpacked_size;
  if (unpacked_size > 0) {
    for (;;) {
      const std::int64_t stop = std::min(target, sink.next_report);
      std::uint8_t* const block_end = window.block_end();
      decode_run(s, stop - s.done < block_end - s.pos ? s.pos + (stop - s.done) : block_end);
      if (window.emit_full(s.pos, sink) != Status::OK) return Status::FATAL;
      if (s.done >= stop) {
        // The run stopped right after the item that reached the count.
        sink.note_progress(s.done);
        if (s.done >= target) break;
        continue;
      }
      // One item the careful way: near the end of the input chunk or of the data, or
      // after the end of a block of the window.
      s.w = source.refill(s.w);
      const unsigned k = std::min<unsigned>(std::countl_one(std::uint8_t(s.w.peek8())), MAX_LENGTH_PREFIX);
      const unsigned k_bits = k < MAX_LENGTH_PREFIX ? k + 1 : k;
      s.w.drop(k_bits);
      s.fast_count = count_after_bits(s.fast_count, k_bits);
      if (k == 0) {
        *s.pos++ = std::uint8_t(s.w.take(8));
        s.fast_count = count_after_take(s.fast_count, 8);
        ++s.done;
      } else {
        const unsigned length = (1u << k) - 1 + s.w.take(k) + MATCH_LENGTH_BIAS;
        s.fast_count = count_after_take(s.fast_count, k);
        s.done += length;
        const unsigned m = std::min<unsigned>(std::countl_one(std::uint8_t(s.w.peek8())), MAX_DISTANCE_PREFIX);
        const unsigned m_bits = m < MAX_DISTANCE_PREFIX ? m + 1 : m;
        s.w.drop(m_bits);
        s.fast_count = count_after_bits(s.fast_count, m_bits);
        const unsigned width = DISTANCE_BASE_BITS + m;
        const std::uint32_t distance = 512u * ((1u << m) - 1) + s.w.take(width);
        s.fast_count = count_after_take(s.fast_count, width);
        const std::uint8_t* const from = s.pos - (distance + 1);
        for (unsigned i = 0; i < length; ++i) s.pos[i] = from[i];
        s.pos += length;
      }
      if (window.emit_full(s.pos, sink) != Status::OK) return Status::FATAL;
      sink.note_progress(s.done);
      if (s.done >= target || source.overrun(s.w)) break;
    }
  }
  if (window.emit_rest(s.pos, sink) != Status::OK) return Status::FATAL;
  // What went into fast_reg, used or not, came out of bit_reg.
  source.finish(source.bits_taken(s.w) + s.fast_count);
  return Status::OK;
}

}  // namespace tessick
