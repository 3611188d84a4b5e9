// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/extract/driver.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include <unistd.h>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/decompress/decoders.hpp"
#include "corvune/decompress/parallel_inflate.hpp"
#include "corvune/decompress/window.hpp"
#include "corvune/extract/ahead.hpp"
#include "corvune/extract/mapname.hpp"
#include "corvune/extract/output.hpp"
#include "corvune/extract/wildcard.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "corvune/run/shell.hpp"
#include "platform/channel.hpp"
#include "platform/dosfile.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "shared/run_scoped.hpp"

namespace corvune {

namespace {

// The archive bytes taken by the members processed so far, each from its local header to
// the end of its data by the larger of its local and central compressed sizes, as
// disjoint [start, end) ranges keyed by start. Ranges that touch are merged, so the
// members of an ordinary archive, which follow one another, make one range.
class CoveredRanges {
 public:
  bool overlaps(std::uint64_t start, std::uint64_t end) const {
    const auto after = ranges_.upper_bound(start);
    if (after != ranges_.begin() && std::prev(after)->second > start) return true;
    return after != ranges_.end() && after->first < end;
  }
  void add(std::uint64_t start, std::uint64_t end) {
    auto it = ranges_.lower_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

// What the last walk's members decoded on several threads made of their chunks, summed,
// and how many members of each method it handed on from a worker's record: kept past the
// run for a test to read, and set back when the next walk starts.
ParallelInflate::Stats parallel_stats;
MembersReplayed members_replayed_by_method;

// A member's compressed data in the archive, read with positioned reads from any thread.
class ArchiveBytes final : public MemberBytes {
 public:
  ArchiveBytes(int handle, std::int64_t data_at) : handle_(handle), data_at_(data_at) {}
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> to) const override {
    return platform::read_at(handle_, to.data(), to.size(), std::uint64_t(data_at_) + offset);
  }

 private:
  int handle_;
  std::int64_t data_at_;
};

#define DRIVER_SEND(...) send_to_shell(format_line(line, __VA_ARGS__))
#define DRIVER_BOX(...) warning_box(format_line(line, __VA_ARGS__))

const char* name() { return input.member_name.data(); }
// The member's name as shown in a shell line, a box, or on standard output or error.
// Where it fills the 22 columns of a "%-22s" (every member word on standard output, the
// lines of members skipped), it is padded on a terminal to 22 characters.
constexpr std::size_t NAME_COLUMN_WIDTH = 22;
const char* line_name() { return platform::shown(name(), platform::ShownIn::SHELL_LINE); }
const char* line_name_in_column() {
  return platform::shown_padded(name(), platform::ShownIn::SHELL_LINE, NAME_COLUMN_WIDTH);
}
const char* box_name() { return platform::shown(name(), platform::ShownIn::BOX); }
const char* out_name() {
  return platform::shown_padded(name(), platform::ShownIn::STANDARD_OUTPUT, NAME_COLUMN_WIDTH);
}
const char* err_name() { return platform::shown(name(), platform::ShownIn::STANDARD_ERROR); }

// Reads one line from standard input, keeps its first `capacity - 1` bytes (NUL-terminated)
// and discards the rest of the line. False at the end of input (nothing changes then, and
// the question's line is ended, as no typed answer ends it).
bool read_line(char* destination, std::size_t capacity) {
  std::fflush(stderr);
  int c = std::getc(stdin);
  if (c == EOF) {
    std::fputc('\n', stderr);
    return false;
  }
  std::size_t n = 0;
  while (c != EOF) {
    if (n + 1 < capacity) destination[n++] = char(c);
    if (c == '\n') break;
    c = std::getc(stdin);
  }
  destination[n] = '\0';
  return true;
}

enum class Decision { EXTRACT, SKIP };

// The replace question; `renamed` is set when the user asked for a new name.
Decision ask_replace(bool& renamed) {
  renamed = false;
  for (;;) {
    std::fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", err_name());
    // At the end of input nobody can answer: the member is skipped as with "n".
    if (!read_line(output.answer_buffer, sizeof output.answer_buffer)) return Decision::SKIP;
    switch (output.answer_buffer[0]) {
      case 'y':
      case 'Y': return Decision::EXTRACT;
      case 'n': return Decision::SKIP;
      case 'A':
        options.replace_all = 1;
        options.never_overwrite = 0;
        return Decision::EXTRACT;
      case 'N':
        options.never_overwrite = 1;
        options.replace_all = 0;
        options.replace_option = 0;
        return Decision::SKIP;
      case 'r':
      case 'R': renamed = true; return Decision::SKIP;
      default: std::fprintf(stderr, "error:  invalid response [%c]\n", output.answer_buffer[0]);
    }
  }
}

// The rename prompt: false when no name could be read (end of input).
bool ask_new_name() {
  for (;;) {
    std::fprintf(stderr, "new name: ");
    if (!read_line(input.member_name.data(), input.member_name.size())) return false;
    const std::size_t n = std::strlen(name());
    if (n > 0 && input.member_name[n - 1] == '\n') input.member_name[n - 1] = '\0';
    if (input.member_name[0] != '\0') return true;
  }
}

struct FailureText;

// One run of process_members: the walk of the central directory in batches, each member
// processed in turn, with what the run keeps while it goes (the result so far, the ranges
// the members took, the threads that decode ahead, the window they left). The object is
// the run's own: a new run starts from a new one.
class MemberWalk {
 public:
  int walk();

 private:
  struct MemberFile {
    bool open = false;
    int result = RESULT_NONE;
  };

  std::string_view driver_text(const char* format, auto... args) { return format_line(line, format, args...); }
  Decision overwrite_decision(bool& typed, bool name_mapped);
  int refuse_unknown_method();
  void stop_reading_ahead_if_archive_replaced();
  MemberFile open_member_file(bool& typed);
  void process_member();
  bool read_entry(int number_if_admitted);
  void send_summary(int tested);
  int admit_member();
  ParallelInflate* parallel_inflate_for_member();
  std::unique_ptr<AheadDecoder> start_ahead();
  int finish_member(int result);
  std::unique_ptr<AheadRecord> take_record();
  void show_test_line();
  void show_method_line();
  const FailureText* run_decoder(std::unique_ptr<AheadRecord> record);
  int finish_writes(const FailureText* failure);
  int decode_member();
  void end_of_run();

  int error_level = 0;
  int member_number = -1;
  int skipped_count = 0;
  std::array<char, LINE_BUFFER_SIZE> line{};
  CoveredRanges covered;
  // With a member pattern: the directory's name of the member being processed (each
  // matching entry is processed as soon as it is read).
  std::array<char, 260> central_name{};
  // The workers decoding members ahead (none in a run of one thread), and the index of
  // the central record of the member being processed.
  std::unique_ptr<AheadDecoder> ahead;
  PendingWindow window{work_area.window()};  // what the members handed on left in it
  std::size_t entry = 0;
  bool replacing = false;  // the file the member is to be written to exists
  // The member's line is written out only at its end: a replayed member that shows
  // nothing in between (replays_quietly).
  bool line_flushed_at_end = false;
  // Large deflated members decoded on several threads: whether the run may (more than one
  // thread, and the archive not written to), and the workers, started at the first and
  // stopped at the end of the run.
  bool parallel_allowed = false;
  // Members of this compressed size or more are decoded on several threads (none at the
  // start, nor when the run may not).
  std::uint64_t parallel_from = UINT64_MAX;
  std::unique_ptr<ParallelInflate> parallel;
};

// The rules for a file that exists under the member's name, and the questions they leave
// open. The name is mapped first, unless `name_mapped` (the mapped name is in place, as
// when a file has appeared under it since it was found missing); `typed` is set once the
// user has typed a new name.
Decision MemberWalk::overwrite_decision(bool& typed, bool name_mapped) {
  for (;;) {
    if (!name_mapped) {
      const int mapped = mapname(!(options.freshen && !typed));
      if (mapped == MAPNAME_SKIP) return Decision::SKIP;
      if (mapped != MAPNAME_OK) {
        raise_to(error_level, RESULT_ERROR);
        return Decision::SKIP;
      }
    }
    name_mapped = false;
    const int existing = compare_with_existing(name());
    replacing = existing >= 0;
    bool ask = false;
    if (existing < 0) {
      return (options.freshen && !typed) ? Decision::SKIP : Decision::EXTRACT;
    } else if (existing == 0) {
      if (options.never_overwrite) return Decision::SKIP;
      if (options.replace_all || options.replace_option) return Decision::EXTRACT;
      ask = true;
    } else {
      if (options.never_overwrite) return Decision::SKIP;
      if (options.update && !typed) return Decision::SKIP;
      if (options.replace_all || options.replace_option) return Decision::EXTRACT;
      ask = true;
    }
    if (ask) {
      bool renamed = false;
      const Decision d = ask_replace(renamed);
      if (!renamed) return d;
      if (!ask_new_name()) return Decision::SKIP;
      typed = true;
    }
  }
}

// The counts a decoder keeps about the member's bytes, from its local header.
void start_decoder_counts(const LocalHeader& h) {
  decoder_input.compressed_remaining = std::int32_t(h.compressed_size);
  decoder_input.uncompressed_size = h.uncompressed_size;
  decoder_input.method = h.method;
  decoder_input.general_flags = h.general_flags;
}

bool has_decoder(std::uint16_t method) { return method != 7 && method <= 8; }

// A method without a decoder ends the member before any output is opened, so that a file
// of the member's name stays as it is.
int MemberWalk::refuse_unknown_method() {
  DRIVER_SEND("%s:  unknown compression method", line_name());
  return RESULT_WARNING;
}

// A member written over the archive itself changes what the rest of the run reads: from
// here on the driver reads and decodes everything itself, as the decodes made ahead read
// the archive as it was.
void MemberWalk::stop_reading_ahead_if_archive_replaced() {
  if ((ahead || parallel_allowed) && replacing &&
      platform::is_open_file(name(), input.archive_handle)) {
    ahead.reset();
    parallel_allowed = false;
    parallel.reset();
  }
}

// Opens the file a member is extracted to, once the existing-file rules chose to. A name
// found missing may be taken (by another process: a file, a link) before the creation:
// the rules then decide again about what is there now, as if it had been found, and
// what they let be replaced is replaced (a link that points nowhere, which the rules
// take for missing, too).
MemberWalk::MemberFile MemberWalk::open_member_file(bool& typed) {
  if (!has_decoder(headers.local_header.method)) return {false, refuse_unknown_method()};
  bool name_missing = !replacing;
  for (;;) {
    stop_reading_ahead_if_archive_replaced();
    switch (create_output_file(name_missing)) {
      case Creation::CREATED: return {true, RESULT_NONE};
      case Creation::CANNOT_CREATE: return {false, RESULT_WRITE_FAILED};
      case Creation::NAME_TAKEN: break;
    }
    if (overwrite_decision(typed, true) == Decision::SKIP) return {false, RESULT_NONE};
    name_missing = false;
  }
}

void MemberWalk::process_member() {
  MemberRecord& member = *headers.current_member;
  switch (seek_archive(member.local_header_offset)) {
    case SeekResult::BEFORE_START:
      DRIVER_BOX("Error: attempt to seek before beginning of zipfile %s", BINARY_MODE_HINT);
      error_level = RESULT_BAD_STRUCTURE;
      return;
    case SeekResult::NO_DATA:
      DRIVER_BOX("file #%d:  bad zipfile offset (%s)", member_number, "lseek");
      error_level = RESULT_BAD_STRUCTURE;
      return;
    case SeekResult::DONE: break;
  }
  if (read_archive(headers.signature_buffer.data(), 4) == 0) {
    DRIVER_BOX("file #%d:  bad zipfile offset (%s)", member_number, "EOF");
    error_level = RESULT_BAD_STRUCTURE;
    return;
  }
  if (signature_value() != SIG_LOCAL) {
    DRIVER_BOX("file #%d:  bad zipfile offset (%s)", member_number, "can't find local header sig");
    error_level = RESULT_BAD_STRUCTURE;
    return;
  }
  if (int r = read_local_header(); r != RESULT_NONE) {
    DRIVER_BOX("File #%d:  bad local header", member_number);
    error_level = r;
    return;
  }
  start_decoder_counts(headers.local_header);
  int r = read_field(headers.local_header.name_length, FIELD_NAME);
  raise_to(error_level, r);
  if (r > RESULT_WARNING) {
    DRIVER_BOX("%s:  bad filename length (%s)", box_name(), "local");
    return;
  }
  input.extra_field_block.reset();
  input.extra_field_length = 0;
  r = read_field(headers.local_header.extra_length, FIELD_EXTRA);
  raise_to(error_level, r);
  if (r > RESULT_WARNING) {
    DRIVER_BOX("%s:  bad extra field length (%s)", box_name(), "local");
    return;
  }
  // A member whose header or data would lie in bytes that an earlier member of this run
  // took is refused: overlapping members let a small archive make enormous output. The
  // data are decoded under the local compressed size, which may run past the directory's:
  // the range covers the larger of the two.
  const std::uint64_t start = member.local_header_offset;
  const std::uint64_t end = start + 4 + LOCAL_HEADER_SIZE + headers.local_header.name_length +
                            headers.local_header.extra_length +
                            std::max(member.compressed_size, headers.local_header.compressed_size);
  if (covered.overlaps(start, end)) {
    DRIVER_SEND("file #%d:  overlaps an earlier member of the archive (possible zip bomb), skipped",
                member_number);
    raise_to(error_level, RESULT_BAD_STRUCTURE);
    return;
  }
  covered.add(start, end);
  const bool to_file = !options.test_mode && !options.to_stdout;
  // The pattern chose the member by its directory name; the file is written under the
  // local name, which must match it as well.
  if (to_file && !options.no_member_pattern && !name_matches_pattern(name(), options.member_pattern.c_str())) {
    DRIVER_SEND("%s:  local name differs from the selected name %s, not extracted", line_name(),
                platform::shown(central_name.data(), platform::ShownIn::SHELL_LINE));
    raise_to(error_level, RESULT_ERROR);
    return;
  }
  bool typed = false;
  if (to_file && overwrite_decision(typed, false) == Decision::SKIP) return;
  reset_member_output();
  if (to_file) {
    const MemberFile file = open_member_file(typed);
    raise_to(error_level, file.result);
    if (!file.open) return;
  }
  output.write_failure = WRITE_OK;
  raise_to(error_level, decode_member());
  // A member given up after a failed write keeps its partial file, as the run leaves it.
  platform::release_output_file();
}

// Reads the next central header and its fields; false ends the reading of entries.
bool MemberWalk::read_entry(int number_if_admitted) {
  const EntryRead entry = read_central_entry();
  switch (entry.stop) {
    case EntryStop::NONE: break;
    case EntryStop::NO_SIGNATURE:
      DRIVER_BOX("Error: expected central file header signature not found (file #%u).", unsigned(number_if_admitted));
      send_to_shell(BINARY_MODE_HINT);
      [[fallthrough]];
    case EntryStop::NO_DATA:
    case EntryStop::HEADER: error_level = entry.result; return false;
    case EntryStop::NAME:
      raise_to(error_level, entry.result);
      DRIVER_SEND("%s:  bad filename length (%s)", line_name(), "central");
      return false;
    case EntryStop::EXTRA:
      raise_to(error_level, entry.result);
      DRIVER_SEND("%s:  bad extra field length (%s)", line_name(), "central");
      return false;
  }
  raise_to(error_level, entry.result);
  const int r = read_field(headers.central_header.comment_length, FIELD_SKIP);
  raise_to(error_level, r);
  if (r > RESULT_WARNING) {
    DRIVER_SEND("%s:  bad file comment length", line_name());
    return false;
  }
  return true;
}

void MemberWalk::send_summary(int tested) {
  const char* archive = run.archive_name.c_str();
  if (error_level != 0) DRIVER_SEND("At least one error was detected in %s.", archive);
  else if (tested == 0) DRIVER_SEND("Caution:  zero files tested in %s.", archive);
  else if (options.no_member_pattern && skipped_count == 0) DRIVER_SEND("No errors detected in %s.", archive);
  else DRIVER_SEND("No errors detected in %s for the %d file%s tested.", archive, tested, tested == 1 ? "" : "s");
  if (skipped_count != 0)
    DRIVER_SEND("%d file%s skipped because of unsupported compression or encoding.", skipped_count,
                skipped_count == 1 ? "" : "s");
}

}  // namespace

int MemberWalk::admit_member() {
  MemberRecord& member = *headers.current_member;
  const CentralHeader& h = headers.central_header;
  member.flags = std::uint8_t((member.flags & ~MEMBER_ENCRYPTED) | (h.general_flags & FLAG_ENCRYPTED));
  member.crc32 = h.crc32;
  member.compressed_size = h.compressed_size;
  member.uncompressed_size = h.uncompressed_size;
  if (h.host_needed == 2) {
    if (h.version_needed > 42) {
      DRIVER_SEND("Error: %-22s  need %s compat. v%u.%u (can do v%u.%u)", line_name_in_column(), "VMS", h.version_needed / 10u,
                  h.version_needed % 10u, 4u, 2u);
      return 1;
    }
    if (!options.test_mode && !options.replace_option &&
        platform::message_box("Pelmora Unzip", driver_text("%s:  stored in VMS format.  Extract anyway?", box_name()),
                              pelmora::MB_ICONQUESTION | pelmora::MB_YESNO) == pelmora::IDNO)
      return 1;
  } else if (h.version_needed > 20) {
    DRIVER_SEND("Error: %-22s  need %s compat. v%u.%u (can do v%u.%u)", line_name_in_column(), "PK", h.version_needed / 10u,
                h.version_needed % 10u, 2u, 0u);
    return 1;
  }
  if (h.method > 6 && h.method != 8) {
    DRIVER_SEND("Error: %-22s  compression method %d", line_name_in_column(), int(h.method));
    return 1;
  }
  if (member.flags & MEMBER_ENCRYPTED) {
    DRIVER_SEND(" skipping: %-22s  encrypted (not supported)", line_name_in_column());
    return 1;
  }
  member.dos_attributes = (member.host == 0 || member.host == 6) ? std::uint16_t(h.external_attributes) : 0x20;
  member.local_header_offset = h.local_header_offset;
  return 0;
}

namespace {

// The stored copy: bytes go to the output buffer a run at a time, each run ending where
// the buffer drains, so progress and the drains happen at the same bytes as a byte-wise copy.
void copy_stored() {
  while (output.write_failure == WRITE_OK) {
    const std::size_t room = output_room(OUTPUT_DRAIN_SIZE - output.output_fill);
    if (room == 0) return;
    const std::span<const std::uint8_t> bytes = take_compressed_run(room);
    if (bytes.empty()) return;
    decoder_input.output_produced += bytes.size();
    progress.stored_progress_done += std::int32_t(bytes.size());
    report_progress(progress.stored_progress_done);
    emit_bytes(bytes);
  }
}

struct FailureText {
  const char* long_form;
  const char* long_text;
  const char* short_text;
};
constexpr FailureText explode_memory{"  error:  %s%s", "not enough memory to explode ", "not enough memory for explode operation"};
constexpr FailureText explode_data{"  error:  %s%s", "invalid compressed (imploded) data for ",
                                   "invalid compressed data for explode format"};
constexpr FailureText inflate_memory{"Error:  %s%s", "not enough memory to inflate ", "not enough memory for inflate operation"};
constexpr FailureText inflate_data{"Error:  %s%s", "invalid compressed (deflated) data for ",
                                   "invalid compressed data for inflate format"};

// Whether handing `record` on shows nothing between the member's line and its end: no
// note, no failure, no percentage, the CRC as the local header has it, and no member data
// on standard output (whose bytes would overtake the line). Only a write that falls short
// could still speak, and its question flushes the line first.
bool replays_quietly(const AheadRecord& record) {
  return options.progress_hwnd == 0 && !options.to_stdout && record.result == INFLATE_OK &&
         ~record.crc == record.local.crc32 && !record.has(pelmora::AheadEvent::Kind::NOTE);
}

// A worker's decode stands for the driver's only if it read the member the driver has
// just read: the same local header, at the same place, and decoded with the same counts.
bool same_member(const AheadRecord& record) {
  const DecoderInput& in = decoder_input;
  return record.at == std::int64_t(headers.current_member->local_header_offset) + input.offset_adjust &&
         record.local == headers.local_header && record.start.compressed_remaining == in.compressed_remaining &&
         record.start.uncompressed_size == in.uncompressed_size && record.start.output_limit == in.output_limit &&
         record.start.output_produced == in.output_produced;
}

// Whether the run may decode on several threads: more than one thread, fast input, and
// no output into the archive itself (standard output sent there), which would change
// what the run reads.
bool threads_allowed() {
  if (platform::decode_threads() <= 1 || !fast_io()) return false;
  return !(options.to_stdout && platform::is_same_file(STDOUT_FILENO, input.archive_handle));
}

// The decoder of the member that starts here on several threads, if it is large enough.
// The smallest compressed size of a member decoded on several threads.
std::uint64_t parallel_inflate_from() {
  const std::size_t chunk = platform::inflate_chunk_size();
  return chunk != 0 ? 4 * std::uint64_t(chunk) : PARALLEL_INFLATE_MIN_SIZE;
}

ParallelInflate* MemberWalk::parallel_inflate_for_member() {
  const std::uint64_t compressed = std::uint64_t(std::max(decoder_input.compressed_remaining, 0));
  if (!parallel_allowed || compressed < parallel_from) return nullptr;
  if (!parallel) {
    const int workers = platform::ahead_workers(platform::decode_threads());
    parallel = std::make_unique<ParallelInflate>(unsigned(workers), platform::inflate_chunk_size());
  }
  return parallel.get();
}

// Workers for a run of more than one thread: they decode ahead the members of the
// directory that starts at the input's position.
std::unique_ptr<AheadDecoder> MemberWalk::start_ahead() {
  if (!threads_allowed()) return nullptr;
  const int threads = platform::decode_threads();
  bool (*wanted)(const char*) = nullptr;
  if (!options.no_member_pattern)
    wanted = [](const char* name) -> bool { return name_matches_pattern(name, options.member_pattern.c_str()); };
  std::vector<PlannedMember> plan = plan_members(headers.end_record.total_entries, wanted, parallel_from);
  if (plan.empty()) return nullptr;
  return std::make_unique<AheadDecoder>(input.archive_handle, std::move(plan), platform::ahead_workers(threads));
}

// The end of a member once its output is written: the file closed and stamped, then the
// CRC check and the end of the member's line.
int MemberWalk::finish_member(int result) {
  const LocalHeader& h = headers.local_header;
  if (!options.test_mode) finish_output_file();
  if (result > RESULT_WARNING) return result;

  platform::end_console_progress();  // the member's line goes on where a bar stood
  const std::uint32_t computed = ~output.running_crc;
  if (computed != h.crc32) {
    if (options.quiet_level != 0) {
      std::fprintf(stdout, "%-22s: ", out_name());
      std::fflush(stdout);
    }
    DRIVER_SEND("Bad CRC %08lx  (should be %08lx)", static_cast<unsigned long>(computed),
                static_cast<unsigned long>(h.crc32));
    return RESULT_WARNING;
  }
  if (options.test_mode && options.quiet_level == 0) {
    std::fputs(" OK\n", stdout);
    // A test line whose start was flushed ends with the next flush: the next member's
    // line, anything sent to the shell or shown and the warnings on standard error
    // between members (each flushes standard output first), a wait for a member decoded
    // ahead, or the end of the run. Nothing is written to standard output in between, so
    // its bytes, and their order with standard error's in one file, stay the same.
    //   A test of the tree of 2000 small files on one thread: 2001 writes instead of
    //   4001, and 2-3 % off its time.
    if (!line_flushed_at_end) return result;
  } else if (!options.test_mode && options.quiet_level < 2 && result == RESULT_NONE) {
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return result;
}

}  // namespace

// The decode a worker made of the member, when it stands for the driver's (none for
// members decoded here).
std::unique_ptr<AheadRecord> MemberWalk::take_record() {
  if (!decoded_ahead(headers.local_header.method) || !ahead) return nullptr;
  std::fflush(stdout);  // the last member's line is out before any wait
  std::unique_ptr<AheadRecord> record = ahead->take(entry);
  if (record && !same_member(*record)) record.reset();
  return record;
}

// The member's words on standard output before it is decoded: "  Testing: NAME " in a
// test, the method's word when extracting.
void MemberWalk::show_test_line() {
  if (!options.test_mode || options.quiet_level != 0) return;
  std::fprintf(stdout, "  Testing: %-22s ", out_name());
  if (!line_flushed_at_end) std::fflush(stdout);
}
void MemberWalk::show_method_line() {
  if (options.test_mode || options.quiet_level >= 2) return;
  const char* word = nullptr;
  switch (headers.local_header.method) {
    case 0: word = " Extracting: %-22s "; break;
    case 1: word = "UnShrinking: %-22s "; break;
    case 2: case 3: case 4: case 5: word = "  Expanding: %-22s "; break;
    case 6: word = "  Exploding: %-22s "; break;
    case 8: word = "  Inflating: %-22s "; break;
  }
  if (word != nullptr) {
    std::fprintf(stdout, word, out_name());
    if (options.to_stdout) std::fputc('\n', stdout);
  }
  if (!line_flushed_at_end) std::fflush(stdout);
}

// Runs the member's decoder (or replays its record) into the run's output; the failure
// text to report, or none.
const FailureText* MemberWalk::run_decoder(std::unique_ptr<AheadRecord> record) {
  const std::uint16_t method = headers.local_header.method;
  DecodeContext& context = main_decode_context();
  int r = 0;
  if (record) {
    ++members_replayed_by_method[method];
    r = replay_decode(*record, context);
    window.add(std::move(record), ahead.get());
  } else {
    window.apply(ahead.get());  // the decoder may read what earlier members left
    switch (method) {
      case 0: copy_stored(); break;
      case 1: unshrink_member(context); break;
      case 2: case 3: case 4: case 5: unreduce_member(context); break;
      case 6: r = explode_member(context).code; break;
      case 8:
        if (ParallelInflate* parallel = parallel_inflate_for_member()) {
          const ArchiveBytes bytes(input.archive_handle, next_input_position());
          r = parallel->inflate(context, bytes, std::uint64_t(decoder_input.compressed_remaining)).code;
          const ParallelInflate::Stats stats = parallel->last_stats();
          parallel_stats.chunks += stats.chunks;
          parallel_stats.taken += stats.taken;
          parallel_stats.taken_slid += stats.taken_slid;
          parallel_stats.resolved_ahead += stats.resolved_ahead;
          parallel_stats.given_up += stats.given_up;
        } else {
          r = inflate_member(context).code;
        }
        break;
    }
  }
  if (method == 6) {
    if (r == EXPLODE_NO_MEMORY) return &explode_memory;
    if (r != EXPLODE_OK && r != EXPLODE_SIZE_MISMATCH) return &explode_data;
  } else if (method == 8) {
    if (r == INFLATE_NO_MEMORY) return &inflate_memory;
    if (r != INFLATE_OK && r != INFLATE_SIZE_REACHED) return &inflate_data;
  }
  return nullptr;
}

// The member's output written out after its decoder: the last drains, the failure's
// text, what a short write leaves, then the file's end and the CRC check.
int MemberWalk::finish_writes(const FailureText* failure) {
  int result = RESULT_NONE;
  if (failure == nullptr && output.write_failure == WRITE_OK && output.staging.active) {
    switch (settle_and_flush_output()) {
      case FinalWrite::WRITTEN: break;
      case FinalWrite::SHORT_WHILE_SETTLING:
        if (output.write_failure == WRITE_STOP) return RESULT_WRITE_FAILED;
        raise_to(result, RESULT_WARNING);
        break;
      case FinalWrite::SHORT_AT_FINAL_DRAIN:
        if (output.write_failure == WRITE_STOP) return RESULT_WRITE_FAILED;
        DRIVER_SEND("%s:  probably corrupt", line_name());
        raise_to(result, RESULT_WARNING);
        break;
    }
    return finish_member(result);
  }
  settle_output();  // staged output is written now, so write_failure is final below
  if (failure != nullptr) {
    const bool name_not_shown = options.test_mode ? options.quiet_level != 0 : options.quiet_level >= 2;
    if (name_not_shown) DRIVER_SEND(failure->long_form, failure->long_text, line_name());
    else DRIVER_SEND("Error:  %s", failure->short_text);
    result = failure == &explode_memory || failure == &inflate_memory ? RESULT_DECODER_MEMORY : RESULT_ERROR;
  }

  if (output.write_failure == WRITE_STOP) return RESULT_WRITE_FAILED;
  if (output.write_failure == WRITE_CONTINUE) raise_to(result, RESULT_WARNING);
  if (output.write_failure == WRITE_OK && flush_output_buffer() == RESULT_WRITE_FAILED) {
    if (output.write_failure == WRITE_STOP) return RESULT_WRITE_FAILED;
    DRIVER_SEND("%s:  probably corrupt", line_name());
    raise_to(result, RESULT_WARNING);
  }
  return finish_member(result);
}

// Decodes the member whose local header was just read, its output reset and, when it is
// extracted, its file open: its line, its decoder, its writes. 0, 1, 2, 5 or 50.
int MemberWalk::decode_member() {
  const LocalHeader& h = headers.local_header;
  // Stored and deflated data carry no size of their own: their output stops at the size
  // the directory records (the local header may say 0 when a data descriptor follows).
  if (h.method == 0 || h.method == 8) decoder_input.output_limit = headers.current_member->uncompressed_size;
  std::unique_ptr<AheadRecord> record = take_record();
  // Flushed at once, the member's line shows while it is decoded; when nothing can come
  // between the line and its end, one flush writes both (one system call less).
  line_flushed_at_end = record && replays_quietly(*record);
  show_test_line();
  // An extracted member's file is open already (open_member_file).
  if (!has_decoder(h.method)) return refuse_unknown_method();
  if (options.to_stdout) {
    std::fflush(stdout);
    output.output_handle = ::dup(STDOUT_FILENO);
  }
  show_method_line();
  return finish_writes(run_decoder(std::move(record)));
}

namespace {

// The window as the run leaves it, and every worker thread stopped: none outlives the
// run (a process that goes on, as a test or a fuzz target does, finds no thread of the
// last run still starting or holding memory).
void MemberWalk::end_of_run() {
  window.apply(nullptr);
  ahead.reset();
  parallel.reset();
}

}  // namespace

int MemberWalk::walk() {
  parallel_stats = {};
  reset_written_straight();
  members_replayed_by_method = {};
  parallel_allowed = threads_allowed();
  if (parallel_allowed) parallel_from = parallel_inflate_from();
  ahead = start_ahead();
  std::array<MemberRecord, BATCH_SIZE> batch{};
  std::array<std::size_t, BATCH_SIZE> batch_entries{};
  std::size_t entries_read = 0;
  int batch_base = 0;
  unsigned remaining = headers.end_record.total_entries;

  while (remaining > 0) {
    int count = 0;
    while (remaining > 0 && count < BATCH_SIZE) {
      --remaining;
      headers.current_member = &batch[std::size_t(count)];
      if (!read_entry(batch_base + count)) {
        remaining = 0;
        break;
      }
      batch_entries[std::size_t(count)] = entries_read++;
      if (options.no_member_pattern) {
        if (admit_member() != 0) ++skipped_count;
        else ++count;
        continue;
      }
      if (!name_matches_pattern(name(), options.member_pattern.c_str())) continue;
      central_name = input.member_name;
      if (admit_member() != 0) ++skipped_count;
      else ++count;
      break;
    }

    const InputMark directory_position = mark_input();
    for (int i = 0; i < count; ++i) {
      member_number = batch_base + i;
      entry = batch_entries[std::size_t(i)];
      headers.current_member = &batch[std::size_t(i)];
      process_member();
      if (output.write_failure == WRITE_STOP) {
        end_of_run();
        return error_level;
      }
    }
    restore_input(directory_position);
    batch_base += count;
  }

  read_archive(headers.signature_buffer.data(), 4);
  if (signature_value() != SIG_END) {
    std::fflush(stdout);  // the last test line's end first (finish_member)
    std::fprintf(stderr, "%s", "Warning: didn't find end-of-central-dir signature at end of central dir.");
    std::fprintf(stderr, "%s", BINARY_MODE_HINT);
    if (error_level == 0) error_level = RESULT_WARNING;
  }
  if (options.test_mode && options.quiet_level == 1) send_summary(member_number + 1);
  if (skipped_count != 0 && error_level == 0) error_level = RESULT_WARNING;
  end_of_run();
  return error_level;
}

int process_members() {
  MemberWalk walk;
  return walk.walk();
}

ParallelInflate::Stats parallel_inflate_stats() { return parallel_stats; }
MembersReplayed members_replayed() { return members_replayed_by_method; }

}  // namespace corvune
