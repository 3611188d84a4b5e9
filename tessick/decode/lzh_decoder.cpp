// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// ARJ methods 1 to 3: the fast form, the extractor's (the decoder is lzh_decoder.hpp; its plain
// reference form is made in the reference library, for tests, fuzz targets and benchmarks).
#include "tessick/decode/lzh_decoder.hpp"

namespace tessick {

using namespace lzh_detail;

Status decode_methods_1_to_3(MemberDecode& m) {
  DecodeSink& sink = m.sink;
  const DecodeTables& tables = m.tables;
  const std::int32_t unpacked_size = m.unpacked_size;
  std::unique_ptr<LzhBuffers> buffers(new (std::nothrow) LzhBuffers);
  FastBitInput source(m.archive, m.packed_size);
  if (!buffers || !buffers->window.allocate() || !source.allocated()) return m.sink.fail(MSG_OUT_OF_MEMORY);
  FlatWindow& window = buffers->window;
  LzhState s;
  s.w = source.start();
  s.pos = window.start();
  const std::int64_t target = unpacked_size;
  if (unpacked_size > 0) {
    for (;;) {
      if (s.block_left == 0) [[unlikely]] {
        FastBits bits{source, s.w};
        std::uint16_t block_size = 0;
        if (start_block(m, bits, block_size) != Status::OK) return Status::FATAL;
        s.w = bits.w;
        s.block_left = block_size == 0 ? 65536u : block_size;
        build_fast_tables(buffers->tables, tables);
      }
      const std::int64_t stop = std::min(target, sink.next_report);
      std::uint8_t* const block_end = window.block_end();
      decode_run(s, buffers->tables, tables, stop - s.done < block_end - s.pos ? s.pos + (stop - s.done) : block_end);
      if (s.bad_code) return sink.fail(MSG_BAD_HUFFMAN);
      if (window.emit_full(s.pos, sink) != Status::OK) return Status::FATAL;
      if (s.done >= stop) {
        // The run stopped right after the symbol that reached the count.
        sink.note_progress(s.done);
        if (s.done >= target) break;
        continue;
      }
      if (s.block_left == 0) continue;
      // One symbol the careful way: near the end of the input chunk or of the data, after
      // the end of a block of the window, or a code that leads nowhere.
      s.w = source.refill(s.w);
      const unsigned symbol = lookup_symbol(tables, tables.symbol_table.data(), MAIN_TABLE_BITS, MAIN_SYMBOLS, s.w.peek16());
      if (symbol == NOT_A_SYMBOL) return sink.fail(MSG_BAD_HUFFMAN);
      --s.block_left;
      s.w.drop(tables.symbol_len[symbol]);
      if (symbol <= 255) {
        *s.pos++ = std::uint8_t(symbol);
        ++s.done;
      } else {
        const unsigned length = symbol - MATCH_LENGTH_BIAS;
        s.done += length;
        const unsigned slot = lookup_symbol(tables, tables.aux_table.data(), AUX_TABLE_BITS, DISTANCE_SYMBOLS, s.w.peek16());
        if (slot == NOT_A_SYMBOL) return sink.fail(MSG_BAD_HUFFMAN);
        s.w.drop(tables.aux_len[slot]);
        const std::uint32_t distance = slot == 0 ? 0 : (1u << (slot - 1)) + s.w.take(slot - 1);
        const std::uint32_t back = match_back(distance);
        const std::uint8_t* const from = s.pos - back;
        for (unsigned k = 0; k < length; ++k) s.pos[k] = from[k];
        s.pos += length;
      }
      if (window.emit_full(s.pos, sink) != Status::OK) return Status::FATAL;
      sink.note_progress(s.done);
      if (s.done >= target || source.overrun(s.w)) break;
    }
  }
  if (window.emit_rest(s.pos, sink) != Status::OK) return Status::FATAL;
  source.finish(source.bits_taken(s.w));
  return Status::OK;
}

}  // namespace tessick
