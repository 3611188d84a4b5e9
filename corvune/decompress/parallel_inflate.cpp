// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate of one member on several threads; parallel_inflate.hpp describes the scheme.
//
// Chunk 0 is the member's first C / 4 compressed bytes, C the chunk size, and chunk k >= 1
// the C bytes after chunk k - 1: the sequential decoder decodes chunk 0 itself while the
// jobs of the others start, and a short one lets it take their output sooner (on 64 MiB
// of output in chunks of 2.4 MiB, 15 CPUs: about 12 ms sooner). Its job reads those
// bytes and C / 4 more (at least 96 KiB), finds the first plausible block start in its C
// bytes (find_block_start) and decodes from there, with an unknown window, to the first
// block boundary at or after (k + 1) C (decode_chunk), stopping earlier at the output
// cap, at a failure or where its bytes end. Nothing it decoded within 128 bits of the end
// of its bytes counts: look-ahead past them may have played a part.
//
// The sequential decoder asks at each block boundary (BlockSource). The oldest job not
// yet passed answers: when its decode started at this very boundary (or, for a stored
// block, in the zero bits before its byte boundary), its markers are replaced by the
// window the sequential decoder holds there and its output is offered; when its start
// lies further on, nothing yet; when its start was passed (a false start) or it found
// none, it is let go and the next job answers. A job offers its whole output when it
// ended at its boundary and the next job starts there and decodes 64 bits or more from
// it: the sequential decoder then goes on with the next job, or decodes those bits
// itself. Otherwise it offers its output up to a block boundary at least 64 bits before
// where its decode stopped, and the sequential decoder decodes the rest: a failure, its
// note and the bytes before it are the sequential decoder's to find.
//
// Those 64 bits keep compressed_remaining exact. The plain reader asks for bytes up to
// the furthest bit any need reached, and a need reaches at most 16 bits past where it is
// made; the sequential decoder does not know the needs made inside the blocks it takes,
// and counts none past their end. So it must itself make the needs of the last 16 bits
// before the end of its decode, the only ones that can reach furthest: the last blocks it
// takes must end 16 bits or more before its decode does.
//
// Threads: workers take the jobs in order, at most one per worker and two more ahead of
// the oldest one the caller has not let go (more gave no speed, only memory); a job's
// slot belongs to its worker until it is marked done, and to the caller from then on,
// under the one mutex. Nothing is global: each worker has its own tables and each slot
// its own buffers, kept from member to member.
#include "corvune/decompress/parallel_inflate.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "corvune/decompress/chunk_inflate.hpp"
#include "corvune/decompress/decoders.hpp"
#include "shared/crc32.hpp"

namespace corvune {

namespace {

// The ends of the output up to position `end` are kept: its first 32 KiB always are (a
// sliding output keeps its head), and its last 64 KiB unless they reach into what a
// sliding output dropped.
bool ends_kept(const ChunkOutput& o, std::size_t end) {
  return !o.slid() || end <= o.keep_head || end >= o.held_from + 2 * CHUNK_HISTORY;
}

// The CRC-32 of output positions [a, b) decoded as bytes: kept, or all those dropped
// between a kept head and kept positions.
std::uint32_t crc_of_positions(const ChunkOutput& o, std::size_t a, std::size_t b) {
  const std::uint8_t* const bytes = o.bytes.data();
  if (a >= b) return 0;
  if (!o.slid() || a >= o.held_from || b <= o.keep_head) return pelmora::crc32_of({bytes + o.index_of(a), b - a});
  std::uint32_t crc = pelmora::crc32_of({bytes + o.index_of(a), o.keep_head - a});
  crc = pelmora::crc32_combine(crc, o.dropped_crc, o.held_from - o.keep_head);
  return pelmora::crc32_combine(crc, pelmora::crc32_of({bytes + o.index_of(o.held_from), b - o.held_from}),
                                b - o.held_from);
}

// An offer must leave the sequential decoder this many bits to decode before the point
// where the job stopped, and the job this many before the end of its bytes for what it
// decoded to count: the plain reader's widest need is 16 bits, its look-ahead 15.
constexpr std::uint64_t OFFER_MARGIN_BITS = 64;
constexpr std::uint64_t BYTES_MARGIN_BITS = 128;

// Jobs in flight beyond one per worker.
constexpr std::size_t SLOTS_BEYOND_WORKERS = 2;

// The member's compressed bytes, taken from positioned reads in runs, counted as the
// archive input counts them.
class PositionedSource final : public CompressedSource {
 public:
  PositionedSource(DecoderInput& in, const MemberBytes& bytes, std::uint64_t size)
      : in_(in), bytes_(bytes), size_(size), buffer_(RUN) {}

  std::span<const std::uint8_t> take_run(std::size_t max) override {
    if (max == 0) return {};
    if (held_ == 0 && in_.compressed_remaining > 0 && offset_ < size_) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(RUN, size_ - offset_));
      held_ = bytes_.read_at(offset_, {buffer_.data(), want});
      at_ = 0;
      offset_ += held_;
    }
    const std::size_t n = take_counted(in_, held_, max);
    const std::span<const std::uint8_t> run(buffer_.data() + at_, n);
    at_ += n;
    held_ -= n;
    return run;
  }
  bool skip(std::uint64_t n) override {
    if (in_.compressed_remaining <= 0 || n > std::uint64_t(in_.compressed_remaining)) return false;
    in_.compressed_remaining -= std::int32_t(n);
    const std::size_t from_held = std::size_t(std::min<std::uint64_t>(n, held_));
    at_ += from_held;
    held_ -= from_held;
    offset_ += n - from_held;
    return true;
  }

 private:
  static constexpr std::size_t RUN = 256 * 1024;
  DecoderInput& in_;
  const MemberBytes& bytes_;
  std::uint64_t size_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t offset_ = 0;  // of the next byte to read
  std::size_t at_ = 0;        // the held bytes start here in buffer_
  std::size_t held_ = 0;
};

enum class SlotState : std::uint8_t { FREE, RUNNING, DONE };

struct Slot {
  SlotState state = SlotState::FREE;
  std::uint64_t chunk = 0;
  ChunkBuffer<std::uint8_t> data;  // the chunk's compressed bytes and the look-ahead
  ChunkJob job;
  // What it may offer, in the chunk's bits: its whole output, if it ended at its boundary
  // (`whole`), and the output up to `inner_bit`, `inner_size` positions, a boundary at
  // least 64 bits before it stopped (`inner`). The CRC-32s of the positions decoded as
  // bytes, from `bytes_from` on: up to `split` (the inner offer's end, or bytes_from), and
  // from there to `end` (the whole output's end, or split).
  bool whole = false;
  bool inner = false;
  std::uint64_t inner_bit = 0;
  std::size_t inner_size = 0;
  std::uint64_t reach_bit = 0;  // how far its decode counts
  std::size_t bytes_from = 0;
  std::size_t split = 0;
  std::size_t end = 0;
  std::uint32_t crc_to_split = 0;
  std::uint32_t crc_split_to_end = 0;
};

}  // namespace

struct ParallelInflate::Shared {
  std::mutex mutex;
  std::condition_variable work;  // for the workers: a job may start, or stop
  std::condition_variable done;  // for the caller: a job is done, or none runs
  bool stopping = false;
  std::vector<Slot> slots;
  std::size_t fixed_chunk_size = 0;  // the constructor's, or 0: by the member's size
  std::size_t chunk_size = PARALLEL_CHUNK_SIZE;  // the member's

  // The member being decoded.
  const MemberBytes* bytes = nullptr;
  std::uint64_t size = 0;
  bool sliding = false;  // the sink takes CRCs: jobs keep only their output's ends
  std::uint64_t chunks = 0;       // the member's; chunk 0 has no job
  std::uint64_t next_chunk = 1;   // the next job to start
  std::uint64_t oldest = 1;       // the oldest job the caller has not let go
  std::size_t running = 0;
  Slot* held = nullptr;           // the job whose output was offered last
  Stats stats;

  std::vector<std::thread> threads;

  // The bytes a job reads past its chunk: a quarter chunk, and at least enough for the
  // trial decode of a start near the chunk's end (a stored block to its end).
  std::size_t lookahead() const { return std::max<std::size_t>(chunk_size / 4, 96 * 1024); }
  // Where chunk k starts in the member's compressed bytes.
  std::uint64_t chunk_start(std::uint64_t k) const {
    return k == 0 ? 0 : std::max<std::uint64_t>(chunk_size / 4, 1) + (k - 1) * chunk_size;
  }
  Slot& slot_of(std::uint64_t chunk) { return slots[std::size_t(chunk % slots.size())]; }
  bool may_start() const { return bytes != nullptr && next_chunk < chunks && next_chunk < oldest + slots.size(); }

  void work_loop();
  void run_job(Slot& s, const MemberBytes& member, std::uint64_t member_size, ChunkTables& tables);
  void let_go(Slot& s, std::unique_lock<std::mutex>& lock);
};

void ParallelInflate::Shared::work_loop() {
  ChunkTablesPtr tables = make_chunk_tables();
  std::unique_lock lock(mutex);
  for (;;) {
    work.wait(lock, [&] { return stopping || may_start(); });
    if (stopping) return;
    const std::uint64_t chunk = next_chunk++;
    Slot& s = slot_of(chunk);
    s.state = SlotState::RUNNING;
    s.chunk = chunk;
    ++running;
    // The member's fields change once its decode ends, which waits for this job.
    const MemberBytes& member = *bytes;
    const std::uint64_t member_size = size;
    // Sliding outputs of about 1.2 MiB stay in a core's cache (with a smaller chunk, a
    // smaller span, so that tests slide too).
    s.job.slide_span = sliding ? std::clamp(chunk_size, 2 * SLIDE_KEEP, std::size_t(1) << 20) : 0;
    lock.unlock();
    if (tables) {
      run_job(s, member, member_size, *tables);
    } else {
      s.job.found = false;  // out of memory: no start, the sequential decoder goes on
    }
    lock.lock();
    s.state = SlotState::DONE;
    --running;
    done.notify_all();
  }
}

void ParallelInflate::Shared::run_job(Slot& s, const MemberBytes& member, std::uint64_t member_size,
                                      ChunkTables& tables) {
  s.whole = s.inner = false;
  s.job.found = false;
  const std::uint64_t offset = chunk_start(s.chunk);
  const std::size_t want = std::size_t(std::min<std::uint64_t>(chunk_size + lookahead(), member_size - offset));
  if (!s.data.reserve(want, 0)) return;
  const std::size_t got = member.read_at(offset, {s.data.data(), want});
  const std::span<const std::uint8_t> data(s.data.data(), got);
  ChunkJob& job = s.job;
  job.from_bit = 0;
  job.to_bit = 8 * std::uint64_t(std::min(chunk_size, got));
  job.stop_bit = 8 * std::uint64_t(chunk_size);
  job.output_cap = CHUNK_OUTPUT_CAP;
  job.run(data, tables);
  if (!job.found) return;
  const ChunkOutput& o = job.output;
  const std::uint64_t data_bits = 8 * std::uint64_t(got);
  s.reach_bit = std::min(o.reach_bit, data_bits >= BYTES_MARGIN_BITS ? data_bits - BYTES_MARGIN_BITS : 0);
  s.whole = !o.failed() && !o.final_block && o.blocks != 0 && o.end_bit == o.reach_bit && o.end_bit <= s.reach_bit;
  for (std::size_t i = 0; i < std::min(o.blocks, o.recent_ends.size()); ++i) {
    const ChunkOutput::BlockEnd& e = o.recent_ends[i];
    if (e.size == 0 || e.bit + OFFER_MARGIN_BITS > s.reach_bit || !ends_kept(o, e.size)) continue;
    s.inner = true;
    s.inner_bit = e.bit;
    s.inner_size = e.size;
    break;
  }
  if (!s.whole && !s.inner) return;
  s.bytes_from = o.wide_active ? o.size : o.wide_size;
  s.split = std::max(s.bytes_from, s.inner ? s.inner_size : 0);
  s.end = std::max(s.split, s.whole ? o.size : 0);
  s.crc_to_split = crc_of_positions(o, s.bytes_from, s.split);
  s.crc_split_to_end = crc_of_positions(o, s.split, s.end);
}

void ParallelInflate::Shared::let_go(Slot& s, std::unique_lock<std::mutex>& lock) {
  static_cast<void>(lock);  // held
  s.state = SlotState::FREE;
  if (held == &s) held = nullptr;
  ++oldest;
  work.notify_all();
}

namespace {

// The jobs as the sequential decoder sees them.
class ChunkBlocks final : public BlockSource {
 public:
  explicit ChunkBlocks(ParallelInflate::Shared& shared) : s_(shared) {}

  DecodedBlocks blocks_at(std::uint64_t bit, std::span<const std::uint8_t> window) override {
    std::unique_lock lock(s_.mutex);
    if (s_.held != nullptr) s_.let_go(*s_.held, lock);
    while (s_.oldest < s_.chunks) {
      const std::uint64_t chunk = s_.oldest;
      const std::uint64_t base = 8 * s_.chunk_start(chunk);
      if (bit < base) return {};  // not yet at this chunk's bytes
      Slot& slot = s_.slot_of(chunk);
      s_.done.wait(lock, [&] { return slot.chunk == chunk && slot.state == SlotState::DONE; });
      ChunkOutput& o = slot.job.output;
      if (!slot.job.found || base + o.start_bit_last < bit) {
        s_.let_go(slot, lock);  // none found, or passed: a false start
        continue;
      }
      if (base + o.start_bit > bit) return {};  // the decode here has yet to reach it
      const bool whole = slot.whole && next_goes_on(chunk, base + o.end_bit, lock);
      if (!whole && !slot.inner) {
        s_.let_go(slot, lock);
        continue;
      }
      // It starts here: the window is known. The slot is the caller's until it lets it
      // go, and the workers need not wait while the markers are replaced.
      lock.unlock();
      resolve_markers(o, std::span<const std::uint8_t, CHUNK_HISTORY>(window.data(), CHUNK_HISTORY));
      lock.lock();
      if (o.bytes.data() == nullptr || o.failed()) {
        s_.let_go(slot, lock);
        continue;
      }
      const std::size_t size = whole ? o.size : slot.inner_size;
      DecodedBlocks d;
      d.size = size;
      if (!o.slid()) d.bytes = o.output().first(size);
      const std::uint8_t* const bytes = o.bytes.data();
      d.head = {bytes + CHUNK_HISTORY, std::min<std::size_t>(size, CHUNK_HISTORY)};
      const std::size_t tail = std::min<std::size_t>(size, 2 * CHUNK_HISTORY);
      d.tail = {bytes + o.index_of(size - tail), tail};
      std::uint32_t crc = pelmora::crc32_of({bytes + CHUNK_HISTORY, std::min(slot.bytes_from, size)});
      crc = pelmora::crc32_combine(crc, slot.crc_to_split, slot.split - slot.bytes_from);
      if (whole) crc = pelmora::crc32_combine(crc, slot.crc_split_to_end, slot.end - slot.split);
      s_.held = &slot;
      ++s_.stats.taken;
      if (o.slid()) ++s_.stats.taken_slid;
      d.crc = crc;
      d.end_bit = base + (whole ? o.end_bit : slot.inner_bit);
      return d;
    }
    return {};
  }

 private:
  // Whether the job after `chunk` starts at `end_bit` (the end of chunk's decode, in the
  // member's bits) and decodes 64 bits or more from there: then the sequential decoder
  // goes on past that point, whichever way.
  bool next_goes_on(std::uint64_t chunk, std::uint64_t end_bit, std::unique_lock<std::mutex>& lock) {
    const std::uint64_t next = chunk + 1;
    if (next >= s_.chunks) return false;
    Slot& slot = s_.slot_of(next);
    s_.done.wait(lock, [&] { return slot.chunk == next && slot.state == SlotState::DONE; });
    const std::uint64_t base = 8 * s_.chunk_start(next);
    const ChunkOutput& o = slot.job.output;
    return slot.job.found && end_bit >= base + o.start_bit && end_bit <= base + o.start_bit_last &&
           base + slot.reach_bit >= end_bit + OFFER_MARGIN_BITS;
  }

  ParallelInflate::Shared& s_;
};

}  // namespace

ParallelInflate::ParallelInflate(unsigned workers, std::size_t chunk_size) : shared_(std::make_unique<Shared>()) {
  workers = std::max(workers, 1u);
  shared_->fixed_chunk_size = chunk_size;
  shared_->slots.resize(std::size_t(workers) + SLOTS_BEYOND_WORKERS);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      shared_->threads.emplace_back([s = shared_.get()] { s->work_loop(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had (a process limit): fewer workers, or none
    }
  }
}

ParallelInflate::~ParallelInflate() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  for (std::thread& t : shared_->threads) t.join();
}

ParallelInflate::Stats ParallelInflate::last_stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stats;
}

DecodeResult ParallelInflate::inflate(DecodeContext& context, const MemberBytes& bytes, std::uint64_t size) {
  Shared& s = *shared_;
  if (s.threads.empty()) return inflate_member(context);
  {
    std::lock_guard lock(s.mutex);
    s.bytes = &bytes;
    s.size = size;
    s.sliding = context.checking != nullptr;
    s.chunk_size = s.fixed_chunk_size != 0
                       ? s.fixed_chunk_size
                       : std::size_t(std::clamp<std::uint64_t>(size / 8, PARALLEL_CHUNK_MIN, PARALLEL_CHUNK_SIZE));
    const std::uint64_t first = s.chunk_start(1);
    s.chunks = size <= first ? 1 : 1 + (size - first + s.chunk_size - 1) / s.chunk_size;
    s.next_chunk = s.oldest = 1;
    s.held = nullptr;
    s.stats = {std::size_t(s.chunks - 1), 0, 0};
    for (Slot& slot : s.slots) slot.state = SlotState::FREE;
  }
  s.work.notify_all();

  PositionedSource source(context.in, bytes, size);
  ChunkBlocks blocks(s);
  DecodeContext c{context.in,      source,          context.sink,   context.shared,      context.linear,
                  context.inflate, context.explode, context.shrink, context.allocations, context.checking,
                  &blocks};
  const DecodeResult result = inflate_member(c);

  // No job may outlive the member's bytes.
  std::unique_lock lock(s.mutex);
  s.bytes = nullptr;
  s.done.wait(lock, [&] { return s.running == 0; });
  s.held = nullptr;
  return result;
}

}  // namespace corvune
