// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Prefix-code table builder.
//
// Codes are the canonical codes of RFC 1951 section 3.2.2: symbols sorted by code
// length, then by symbol number, receive consecutive code values. Values are kept
// bit-reversed (first input bit in bit 0) because the tables are indexed that way.
//
// Layout: the first level is `lookup_bits` wide. A code longer than that continues in a
// sub-table reached through a link entry (op 16 + width, bits = lookup_bits). Sub-tables
// are never wider than `lookup_bits`; one that is narrower is grown only until the codes
// under its prefix fill it, so it needs no sub-tables of its own. The patterns an
// incomplete code leaves unassigned are generated as extra codes of the longest length
// and become op 99 entries, so every slot of every table is written.
//
// Memory: one heap block per table, with one slot more in front (the header) whose link
// chains the blocks of a build in allocation order. The pointers handed out point just
// past the header.
#include "corvune/decompress/huffman.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace corvune {

namespace {

// A level of the build: the table, the input bit position it starts at, its width and
// the low `start` bits that every code placed in it shares.
template <class Table>
struct Level {
  Table table{};
  unsigned start = 0;
  unsigned width = 0;
  std::uint32_t prefix = 0;
};
// One level per `lookup_bits` step of the longest code, plus level 0.
inline constexpr std::size_t MAX_LEVELS = MAX_CODE_LENGTH + 1;

// A block of 2^width + 1 slots, left unwritten: the build writes every slot (the header's
// link when it chains the block). DecodeEntry is an aggregate of plain fields, so the
// slots come to life with the storage.
static_assert(std::is_trivially_copyable_v<DecodeEntry> && std::is_trivially_destructible_v<DecodeEntry>);
DecodeEntry* allocate_table(unsigned width, TableAllocationHook& hook) {
  ++hook.made;
  if (hook.fail_at != 0 && hook.made == hook.fail_at) return nullptr;
  void* block = std::malloc(((std::size_t(1) << width) + 1) * sizeof(DecodeEntry));
  if (block == nullptr) return nullptr;
  DecodeEntry* slots = static_cast<DecodeEntry*>(block);
  slots[0].link = nullptr;  // the last block of a chain links nowhere
  return slots + 1;
}

void release_chain(const DecodeEntry* table) {
  while (table != nullptr) {
    const DecodeEntry* next = table[-1].link;
    std::free(const_cast<DecodeEntry*>(table - 1));
    table = next;
  }
}

// Stores `entry` at slot `first` and every `step`-th slot after it below `size`, as two
// 8-byte words per slot.
static_assert(sizeof(DecodeEntry) == 16 && offsetof(DecodeEntry, link) == 8);
void fill_slots(DecodeEntry* table, std::uint32_t first, std::uint32_t size, std::uint32_t step,
                const DecodeEntry& entry) {
  const std::uint64_t head = std::uint64_t(entry.op) | std::uint64_t(entry.bits) << 8 | std::uint64_t(entry.value) << 16;
  DecodeEntry proto;
  std::memcpy(static_cast<void*>(&proto), &head, sizeof head);
  proto.link = entry.link;
  for (std::uint32_t i = first; i < size; i += step) std::memcpy(static_cast<void*>(&table[i]), &proto, sizeof proto);
}

// Next code value after one of `length` bits, in bit-reversed form: add one at bit
// length - 1 and carry towards bit 0. After the last code the value wraps to 0.
constexpr std::uint32_t next_code(std::uint32_t code, unsigned length) {
  std::uint32_t bit = std::uint32_t(1) << (length - 1);
  while (code & bit) {
    code ^= bit;
    bit >>= 1;
  }
  return code | bit;
}
static_assert(next_code(0b0, 1) == 0b1 && next_code(0b1, 1) == 0 && next_code(0b01, 2) == 0b11);

}  // namespace

void DecodeTableDeleter::operator()(const DecodeEntry* table) const { release_chain(table); }

namespace {

// The build, for either kind of table, in four steps: the check of the lengths, the
// symbols in canonical order, the first level, the sub-tables. `Sink` opens tables, fills
// their slots and links them (see the two sinks below).

// What the check finds in a set of code lengths: the codes per length (index 0 counts the
// symbols without one), the shortest and the longest length, and the patterns of the
// longest length that no code takes.
struct CodeShape {
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1> counts{};
  unsigned shortest = 0;
  unsigned longest = 0;  // 0: no symbol has a code
  std::int32_t spare = 0;
};

// The check, first part: the codes per length and the shortest and longest length.
// False (over-subscribed) for more than 288 symbols or a length above 16. (Two tallies, so
// that runs of one length do not wait on each other.) Inlined into both builds: as a call
// (and with the counts copied after it) the test of a tree of small files took 2-3 % longer.
[[gnu::always_inline]] inline bool count_lengths(std::span<const std::uint16_t> lengths, CodeShape& shape) {
  if (lengths.size() > MAX_CODE_SYMBOLS) return false;
  constexpr unsigned TALLY = 32;  // indexes below it whatever the length; checked after
  static_assert(TALLY > MAX_CODE_LENGTH && (TALLY & (TALLY - 1)) == 0);
  std::array<std::uint32_t, TALLY> even{}, odd{};
  unsigned longest_seen = 0;
  std::size_t i = 0;
  for (; i + 1 < lengths.size(); i += 2) {
    longest_seen |= unsigned(lengths[i] | lengths[i + 1]);
    ++even[lengths[i] & (TALLY - 1)];
    ++odd[lengths[i + 1] & (TALLY - 1)];
  }
  if (i < lengths.size()) {
    longest_seen |= lengths[i];
    ++even[lengths[i] & (TALLY - 1)];
  }
  // An OR of lengths that are all at most 16 stays below 32.
  if (longest_seen >= TALLY) return false;
  for (unsigned k = MAX_CODE_LENGTH + 1; k < TALLY; ++k)
    if (even[k] + odd[k] != 0) return false;
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1>& counts = shape.counts;
  for (unsigned k = 0; k <= MAX_CODE_LENGTH; ++k) counts[k] = even[k] + odd[k];
  if (counts[0] == lengths.size()) return true;  // no code: shortest and longest stay 0
  shape.shortest = 1;
  while (counts[shape.shortest] == 0) ++shape.shortest;
  shape.longest = MAX_CODE_LENGTH;
  while (counts[shape.longest] == 0) --shape.longest;
  return true;
}

// The check, second part: the Kraft sum, length by length, `spare` being the number of
// unused patterns of the length looked at. False when the codes over-subscribe; else
// `spare` is left with the longest length's unused patterns (0 for a complete code).
[[gnu::always_inline]] inline bool count_spare_patterns(CodeShape& shape) {
  const std::array<std::uint32_t, MAX_CODE_LENGTH + 1>& counts = shape.counts;
  std::int32_t spare = std::int32_t(1) << shape.shortest;
  for (unsigned k = shape.shortest; k < shape.longest; ++k) {
    spare -= std::int32_t(counts[k]);
    if (spare < 0) return false;
    spare *= 2;
  }
  spare -= std::int32_t(counts[shape.longest]);
  if (spare < 0) return false;
  shape.spare = spare;
  return true;
}

// The entries of the codes in canonical order, one after the other: the symbols with a
// code sorted by length and then by symbol number, then op 99 for the unassigned
// patterns.
struct CanonicalEntries {
  std::array<std::uint16_t, MAX_CODE_SYMBOLS> sorted;  // the first `real_codes` are written
  std::size_t real_codes = 0;
  std::size_t placed = 0;
  unsigned direct_count;
  std::span<const std::uint16_t> base, extra;

  CanonicalEntries(std::span<const std::uint16_t> lengths, const CodeShape& shape, unsigned direct,
                   std::span<const std::uint16_t> base_values, std::span<const std::uint16_t> extra_bits)
      : direct_count(direct), base(base_values), extra(extra_bits) {
    std::array<std::uint32_t, MAX_CODE_LENGTH + 2> next_slot{};
    for (unsigned k = 1; k <= MAX_CODE_LENGTH; ++k) next_slot[k + 1] = next_slot[k] + shape.counts[k];
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
      if (lengths[symbol] != 0) sorted[next_slot[lengths[symbol]]++] = std::uint16_t(symbol);
    real_codes = lengths.size() - shape.counts[0];
  }

  // The entry of the next code, of `k` bits, `k - level_start` of them in its table.
  DecodeEntry next(unsigned k, unsigned level_start) {
    DecodeEntry entry;
    entry.bits = std::uint8_t(k - level_start);
    if (placed < real_codes) {
      const unsigned symbol = sorted[placed++];
      if (symbol < direct_count) {
        entry.op = symbol < 256 ? OP_LITERAL : OP_END_OF_BLOCK;
        entry.value = std::uint16_t(symbol);
      } else {
        const std::size_t i = symbol - direct_count;
        assert(i < base.size() && i < extra.size());
        if (i < base.size() && i < extra.size()) {
          entry.op = std::uint8_t(extra[i]);
          entry.value = base[i];
        } else {
          entry.op = OP_INVALID;
        }
      }
    } else {
      entry.op = OP_INVALID;
    }
    return entry;
  }
};

// The first level, `lb` bits wide, holds every code of up to lb bits. It is filled by
// doubling: the codes of k bits go into its first 2^k slots, one slot each (their
// bit-reversed values), and before the codes of k + 1 bits those slots are copied to the
// next 2^k, so that each code ends up in every slot whose low k bits are its own. That
// writes 2^lb slots in all, most of them by block copies, where filling each code's slots
// with a stride took about 55 instructions a code. `code` receives the code after the
// level's last one; false when the table cannot be had.
template <class Sink>
bool fill_first_level(Sink& sink, const std::array<std::uint32_t, MAX_CODE_LENGTH + 1>& counts, unsigned shortest,
                      unsigned lb, CanonicalEntries& entries, typename Sink::Table& first, std::uint32_t& code) {
  if (!sink.open(lb, first)) return false;
  code = 0;
  std::uint32_t filled = std::uint32_t(1) << shortest;
  for (unsigned k = shortest; k <= lb; ++k) {
    if (k > shortest) {
      sink.replicate(first, filled);
      filled *= 2;
    }
    for (std::uint32_t left_here = counts[k]; left_here > 0; --left_here) {
      sink.put(first, code, entries.next(k, 0));
      code = next_code(code, k);
    }
  }
  return true;
}

// The codes longer than the first level, from `code` on, in sub-tables linked from the
// level before them. False when a table cannot be had.
template <class Sink>
bool fill_sub_tables(Sink& sink, const std::array<std::uint32_t, MAX_CODE_LENGTH + 1>& counts, unsigned longest,
                     unsigned lb, CanonicalEntries& entries, typename Sink::Table first, std::uint32_t code) {
  std::array<Level<typename Sink::Table>, MAX_LEVELS> levels{};
  levels[0] = {first, 0, lb, 0};
  int h = 0;      // current level
  int start = 0;  // its first input bit
  for (unsigned k = lb + 1; k <= longest; ++k) {
    for (std::uint32_t left_here = counts[k]; left_here > 0; --left_here) {
      // Open levels until the code fits in the current one.
      while (int(k) > start + int(lb)) {
        ++h;
        start += int(lb);
        const unsigned ustart = unsigned(start);
        const unsigned limit = std::min(lb, longest - ustart);
        // No wider than lookup_bits: the next level starts lookup_bits further on.
        unsigned j = std::min(k - ustart, lb);
        if ((std::uint32_t(1) << j) > left_here && j < limit) {
          // Too few codes of length k to fill a j-bit table: grow it while the longer
          // codes under this prefix leave patterns over.
          std::uint32_t patterns = (std::uint32_t(1) << j) - left_here;
          while (++j < limit) {
            patterns *= 2;
            if (patterns <= counts[ustart + j]) break;
            patterns -= counts[ustart + j];
          }
        }
        typename Sink::Table t;
        if (!sink.open(j, t)) return false;
        levels[std::size_t(h)] = {t, ustart, j, code};
        // The code has no bits at or above `start` yet, so this indexes the previous
        // level (lookup_bits wide) within bounds.
        if (h > 0) sink.link(levels[std::size_t(h - 1)].table, code >> (ustart - lb), t, j, lb);
      }

      const auto& level = levels[std::size_t(h)];
      const DecodeEntry entry = entries.next(k, level.start);
      const std::uint32_t size = std::uint32_t(1) << level.width;
      const std::uint32_t step = std::uint32_t(1) << entry.bits;
      assert((code >> level.start) < size);
      sink.fill(level.table, code >> level.start, size, step, entry);

      code = next_code(code, k);
      while ((code & ((std::uint32_t(1) << levels[std::size_t(h)].start) - 1)) != levels[std::size_t(h)].prefix) {
        --h;
        start -= int(lb);
      }
    }
  }
  return true;
}

template <class Sink>
int build_table(std::span<const std::uint16_t> lengths, unsigned direct_count, std::span<const std::uint16_t> base,
                std::span<const std::uint16_t> extra, Sink& sink, unsigned& lookup_bits) {
  CodeShape shape;
  if (!count_lengths(lengths, shape)) return TABLE_OVERSUBSCRIBED;
  if (shape.longest == 0) {
    sink.empty();
    lookup_bits = 0;
    return TABLE_COMPLETE;
  }
  const unsigned lb = std::clamp(lookup_bits, shape.shortest, shape.longest);
  lookup_bits = lb;
  if (!count_spare_patterns(shape)) return TABLE_OVERSUBSCRIBED;

  CanonicalEntries entries(lengths, shape, direct_count, base, extra);
  // The unassigned patterns are placed as codes of the longest length.
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1>& counts = shape.counts;
  counts[shape.longest] += std::uint32_t(shape.spare);

  typename Sink::Table first;
  std::uint32_t code = 0;
  if (!fill_first_level(sink, counts, shape.shortest, lb, entries, first, code) ||
      !fill_sub_tables(sink, counts, shape.longest, lb, entries, first, code)) {
    sink.fail();
    return TABLE_NO_MEMORY;
  }
  sink.done();
  return shape.spare != 0 && shape.longest != 1 ? TABLE_INCOMPLETE : TABLE_COMPLETE;
}

// Tables of DecodeEntry, one heap block each, chained.
struct EntrySink {
  using Table = DecodeEntry*;
  DecodeTable& out;
  TableAllocationHook& allocations;
  const DecodeEntry* first = nullptr;  // first allocation: the caller's table
  DecodeEntry* last = nullptr;         // latest allocation, whose header gets the next link

  void empty() { out.reset(); }
  bool open(unsigned width, Table& t) {
    t = allocate_table(width, allocations);
    if (t == nullptr) return false;
    if (first == nullptr) first = t;
    else last[-1].link = t;
    last = t;
    return true;
  }
  void link(Table from, std::uint32_t index, Table to, unsigned width, unsigned lookup_bits) {
    DecodeEntry& e = from[index];
    e.op = std::uint8_t(OP_LINK_BASE + width);
    e.bits = std::uint8_t(lookup_bits);
    e.value = 0;
    e.link = to;
  }
  void fill(Table t, std::uint32_t first_slot, std::uint32_t size, std::uint32_t step, const DecodeEntry& entry) {
    fill_slots(t, first_slot, size, step, entry);
  }
  void put(Table t, std::uint32_t slot, const DecodeEntry& entry) { fill_slots(t, slot, slot + 1, 1, entry); }
  void replicate(Table t, std::uint32_t count) {
    std::memcpy(static_cast<void*>(t + count), t, count * sizeof(DecodeEntry));
  }
  void fail() { release_chain(first); }
  void done() { out.reset(first); }
};

// Flat tables: every table of the build in one array, from index 0 on.
struct FlatSink {
  using Table = std::uint32_t;  // index of the table's first slot
  std::span<std::uint32_t> slots;
  TableAllocationHook& hook;
  FlatExtraCodes* extra_codes = nullptr;  // when wanted
  unsigned widest_link = 0;
  std::uint32_t used = 0;

  void empty() { slots[0] = std::uint32_t(OP_INVALID) << 8; }
  bool open(unsigned width, Table& t) {
    // Counted like a heap block, so that the allocation hook fails the same builds.
    ++hook.made;
    if (hook.fail_at != 0 && hook.made == hook.fail_at) return false;
    if (used != 0) {
      widest_link = std::max(widest_link, width);
      used += used & 1;  // sub-tables start at even indexes: links hold half the index
    }
    if ((std::size_t(1) << width) > slots.size() - used) return false;  // never: see FLAT_TABLE_SLOTS
    t = used;
    used += std::uint32_t(1) << width;
    return true;
  }
  void link(Table from, std::uint32_t index, Table to, unsigned width, unsigned lookup_bits) {
    slots[from + index] = (to >> 1) << 16 | std::uint32_t(OP_LINK_BASE + width) << 8 | lookup_bits;
  }
  void fill(Table t, std::uint32_t first_slot, std::uint32_t size, std::uint32_t step, const DecodeEntry& entry) {
    const std::uint32_t e = flat_entry(entry.op, entry.bits, entry.value);
    std::uint32_t* const table = slots.data() + t;
    for (std::uint32_t i = first_slot; i < size; i += step) table[i] = e;
  }
  void put(Table t, std::uint32_t slot, const DecodeEntry& entry) {
    const std::uint32_t e = flat_entry(entry.op, entry.bits, entry.value);
    slots[t + slot] = e;
    // Only the first level's codes are put; a length or distance has 1 to 13 extra bits.
    if (extra_codes != nullptr && entry.op != 0 && entry.op < OP_END_OF_BLOCK) {
      FlatExtraCodes& x = *extra_codes;
      if (x.count < FlatExtraCodes::MAX) {
        x.slot[x.count] = slot;
        x.entry[x.count] = e;
        ++x.count;
      }
    }
  }
  void replicate(Table t, std::uint32_t count) {
    std::memcpy(slots.data() + t + count, slots.data() + t, count * sizeof(std::uint32_t));
  }
  void fail() {}
  void done() {}
};

}  // namespace

int build_decode_table(std::span<const std::uint16_t> lengths, unsigned direct_count,
                       std::span<const std::uint16_t> base, std::span<const std::uint16_t> extra,
                       DecodeTable& table, unsigned& lookup_bits, TableAllocationHook& allocations) {
  EntrySink sink{table, allocations};
  return build_table(lengths, direct_count, base, extra, sink, lookup_bits);
}

int build_flat_table(std::span<const std::uint16_t> lengths, unsigned direct_count,
                     std::span<const std::uint16_t> base, std::span<const std::uint16_t> extra,
                     std::span<std::uint32_t> slots, unsigned& lookup_bits, unsigned& widest_link,
                     TableAllocationHook& allocations, std::uint32_t* slots_used, FlatExtraCodes* extra_codes) {
  if (extra_codes != nullptr) *extra_codes = FlatExtraCodes{};
  FlatSink sink{slots, allocations, extra_codes};
  const int r = build_table(lengths, direct_count, base, extra, sink, lookup_bits);
  widest_link = sink.widest_link;
  if (slots_used != nullptr) *slots_used = sink.used;
  return r;
}

// The first level copied to fill the wide one (each of its entries stands for every
// pattern of `wide` bits whose low `lookup_bits` bits are its index), then the slots under
// each link resolved from its sub-table where the code fits. The codes longer than the
// first level are the last ones of the canonical order, so their prefixes are the last
// first-level patterns in code order (bit-reversed indexes): the links are found from the
// top of that order down to the first slot that is not one, and the rest of the level
// is not looked at.
void widen_flat_table(std::span<std::uint32_t> slots, unsigned lookup_bits, unsigned wide, std::uint32_t at,
                      const FlatExtraCodes* extra_codes) {
  assert(lookup_bits > 0 && wide > lookup_bits && wide <= 16 && at + (std::size_t(1) << wide) <= slots.size());
  std::uint32_t* const table = slots.data();
  std::uint32_t* const to = table + at;
  const std::uint32_t narrow_size = std::uint32_t(1) << lookup_bits;
  std::memcpy(to, table, narrow_size * sizeof(std::uint32_t));
  for (std::uint32_t filled = narrow_size; filled < (std::uint32_t(1) << wide); filled *= 2)
    std::memcpy(to + filled, to, filled * sizeof(std::uint32_t));
  const unsigned known = wide - lookup_bits;  // bits of a sub-table index the wide look-up holds
  std::uint32_t slot = narrow_size - 1;       // the last pattern in code order
  for (;;) {
    const std::uint32_t e = table[slot];
    if (flat_is_literal(e) || flat_op(e) <= OP_LINK_BASE || flat_op(e) == OP_INVALID) break;
    const std::uint32_t* const sub = table + flat_link(e);
    const unsigned sub_mask = low_bit_masks[flat_op(e) - OP_LINK_BASE];
    for (std::uint32_t high = 0; high < (std::uint32_t(1) << known); ++high) {
      // The entry for these `known` bits with zeros above: the entry of every pattern
      // that starts so when its code has no more bits than that.
      const std::uint32_t s = sub[high & sub_mask];
      unsigned code_bits = flat_bits(s);
      if (!flat_is_literal(s)) {
        if (flat_op(s) > OP_LINK_BASE && flat_op(s) != OP_INVALID) continue;  // a deeper level
        if (flat_op(s) < OP_END_OF_BLOCK) code_bits -= flat_op(s);            // its extra bits follow
      }
      if (code_bits <= known) to[slot | high << lookup_bits] = s + lookup_bits;
    }
    if (slot == 0) break;
    // The pattern before in code order: subtract one at bit lookup_bits - 1, borrowing
    // towards bit 0 (next_code backwards).
    std::uint32_t bit = std::uint32_t(1) << (lookup_bits - 1);
    while ((slot & bit) == 0) {
      slot |= bit;
      bit >>= 1;
    }
    slot &= ~bit;
  }
  if (extra_codes == nullptr) return;
  for (unsigned i = 0; i < extra_codes->count; ++i) {
    const std::uint32_t e = extra_codes->entry[i];
    const unsigned extra = flat_op(e);
    const unsigned code_bits = flat_bits(e) - extra;
    if (flat_bits(e) > wide) continue;
    const std::uint32_t step = std::uint32_t(1) << code_bits;
    for (std::uint32_t s = extra_codes->slot[i]; s < (std::uint32_t(1) << wide); s += step) {
      const unsigned value = flat_value(e) + ((s >> code_bits) & low_bit_masks[extra]);
      assert(value < 65536);
      to[s] = flat_entry(0, flat_bits(e), value);
    }
  }
}

}  // namespace corvune
