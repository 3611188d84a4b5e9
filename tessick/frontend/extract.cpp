// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/frontend/extract.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/channel.hpp"
#include "platform/dosfile.hpp"
#include "shared/crc32.hpp"
#include "shared/dos_time.hpp"
#include "tessick/decode/decoders.hpp"
#include "tessick/frontend/ahead.hpp"
#include "tessick/frontend/headers.hpp"
#include "tessick/frontend/run.hpp"

namespace tessick {

namespace {

inline constexpr std::uint8_t NEWEST_NEEDED_VERSION = 3;
inline constexpr std::uint8_t LAST_METHOD = 4;
inline constexpr std::uint8_t FIRST_VERSION = 1;  // its method 4 is not this method 4
inline constexpr std::size_t STORED_CHUNK_SIZE = 1u << 20;
static_assert(STORED_CHUNK_SIZE % STORED_COPY_SIZE == 0 && STORED_CHUNK_SIZE - STORED_COPY_SIZE >= OutputFile::BUFFER_SIZE,
              "every chunk but the last is a whole number of 4096-byte units, and large enough to be written unstaged");

// The name exists when anything stands there: a file, a directory, a named pipe, a link
// (dangling or not). Looking it up opens nothing, so a named pipe cannot block the run.
bool name_exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

void show_crc_error(const char* caption) {
  platform::message_box(caption, CRC_ERROR_TEXT, pelmora::MB_ICONINFORMATION | pelmora::MB_OK);
}

}  // namespace

bool member_decodable(const EntryHeader& h) {
  return h.needed_version <= NEWEST_NEEDED_VERSION && (h.entry_flags & FLAG_GARBLED) == 0 &&
         h.pack_method <= LAST_METHOD && !(h.pack_method == LAST_METHOD && h.made_by_version == FIRST_VERSION) &&
         (h.entry_type == TYPE_BINARY || h.entry_type == TYPE_TEXT);
}

bool member_supported(ArchiveStream& archive) {
  const bool supported = member_decodable(run.headers.entry);
  if (!supported) skip_member_data(archive);
  return supported;
}

bool filter_matches(std::string_view name, std::string_view filter) {
  // Both texts end in a NUL of their own: compare up to 12 characters, that NUL included.
  for (std::size_t i = 0; i < NAME_FILTER_SPAN; ++i) {
    const char a = i < name.size() ? name[i] : '\0';
    const char b = i < filter.size() ? filter[i] : '\0';
    if (a != b) return false;
    if (a == '\0') return true;
  }
  return true;
}

std::string file_system_name(std::string_view output_name) {
  std::string path(output_name);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool path_is_safe(std::string_view path) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (!path.empty() && separator(path.front())) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !separator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status copy_stored(ArchiveStream& archive, MemberSink& sink) {
  // Large chunks, read from the file straight into this buffer (the archive stream reads
  // a request of its buffer's size or more without staging it), checked and written from
  // it: no byte is copied in memory on the way once the stream's buffer is used up.
  // Chunks of 1 MiB timed fastest against 256 KiB and 4 MiB (which leaves the caches: 15%
  // slower), and make 23 reads and writes per 8 MiB where 4 KiB copies made 197.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[STORED_CHUNK_SIZE]);
  if (!buffer) return fatal_error(MSG_OUT_OF_MEMORY);
  std::uint64_t remaining = run.headers.entry.packed_size;
  std::int64_t done = 0;
  // The first chunk ends on a 4096-byte boundary of the archive, the later ones are whole
  // multiples of it.
  std::uint64_t chunk =
      std::min<std::uint64_t>(STORED_CHUNK_SIZE - archive.tell() % STORED_COPY_SIZE, remaining);
  while (remaining > 0) {
    const std::span<std::uint8_t> bytes{buffer.get(), std::size_t(chunk)};
    if (archive.read(bytes) < bytes.size()) return fatal_error(MSG_READ_ERROR);
    remaining -= chunk;
    done += std::int64_t(chunk);
    sink.report_progress(done);
    if (sink.emit_block(bytes) != Status::OK) return Status::FATAL;
    chunk = std::min<std::uint64_t>(STORED_CHUNK_SIZE, remaining);
  }
  return Status::OK;
}

Status decode_member(ArchiveStream& archive, MemberSink& sink, AheadDecoder* ahead, std::size_t member) {
  const EntryHeader& h = run.headers.entry;
  if (ahead != nullptr && h.pack_method != 0) {
    std::unique_ptr<AheadRecord> record = ahead->take(member);
    if (record && same_member(*record, archive.tell())) {
      // A test's sink only folds the blocks into the CRC, which the worker did.
      const bool only_checked = sink.file == nullptr && sink.crc == pelmora::CRC32_INITIAL;
      const Status status = replay_decode(*record, archive, sink, run.tables, only_checked);
      if (only_checked) sink.crc = record->crc;
      ahead->give_back(std::move(record));
      return status;
    }
    ahead->give_back(std::move(record));
  }
  if (h.pack_method == 0) return copy_stored(archive, sink);
  const Decoder decoder = h.pack_method <= 3 ? run.lzh_decoder : run.method_4_decoder;
  MemberDecode decode{archive, h.packed_size, h.unpacked_size, sink, run.tables};
  return decoder(decode);
}

Status extract_member(ArchiveStream& archive, AheadDecoder* ahead, std::size_t member) {
  const EntryHeader& h = run.headers.entry;
  if (!member_supported(archive)) return Status::OK;
  const std::string_view output_name = run.command_letter == 'E' ? h.name_without_path() : h.name();
  if (!run.name_filter.empty() && !filter_matches(output_name, run.name_filter)) {
    skip_member_data(archive);
    return Status::OK;
  }
  // Nothing is created outside the current directory, and nothing existing is replaced.
  const std::string path = file_system_name(output_name);
  OutputFile file;
  if (!path_is_safe(path) || name_exists(path.c_str()) || !file.create(path.c_str(), h.entry_type == TYPE_TEXT)) {
    skip_member_data(archive);
    return Status::OK;
  }
  MemberSink sink;
  sink.start(&file, h.unpacked_size);
  if (decode_member(archive, sink, ahead, member) != Status::OK) return Status::FATAL;
  if (file.flush() != Status::OK) return Status::FATAL;
  // The stamp is local time; it is set through the file after its last byte is written.
  platform::set_file_time_dos(file.descriptor(), pelmora::dos_date_of(h.entry_stamp), pelmora::dos_time_of(h.entry_stamp));
  file.close();
  if (h.host_system == HOST_OWN) platform::apply_dos_attributes(path.c_str(), h.access_mode);
  if (!sink.crc_matches(h.data_crc)) {
    show_crc_error(EXTRACT_BOX_CAPTION);
    ++run.bad_member_count;
  }
  send_to_shell(MEMBER_DONE_TEXT);
  return Status::OK;
}

Status test_member(ArchiveStream& archive, AheadDecoder* ahead, std::size_t member) {
  const EntryHeader& h = run.headers.entry;
  if (!member_supported(archive)) return Status::OK;
  MemberSink sink;
  sink.start(nullptr, h.unpacked_size);
  if (decode_member(archive, sink, ahead, member) != Status::OK) return Status::FATAL;
  if (!sink.crc_matches(h.data_crc)) {
    ++run.bad_member_count;
    show_crc_error(TEST_BOX_CAPTION);
  }
  return Status::OK;
}

}  // namespace tessick
