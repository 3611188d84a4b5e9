// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/frontend/ahead.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "shared/ahead_pool.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/extract.hpp"
#include "tessick/frontend/run.hpp"

namespace tessick {

// What a worker decodes with, kept from member to member: a stream of its own on the
// archive, and tables of its own.
struct WorkerState {
  ArchiveStream stream;
  DecodeTables tables;
  bool ready() const { return true; }
};

namespace {

// Records what the decoder emits, reports and fails with. Its percentages are counted as
// if none had been sent before the member, so that it reports at every point where the
// run's sink could send one (the run's own count is at least as far on).
class RecordingSink final : public DecodeSink {
 public:
  RecordingSink(AheadRecord& record, bool progress_window, std::int32_t unpacked)
      : record_(record), progress_window_(progress_window), unpacked_(unpacked) {
    next_report = next_count();
  }

  Status emit_block(std::span<const std::uint8_t> bytes) override {
    record_.hand_on(bytes);
    return Status::OK;
  }
  void report_progress(std::int64_t done) override {
    if (!progress_window_ || unpacked_ <= 0) return;
    record_.progress(done);
    last_percent_ = std::max(last_percent_, std::min<std::int64_t>(100, done * 100 / unpacked_ + 1));
    next_report = next_count();
  }
  Status fail(FatalFormat format) override {
    // A worker short of memory says nothing of the run's memory: the driver decodes.
    if (format.c_str() == MSG_OUT_OF_MEMORY.c_str()) out_of_memory = true;
    record_.fail(format);
    return Status::FATAL;
  }

  bool out_of_memory = false;

 private:
  std::int64_t next_count() const {
    if (!progress_window_ || unpacked_ <= 0 || last_percent_ >= 100) return std::numeric_limits<std::int64_t>::max();
    return std::max<std::int64_t>(1, (last_percent_ * unpacked_ + 99) / 100);
  }

  AheadRecord& record_;
  const bool progress_window_;
  const std::int32_t unpacked_;
  std::int64_t last_percent_ = 0;
};

// A record handed on through the run's sink: the same blocks (in a test, where they would
// only go into the CRC, none), the same percentages, the same fatal text.
class MemberReplay final : public pelmora::ReplaySink {
 public:
  MemberReplay(DecodeSink& sink, bool only_checked) : sink_(sink), only_checked_(only_checked) {}

  bool hand_on(std::span<const std::uint8_t> bytes) override {
    return only_checked_ || sink_.emit_block(bytes) == Status::OK;
  }
  void note(pelmora::StaticText) override {}  // the ARJ decoders note nothing
  void progress(std::int64_t done) override { sink_.report_progress(done); }
  void fail(pelmora::StaticText text) override { static_cast<void>(sink_.fail(text)); }  // always FATAL

 private:
  DecodeSink& sink_;
  const bool only_checked_;
};

// Decodes the member `m` of `archive` into `record` (reused when given); null when the
// driver is to decode it itself.
std::unique_ptr<AheadRecord> decode_ahead(ArchiveStream::SharedFile archive, const PlannedMember& m, WorkerState& w,
                                          std::unique_ptr<AheadRecord> record) {
  if (!w.stream.is_open() && !w.stream.open_same(archive)) return nullptr;
  record = pelmora::reuse_record(std::move(record));
  record->member = m;
  record->output.reserve(std::size_t(m.unpacked_size));
  w.stream.seek(m.data_at);
  RecordingSink sink(*record, m.progress_window, m.unpacked_size);
  MemberDecode decode{w.stream, m.packed_size, m.unpacked_size, sink, w.tables};
  record->result = m.pack_method == 4 ? decode_method_4(decode) : decode_methods_1_to_3(decode);
  if (sink.out_of_memory || decode.kept_table) return nullptr;
  record->end_at = w.stream.tell();
  if (decode.blocks > 0) record->tables_after = w.tables;
  return record;
}

}  // namespace

struct AheadDecoder::Planner {
  using Pool = pelmora::AheadPool<PlannedMember, AheadRecord, WorkerState>;
  static constexpr std::size_t PLANNED_COST = 4u << 20;
  static constexpr std::size_t PLANNED_MEMBERS = 64;

  ArchiveStream stream;
  std::atomic<bool> stopping{false};
  Pool pool;
  std::thread thread;

  Planner(ArchiveStream::SharedFile archive, std::uint64_t first_header_at, int workers, bool progress_window)
      : pool(workers, pelmora::AHEAD_BUDGET,
             [archive](const PlannedMember& m, WorkerState& w, std::unique_ptr<AheadRecord> spare) {
               return decode_ahead(archive, m, w, std::move(spare));
             }) {
    if (stream.open_same(archive)) stream.seek(first_header_at);
    try {
      thread = std::thread([this, progress_window] { plan(progress_window); });
    } catch (const std::system_error&) {
      pool.close();  // no thread to plan on (a process or memory limit): the driver decodes every member
    }
  }
  ~Planner() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }

  // The headers from the first member's on, as the driver will read them, until one it
  // would report (or the end marker).
  void plan(bool progress_window) {
    const std::unique_ptr<EntryHeader> h(new (std::nothrow) EntryHeader);
    // Members go to the pool a few at a time, 64 or 4 MiB of them (the first at once, so
    // that the driver's first member is not kept waiting).
    std::vector<Pool::Planned> planned;
    std::size_t planned_cost = 0;
    for (std::size_t index = 0; h && stream.is_open() && !stopping; ++index) {
      bool loaded = false;
      if (load_header(stream, false, loaded, *h, quiet_failure) != Status::OK || !loaded) break;
      const std::uint64_t cost = std::uint64_t(h->packed_size) + std::uint64_t(std::max(h->unpacked_size, 0));
      if (member_decodable(*h) && h->pack_method != 0 && h->unpacked_size > 0 && cost <= pelmora::AHEAD_MEMBER_LIMIT) {
        planned.push_back({index, std::size_t(cost),
                           PlannedMember{stream.tell(), h->pack_method, h->packed_size, h->unpacked_size,
                                         progress_window}});
        planned_cost += std::size_t(cost);
        if (index == 0 || planned_cost >= PLANNED_COST || planned.size() >= PLANNED_MEMBERS) {
          pool.add(planned);
          planned_cost = 0;
        }
      }
      stream.skip(h->packed_size);
    }
    pool.add(planned);
    pool.close();
  }
};

AheadDecoder::AheadDecoder(ArchiveStream::SharedFile archive, std::uint64_t first_header_at, int workers,
                           bool progress_window)
    : planner_(std::make_unique<Planner>(archive, first_header_at, workers, progress_window)) {}

AheadDecoder::~AheadDecoder() = default;

std::unique_ptr<AheadRecord> AheadDecoder::take(std::size_t member) { return planner_->pool.take(member); }
void AheadDecoder::give_back(std::unique_ptr<AheadRecord> record) { planner_->pool.give_back(std::move(record)); }

std::unique_ptr<AheadDecoder> start_ahead(const ArchiveStream& archive) {
  const int threads = platform::decode_threads();
  if (threads <= 1 || !run.own_decoders()) return nullptr;
  return std::make_unique<AheadDecoder>(archive.shared_file(), archive.tell(), platform::ahead_workers(threads),
                                        run.progress_hwnd != 0);
}

bool same_member(const AheadRecord& record, std::uint64_t data_at) {
  const EntryHeader& h = run.headers.entry;
  const PlannedMember& m = record.member;
  return m.data_at == data_at && m.pack_method == h.pack_method && m.packed_size == h.packed_size &&
         m.unpacked_size == h.unpacked_size && m.progress_window == (run.progress_hwnd != 0);
}

Status replay_decode(const AheadRecord& record, ArchiveStream& archive, DecodeSink& sink, DecodeTables& tables,
                     bool only_checked) {
  MemberReplay replay(sink, only_checked);
  if (!pelmora::replay(record, replay)) return Status::FATAL;
  if (record.tables_after) tables = *record.tables_after;
  archive.seek(record.end_at);
  return record.result;
}

}  // namespace tessick
