// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The open archive as a byte stream, against the file's bytes: reads of every size (those
// of a buffer or more go straight into the caller's memory), single bytes, seeks inside
// and outside the buffered part and past the end of the file. A file that is cut shorter
// while it is open ends the stream where its bytes end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "tessick/decode/archive_stream.hpp"
#include "tests/tessick/tessick_support.hpp"

namespace {

using tessick::ArchiveStream;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t BUFFER = ArchiveStream::BUFFER_SIZE;

struct Step {
  enum Kind { READ, GET, SEEK, SKIP } kind;
  std::uint64_t n;  // READ: bytes asked for; SEEK: position; SKIP: distance
};

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

// Runs the steps on the stream and on a plain position over `content` (the bytes the
// file holds): every read delivers the bytes from the position on, fewer only at the end
// of `content`, and moves the position by what it delivered.
void replay(ArchiveStream& stream, const Bytes& content, const std::vector<Step>& steps, const std::string& label) {
  std::uint64_t at = stream.tell();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string where = label + ", step " + std::to_string(i);
    switch (s.kind) {
      case Step::READ: {
        Bytes got(std::size_t(s.n), 0xEE);
        got.resize(stream.read(got));
        const std::uint64_t from = std::min<std::uint64_t>(at, content.size());
        const std::uint64_t to = std::min<std::uint64_t>(at + s.n, content.size());
        ASSERT_EQ(got.size(), to - from) << where;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), content.begin() + std::ptrdiff_t(from)))
            << where << ": other bytes than the file's";
        at += got.size();
        break;
      }
      case Step::GET: {
        const int expected = at < content.size() ? content[std::size_t(at)] : -1;
        ASSERT_EQ(stream.get(), expected) << where;
        if (expected >= 0) ++at;
        break;
      }
      case Step::SEEK:
        stream.seek(s.n);
        at = s.n;
        break;
      case Step::SKIP:
        stream.skip(s.n);
        at += s.n;
        break;
    }
    ASSERT_EQ(stream.tell(), at) << where;
  }
}

struct StreamCase {
  const char* label;
  std::vector<Step> steps;
};

TEST(ArchiveStream, ReadsGetsAndSeeksGiveTheFilesBytes) {
  const Bytes file = random_bytes(std::size_t(5 * BUFFER + 123), 1);
  const std::uint64_t size = file.size();
  using S = Step;
  const StreamCase cases[] = {
      {"small reads across the buffer's end",
       {{S::SEEK, BUFFER - 3}, {S::READ, 7}, {S::GET, 0}, {S::SEEK, 2 * BUFFER - 1}, {S::GET, 0}, {S::GET, 0}}},
      {"a large read at the start, then bytes", {{S::READ, 3 * BUFFER + 5}, {S::GET, 0}, {S::READ, 10}}},
      {"a large read after buffered bytes",
       {{S::GET, 0}, {S::READ, 9}, {S::READ, 2 * BUFFER}, {S::GET, 0}, {S::READ, BUFFER}, {S::READ, 1}}},
      {"back before a large read", {{S::READ, 100}, {S::READ, 2 * BUFFER}, {S::SEEK, 50}, {S::READ, 100}}},
      {"a read of exactly a buffer, twice", {{S::READ, BUFFER}, {S::READ, BUFFER}, {S::GET, 0}}},
      {"a seek to the end of the buffered bytes", {{S::GET, 0}, {S::SEEK, BUFFER}, {S::GET, 0}, {S::SEEK, 0}, {S::GET, 0}}},
      {"a large read that meets the end",
       {{S::SEEK, size - BUFFER - 10}, {S::READ, 2 * BUFFER}, {S::READ, 1}, {S::GET, 0}, {S::SEEK, size - 1}, {S::GET, 0}}},
      {"reads at the very end", {{S::SEEK, size}, {S::GET, 0}, {S::READ, 5}, {S::READ, 3 * BUFFER}}},
      {"a seek past the end, and back",
       {{S::SEEK, size + 1000}, {S::READ, 10}, {S::GET, 0}, {S::READ, 2 * BUFFER}, {S::SEEK, 5}, {S::READ, 3}}},
      {"skips inside and beyond the buffer",
       {{S::GET, 0}, {S::SKIP, 100}, {S::READ, 5}, {S::SKIP, 3 * BUFFER}, {S::READ, 5}, {S::SKIP, 2 * BUFFER}, {S::GET, 0}}},
  };
  for (const StreamCase& c : cases) {
    ArchiveStream stream;
    ASSERT_TRUE(stream.open(tessick_test::scratch_file("stream.bin", file).c_str()));
    EXPECT_EQ(stream.size(), size);
    replay(stream, file, c.steps, c.label);
  }

  // Many more, at random: positions near buffer boundaries and the end, every size.
  std::mt19937 rng(7);
  std::vector<Step> steps;
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t near = (rng() % 6 + 1) * BUFFER - 2 + rng() % 5;  // a boundary, give or take 2
    switch (rng() % 6) {
      case 0: steps.push_back({Step::GET, 0}); break;
      case 1: steps.push_back({Step::READ, rng() % 300}); break;
      case 2: steps.push_back({Step::READ, rng() % (3 * BUFFER)}); break;
      case 3: steps.push_back({Step::SEEK, rng() % 2 ? near : rng() % (size + 100)}); break;
      case 4: steps.push_back({Step::SKIP, rng() % 2 ? rng() % 100 : rng() % (2 * BUFFER)}); break;
      case 5: steps.push_back({Step::SEEK, size - rng() % 3}); break;
    }
  }
  ArchiveStream stream;
  ASSERT_TRUE(stream.open(tessick_test::scratch_file("stream.bin", file).c_str()));
  replay(stream, file, steps, "at random");
}

// The file is cut after it was opened: the stream still knows the old size, but delivers
// only the bytes that are left, as short reads and -1, and never more than it got.
TEST(ArchiveStream, AFileCutShorterWhileOpenEndsWhereItsBytesEnd) {
  const Bytes file = random_bytes(std::size_t(4 * BUFFER + 50), 2);
  using S = Step;
  struct CutCase {
    const char* label;
    std::uint64_t left;
    std::vector<Step> steps;
  };
  const CutCase cases[] = {
      {"a large read", 2 * BUFFER + 7, {{S::READ, 4 * BUFFER}, {S::READ, 1}, {S::GET, 0}, {S::SEEK, 3}, {S::READ, 4}}},
      {"byte by byte over the cut", BUFFER + 1, {{S::SEEK, BUFFER - 1}, {S::GET, 0}, {S::GET, 0}, {S::GET, 0}, {S::READ, 9}}},
      {"inside the first buffer", 1000, {{S::READ, 999}, {S::READ, 5}, {S::GET, 0}, {S::SEEK, 2 * BUFFER}, {S::READ, 10}}},
      {"to nothing", 0, {{S::GET, 0}, {S::READ, 10}, {S::READ, 3 * BUFFER}}},
  };
  for (const CutCase& c : cases) {
    const std::string path = tessick_test::scratch_file("cut.bin", file);
    ArchiveStream stream;
    ASSERT_TRUE(stream.open(path.c_str()));
    ASSERT_EQ(::truncate(path.c_str(), off_t(c.left)), 0);
    replay(stream, Bytes(file.begin(), file.begin() + std::ptrdiff_t(c.left)), c.steps, c.label);
  }
}

}  // namespace
