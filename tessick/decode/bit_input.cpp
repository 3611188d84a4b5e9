// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/decode/bit_input.hpp"

#include <algorithm>
#include <new>

namespace tessick {

CodeBuild build_code_table(unsigned symbol_count, std::span<const std::uint8_t> lengths, unsigned table_bits,
                           std::span<std::uint16_t> table, DecodeTables& tables) {
  if (symbol_count > lengths.size() || symbol_count > MAIN_SYMBOLS || table_bits == 0 ||
      table_bits >= MAX_CODE_LENGTH || table.size() < (std::size_t(1) << table_bits))
    return CodeBuild::BAD;

  // Codes are handled as 16-bit numbers aligned to the top: a code of length L covers
  // 2^(16 - L) of the 2^16 values.
  std::array<std::uint32_t, MAX_CODE_LENGTH + 2> count{};
  for (unsigned s = 0; s < symbol_count; ++s) {
    if (lengths[s] > MAX_CODE_LENGTH) return CodeBuild::BAD;
    ++count[lengths[s]];
  }
  std::array<std::uint32_t, MAX_CODE_LENGTH + 2> start{};
  for (unsigned len = 1; len <= MAX_CODE_LENGTH; ++len)
    start[len + 1] = start[len] + (count[len] << (MAX_CODE_LENGTH - len));
  const std::uint32_t covered = start[MAX_CODE_LENGTH + 1];
  if (covered == 0) return CodeBuild::NO_CODE;  // no symbol has a code: the table stays as it is
  if (covered != (1u << MAX_CODE_LENGTH)) return CodeBuild::BAD;

  const unsigned jut = MAX_CODE_LENGTH - table_bits;
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1> weight{};
  for (unsigned len = 1; len <= table_bits; ++len) {
    start[len] >>= jut;
    weight[len] = 1u << (table_bits - len);
  }
  for (unsigned len = table_bits + 1; len <= MAX_CODE_LENGTH; ++len) weight[len] = 1u << (MAX_CODE_LENGTH - len);

  // Entries past the short codes are the roots of the overflow trees: empty at first.
  const std::uint32_t table_size = 1u << table_bits;
  std::fill(table.begin() + (start[table_bits + 1] >> jut), table.begin() + table_size, std::uint16_t(0));

  unsigned next_node = symbol_count;
  const std::uint32_t test_bit = 1u << (15 - table_bits);
  for (unsigned s = 0; s < symbol_count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    std::uint32_t k = start[len];
    const std::uint32_t next = k + weight[len];
    if (len <= table_bits) {
      std::fill(table.begin() + k, table.begin() + next, std::uint16_t(s));
    } else {
      std::uint16_t* link = &table[k >> jut];
      for (unsigned depth = len - table_bits; depth > 0; --depth) {
        if (*link == 0) {
          if (next_node >= TREE_SIZE) return CodeBuild::BAD;  // cannot happen for a complete code
          tables.tree_left[next_node] = tables.tree_right[next_node] = 0;
          *link = std::uint16_t(next_node++);
        }
        link = (k & test_bit) ? &tables.tree_right[*link] : &tables.tree_left[*link];
        k <<= 1;
      }
      *link = std::uint16_t(s);
    }
    start[len] = next;
  }
  return CodeBuild::BUILT;
}

FastBitInput::FastBitInput(ArchiveStream& stream, std::uint32_t packed_size)
    : archive_(stream),
      data_start_(stream.tell()),
      packed_size_(packed_size),
      data_bytes_(member_data_bytes(stream, packed_size)),
      unloaded_(packed_size),
      chunk_(new (std::nothrow) std::uint8_t[CHUNK_SIZE]) {}

BitWindow FastBitInput::start() {
  BitWindow w;
  w.p = w.end = chunk_.get();
  return refill(w);
}

BitWindow FastBitInput::load_more(BitWindow w) {
  do {
    // Keep the unread tail, then append the stream's next bytes behind it.
    const std::size_t tail = std::size_t(w.end - w.p);
    std::memmove(chunk_.get(), w.p, tail);
    std::uint8_t* const at = chunk_.get() + tail;
    const std::size_t room = CHUNK_SIZE - tail;
    std::size_t n;
    if (unloaded_ > 0) {
      n = std::min<std::size_t>(unloaded_, room);
      const std::size_t got = archive_.read({at, n});
      std::memset(at + got, 0xFF, n - got);  // past the end of the file
      unloaded_ -= std::uint32_t(n);
    } else {
      n = room;
      std::memset(at, 0, n);  // past packed_size
    }
    loaded_ += n;
    w.p = chunk_.get();
    w.end = at + n;
  } while (!w.can_refill_fast());
  // Stream offset below which p may stand in the fast loops (see BitWindow).
  constexpr std::size_t MARGIN = 8 * FAST_REFILLS - 1;
  const std::uint64_t fast_limit = data_bytes_ + OVERRUN_BITS / 8 - MARGIN;
  const std::size_t held = std::size_t(w.end - w.p);
  const std::uint64_t chunk_offset = loaded_ - held;  // stream offset of the chunk's first byte
  const std::size_t fast_part = fast_limit <= chunk_offset || held <= MARGIN
                                    ? 0
                                    : std::size_t(std::min<std::uint64_t>(fast_limit - chunk_offset, held - MARGIN));
  w.run_end = w.p + fast_part;
  return w;
}

void FastBitInput::finish(std::uint64_t register_bits) {
  const std::uint64_t fetched = (16 + register_bits + 7) / 8;
  const std::uint64_t in_file = archive_.size() > data_start_ ? archive_.size() - data_start_ : 0;
  archive_.seek(data_start_ + std::min({fetched, std::uint64_t(packed_size_), in_file}));
}

}  // namespace tessick
