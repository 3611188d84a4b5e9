// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/archive/directory.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "corvune/run/shell.hpp"
#include "platform/channel.hpp"

namespace corvune {

namespace {

// The end record is looked for in the last 65557 bytes at least: the largest comment
// (65535) plus the record itself.
constexpr std::int64_t END_SEARCH_SPAN = 65535 + std::int64_t(END_RECORD_SIZE);

// Tests positions `from` down to 0 of the buffer for SIG_END; the three bytes past the
// block let a signature that straddles into the following block be matched.
bool search_block(std::int64_t from) {
  const std::uint8_t* b = input.buffer;
  // Going backwards lets the signature nearest the end of the file win over an earlier match in
  // the block. At the last three positions the compare reads the carried bytes, so those must be
  // set first.
  for (std::int64_t pos = from; pos >= 0; --pos) {
    if (b[pos] == 'P' && get_le32(b + pos) == SIG_END) {
      input.input_cursor = std::size_t(pos);
      return true;
    }
  }
  return false;
}

// The search moves towards the start of the file, so the first three bytes of this block are the
// ones that follow the block read next. They must be saved before that read overwrites them.
void carry_first_bytes() { std::memcpy(input.buffer + BLOCK_SIZE, input.buffer, 3); }

// Reads exactly `count` bytes at file position `at` into the buffer; false otherwise.
bool read_exactly_at(std::int64_t at, std::size_t count) {
  input.buffer_file_offset = at;
  return read_block_at(at) == count;
}

// On success the cursor is on the signature and input_left counts the bytes from there to the end
// of the block, ready for read_end_record. A file longer than one block is searched in its partial
// last block first, then in whole blocks backwards.
bool locate_end_signature() {
  const std::int64_t size = std::int64_t(run.archive_size);
  if (size <= std::int64_t(BLOCK_SIZE)) {
    if (!read_exactly_at(0, std::size_t(size))) return false;
    input.input_left = std::int32_t(size);
    if (size >= std::int64_t(END_RECORD_SIZE) && search_block(size - std::int64_t(END_RECORD_SIZE))) {
      input.input_left = std::int32_t(size - std::int64_t(input.input_cursor));
      return true;
    }
    return false;
  }
  const std::int64_t tail = size % std::int64_t(BLOCK_SIZE);
  // A record whose signature straddles the block boundary starts at most three bytes before it, so
  // at least 22 - 3 = 19 bytes of it lie in the tail. A tail of 19 to 21 bytes can't hold a whole
  // record but is still read for the bytes to carry.
  if (tail >= 19) {
    if (!read_exactly_at(size - tail, std::size_t(tail))) return false;
    if (tail >= std::int64_t(END_RECORD_SIZE) && search_block(tail - std::int64_t(END_RECORD_SIZE))) {
      input.input_left = std::int32_t(tail - std::int64_t(input.input_cursor));
      return true;
    }
    carry_first_bytes();
  } else {
    // Nothing of the file follows the first block searched: the carried bytes are zero,
    // which no signature can end with.
    input.buffer_file_offset = size - tail;
    std::memset(input.buffer + BLOCK_SIZE, 0, 3);
  }
  // Rounds up to whole blocks. With 2048-byte blocks, a file of 100000 bytes has a tail of 1696,
  // and (65557 - 1696 + 2047) / 2048 gives 32 blocks. For a file shorter than the span the count
  // ends exactly at offset 0.
  const std::int64_t blocks = (std::min(size, END_SEARCH_SPAN) - tail + std::int64_t(BLOCK_SIZE) - 1) /
                              std::int64_t(BLOCK_SIZE);
  for (std::int64_t i = 0; i < blocks; ++i) {
    if (!read_exactly_at(input.buffer_file_offset - std::int64_t(BLOCK_SIZE), BLOCK_SIZE)) return false;
    if (search_block(std::int64_t(BLOCK_SIZE) - 1)) {
      // The carried bytes are not counted, since they belong to the following block.
      input.input_left = std::int32_t(BLOCK_SIZE - input.input_cursor);
      return true;
    }
    carry_first_bytes();
  }
  return false;
}

void beep_and_box(std::string_view text) {
  platform::message_beep(pelmora::MB_ICONEXCLAMATION);
  warning_box(text);
}

// Reads the next record's signature; true when at least one byte came and it is `sig`.
bool next_signature_is(std::uint32_t sig) {
  return read_archive(headers.signature_buffer.data(), 4) > 0 && signature_value() == sig;
}

int seek_directory(std::int64_t offset) {
  switch (seek_archive(offset)) {
    case SeekResult::BEFORE_START: report_seek_before_start(); return RESULT_BAD_STRUCTURE;
    case SeekResult::NO_DATA: return RESULT_EARLY_END;
    case SeekResult::DONE: break;
  }
  return RESULT_NONE;
}

}  // namespace

int find_end_record() {
  if (locate_end_signature()) return 0;
  send_formatted("File:  %s  End-of-central-directory signature not found.  Either this file is not a "
                 "zipfile, or it constitutes one disk of a multi-part archive.  In the latter case the "
                 "central directory and zipfile comment will be found on the last disk(s) of this archive.",
                 run.archive_name.c_str());
  return 1;
}

// The input must stand on the signature: it fills bytes 0 to 3 of the record, so the fields start
// at 4. A comment cut short is only a warning, and process_archive goes on after it.
int read_end_record() {
  std::uint8_t record[END_RECORD_SIZE] = {};  // a short read leaves the rest zero
  if (read_archive(record, END_RECORD_SIZE) == 0) return RESULT_EARLY_END;
  EndRecord& end = headers.end_record;
  end.this_disk = get_le16(record + 4);
  end.directory_disk = get_le16(record + 6);
  end.entries_this_disk = get_le16(record + 8);
  end.total_entries = get_le16(record + 10);
  end.directory_size = get_le32(record + 12);
  end.directory_offset = get_le32(record + 16);
  end.comment_length = get_le16(record + 20);
  if (end.comment_length != 0 && options.quiet_level == 0) {
    if (!options.comment_only) std::fprintf(stderr, "[%s] comment:\n", run.archive_name.c_str());
    std::fflush(stderr);
    if (read_field(end.comment_length, FIELD_COMMENT) != RESULT_NONE) {
      std::fflush(stdout);
      std::fprintf(stderr, "\ncaution:  zipfile comment truncated\n");
      return RESULT_WARNING;
    }
    std::fflush(stdout);
  }
  return RESULT_NONE;
}

int process_archive(MemberWalk walk_members) {
  if (open_archive() != 0) return RESULT_NOT_FOUND;
  // Declared after the open has succeeded, so each later return closes the archive and a failed
  // open does not.
  struct Closer {
    ~Closer() { close_archive(); }
  } closer;

  if (find_end_record() != 0) return RESULT_ERROR;
  // Taken before read_end_record, which moves the cursor on.
  const std::int64_t end_record_position = input.buffer_file_offset + std::int64_t(input.input_cursor);

  int result = read_end_record();
  if (result > RESULT_WARNING) return result;
  if (options.comment_only) return RESULT_NONE;
  EndRecord& end = headers.end_record;

  if (end.this_disk != 0) {
    if (end.this_disk == 1 && end.directory_disk == 1) {
      result = RESULT_WARNING;
      beep_and_box(format_line(run.line_buffer, "%s",
          "Warning:  zipfile claims to be disk 2 of a two-part archive; attempting to process anyway.  "
          "If no further errors occur, this archive was probably created by PAK v2.51 or earlier.  "
          "This bug was reported to NoGate in March 1991 and was supposed to have been fixed by "
          "mid-1991; as of mid-1992 it still hadn't been."));
    } else {
      send_formatted("%s", "Error:  zipfile is part of multi-disk archive (sorry, not supported).");
      return RESULT_MULTI_DISK;
    }
  }

  // The directory's recorded end, in the record's own 32-bit arithmetic.
  const std::uint32_t expected = end.directory_size + end.directory_offset;
  std::int64_t directory_offset = end.directory_offset;
  // With a directory of 200 bytes at offset 1000, the record is expected at 1200. Found at 1500,
  // it gives a shift of 300, as when 300 bytes were put in front of the archive; found at 1100, it
  // gives -100, so 100 bytes are missing.
  input.offset_adjust = end_record_position - std::int64_t(expected);
  if (input.offset_adjust < 0) {
    beep_and_box(format_line(run.line_buffer, "Error:  missing %ld bytes in zipfile (attempting to process anyway)",
                             long(-input.offset_adjust)));
    result = RESULT_ERROR;
  } else if (input.offset_adjust > 0) {
    if (end.directory_offset == 0 && end.directory_size != 0) {
      beep_and_box(format_line(run.line_buffer, "%s",
                               "Error:  NULL central directory offset (attempting to process anyway)"));
      // With a recorded offset of 0 the expected end is just the directory's size, so the shift is
      // itself the directory's start: a record at 1500 and a size of 200 give 1300. It becomes the
      // offset, and the shift is cleared so that it isn't applied twice.
      directory_offset = input.offset_adjust;
      end.directory_offset = std::uint32_t(input.offset_adjust);
      input.offset_adjust = 0;
      result = RESULT_ERROR;
    } else {
      beep_and_box(format_line(run.line_buffer,
                               "Warning:  extra %ld bytes at beginning or within zipfile (attempting to process anyway)",
                               long(input.offset_adjust)));
      result = RESULT_WARNING;
    }
  }

  // The size is tested too because the 32-bit sum can wrap to 0 for a directory that isn't empty.
  if (expected == 0 && end.directory_size == 0) {
    send_formatted("%s", "Warning:  zipfile is empty");
    return std::max(result, RESULT_WARNING);
  }

  if (int r = seek_directory(directory_offset); r != RESULT_NONE) return r;
  if (!next_signature_is(SIG_CENTRAL)) {
    // No entry at the shifted position: the recorded offset is tried as a plain file position. If
    // an entry is there, the shift stays 0 for the walk, and the old value serves only the
    // message, where -100 is shown as 100 bytes too long.
    const std::int64_t remembered = input.offset_adjust;
    input.offset_adjust = 0;
    if (int r = seek_directory(directory_offset); r != RESULT_NONE) return r;
    if (!next_signature_is(SIG_CENTRAL)) {
      send_formatted("%s", "Error:  start of central directory not found; zipfile corrupt.");
      send_formatted("%s", BINARY_MODE_HINT);
      return RESULT_BAD_STRUCTURE;
    }
    beep_and_box(format_line(run.line_buffer,
                             "Error:  reported length of central directory is %d bytes too long (Atari STZIP "
                             "zipfile?  P.Q. Varn ZIPSPLIT zipfile?). Compensating...",
                             int(std::int32_t(-remembered))));
    result = RESULT_ERROR;
  }
  // The signature check consumed four bytes, and read_central_entry expects to read the signature
  // itself.
  if (int r = seek_directory(directory_offset); r != RESULT_NONE) return r;

  const int code = walk_members();
  return std::max(result, code);
}

}  // namespace corvune
