// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Inflate of one member on several threads; parallel_inflate.hpp describes the scheme.
//
// Chunk 0 is the member's first C / 4 compressed bytes, C the chunk size, and chunk k >= 1
// the C_k bytes after chunk k - 1 (C_k at most C, smaller where the output seen so far
// would not fit a job's memory): the sequential decoder decodes chunk 0 itself while the
// jobs of the others start, and a short one lets it take their output sooner (on 64 MiB
// of output in chunks of 2.4 MiB, 15 CPUs: about 12 ms sooner). Its job reads those
// bytes and C_k / 4 more (at least 96 KiB), finds the first plausible block start in its
// bytes (find_block_start) and decodes from there, with an unknown window, to the first
// block boundary at or after the chunk's end (decode_chunk), stopping earlier at a cap,
// at a failure or where its bytes end. Nothing it decoded within 128 bits of the end of
// its bytes counts: look-ahead past them may have played a part.
//
// Markers are replaced on the workers: a job whose predecessor's decode ended where its
// own started takes the last 32 KiB of that output (bytes once it went over to them) as
// its window (settle_from). The sequential decoder asks at each block boundary
// (BlockSource). The oldest job not yet passed answers: when its decode started at this
// very boundary (or, for a stored block, in the zero bits before its byte boundary), its
// output is offered if its markers were replaced from the window the sequential decoder
// holds there (compared; else they are replaced now from it); when its start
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
// the oldest one the caller has not let go (more gave no speed, only memory), and no more
// than the memory bound allows (parallel_inflate.hpp); a job's slot belongs to its worker
// until it is marked done, and to the caller from then on, under the one mutex. Nothing is
// global: each worker has its own tables and each slot its own buffers, kept from member
// to member.
#include "corvune/decompress/parallel_inflate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <malloc.h>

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

// Before any job has ended, the output per compressed byte assumed (mixed data at level 6:
// 3.4).
constexpr double ASSUMED_RATIO = 4;
// The caller alone goes on when its own output per second is more than the jobs' together
// divided by this.
constexpr double SPEED_MARGIN = 1.5;
// Before jobs start, the caller decodes this much of the member (or its chunk 0) to learn
// its own speed (the 1 GiB member: about 0.8 ms). A job was guessed to make JOB_RATE
// positions per second (mixed data at level 6: 630-680 M), and jobs to pay only for what
// the caller alone would take longer than PAYS_FROM_SECONDS to decode: starting the
// workers and their first fresh memory cost a run 5-10 ms, and on 15 CPUs a test of 24 MiB
// of mixed data (28 ms alone) gained 3 ms, its -p lost 6 ms, and 48 MiB gained 27 ms.
constexpr std::uint64_t MEASURED_BYTES = 256 * 1024;
constexpr double JOB_RATE = 600e6;
constexpr double PAYS_FROM_SECONDS = 0.04;

// The bytes a job reads past its chunk: a quarter chunk, and at least enough for the
// trial decode of a start near the chunk's end (a stored block to its end).
std::size_t lookahead_for(std::size_t length) { return std::max<std::size_t>(length / 4, 96 * 1024); }

constexpr std::size_t MIB = std::size_t(1) << 20;
constexpr std::size_t MIN_CHUNK = 64 * 1024;
// Slack for a large buffer's last huge page, and for the stored block a cap may let run on.
constexpr std::size_t PAGE_SLACK = 2 * MIB;
constexpr std::size_t RUN_ON = 66 * 1024;

// The limits of one member's jobs, from the memory each may take (`per_slot`): the
// compressed bytes with the look-ahead, the 16-bit values (at most wide_cap of them), the
// bytes (a sliding output's span and head, or all the output up to its cap) and the window.
struct JobLimits {
  std::size_t per_slot = 0;
  bool sliding = false;
  std::size_t wide_cap = SIZE_MAX;
  std::size_t slide_span = 0;
  std::size_t output_cap = CHUNK_OUTPUT_CAP;
  std::size_t rest = 0;  // what the compressed bytes and (not sliding) the output may take

  JobLimits() = default;
  JobLimits(std::size_t slot_memory, bool slides) : per_slot(slot_memory), sliding(slides) {
    wide_cap = per_slot / 10;
    const std::size_t wide = 2 * (wide_cap + RUN_ON);
    std::size_t bytes = PAGE_SLACK;
    if (sliding) {
      slide_span = std::clamp(per_slot / 8, 2 * SLIDE_KEEP, MIB);
      bytes = CHUNK_HISTORY + std::max(wide_cap, CHUNK_HISTORY) + slide_span + RUN_ON;
    }
    const std::size_t fixed = wide + bytes + CHUNK_HISTORY;
    rest = per_slot > fixed + MIB ? per_slot - fixed : MIB;
  }
  // The largest chunk whose job fits at `ratio` output positions per compressed byte (its
  // output a quarter more, for chunks that make more than those before).
  std::size_t chunk_for(double ratio) const {
    const double per_byte = sliding ? 1.25 : 1.25 + 1.25 * std::max(ratio, 1.0);
    return std::size_t(double(rest) / per_byte);
  }
  // The output cap of a job of `length` bytes.
  std::size_t cap_for(std::size_t length) const {
    if (sliding) return CHUNK_OUTPUT_CAP;
    const std::size_t data = length + lookahead_for(length);
    return rest > data + MIB ? rest - data : MIB;
  }
};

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

using Clock = std::chrono::steady_clock;

// FREE: no job. RUNNING: its worker decodes it. DECODED: decoded, its markers waiting for
// the job before it to settle (its window may come from there). DONE: the caller's.
enum class SlotState : std::uint8_t { FREE, RUNNING, DECODED, DONE };

struct Slot {
  SlotState state = SlotState::FREE;
  bool settling = false;  // a worker replaces its markers
  std::uint64_t chunk = 0;
  std::uint64_t offset = 0;  // where the chunk starts in the member's compressed bytes
  std::size_t length = 0;    // its bytes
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
  // Markers replaced on a worker from `window`, the end of the job before's output: then
  // the CRC-32s of the positions before bytes_from in the inner and the whole offer.
  bool resolved_ahead = false;
  std::uint32_t crc_head_inner = 0;
  std::uint32_t crc_head_whole = 0;
  std::vector<std::uint8_t> window;
  // The last 32 KiB of its output and where its decode ended (in the member's bits), kept
  // once known for the job after it.
  bool tail_ready = false;
  std::uint64_t end_member_bit = 0;
  std::vector<std::uint8_t> tail;
  double seconds = 0;  // the job's time
  Clock::time_point began{};
  // Given up by the caller while it ran: freed when it ends, its outcome unused.
  bool abandoned = false;
  std::atomic<bool> cancel{false};
};

// The end of a job's output, once it is known (bytes, or markers replaced): the window of
// the job after it, if that one starts where this one's decode ended.
void keep_tail(Slot& s) {
  const ChunkOutput& o = s.job.output;
  s.tail_ready = s.job.found && !o.failed() && !o.final_block && o.blocks != 0 && !o.wide_active &&
                 o.bytes.data() != nullptr;
  if (!s.tail_ready) return;
  s.end_member_bit = 8 * s.offset + o.end_bit;
  const std::span<const std::uint8_t, CHUNK_HISTORY> tail = o.window_at_end();
  s.tail.assign(tail.begin(), tail.end());
}

}  // namespace

struct ParallelInflate::Shared {
  std::mutex mutex;
  std::condition_variable work;  // for the workers: a job may start, or stop
  std::condition_variable done;  // for the caller: a job is done, or none runs
  bool stopping = false;
  std::vector<std::unique_ptr<Slot>> slots;
  std::size_t fixed_chunk_size = 0;  // the constructor's, or 0: by the member's size
  std::size_t wanted_workers = 0;
  std::size_t workers = 0;  // started
  bool threads_tried = false;

  // The member being decoded.
  const MemberBytes* bytes = nullptr;
  std::uint64_t size = 0;
  bool sliding = false;  // the sink takes CRCs: jobs keep only their output's ends
  std::size_t chunk_size = PARALLEL_CHUNK_SIZE;  // the member's largest chunk
  std::size_t first_size = 0;    // chunk 0's bytes, the caller's own
  JobLimits limits;
  std::size_t in_flight = 0;     // slots the member may use
  bool dispatching = false;      // jobs may start
  std::uint64_t next_chunk = 1;  // the next job to start
  std::uint64_t next_offset = 0; // and where it starts
  std::uint64_t oldest = 1;      // the oldest job the caller has not let go
  std::size_t running = 0;
  Slot* held = nullptr;          // the job whose output was offered last
  // What finished jobs show: output positions, compressed bytes and seconds.
  double job_positions = 0, job_bytes = 0, job_seconds = 0;
  std::size_t jobs_ended = 0, jobs_wide = 0;  // jobs that found a start; of them, ended at the wide cap
  Clock::time_point started{};
  bool adaptive = false;  // whether the caller waits for a job only while that pays
  std::size_t jobs_finished = 0;
  // After a job given up, the caller waits for none until another one has ended.
  bool waits = true;
  std::size_t finished_at_give_up = 0;
  double own_bytes_per_second = 0;  // compressed bytes, the caller's own decode of chunk 0
  Stats stats;

  std::vector<std::thread> threads;

  Slot& slot_of(std::uint64_t chunk) const { return *slots[std::size_t(chunk % in_flight)]; }
  bool may_start() const {
    return bytes != nullptr && dispatching && next_offset < size && next_chunk < oldest + in_flight &&
           slot_of(next_chunk).state == SlotState::FREE;
  }
  std::size_t next_length() const;

  void start_threads();
  void work_loop();
  void run_job(Slot& s, const MemberBytes& member, std::uint64_t member_size, const JobLimits& l,
               ChunkTables& tables);
  void settle_from(std::uint64_t chunk, std::unique_lock<std::mutex>& lock);
  void let_go(Slot& s, std::unique_lock<std::mutex>& lock);
};

// The next job's chunk: the member's chunk size, made smaller where the output seen so far
// per compressed byte would not fit the job's memory (JobLimits::chunk_for).
std::size_t ParallelInflate::Shared::next_length() const {
  if (fixed_chunk_size != 0) return fixed_chunk_size;
  const double ratio = job_bytes > 0 ? job_positions / job_bytes : ASSUMED_RATIO;
  std::size_t length = std::min(chunk_size, limits.chunk_for(ratio));
  // A fourth of the jobs or more end still in 16-bit values at their cap: chunks whose
  // output stays under it (taken from one such job, a test of mixed data went from 0.15 s
  // to 0.37 s in chunks of 170 KB).
  if (jobs_wide >= 2 && 4 * jobs_wide >= jobs_ended) length = std::min(length, std::size_t(0.8 * double(limits.wide_cap) / std::max(ratio, 1.0)));
  return std::max(length, MIN_CHUNK);
}

void ParallelInflate::Shared::work_loop() {
  ChunkTablesPtr tables = make_chunk_tables();
  std::unique_lock lock(mutex);
  for (;;) {
    work.wait(lock, [&] { return stopping || may_start(); });
    if (stopping) return;
    const std::uint64_t chunk = next_chunk++;
    Slot& s = slot_of(chunk);
    s.state = SlotState::RUNNING;
    s.settling = false;
    s.resolved_ahead = false;
    s.tail_ready = false;
    s.abandoned = false;
    s.cancel.store(false, std::memory_order_relaxed);
    s.job.cancel = &s.cancel;
    s.began = Clock::now();
    s.chunk = chunk;
    s.offset = next_offset;
    s.length = std::size_t(std::min<std::uint64_t>(next_length(), size - next_offset));
    next_offset += s.length;
    ++running;
    // The member's fields change once its decode ends, which waits for this job.
    const MemberBytes& member = *bytes;
    const std::uint64_t member_size = size;
    const JobLimits l = limits;
    lock.unlock();
    const Clock::time_point t0 = s.began;
    if (tables) {
      run_job(s, member, member_size, l, *tables);
    } else {
      s.job.found = false;  // out of memory: no start, the sequential decoder goes on
    }
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    keep_tail(s);
    lock.lock();
    if (s.abandoned) {
      s.state = SlotState::FREE;
      s.abandoned = false;
      settle_from(chunk + 1, lock);  // the job after it waits for no window now
      --running;
      work.notify_all();
      done.notify_all();
      continue;
    }
    ++jobs_finished;
    if (s.job.found) {
      const ChunkOutput& o = s.job.output;
      job_positions += double(o.size);
      job_bytes += double(o.reach_bit - o.start_bit) / 8;
      job_seconds += s.seconds;
      // Still 16-bit values at the cap: its copies keep reaching into the unknown window
      // (text of a small vocabulary at level 1 never went over to bytes), and its offer
      // spares the caller little. When most jobs end so, the caller goes on alone and the
      // jobs running stop; one in fifty of mixed data's did.
      ++jobs_ended;
      if (o.wide_active && o.size >= l.wide_cap) ++jobs_wide;
      if (jobs_ended >= 2 && 2 * jobs_wide > jobs_ended && dispatching) {
        dispatching = false;
        for (const std::unique_ptr<Slot>& other : slots)
          if (other->state == SlotState::RUNNING) other->cancel.store(true, std::memory_order_relaxed);
      }
    }
    s.state = SlotState::DECODED;
    settle_from(chunk, lock);
    --running;
    done.notify_all();
  }
}

void ParallelInflate::Shared::run_job(Slot& s, const MemberBytes& member, std::uint64_t member_size,
                                      const JobLimits& l, ChunkTables& tables) {
  s.whole = s.inner = false;
  s.job.found = false;
  const std::size_t want =
      std::size_t(std::min<std::uint64_t>(s.length + lookahead_for(s.length), member_size - s.offset));
  if (!s.data.reserve(want, 0)) return;
  const std::size_t got = member.read_at(s.offset, {s.data.data(), want});
  const std::span<const std::uint8_t> data(s.data.data(), got);
  ChunkJob& job = s.job;
  job.from_bit = 0;
  job.to_bit = 8 * std::uint64_t(std::min(s.length, got));
  job.stop_bit = 8 * std::uint64_t(s.length);
  job.output_cap = l.cap_for(s.length);
  job.wide_cap = l.wide_cap;
  job.slide_span = l.slide_span;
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

// Settles the decoded jobs from `chunk` on whose predecessor is settled: where that one's
// decode ended at the start of this one's with its last 32 KiB known, those bytes are this
// one's window and its markers are replaced here (the caller checks the window when it
// takes the output). The markers then cost the caller nothing: replaced by the caller, they
// were the largest part of its time (0.18 s of a 1 GiB member's test).
void ParallelInflate::Shared::settle_from(std::uint64_t chunk, std::unique_lock<std::mutex>& lock) {
  for (std::uint64_t k = chunk;; ++k) {
    Slot& s = slot_of(k);
    if (s.chunk != k || s.state != SlotState::DECODED || s.settling) return;
    const Slot* p = k >= 2 ? &slot_of(k - 1) : nullptr;  // chunk 0 is the caller's own
    if (p != nullptr && p->chunk == k - 1 && (p->state == SlotState::RUNNING || p->state == SlotState::DECODED))
      return;  // that one's settling goes on to this one
    ChunkOutput& o = s.job.output;
    const std::uint64_t base = 8 * s.offset;
    // (The job before's output is the caller's now: only what its settling kept is read.)
    const bool ahead = p != nullptr && p->chunk == k - 1 && p->state == SlotState::DONE && p->tail_ready &&
                       s.job.found && (s.whole || s.inner) && !o.failed() && o.size != 0 &&
                       p->end_member_bit >= base + o.start_bit && p->end_member_bit <= base + o.start_bit_last;
    if (ahead) {
      s.settling = true;
      s.window = p->tail;  // the caller may let the job before go
      lock.unlock();
      const std::size_t inner_head = std::min(s.bytes_from, s.inner ? s.inner_size : 0);
      const std::size_t whole_head = std::min(s.bytes_from, o.size);
      resolve_markers(o, std::span<const std::uint8_t, CHUNK_HISTORY>(s.window.data(), CHUNK_HISTORY));
      if (!o.failed()) {
        const std::uint8_t* const b = o.bytes.data() + CHUNK_HISTORY;
        s.crc_head_inner = pelmora::crc32_of({b, inner_head});
        s.crc_head_whole = pelmora::crc32_combine(
            s.crc_head_inner, pelmora::crc32_of({b + inner_head, whole_head - inner_head}), whole_head - inner_head);
        keep_tail(s);
      }
      lock.lock();
      s.resolved_ahead = !o.failed();
      s.settling = false;
    }
    if (s.abandoned) {  // given up while it waited: freed, and the next one has no window
      s.abandoned = false;
      s.state = SlotState::FREE;
      work.notify_all();
    } else {
      s.state = SlotState::DONE;
    }
    done.notify_all();
  }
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
  ChunkBlocks(ParallelInflate::Shared& shared, const DecoderInput& in) : s_(shared), in_(in) {}

  DecodedBlocks blocks_at(std::uint64_t bit, std::span<const std::uint8_t> window) override {
    std::unique_lock lock(s_.mutex);
    if (s_.held != nullptr) s_.let_go(*s_.held, lock);
    for (;;) {
      if (s_.adaptive && !decided_) {
        if (bit < 8 * std::min<std::uint64_t>(MEASURED_BYTES, s_.first_size)) return {};
        decide(bit);
      }
      const std::uint64_t chunk = s_.oldest;
      if (chunk >= s_.next_chunk && !s_.may_start()) return {};  // no job there now
      Slot& slot = s_.slot_of(chunk);
      const bool started = chunk < s_.next_chunk;
      const std::uint64_t base = 8 * (started ? slot.offset : s_.next_offset);
      if (bit < base) return {};  // not yet at this chunk's bytes
      if (s_.adaptive) {
        check_speed();
        if (!started) return {};  // decoding on is no slower than waiting for its start
      }
      if (!await(slot, chunk, lock)) {
        give_up(slot, lock);
        continue;
      }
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
      if (slot.resolved_ahead) {
        // Replaced from the job before's output: right if that is the window here too (a
        // job that started falsely may have ended here by chance).
        if (std::memcmp(slot.window.data(), window.data(), CHUNK_HISTORY) != 0) {
          s_.let_go(slot, lock);
          continue;
        }
      } else {
        // The slot is the caller's until it lets it go, and the workers need not wait
        // while the markers are replaced.
        lock.unlock();
        resolve_markers(o, std::span<const std::uint8_t, CHUNK_HISTORY>(window.data(), CHUNK_HISTORY));
        lock.lock();
      }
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
      std::uint32_t crc = slot.resolved_ahead ? (whole ? slot.crc_head_whole : slot.crc_head_inner)
                                              : pelmora::crc32_of({bytes + CHUNK_HISTORY, std::min(slot.bytes_from, size)});
      crc = pelmora::crc32_combine(crc, slot.crc_to_split, slot.split - slot.bytes_from);
      if (whole) crc = pelmora::crc32_combine(crc, slot.crc_split_to_end, slot.end - slot.split);
      s_.held = &slot;
      ++s_.stats.taken;
      if (o.slid()) ++s_.stats.taken_slid;
      if (slot.resolved_ahead) ++s_.stats.resolved_ahead;
      d.crc = crc;
      d.end_bit = base + (whole ? o.end_bit : slot.inner_bit);
      return d;
    }
  }

 private:
  // Whether the job after `chunk` starts at `end_bit` (the end of chunk's decode, in the
  // member's bits) and decodes 64 bits or more from there: then the sequential decoder
  // goes on past that point, whichever way.
  bool next_goes_on(std::uint64_t chunk, std::uint64_t end_bit, std::unique_lock<std::mutex>& lock) {
    const std::uint64_t next = chunk + 1;
    if (next >= s_.next_chunk) {
      if (s_.adaptive || !s_.may_start()) return false;  // none yet, or none will be
      s_.done.wait(lock, [&] { return next < s_.next_chunk || !s_.may_start(); });
      if (next >= s_.next_chunk) return false;
    }
    Slot& slot = s_.slot_of(next);
    if (!await(slot, next, lock)) return false;
    const std::uint64_t base = 8 * slot.offset;
    const ChunkOutput& o = slot.job.output;
    return slot.job.found && end_bit >= base + o.start_bit && end_bit <= base + o.start_bit_last &&
           base + slot.reach_bit >= end_bit + OFFER_MARGIN_BITS;
  }

  // Whether the job of `chunk` is done, waited for while that pays: at most as long as
  // the caller would take to decode its chunk itself, and not at all before a job has
  // ended, when the jobs so far say it will take longer, or when the last job waited for
  // was given up and none has ended since. A chunk size set from outside waits for every
  // job.
  bool await(Slot& slot, std::uint64_t chunk, std::unique_lock<std::mutex>& lock) {
    auto ready = [&] { return slot.chunk == chunk && slot.state == SlotState::DONE; };
    if (ready()) return true;
    if (!s_.adaptive) {
      s_.done.wait(lock, ready);
      return true;
    }
    if (s_.job_bytes <= 0 || (!s_.waits && s_.jobs_finished == s_.finished_at_give_up)) return false;
    s_.waits = true;
    const double own = double(slot.length) / s_.own_bytes_per_second;
    if (slot.state == SlotState::RUNNING) {
      const double expected = s_.job_seconds / s_.job_bytes * double(slot.length);
      if (expected - std::chrono::duration<double>(Clock::now() - slot.began).count() > own) return false;
    }
    return s_.done.wait_for(lock, std::chrono::duration<double>(own), ready);
  }

  // The caller decodes on past the job of the oldest chunk: let go, or, still running,
  // told to stop and freed when it ends.
  void give_up(Slot& slot, std::unique_lock<std::mutex>& lock) {
    if (slot.state == SlotState::DONE) {
      s_.let_go(slot, lock);
      return;
    }
    slot.abandoned = true;
    slot.cancel.store(true, std::memory_order_relaxed);
    ++s_.oldest;
    ++s_.stats.given_up;
    s_.waits = false;
    s_.finished_at_give_up = s_.jobs_finished;
    s_.work.notify_all();
  }

  // Once the caller has decoded the member's first MEASURED_BYTES (up to `bit`): whether
  // jobs start at all. Not when the caller alone makes its output faster than the workers
  // together would (guessing JOB_RATE each), nor when it would end the member sooner than
  // the jobs could start to pay.
  void decide(std::uint64_t bit) {
    decided_ = true;
    const double seconds = std::max(std::chrono::duration<double>(Clock::now() - s_.started).count(), 1e-6);
    s_.own_bytes_per_second = std::max(double(bit / 8), 1.0) / seconds;
    own_output_per_second_ = double(in_.output_produced) / seconds;
    const double left = double(s_.size - std::min<std::uint64_t>(s_.size, bit / 8)) / s_.own_bytes_per_second;
    if (own_output_per_second_ * SPEED_MARGIN > JOB_RATE * double(s_.wanted_workers) || left < PAYS_FROM_SECONDS)
      return;
    s_.start_threads();
    if (s_.workers == 0) return;
    s_.dispatching = true;
    s_.work.notify_all();
  }

  // Once the first job has ended: whether the jobs can beat the caller. A member whose
  // output the caller makes faster than all the workers together (per second: its own
  // over chunk 0, against the ended jobs' output per second of each, times the workers)
  // is left to the caller alone: no more jobs start.
  void check_speed() {
    if (checked_ || s_.job_seconds <= 0) return;
    checked_ = true;
    const double jobs = s_.job_positions / s_.job_seconds * double(s_.workers);
    if (own_output_per_second_ * SPEED_MARGIN > jobs) s_.dispatching = false;
  }

  ParallelInflate::Shared& s_;
  const DecoderInput& in_;
  bool decided_ = false;
  bool checked_ = false;
  double own_output_per_second_ = 0;
};

}  // namespace

ParallelInflate::ParallelInflate(unsigned workers, std::size_t chunk_size) : shared_(std::make_unique<Shared>()) {
  workers = std::max(workers, 1u);
  shared_->fixed_chunk_size = chunk_size;
  for (std::size_t i = 0; i < std::size_t(workers) + SLOTS_BEYOND_WORKERS; ++i)
    shared_->slots.push_back(std::make_unique<Slot>());
  shared_->adaptive = chunk_size == 0;
  shared_->wanted_workers = workers;
}

// The workers, started for the first member decoded on several threads.
void ParallelInflate::Shared::start_threads() {
  if (threads_tried) return;
  threads_tried = true;
  // The jobs' buffers below 4 MiB from the heaps, which keep them (shared/ahead_pool.hpp
  // says why): unmapped one by one at the end, they took a test of 16 MiB 3.5 ms longer.
  ::mallopt(M_TOP_PAD, 8 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  for (std::size_t i = 0; i < wanted_workers; ++i) {
    try {
      threads.emplace_back([this] { work_loop(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had (a process limit): fewer workers, or none
    }
  }
  workers = threads.size();
}

ParallelInflate::~ParallelInflate() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  for (std::thread& t : shared_->threads) t.join();
}

void ParallelInflate::set_adaptive(bool adaptive) {
  std::lock_guard lock(shared_->mutex);
  shared_->adaptive = adaptive;
}

ParallelInflate::Stats ParallelInflate::last_stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stats;
}

DecodeResult ParallelInflate::inflate(DecodeContext& context, const MemberBytes& bytes, std::uint64_t size) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.adaptive) s.start_threads();
  }
  if (!s.adaptive && s.threads.empty()) return inflate_member(context);
  {
    std::lock_guard lock(s.mutex);
    s.bytes = &bytes;
    s.size = size;
    s.sliding = context.rounds != nullptr && context.rounds->checks_only();
    const std::size_t budget = s.sliding ? JOB_MEMORY_TEST : JOB_MEMORY_WRITE;
    s.in_flight = std::clamp<std::size_t>(budget / SLOT_MEMORY_MIN, 1, s.slots.size());
    s.limits = JobLimits(budget / s.in_flight, s.sliding);
    s.chunk_size = s.fixed_chunk_size != 0
                       ? s.fixed_chunk_size
                       : std::size_t(std::clamp<std::uint64_t>(size / 8, PARALLEL_CHUNK_MIN, PARALLEL_CHUNK_SIZE));
    s.first_size = std::max<std::size_t>(s.chunk_size / 4, 1);
    s.dispatching = !s.adaptive;  // adaptive: once the caller's own speed says so
    s.next_chunk = s.oldest = 1;
    s.next_offset = s.first_size;
    s.held = nullptr;
    s.job_positions = s.job_bytes = s.job_seconds = 0;
    s.jobs_ended = s.jobs_wide = 0;
    s.stats = {};
    s.started = Clock::now();
    s.jobs_finished = s.finished_at_give_up = 0;
    s.waits = true;
    s.own_bytes_per_second = 0;
    for (const std::unique_ptr<Slot>& slot : s.slots) {
      slot->state = SlotState::FREE;
      slot->chunk = 0;
    }
  }
  s.work.notify_all();

  PositionedSource source(context.in, bytes, size);
  ChunkBlocks blocks(s, context.in);
  DecodeContext c{context.in,      source,          context.sink,   context.shared,      context.linear,
                  context.inflate, context.explode, context.shrink, context.allocations, context.rounds,
                  &blocks};
  const DecodeResult result = inflate_member(c);

  // No job may outlive the member's bytes; those still running are of no use now.
  std::unique_lock lock(s.mutex);
  s.bytes = nullptr;
  for (const std::unique_ptr<Slot>& slot : s.slots)
    if (slot->state == SlotState::RUNNING) slot->cancel.store(true, std::memory_order_relaxed);
  s.done.wait(lock, [&] { return s.running == 0; });
  s.held = nullptr;
  s.stats.chunks = std::size_t(s.next_chunk - 1);
  return result;
}

}  // namespace corvune
