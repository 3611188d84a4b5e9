// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Percentages: every whole percentage from the one after the last sent up to
// done * 100 / unpacked + 1 (at most 100), the last one carried from member to member.
#include <gtest/gtest.h>

#include "platform/channel.hpp"
#include "tessick/frontend/driver.hpp"
#include "tessick/frontend/output.hpp"
#include "tessick/frontend/run.hpp"

namespace {

std::vector<std::string> sent(platform::ChannelCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records) out.push_back(std::to_string(r.hwnd) + ":" + r.text);
  capture.records.clear();
  return out;
}

TEST(Progress, PercentagesRunOnAcrossMembersAndOnlyAfterBytesAreDecoded) {
  tessick::reset_all_state();
  tessick::run.progress_hwnd = 9;
  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  tessick::MemberSink first;
  first.start(nullptr, 1000);
  first.note_progress(0);  // nothing decoded yet: nothing due
  EXPECT_EQ(sent(capture), std::vector<std::string>{});
  first.note_progress(1);
  EXPECT_EQ(sent(capture), std::vector<std::string>{"9:1"});
  first.note_progress(9);  // 0.9%: still 1
  EXPECT_EQ(sent(capture), std::vector<std::string>{});
  first.note_progress(25);  // 2.5%: 3
  EXPECT_EQ(sent(capture), (std::vector<std::string>{"9:2", "9:3"}));
  // A second member starts below the last percentage: nothing until it passes 3.
  tessick::MemberSink second;
  second.start(nullptr, 100);
  second.note_progress(2);
  EXPECT_EQ(sent(capture), std::vector<std::string>{});
  second.note_progress(3);
  EXPECT_EQ(sent(capture), std::vector<std::string>{"9:4"});
  second.note_progress(500);  // past the size: at most 100
  EXPECT_EQ(sent(capture).size(), 96u);
  // An empty member, and runs without a progress window, send nothing.
  tessick::MemberSink empty;
  tessick::run.progress.last_percent = 0;
  empty.start(nullptr, 0);
  empty.report_progress(10);
  tessick::run.progress_hwnd = 0;
  tessick::MemberSink none;
  none.start(nullptr, 10);
  none.report_progress(5);
  EXPECT_EQ(sent(capture), std::vector<std::string>{});
  platform::set_channel_capture(nullptr);
}

}  // namespace
