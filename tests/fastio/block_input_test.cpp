// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// After a member's data have been taken in bulk, the block input is left exactly as
// block-by-block reading would have left it: same block held, cursor, bytes left and
// file position, so that the reads and seeks that follow see the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "corvune/archive/input.hpp"
#include "corvune/extract/output.hpp"
#include "corvune/run/options.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct FakeArchive {
  int fd = -1;
  explicit FakeArchive(const Bytes& content) {
    fd = ::memfd_create("archive", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
  }
  ~FakeArchive() { ::close(fd); }
};

// One way through a member's data: take `steps` (0: one byte through next_compressed_byte,
// else that many bytes through take_compressed_run), then read `after` bytes
// sequentially, seek to `seek_to` and read `after` more.
struct Walk {
  std::int64_t start = 0;
  std::int32_t compressed = 0;
  std::vector<std::size_t> steps;
  std::size_t after = 0;
  std::int64_t seek_to = 0;
};

struct State {
  Bytes taken;  // the member bytes delivered, then the bytes read after
  std::int32_t remaining = 0;
  std::int64_t block = 0;
  std::size_t cursor = 0;
  std::int32_t left = 0;
  off_t position = 0;
  bool operator==(const State&) const = default;
};

void note_state(State& s) {
  s.block = corvune::input.buffer_file_offset;
  s.cursor = corvune::input.input_cursor;
  s.left = corvune::input.input_left;
  s.position = ::lseek(corvune::input.archive_handle, 0, SEEK_CUR);
}

std::vector<State> walk(const Bytes& archive, const Walk& w, bool fast) {
  using namespace corvune;
  reset_all_state();
  set_fast_io(fast);
  run.input_buffer.reset(new std::uint8_t[INPUT_BUFFER_SIZE]());
  input.buffer = run.input_buffer.get();
  FakeArchive file(archive);
  input.archive_handle = file.fd;
  input.buffer_file_offset = -1;  // nothing held yet
  std::vector<State> states(3);
  EXPECT_EQ(seek_archive(w.start), SeekResult::DONE);
  decoder_input.compressed_remaining = w.compressed;
  for (const std::size_t step : w.steps) {
    if (step == 0) {
      std::uint16_t byte = 0;
      if (next_compressed_byte(main_decode_context(), byte) == 8) states[0].taken.push_back(std::uint8_t(byte));
      continue;
    }
    // `step` bytes in as many runs as it takes (the runs are longer with bulk reads).
    for (std::size_t got = 0; got < step;) {
      const auto run_bytes = take_compressed_run(step - got);
      if (run_bytes.empty()) break;
      states[0].taken.insert(states[0].taken.end(), run_bytes.begin(), run_bytes.end());
      got += run_bytes.size();
    }
  }
  states[0].remaining = decoder_input.compressed_remaining;
  sync_block_input();
  note_state(states[0]);
  for (int i = 1; i < 3; ++i) {
    if (i == 2) seek_archive(w.seek_to);
    Bytes more(w.after);
    more.resize(read_archive(more.data(), more.size()));
    states[i].taken = std::move(more);
    note_state(states[i]);
  }
  input.archive_handle = -1;
  set_fast_io(true);
  reset_all_state();
  return states;
}

TEST(BlockInput, BulkReadsLeaveTheBlockStateOfBlockReads) {
  std::mt19937 rng(3);
  Bytes archive(600000 + 1234);
  for (auto& b : archive) b = std::uint8_t(rng());
  const std::int64_t size = std::int64_t(archive.size());
  for (int i = 0; i < 400; ++i) {
    Walk w;
    w.start = std::int64_t(rng() % archive.size());
    // Members that end inside the file, exactly at its end, and past it.
    switch (i % 4) {
      case 0: w.compressed = std::int32_t(rng() % 5000); break;
      case 1: w.compressed = std::int32_t(rng() % 400000); break;
      case 2: w.compressed = std::int32_t(size - w.start); break;
      case 3: w.compressed = std::int32_t(size - w.start + std::int64_t(rng() % 9000)); break;
    }
    // Bytes and runs, stopping early or going on past the member's end.
    const std::size_t count = rng() % (i % 2 ? 40 : 4000);
    for (std::size_t k = 0; k < count; ++k) {
      const unsigned kind = rng() % 3;
      w.steps.push_back(kind == 0 ? 0 : kind == 1 ? 1 + rng() % 2048 : 1 + rng() % 100000);
    }
    // Stopping exactly at a block boundary: block by block, the block before it is held,
    // used up.
    if (i % 5 == 4) {
      const std::int64_t boundary = (w.start / 2048 + 1 + std::int64_t(rng() % 200)) * 2048;
      w.steps = {std::size_t(std::min(boundary, size) - w.start)};
      w.compressed = std::int32_t(w.steps[0] + (i % 2 ? 0 : rng() % 70000));
    }
    w.after = rng() % 6000;
    w.seek_to = i % 3 == 0 ? w.start + std::int64_t(rng() % 5000) : std::int64_t(rng() % archive.size());
    const auto plain = walk(archive, w, false);
    const auto fast = walk(archive, w, true);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(plain[std::size_t(k)] == fast[std::size_t(k)])
          << "walk " << i << " stage " << k << ": block " << plain[std::size_t(k)].block << "/"
          << fast[std::size_t(k)].block << " cursor " << plain[std::size_t(k)].cursor << "/"
          << fast[std::size_t(k)].cursor << " left " << plain[std::size_t(k)].left << "/"
          << fast[std::size_t(k)].left << " position " << plain[std::size_t(k)].position << "/"
          << fast[std::size_t(k)].position << " taken " << plain[std::size_t(k)].taken.size() << "/"
          << fast[std::size_t(k)].taken.size();
    }
    // The member's bytes are the file's.
    const auto& taken = fast[0].taken;
    ASSERT_TRUE(std::equal(taken.begin(), taken.end(), archive.begin() + w.start)) << i;
  }
}

}  // namespace
