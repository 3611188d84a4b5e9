// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/extract/output.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <unistd.h>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/huffman.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "platform/channel.hpp"
#include "platform/dosfile.hpp"
#include "platform/interrupt.hpp"
#include "shared/crc32.hpp"
#include "shared/dos_time.hpp"
#include "shared/progress.hpp"
#include "shared/run_scoped.hpp"

namespace corvune {

OutputState output;
DecoderInput decoder_input;
ProgressState progress;
WorkArea work_area;  // starts empty: a copy from before a run's first member reads zeros
[[maybe_unused]] const bool output_state_registered = pelmora::run_scoped(output) && pelmora::run_scoped(decoder_input) &&
                                                      pelmora::run_scoped(progress) && pelmora::run_scoped(work_area);

namespace {

void send_percent(std::int32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%d", int(value));
  platform::send_progress(options.progress_hwnd, text);
}

// Sends the held-back percentages up to `reached`.
void send_held_progress(std::int32_t reached) {
  OutputStaging& st = output.staging;
  while (st.sent_percent < reached) send_percent(++st.sent_percent);
}

// Ends the staging of a member: the run's buffer is the output buffer again.
void end_staging() {
  OutputStaging& st = output.staging;
  if (!st.active) return;
  if (st.hold_progress) send_held_progress(progress.last_percent);
  output.buffer = st.home;
  st.active = false;
  st.hold_progress = false;
  st.staged = 0;
  st.marked = 0;
}

void start_staging() {
  OutputStaging& st = output.staging;
  if (!fast_io()) return;
  if (!st.area) {
    st.area.reset(new (std::nothrow) std::uint8_t[OUTPUT_STAGING_SIZE]);
    if (!st.area) return;  // plain output then
  }
  st.active = true;
  st.home = output.buffer;
  output.buffer = st.area.get();
  st.staged = 0;
  st.marked = 0;
  // Only a stored member written to a file stops at a failed write, and only a progress
  // window sees the difference.
  st.hold_progress = headers.local_header.method == 0 && options.progress_hwnd != 0 && !options.test_mode &&
                     !options.to_stdout;
  st.sent_percent = progress.last_percent;
}

}  // namespace

void reset_member_output() {
  end_staging();  // a member that ended without its final drain
  decoder_input.bit_buffer = 0;
  decoder_input.bit_count = 0;
  decoder_input.input_exhausted = false;
  decoder_input.output_limit = NO_OUTPUT_LIMIT;
  decoder_input.output_produced = 0;
  decoder_input.output_cut = false;
  output.output_fill = 0;
  output.running_crc = pelmora::CRC32_INITIAL;
  output.write_failure = WRITE_OK;
  start_staging();
}

Creation create_output_file(bool name_missing) {
  const char* name = input.member_name.data();
  output.output_handle =
      platform::guard_output_file(name, name_missing ? platform::create_new_file : platform::create_file);
  if (output.output_handle < 0) {
    if (name_missing && errno == EEXIST) return Creation::NAME_TAKEN;
    std::fprintf(stderr, "\n%s:  cannot create\n", platform::shown(input.member_name.data(), platform::ShownIn::STANDARD_ERROR));
    return Creation::CANNOT_CREATE;
  }
  // POSIX has no binary/text switch on a handle: text mode is applied when writing.
  return Creation::CREATED;
}

namespace {

// False at the end of input, which ends the question's line as a typed answer would.
bool read_answer_line() {
  std::fflush(stderr);
  char line[sizeof output.answer_buffer];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    std::fputc('\n', stderr);
    return false;
  }
  std::memcpy(output.answer_buffer, line, sizeof line);
  return true;
}

// The question after a short write to a file; sets write_failure.
void ask_after_failed_write() {
  std::fflush(stdout);  // the member's line, when it was left to be flushed with its end
  platform::end_console_progress();
  std::fprintf(stderr, "\n%s:  write error (disk full?).  Continue? (y/n/^C) ",
               platform::shown(input.member_name.data(), platform::ShownIn::STANDARD_ERROR));
  // Without an answer line the previous content decides, as if it had been typed.
  read_answer_line();
  output.write_failure = output.answer_buffer[0] == 'y' ? WRITE_CONTINUE : WRITE_STOP;
}

// One drain of the plain output: fold the buffer into the CRC, then write it.
int flush_plain() {
  // A failed write gives up the rest of the member; the buffer is emptied at once, so
  // that bytes emitted after the failed drain start again at its beginning.
  if (output.write_failure != WRITE_OK) {
    output.output_fill = 0;
    return RESULT_WRITE_FAILED;
  }
  if (output.output_fill == 0) return RESULT_NONE;
  const std::span<const std::uint8_t> bytes(output.buffer, output.output_fill);
  output.running_crc = pelmora::update_crc(output.running_crc, bytes);
  output.output_fill = 0;
  if (!options.test_mode) {
    const std::size_t written = platform::write_bytes(output.output_handle, bytes, options.text_mode != 0);
    if (written < bytes.size() && !options.to_stdout) {
      ask_after_failed_write();
      return RESULT_WRITE_FAILED;
    }
  }
  return RESULT_NONE;
}

// Folds the staged chunks into the CRC and writes them. A short write to a file is the
// failed drain of the chunk holding the first byte not written (text mode counts input
// bytes, whose CR LF pairs went out whole): the CRC keeps only the chunks up to it, and
// a stored member's progress goes back to where its copy would have stopped.
int write_staged(std::size_t* written_when_short = nullptr) {
  OutputStaging& st = output.staging;
  const std::span<const std::uint8_t> bytes(st.area.get(), st.staged);
  const std::size_t marked = st.marked;
  st.staged = 0;
  st.marked = 0;
  int result = RESULT_NONE;
  if (!bytes.empty()) {
    const std::uint32_t crc_before = output.running_crc;
    output.running_crc = pelmora::update_crc(crc_before, bytes);
    if (!options.test_mode) {
      const std::size_t written = platform::write_bytes(output.output_handle, bytes, options.text_mode != 0);
      if (written < bytes.size() && !options.to_stdout) {
        if (written_when_short != nullptr) *written_when_short = written;
        const std::size_t chunk = written / OUTPUT_DRAIN_SIZE;
        output.running_crc =
            pelmora::update_crc(crc_before, bytes.first(std::min(bytes.size(), (chunk + 1) * OUTPUT_DRAIN_SIZE)));
        if (st.hold_progress) {
          if (chunk < marked) {
            progress.stored_progress_done = st.marks[chunk].stored_progress_done;
            progress.last_percent = st.marks[chunk].last_percent;
          }
          send_held_progress(progress.last_percent);
          st.hold_progress = false;  // from here on as without staging
        }
        ask_after_failed_write();
        result = RESULT_WRITE_FAILED;
      }
    }
  }
  if (st.hold_progress) send_held_progress(progress.last_percent);
  return result;
}

// A staging area's worth of output (OUTPUT_STAGING_SIZE bytes decoded elsewhere) written
// straight from `bytes` with the area empty: the write, and after a short one the CRC and
// the question, as write_staged makes them for the same bytes staged. The CRC of a whole
// write is the caller's; `earlier` are the bytes written so since the running CRC was
// `crc_before`. False after a short write.
bool write_straight(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> earlier,
                    std::uint32_t crc_before) {
  const std::size_t written = platform::write_bytes(output.output_handle, bytes, options.text_mode != 0);
  if (written >= bytes.size() || options.to_stdout) return true;
  const std::size_t chunk = written / OUTPUT_DRAIN_SIZE;
  output.running_crc = pelmora::update_crc(pelmora::update_crc(crc_before, earlier),
                                           bytes.first(std::min(bytes.size(), (chunk + 1) * OUTPUT_DRAIN_SIZE)));
  ask_after_failed_write();
  return false;
}

}  // namespace

int drain_output_chunk() {
  OutputStaging& st = output.staging;
  if (!st.active) return flush_plain();
  if (output.write_failure != WRITE_OK) {
    output.output_fill = 0;
    return RESULT_WRITE_FAILED;
  }
  if (st.hold_progress) st.marks[st.marked++] = {progress.stored_progress_done, progress.last_percent};
  st.staged += output.output_fill;
  output.output_fill = 0;
  const int result = st.staged == OUTPUT_STAGING_SIZE ? write_staged() : RESULT_NONE;
  output.buffer = st.area.get() + st.staged;
  return result;
}

void settle_output() {
  OutputStaging& st = output.staging;
  if (!st.active) return;
  if (st.staged != 0) {
    write_staged();
    // The chunk being filled moves to the start of the area.
    std::memmove(st.area.get(), output.buffer, output.output_fill);
    output.buffer = st.area.get();
  } else if (st.hold_progress) {
    send_held_progress(progress.last_percent);
  }
}

int flush_output_buffer() {
  OutputStaging& st = output.staging;
  if (!st.active) return flush_plain();
  int result = RESULT_WRITE_FAILED;
  if (output.write_failure == WRITE_OK) {
    st.staged += output.output_fill;
    result = write_staged();
  }
  output.output_fill = 0;
  end_staging();
  return result;
}

FinalWrite settle_and_flush_output() {
  OutputStaging& st = output.staging;
  const std::size_t settled = st.staged;  // what settle_output would have written first
  // The chunk being filled lies right after the staged ones in the area.
  st.staged += output.output_fill;
  output.output_fill = 0;
  std::size_t written = 0;
  const int result = write_staged(&written);
  end_staging();
  if (result == RESULT_NONE) return FinalWrite::WRITTEN;
  return written < settled ? FinalWrite::SHORT_WHILE_SETTLING : FinalWrite::SHORT_AT_FINAL_DRAIN;
}

void emit_bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), OUTPUT_DRAIN_SIZE - output.output_fill);
    std::memcpy(output.buffer + output.output_fill, bytes.data(), n);
    output.output_fill += n;
    bytes = bytes.subspan(n);
    if (output.output_fill == OUTPUT_DRAIN_SIZE) drain_output_chunk();
  }
}

void finish_output_file() {
  if (options.to_stdout) {
    ::close(output.output_handle);
    output.output_handle = -1;
    return;
  }
  platform::set_file_time_dos(output.output_handle, headers.local_header.date, headers.local_header.time);
  ::close(output.output_handle);
  output.output_handle = -1;
  platform::apply_dos_attributes(input.member_name.data(), headers.current_member->dos_attributes);
  platform::release_output_file();  // closed and stamped: an interruption from here on keeps it
}

std::span<const std::uint8_t> take_compressed_run(std::size_t max) {
  if (max == 0) return {};
  std::span<const std::uint8_t> held;
  if (decoder_input.compressed_remaining > 0) {
    held = held_input();
    if (held.empty() ? read_more_input(decoder_input.compressed_remaining)
                     : held.size() < std::size_t(decoder_input.compressed_remaining) &&
                           join_held_block(decoder_input.compressed_remaining))
      held = held_input();
  }
  const std::size_t n = take_counted(decoder_input, held.size(), max);
  consume_input(n);
  return held.first(n);
}

namespace {

// The run's decoding: compressed bytes from the archive input, output into the run's
// output buffer with progress.
class RunSource final : public CompressedSource {
 public:
  std::span<const std::uint8_t> take_run(std::size_t max) override { return take_compressed_run(max); }
};

// Bytes written straight from blocks decoded elsewhere since the count was last reset.
std::uint64_t straight_bytes = 0;

class RunSink final : public DecodeSink, public RoundSink, public ExplodeProgress {
 public:
  void write(std::span<const std::uint8_t> bytes) override {
    // A shrunk member has no percentages: Unshrink hands its output on in pieces of its
    // own, not in windows.
    if (decoder_input.method == METHOD_SHRUNK) return emit_bytes(bytes);
    corvune::progress.progress_done += std::int32_t(bytes.size());
    report_progress(corvune::progress.progress_done);
    if (checks_only()) {
      // A test: the bytes go into the CRC straight from the window, not through the
      // output buffer first.
      fold_held_output();
      output.running_crc = pelmora::update_crc(output.running_crc, bytes);
      return;
    }
    emit_bytes(bytes);
  }
  void progress(std::int32_t bytes_done) override { report_progress(bytes_done); }
  std::int32_t last_percent() const override { return corvune::progress.last_percent; }
  void note(pelmora::StaticText line) override {
    platform::end_console_progress();
    std::fputs(line.c_str(), stderr);
  }
  // A test writes nothing, so the bytes only go into the CRC. A stored member's held-back
  // percentages never come here.
  bool checks_only() const override { return options.test_mode != 0 && !output.staging.hold_progress; }
  void write_rounds(std::span<const std::uint8_t> bytes, std::uint64_t size, std::size_t round,
                    std::uint32_t crc) override {
    if (bytes.empty()) return check_rounds(size, round, crc);
    // Rounds one by one until the staging area is empty; then every whole area's worth
    // straight from the bytes, the CRC the one worked out where they were decoded (a
    // copy into the area and the CRC's pass over it, a fifth of the driver's time on a
    // large member printed); the rest one by one again.
    std::size_t at = 0;
    const auto one_round = [&] {
      write(bytes.subspan(at, round));
      at += round;
    };
    while (at < bytes.size() && !area_empty()) one_round();
    const std::size_t straight = (bytes.size() - at) / OUTPUT_STAGING_SIZE * OUTPUT_STAGING_SIZE;
    if (straight != 0) {
      const std::span<const std::uint8_t> before = bytes.first(at), after = bytes.subspan(at + straight);
      const std::uint32_t straight_crc = pelmora::crc32_without_prefix(
          pelmora::crc32_of(before), pelmora::crc32_without_suffix(crc, pelmora::crc32_of(after), after.size()),
          straight);
      write_straight_areas(bytes.subspan(at, straight), round, straight_crc);
      at += straight;
    }
    while (at < bytes.size()) one_round();
  }

 private:
  // The rounds' percentages sent as the rounds would send them, and their CRC joined to the
  // running one, after the bytes held in the output buffer and the staging area (whose
  // drains nobody sees in a test).
  static void check_rounds(std::uint64_t size, std::size_t round, std::uint32_t crc) {
    report_rounds(size, round);
    fold_held_output();
    output.running_crc = ~pelmora::crc32_combine(~output.running_crc, crc, size);
  }
  static void report_rounds(std::uint64_t size, std::size_t round) {
    for (std::uint64_t at = 0; at < size; at += round) {
      corvune::progress.progress_done += std::int32_t(round);
      report_progress(corvune::progress.progress_done);
    }
  }
  // Nothing staged nor held, and the writes going on: an area's worth may go straight.
  static bool area_empty() {
    const OutputStaging& st = output.staging;
    return st.active && !st.hold_progress && output.write_failure == WRITE_OK && st.staged == 0 &&
           output.output_fill == 0;
  }
  // Whole areas' worth of rounds (`bytes`, CRC-32 `crc`): each area's percentages, then its
  // write, as staging its rounds would send and write them; after a short write the
  // rest is dropped, as every drain drops its bytes then.
  static void write_straight_areas(std::span<const std::uint8_t> bytes, std::size_t round, std::uint32_t crc) {
    const std::uint32_t crc_before = output.running_crc;
    bool whole = true;
    for (std::size_t at = 0; at < bytes.size(); at += OUTPUT_STAGING_SIZE) {
      report_rounds(OUTPUT_STAGING_SIZE, round);
      if (output.write_failure != WRITE_OK) continue;
      whole = write_straight(bytes.subspan(at, OUTPUT_STAGING_SIZE), bytes.first(at), crc_before);
      if (whole) straight_bytes += OUTPUT_STAGING_SIZE;
    }
    if (whole) output.running_crc = ~pelmora::crc32_combine(~crc_before, crc, bytes.size());
  }
  static void fold_held_output() {
    OutputStaging& st = output.staging;
    const std::uint8_t* const from = st.active ? st.area.get() : output.buffer;
    const std::size_t held = (st.active ? st.staged : 0) + output.output_fill;
    output.running_crc = pelmora::update_crc(output.running_crc, {from, held});
    output.output_fill = 0;
    if (st.active) {
      st.staged = 0;
      output.buffer = st.area.get();
    }
  }
};

// The decoders' tables and buffers, made at the run's start. Without the memory for them a
// run could do nothing else either: the failure is the allocation's, as for any object.
DecoderTables& ready_or_failed(DecoderTables& tables) {
  if (!tables.ready()) throw std::bad_alloc();
  return tables;
}

// The run's context, with the windows and tables the driver decodes with. The fixed
// code's Inflate tables are kept in it from member to member.
struct RunDecoding {
  RunSource source;
  RunSink sink;
  DecoderTables tables;
  DecodeContext context = ready_or_failed(tables).context(decoder_input, source, sink, work_area);
};
RunDecoding run_decoding;
[[maybe_unused]] const bool run_decoding_registered = pelmora::run_scoped(run_decoding);

}  // namespace

std::uint64_t written_straight() { return straight_bytes; }
void reset_written_straight() { straight_bytes = 0; }

DecodeContext& main_decode_context() {
  DecodeContext& c = run_decoding.context;
  c.rounds = &run_decoding.sink;
  c.explode_progress = &run_decoding.sink;
  return c;
}

void report_progress(std::int32_t bytes_done) {
  // A member of size 0 (a data-descriptor member can say so locally) has no percentages.
  if (decoder_input.uncompressed_size == 0) return;
  const std::int64_t percent = pelmora::progress_percent(bytes_done, decoder_input.uncompressed_size);
  if (percent == progress.last_percent) return;
  if (output.staging.hold_progress) {
    // Sent once the chunks they describe are written.
    progress.last_percent = std::max(progress.last_percent, std::int32_t(percent));
    return;
  }
  while (progress.last_percent < percent) send_percent(++progress.last_percent);
}

int compare_with_existing(const char* name) {
  const platform::FileStatus status = platform::file_status(name);
  if (!status.exists) return -1;
  std::uint32_t file_time = std::uint32_t(status.mtime);
  if (file_time & 1) ++file_time;
  const std::uint32_t member_time = stamp_to_seconds(headers.local_header.date, headers.local_header.time);
  return member_time <= file_time ? 1 : 0;
}

std::uint32_t stamp_to_seconds(std::uint16_t date, std::uint16_t time) {
  static constexpr std::uint32_t cumulative[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const pelmora::DosDateTime stamp = pelmora::split_dos_stamp(date, time);
  const std::uint32_t y = stamp.year - 1970u;
  // Month fields 0 and 13 to 15 have no entry in the table: 0 counts as January and
  // 13 to 15 as December.
  const std::uint32_t m = std::clamp(stamp.month, 1u, 12u) - 1u;
  const std::uint32_t d = stamp.day - 1u;  // day 0 wraps, as the 16-bit arithmetic did
  const std::uint32_t hours = stamp.hour;
  const std::uint32_t minutes = stamp.minute;
  const std::uint32_t seconds = stamp.second;
  std::uint32_t days = 365u * y + (y + 1969u) / 4u - 492u + cumulative[m] + d;
  if (m > 1 && (y + 2) % 4 == 0 && y != 130) ++days;
  std::uint32_t s = (days * 24u + hours) * 3600u + minutes * 60u + seconds;
  tzset();
  s += std::uint32_t(timezone);
  const std::time_t instant = std::time_t(s);
  std::tm local{};
  if (localtime_r(&instant, &local) != nullptr && local.tm_isdst > 0) s -= 3600u;
  return s;
}

}  // namespace corvune
