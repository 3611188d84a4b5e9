// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Tessick's decoding ahead on its own, without the driver: the planner and the workers
// read the archive through streams of their own on the file they were given by value, so
// they need nothing of the stream they were started from; every member of methods 1 to 4
// comes back decoded, with the archive position after its data.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/crc32.hpp"
#include "tessick/decode/archive_stream.hpp"
#include "tessick/frontend/ahead.hpp"
#include "tessick/frontend/driver.hpp"
#include "tests/tessick/tessick_support.hpp"
#include "tools/fixtures/arj_writer.hpp"

namespace {

std::vector<std::uint8_t> text_of(std::size_t size, char first) {
  std::vector<std::uint8_t> t;
  for (std::size_t i = 0; t.size() < size; ++i) {
    const std::string word =
        std::string(1, char(first + i % 7)) + "ord" + std::to_string(i % 13) + (i % 9 ? " " : "\n");
    t.insert(t.end(), word.begin(), word.end());
  }
  t.resize(size);
  return t;
}

// The stream the decoder was started from is closed at once: the workers open the file
// from the descriptor they were given (before, they opened it from that stream, and found
// it closed).
TEST(TessickAheadDecoder, NeedsNothingOfTheStreamItStartedFrom) {
  tessick::reset_all_state();
  fixtures::ArjArchive a;
  for (int i = 0; i < 12; ++i) {
    fixtures::ArjEntry m;
    m.name = "m" + std::to_string(i) + ".txt";
    m.data = text_of(300 + 4000 * std::size_t(i), char('a' + i));
    m.method = std::uint8_t(1 + i % 4);
    a.members.push_back(m);
  }
  fixtures::ArjLayout layout;
  const std::string path = tessick_test::scratch_file("ahead.arj", fixtures::write_arj(a, layout));
  tessick::ArchiveStream owner;
  ASSERT_TRUE(owner.open(path.c_str()));

  std::unique_ptr<tessick::AheadDecoder> ahead;
  {
    tessick::ArchiveStream started_from;
    ASSERT_TRUE(started_from.open_same(owner.shared_file()));
    started_from.seek(layout.header_offsets[1]);
    ahead = std::make_unique<tessick::AheadDecoder>(started_from.shared_file(), started_from.tell(), 2, false);
    started_from.close();
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<tessick::AheadRecord> record = ahead->take(i);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->result, tessick::Status::OK);
    EXPECT_EQ(record->output, a.members[i].data);
    EXPECT_EQ(~record->crc, pelmora::crc32_of(a.members[i].data));
    EXPECT_EQ(record->end_at, layout.data_offsets[i + 1] + layout.data_sizes[i + 1]);
    ahead->give_back(std::move(record));
  }
}

}  // namespace
