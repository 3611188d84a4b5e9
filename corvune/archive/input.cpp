// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/archive/input.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "corvune/archive/headers.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "platform/channel.hpp"
#include "platform/dosfile.hpp"
#include "shared/run_scoped.hpp"

namespace corvune {

ArchiveInput input;
[[maybe_unused]] const bool input_registered = pelmora::run_scoped(input);

static_assert(BULK_INPUT_SIZE % BLOCK_SIZE == 0 && BULK_INPUT_SIZE <= std::size_t(INT32_MAX));

namespace {

struct IoMode {
  int fast = -1;  // -1 until the environment has been looked at
};
IoMode io_mode;
[[maybe_unused]] const bool io_mode_registered = pelmora::run_scoped(io_mode);

}  // namespace

bool fast_io() {
  if (io_mode.fast < 0) {
    const char* plain = std::getenv("CORVUNE_PLAIN_IO");
    io_mode.fast = plain != nullptr && std::strcmp(plain, "1") == 0 ? 0 : 1;
  }
  return io_mode.fast == 1;
}

void set_fast_io(bool fast) { io_mode.fast = fast ? 1 : 0; }

int open_archive() {
  input.archive_handle = platform::open_for_reading(run.archive_name.c_str());
  input.file_position = 0;
  if (input.archive_handle < 0) {
    std::fprintf(stderr, "error:  can't open zipfile [ %s ]\n", run.archive_name.c_str());
    return 1;
  }
  return 0;
}

void close_archive() {
  input.bulk.active = false;
  if (input.archive_handle >= 0) ::close(input.archive_handle);
  input.archive_handle = -1;
}

namespace {

// One read of up to a block at the current file position.
std::size_t read_raw(std::uint8_t* destination, std::size_t count) {
  for (;;) {
    ssize_t k = ::pread(input.archive_handle, destination, count, off_t(input.file_position));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 0;
    input.file_position += k;
    return std::size_t(k);
  }
}

// A full read of `count` bytes: short only at the end of the file.
std::size_t read_full(std::uint8_t* destination, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    std::size_t k = read_raw(destination + got, count - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

std::size_t read_block() { return read_full(input.buffer, BLOCK_SIZE); }

std::size_t bytes_held() { return input.input_cursor + std::size_t(std::max(input.input_left, 0)); }

// Holds the block at `block` and puts the cursor `within` bytes into it; false when
// the read delivered nothing.
bool hold_block(std::int64_t block, std::size_t within) {
  std::size_t held;
  if (block == input.buffer_file_offset) {
    held = bytes_held();
  } else {
    held = read_block_at(block);
    if (held == 0) {
      input.input_left = 0;
      return false;
    }
  }
  if (held < within) {
    // The short last block of the file: the next read meets its end.
    input.input_cursor = held;
    input.input_left = 0;
  } else {
    input.input_cursor = within;
    input.input_left = std::int32_t(held - within);
  }
  return true;
}

}  // namespace

void sync_block_input() {
  BulkInput& bulk = input.bulk;
  if (!bulk.active) return;
  bulk.active = false;
  // Block by block, the block holding the last byte taken would be held, and the file
  // would stand right after it. (A run is started for a byte that is taken at once, so
  // the cursor is past the first byte.)
  const std::size_t block = bulk.cursor == 0 ? 0 : (bulk.cursor - 1) / BLOCK_SIZE * BLOCK_SIZE;
  const std::size_t held = std::min(BLOCK_SIZE, bulk.size - block);
  std::memcpy(input.buffer, bulk.data.get() + block, held);
  input.buffer_file_offset = bulk.first_block + std::int64_t(block);
  input.input_cursor = bulk.cursor - block;
  input.input_left = std::int32_t(held - input.input_cursor);
  if (block + held != bulk.size) input.file_position = input.buffer_file_offset + std::int64_t(held);
}

namespace {

// The bulk buffer, made at the first run; false when it cannot be.
bool have_bulk_buffer() {
  BulkInput& bulk = input.bulk;
  if (!bulk.data) bulk.data.reset(new (std::nothrow) std::uint8_t[BULK_INPUT_SIZE]);
  return bulk.data != nullptr;
}

}  // namespace

bool read_more_input(std::int64_t wanted) {
  BulkInput& bulk = input.bulk;
  // Whole blocks, as many as the member still needs (block by block the last of them
  // would be read too), at most a bulk buffer.
  constexpr std::int64_t block_size = std::int64_t(BLOCK_SIZE);
  const std::int64_t blocks = (std::max<std::int64_t>(wanted, 1) + block_size - 1) / block_size;
  const std::size_t want = std::size_t(std::min<std::int64_t>(blocks, BULK_INPUT_SIZE / BLOCK_SIZE)) * BLOCK_SIZE;
  if (!bulk.active && (!fast_io() || want == BLOCK_SIZE)) return read_next_block();
  if (!have_bulk_buffer()) return read_next_block();
  const std::size_t got = read_full(bulk.data.get(), want);
  if (got == 0) return false;
  // The blocks go on where block-by-block reading would have gone on: after the block
  // held, or after the blocks of the run before (each short read counting as one block).
  const std::int64_t run_blocks = (std::int64_t(bulk.size) + block_size - 1) / block_size;
  bulk.first_block = bulk.active ? bulk.first_block + run_blocks * block_size : input.buffer_file_offset + block_size;
  bulk.size = got;
  bulk.cursor = 0;
  bulk.active = true;
  return true;
}

// Each run a decoder takes ends its fast loop some 24 bytes early, and the symbols there
// go the careful way, so the held block is joined to the run: 2-3 % off a test of small
// members, most of which start in a block with a header before them.
bool join_held_block(std::int64_t wanted) {
  BulkInput& bulk = input.bulk;
  constexpr std::int64_t block_size = std::int64_t(BLOCK_SIZE);
  if (bulk.active || !fast_io() || input.input_left <= 0) return false;
  // Only a whole block has more after it, which the sequential reading would take next.
  const std::int64_t left = input.input_left;
  if (input.input_cursor + std::size_t(left) != BLOCK_SIZE || wanted <= left ||
      input.file_position != input.buffer_file_offset + block_size)
    return false;
  const std::int64_t blocks = (wanted - left + block_size - 1) / block_size;
  const std::size_t want = std::size_t(std::min<std::int64_t>(blocks, BULK_INPUT_SIZE / BLOCK_SIZE - 1)) * BLOCK_SIZE;
  if (!have_bulk_buffer()) return false;
  const std::size_t got = read_full(bulk.data.get() + BLOCK_SIZE, want);
  if (got == 0) return false;
  std::memcpy(bulk.data.get(), input.buffer, BLOCK_SIZE);
  bulk.first_block = input.buffer_file_offset;
  bulk.size = BLOCK_SIZE + got;
  bulk.cursor = input.input_cursor;
  bulk.active = true;
  return true;
}

InputMark mark_input() { return {input.buffer_file_offset, input.input_cursor, input.input_left}; }

void restore_input(const InputMark& mark) {
  read_block_at(mark.block_offset);
  input.input_cursor = mark.cursor;
  input.input_left = mark.left;
}

std::size_t read_block_at(std::int64_t block) {
  input.bulk.active = false;  // every part of the block state is set anew
  input.buffer_file_offset = block;
  if (block < 0) return 0;  // no position to read from
  input.file_position = block;
  return read_block();
}

bool read_next_block() {
  sync_block_input();
  const std::size_t got = read_block();
  if (got == 0) return false;
  input.input_left = std::int32_t(got);
  input.buffer_file_offset += std::int64_t(BLOCK_SIZE);
  input.input_cursor = 0;
  return true;
}

std::size_t read_archive(std::uint8_t* destination, std::size_t count) {
  sync_block_input();
  std::size_t delivered = 0;
  while (delivered < count) {
    if (input.input_left <= 0 && !read_next_block()) return delivered;
    std::size_t n = std::min<std::size_t>(count - delivered, std::size_t(input.input_left));
    std::memcpy(destination + delivered, input.buffer + input.input_cursor, n);
    delivered += n;
    input.input_cursor += n;
    input.input_left -= std::int32_t(n);
  }
  return delivered;
}

SeekResult seek_archive(std::int64_t recorded_offset) {
  sync_block_input();
  const std::int64_t position = recorded_offset + input.offset_adjust;
  if (position < 0) return SeekResult::BEFORE_START;
  const std::size_t within = std::size_t(position % std::int64_t(BLOCK_SIZE));
  if (!hold_block(position - std::int64_t(within), within)) return SeekResult::NO_DATA;
  return SeekResult::DONE;
}

// The warnings below may come between two members' lines: a test's line end, left in
// standard output for the next flush, goes out before them, so that both streams in one
// file keep their order.
void report_seek_before_start() {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: attempt to seek before beginning of zipfile %s",
               "(please check that you have transferred or created the zipfile in the appropriate "
               "BINARY mode and that you have compiled unzip properly)");
}

namespace {

int skip_field(std::uint16_t length) {
  // A target inside the block held moves only the cursor; a target at or past its end
  // reads the block that holds it (so a field ending on a block boundary reads the next
  // block at once).
  if (std::int64_t(length) < std::int64_t(input.input_left)) {
    input.input_cursor += length;
    input.input_left -= length;
    return RESULT_NONE;
  }
  const std::int64_t target =
      input.buffer_file_offset + std::int64_t(input.input_cursor) + std::int64_t(length);
  const std::size_t within = std::size_t(target % std::int64_t(BLOCK_SIZE));
  const std::int64_t block = target - std::int64_t(within);
  std::size_t held = read_block_at(block);
  if (held == 0) {
    input.input_left = 0;
    return RESULT_EARLY_END;
  }
  input.input_cursor = std::min(within, held);
  input.input_left = std::int32_t(held - input.input_cursor);
  return RESULT_NONE;
}

int read_comment_field(std::uint16_t length) {
  std::uint8_t* chunk = run.output_buffer.get();
  std::size_t left = length;
  while (left > 0) {
    const std::size_t want = std::min<std::size_t>(left, BLOCK_SIZE);
    const std::size_t got = read_archive(chunk, want);
    if (got == 0) return RESULT_EARLY_END;
    left -= want;
    // Drop each CR met as the next byte to copy; the byte after it is copied whatever it is.
    std::size_t out = 0;
    for (std::size_t in = 0; in < got; ++in) {
      if (chunk[in] == '\r') {
        if (++in == got) break;
      }
      chunk[out++] = chunk[in];
    }
    chunk[out] = 0;
    std::fputs(platform::shown(reinterpret_cast<const char*>(chunk), platform::ShownIn::STANDARD_OUTPUT, true), stdout);
  }
  return RESULT_NONE;
}

int read_name_field(std::uint16_t length, bool quiet) {
  int result = RESULT_NONE;
  std::uint16_t excess = 0;
  std::uint16_t take = length;
  if (length >= 260) {
    if (!quiet) {
      std::fflush(stdout);
      std::fprintf(stderr, "warning:  filename too long--truncating.\n");
    }
    result = RESULT_WARNING;
    excess = std::uint16_t(length - 259);
    take = 259;
  }
  char* name = input.member_name.data();
  const std::size_t got = read_archive(reinterpret_cast<std::uint8_t*>(name), take);
  if (got == 0) return RESULT_EARLY_END;
  // A short read leaves the name as long as what arrived.
  name[got] = '\0';
  if (headers.current_member->flags & LOWERCASE_NAME) {
    for (char* p = name; *p != '\0'; ++p)
      if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
  }
  if (excess != 0) {
    if (!quiet) std::fprintf(stderr, "[ %s ]\n", platform::shown(name, platform::ShownIn::STANDARD_ERROR));
    if (skip_field(excess) != RESULT_NONE) return RESULT_EARLY_END;
  }
  return result;
}

int read_extra_field(std::uint16_t length, bool quiet) {
  input.extra_field_block.reset();
  input.extra_field_length = 0;
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[length]);
  if (!block) {
    if (!quiet) {
      std::fflush(stdout);
      std::fprintf(stderr, "warning:  extra field too long (%d).  Ignoring...\n", int(length));
    }
    return skip_field(length);
  }
  if (read_archive(block.get(), length) == 0) return RESULT_EARLY_END;
  input.extra_field_block = std::move(block);
  input.extra_field_length = length;
  return RESULT_NONE;
}

}  // namespace

int read_field(std::uint16_t length, int mode, bool quiet) {
  sync_block_input();
  if (length == 0) return RESULT_NONE;
  switch (mode) {
    case FIELD_SKIP: return skip_field(length);
    case FIELD_COMMENT: return read_comment_field(length);
    case FIELD_NAME: return read_name_field(length, quiet);
    case FIELD_EXTRA: return read_extra_field(length, quiet);
  }
  return RESULT_NONE;
}

}  // namespace corvune
