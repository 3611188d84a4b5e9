// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Archive input: every byte taken from the archive passes through one 2048-byte block
// buffer, read at block-aligned file positions. Also the little-endian field decoders
// and the four modes of consuming a header's variable-length fields.
//
// Fast sequential input: a member's compressed data are read in runs of whole blocks (up
// to BULK_INPUT_SIZE bytes, never more blocks than the member still needs) straight into
// a larger buffer; the first run also holds a copy of the block held, so that the data
// from the member's first byte on come in one run (join_held_block). While such a run is in use the block
// state is stale; every routine below that looks at it first puts it back exactly as
// reading block by block would have left it (the block of the last byte taken, the cursor
// after that byte, and the file position after that block), so seeks, field reads and the
// directory walk behave the same either way. CORVUNE_PLAIN_IO=1 in the environment keeps
// the plain block-by-block reads (and the plain writes of the output side).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvune {

inline constexpr std::size_t BULK_INPUT_SIZE = 256 * 1024;

struct BulkInput {
  std::unique_ptr<std::uint8_t[]> data;  // BULK_INPUT_SIZE bytes, allocated on first use
  bool active = false;                   // the member's data are being taken from `data`
  std::int64_t first_block = 0;          // file position of data[0], a block boundary
  std::size_t size = 0;                  // bytes read into data
  std::size_t cursor = 0;                // next unread byte of data
};

struct ArchiveInput {
  int archive_handle = -1;
  std::uint8_t* buffer = nullptr;     // the run's input buffer (INPUT_BUFFER_SIZE bytes)
  // File position of buffer[0]. At the start no block is held: the block "before" the
  // file, so that the first sequential read takes block 0 and a seek to it reads it.
  std::int64_t buffer_file_offset = -std::int64_t(2048);
  std::size_t input_cursor = 0;       // index of the next unread byte in buffer
  std::int32_t input_left = 0;        // unread bytes from input_cursor to the end of the data held
  std::int64_t offset_adjust = 0;     // added to every offset the archive records
  // Where the next sequential read of the archive starts. The archive is read with
  // positioned reads only: a seek and a read would be two system calls.
  std::int64_t file_position = 0;
  std::array<char, 260> member_name{};  // at most 259 characters and a NUL
  std::unique_ptr<std::uint8_t[]> extra_field_block;  // the last extra field read, or null
  std::size_t extra_field_length = 0;
  BulkInput bulk;
};

extern ArchiveInput input;

inline constexpr int FIELD_SKIP = 0;
inline constexpr int FIELD_COMMENT = 1;
inline constexpr int FIELD_NAME = 2;
inline constexpr int FIELD_EXTRA = 3;

enum class SeekResult { DONE, BEFORE_START, NO_DATA };

// Opens `archive_name` read-only; 0, or 1 after the standard-error line.
int open_archive();
void close_archive();

// Copies up to `count` bytes; returns how many were delivered (fewer at the end of the file).
std::size_t read_archive(std::uint8_t* destination, std::size_t count);

// Positions the input at `recorded_offset` + offset_adjust.
SeekResult seek_archive(std::int64_t recorded_offset);

// Reads the block that holds file position `block` (block-aligned) into the buffer;
// returns the number of bytes read (0 at the end of the file or on error).
std::size_t read_block_at(std::int64_t block);

// Where the block input stands, to come back to: the directory is read on from there
// once a batch's members have moved the input to their data.
struct InputMark {
  std::int64_t block_offset = 0;
  std::size_t cursor = 0;
  std::int32_t left = 0;
};
InputMark mark_input();
// The block is read again (what the read delivers is not examined: the mark stands).
void restore_input(const InputMark& mark);

// Reads the next block at the current file position once the block held is used up:
// false (nothing changed) when the read delivers nothing.
bool read_next_block();

void report_seek_before_start();

// True unless CORVUNE_PLAIN_IO=1 was in the environment when first asked; tests switch it.
bool fast_io();
void set_fast_io(bool fast);

// Sequential reading for the decoders' input routines. `held_input` is what can be taken
// without a file access: the rest of the block, or of the bulk run. When it is empty,
// `read_more_input` reads on: one block, or with fast input up to `wanted` bytes in whole
// blocks; false (nothing changed) when the read delivers nothing.
inline std::span<const std::uint8_t> held_input() {
  if (input.bulk.active) return {input.bulk.data.get() + input.bulk.cursor, input.bulk.size - input.bulk.cursor};
  return {input.buffer + input.input_cursor, std::size_t(input.input_left > 0 ? input.input_left : 0)};
}
inline void consume_input(std::size_t n) {
  if (input.bulk.active) {
    input.bulk.cursor += n;
  } else {
    input.input_cursor += n;
    input.input_left -= std::int32_t(n);
  }
}
bool read_more_input(std::int64_t wanted);
// With fast input, before the held block is used up: its rest and the blocks after it
// (as many as `wanted` bytes need, within a bulk buffer) become one bulk run, read where
// the sequential reading would read next, so that a member's data reach a decoder in one
// run. False (nothing changed) when the block is the file's last or the read gives
// nothing.
bool join_held_block(std::int64_t wanted);
// The file position of the next byte the sequential reading would take.
inline std::int64_t next_input_position() {
  if (input.bulk.active) return input.bulk.first_block + std::int64_t(input.bulk.cursor);
  return input.buffer_file_offset + std::int64_t(input.input_cursor);
}

// Ends a bulk run: the block state becomes what block-by-block reading would have left.
void sync_block_input();

// Consumes `length` bytes as one field; 0, 1 (name truncated) or 51 (archive ended).
// `quiet`: the name's and the extra field's warnings are not shown (a reading of the
// directory ahead of the run's own, which shows them).
int read_field(std::uint16_t length, int mode, bool quiet = false);

constexpr std::uint16_t get_le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
constexpr std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

}  // namespace corvune
