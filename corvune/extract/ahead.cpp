// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/extract/ahead.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/extract/output.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "platform/dosfile.hpp"
#include "shared/crc32.hpp"
#include "shared/progress.hpp"

namespace corvune {

namespace {

constexpr std::size_t LOCAL_RECORD_SIZE = 4 + LOCAL_HEADER_SIZE;

// A member's compressed bytes in memory, handed out as the archive input would: the same
// runs end at the same counts, and an empty run counts one request. Runs are at most
// `longest` bytes; once `*stop` is set the data end there.
class MemorySource final : public CompressedSource {
 public:
  MemorySource(DecoderInput& in, std::span<const std::uint8_t> data, std::size_t longest, const bool& stop)
      : in_(in), data_(data), longest_(longest), stop_(stop) {}

  std::span<const std::uint8_t> take_run(std::size_t max) override {
    if (max == 0) return {};
    const std::size_t held = stop_ ? 0 : data_.size();
    const std::span<const std::uint8_t> run = data_.first(take_counted(in_, held, std::min(max, longest_)));
    data_ = data_.subspan(run.size());
    return run;
  }

 private:
  DecoderInput& in_;
  std::span<const std::uint8_t> data_;
  std::size_t longest_;
  const bool& stop_;
};

// Records what the decoder hands on and notes, up to `most` bytes of output: a member
// that makes more (Unshrink's output has no bound but its data, a damaged one's may be
// enormous) is the driver's, which streams it.
class RecordingSink final : public DecodeSink {
 public:
  RecordingSink(AheadRecord& record, std::uint64_t most) : record_(record), most_(most) {}

  void write(std::span<const std::uint8_t> bytes) override {
    if (too_large) return;
    if (record_.output.size() + bytes.size() > most_) {
      too_large = true;
      return;
    }
    record_.hand_on(bytes);
  }
  void note(pelmora::StaticText line) override { record_.note(line); }

  bool too_large = false;  // the output went past `most`: the record is not kept

 private:
  AheadRecord& record_;
  std::uint64_t most_;
};

// A record handed on through the run's context: the same hand-overs (ONLY_CHECKED, in a
// test, where the bytes would only be folded into the CRC, which the worker did: only
// their counts and percentages), the same notes and Explode's reports. The records hold
// no failures: a decoder's failure is its result. (One class for each case, so that a
// hand-over is inlined into the replay's loop.)
template <bool ONLY_CHECKED>
class RunReplay final : public pelmora::ReplaySink {
 public:
  explicit RunReplay(DecodeContext& context) : context_(context) {}

  bool hand_on(std::span<const std::uint8_t> bytes) override {
    if constexpr (ONLY_CHECKED) {
      context_.in.output_produced += bytes.size();
      // A shrunk member has no percentages (RunSink::write).
      if (context_.in.method == METHOD_SHRUNK) return true;
      corvune::progress.progress_done += std::int32_t(bytes.size());
      report_progress(corvune::progress.progress_done);
    } else {
      corvune::hand_on(context_, bytes);
    }
    return true;
  }
  void note(pelmora::StaticText line) override { context_.sink.note(line); }
  // Explode's report at a recorded count, made where the run's decoder would make it.
  void progress(std::int64_t done) override {
    ExplodeProgress* const to = context_.explode_progress;
    if (to != nullptr && reports_.reported(done, to->last_percent(), context_.in.uncompressed_size))
      to->progress(std::int32_t(done));
  }
  void fail(pelmora::StaticText) override {}

 private:
  DecodeContext& context_;
  ReplayedProgress reports_;
};

}  // namespace

// What a worker decodes with, kept from member to member.
struct WorkerState {
  WorkArea shared;
  DecoderTables tables;
  std::vector<std::uint8_t> compressed;  // the member's data, as large as the largest so far
  bool ready() const { return tables.ready(); }
};

namespace {

// The longest run a worker hands a decoder of the older methods, so that one that makes
// too much output stops soon after: a run of 16 KiB of Unshrink's codes makes at most
// about 100 MiB (each code a string of up to 8 KiB).
constexpr std::size_t LEGACY_RUN = 16 * 1024;
// The most output beyond the directory's size that a worker keeps: Explode and Unreduce
// complete their last copy (at most 321 bytes).
constexpr std::uint64_t OUTPUT_OVERSHOOT = 1024;

// Decodes one member ahead into `record` (reused when given); null when the driver is to
// decode it itself.
std::unique_ptr<AheadRecord> decode_ahead(int handle, const PlannedMember& member, WorkerState& state,
                                          std::unique_ptr<AheadRecord> record) {
  std::uint8_t h[LOCAL_RECORD_SIZE];
  if (platform::read_at(handle, h, sizeof h, std::uint64_t(member.local_header_at)) != sizeof h) return nullptr;
  if (get_le32(h) != SIG_LOCAL) return nullptr;
  record = pelmora::reuse_record(std::move(record));
  record->at = member.local_header_at;
  LocalHeader& local = record->local = decode_local_header(h + 4);
  take_descriptor_values(local, member.record);
  if (!decoded_ahead(local.method)) return nullptr;
  const std::uint32_t compressed = local.compressed_size;
  if (compressed > member.record.compressed_size) return nullptr;  // more than was reserved for it
  const bool deflated = local.method == METHOD_DEFLATED;

  DecoderInput in;
  in.compressed_remaining = std::int32_t(compressed);
  in.uncompressed_size = local.uncompressed_size;
  in.method = local.method;
  in.general_flags = local.general_flags;
  // Only a deflated member's output stops at the directory's size (decode_member).
  in.output_limit = deflated ? member.record.uncompressed_size : NO_OUTPUT_LIMIT;
  record->start = in;

  std::vector<std::uint8_t>& data = state.compressed;
  if (data.size() < compressed) data.resize(compressed);
  const std::int64_t data_at =
      member.local_header_at + std::int64_t(LOCAL_RECORD_SIZE) + local.name_length + local.extra_length;
  const std::size_t got = platform::read_at(handle, data.data(), compressed, std::uint64_t(data_at));
  record->output.reserve(member.record.uncompressed_size);

  const std::uint64_t most = std::uint64_t(member.record.uncompressed_size) + (deflated ? 0 : OUTPUT_OVERSHOOT);
  RecordingSink sink(*record, most);
  MemorySource source(in, std::span(data).first(got), deflated ? SIZE_MAX : LEGACY_RUN, sink.too_large);
  DecodeContext context = state.tables.context(in, source, sink, state.shared);
  RecordedProgress progress(*record, local.uncompressed_size);
  DecodeResult result;
  switch (local.method) {
    case METHOD_SHRUNK: result = unshrink_member(context); break;
    case METHOD_IMPLODED:
      context.explode_progress = &progress;
      result = explode_member(context);
      break;
    case METHOD_DEFLATED: result = inflate_member(context); break;
    default: result = unreduce_member(context); break;
  }
  if (result.read_before_member || sink.too_large) return nullptr;
  record->result = result.code;
  record->end = in;
  const std::uint8_t* const window = state.shared.window();
  if (result.shared_written + result.shared_written_at_end >= WINDOW_SIZE) {
    result.shared_written = WINDOW_SIZE;
    result.shared_written_at_end = 0;
  }
  record->shared_written.assign(window, window + result.shared_written);
  record->shared_end.assign(window + WINDOW_SIZE - result.shared_written_at_end, window + WINDOW_SIZE);
  return record;
}

}  // namespace

std::vector<PlannedMember> plan_members(unsigned entries, bool (*wanted)(const char* name),
                                        std::uint64_t own_threads_from) {
  std::vector<PlannedMember> plan;
  // The entries are read as the walk reads them, into a record of the plan's own, and
  // the input is put back where the walk starts.
  const InputMark start = mark_input();
  MemberRecord entry_record;
  MemberRecord* const walk_record = headers.current_member;
  headers.current_member = &entry_record;
  for (unsigned i = 0; i < entries; ++i) {
    if (read_central_entry(true).stop != EntryStop::NONE) break;
    const CentralHeader h = headers.central_header;
    const bool wanted_here = wanted == nullptr || wanted(input.member_name.data());
    if (read_field(h.comment_length, FIELD_SKIP) > RESULT_WARNING) break;
    if (!decoded_ahead(h.method) || (h.general_flags & FLAG_ENCRYPTED) != 0) continue;
    if (std::uint64_t(h.compressed_size) + h.uncompressed_size > pelmora::AHEAD_MEMBER_LIMIT) continue;
    if (h.method == METHOD_DEFLATED && h.compressed_size >= own_threads_from) continue;
    if (!wanted_here) continue;
    PlannedMember m;
    m.entry = i;
    m.local_header_at = std::int64_t(h.local_header_offset) + input.offset_adjust;
    m.record.crc32 = h.crc32;
    m.record.compressed_size = h.compressed_size;
    m.record.uncompressed_size = h.uncompressed_size;
    plan.push_back(m);
  }
  headers.current_member = walk_record;
  restore_input(start);
  return plan;
}

AheadDecoder::AheadDecoder(int archive_handle, std::vector<PlannedMember> plan, int workers)
    : pool_(std::make_unique<Pool>(workers, pelmora::AHEAD_BUDGET,
                                   [archive_handle](const PlannedMember& m, WorkerState& state,
                                                    std::unique_ptr<AheadRecord> spare) {
                                     return decode_ahead(archive_handle, m, state, std::move(spare));
                                   })) {
  std::vector<Pool::Planned> planned;
  planned.reserve(plan.size());
  for (const PlannedMember& m : plan)
    planned.push_back({m.entry, std::size_t(m.record.compressed_size) + m.record.uncompressed_size, m});
  pool_->add(planned);
  pool_->close();
}

// Defined here because the header only declares WorkerState, and destroying the pool instantiates
// a template over it.
AheadDecoder::~AheadDecoder() = default;

std::unique_ptr<AheadRecord> AheadDecoder::take(std::size_t entry) { return pool_->take(entry); }
void AheadDecoder::give_back(std::unique_ptr<AheadRecord> record) { pool_->give_back(std::move(record)); }

void RecordedProgress::progress(std::int32_t bytes_done) {
  record_.progress(bytes_done);
  reached_ = std::int32_t(pelmora::progress_percent(bytes_done, size_));
}

bool ReplayedProgress::reported(std::int64_t done, std::int32_t last_percent, std::uint32_t size) {
  if (!std::exchange(started_, true)) return true;
  return done >= pelmora::first_count_past(last_percent, size);
}

int replay_decode(const AheadRecord& record, DecodeContext& context) {
  // A test writes nothing: the bytes would only be folded into the CRC.
  const bool only_checked = options.test_mode != 0 && !output.staging.hold_progress && output.output_fill == 0 &&
                            output.staging.staged == 0 && output.running_crc == pelmora::CRC32_INITIAL;
  if (only_checked) {
    RunReplay<true> sink(context);
    pelmora::replay(record, sink);
    output.running_crc = record.crc;
  } else {
    RunReplay<false> sink(context);
    pelmora::replay(record, sink);
  }
  context.in.compressed_remaining = record.end.compressed_remaining;
  context.in.output_cut = record.end.output_cut;
  return record.result;
}

void PendingWindow::copy_in(const AheadRecord& r) const {
  if (!r.shared_written.empty()) std::memcpy(window_, r.shared_written.data(), r.shared_written.size());
  if (!r.shared_end.empty()) std::memcpy(window_ + size_ - r.shared_end.size(), r.shared_end.data(), r.shared_end.size());
}

void PendingWindow::add(std::unique_ptr<AheadRecord> record, AheadDecoder* ahead) {
  auto let_go = [ahead](std::unique_ptr<AheadRecord> r) {
    if (ahead != nullptr) ahead->give_back(std::move(r));
  };
  const std::size_t front = record->shared_written.size();
  const std::size_t end = record->shared_end.size();
  if (front == 0 && end == 0) return let_go(std::move(record));
  while (!pieces_.empty() && pieces_.back()->shared_written.size() <= front &&
         pieces_.back()->shared_end.size() <= end) {
    let_go(std::move(pieces_.back()));
    pieces_.pop_back();
  }
  if (pieces_.size() == MAX_PIECES) {
    // The oldest piece goes in now: the later ones are copied over it in any case.
    copy_in(*pieces_.front());
    let_go(std::move(pieces_.front()));
    pieces_.erase(pieces_.begin());
  }
  pieces_.push_back(std::move(record));
}

void PendingWindow::apply(AheadDecoder* ahead) {
  for (std::unique_ptr<AheadRecord>& r : pieces_) {
    copy_in(*r);
    if (ahead != nullptr) ahead->give_back(std::move(r));
  }
  pieces_.clear();
}

}  // namespace corvune
