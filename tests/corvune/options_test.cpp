// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The option scan: letters, negation counts, forbidden combinations and the caution line.
#include <gtest/gtest.h>

#include "corvune/frontend/frontend.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "platform/channel.hpp"

namespace {

using corvune::Options;

// The expected options are checked for failing scans too, so they state what the letters had set
// by the time the scan returned.
struct ScanCase {
  const char* argument;
  int result;
  Options expected;          // fields compared as a whole
  const char* line = nullptr;  // the one line sent, if any
};

// Starts from the default options, so that a case names just the fields its letters change.
Options with(auto change) {
  Options o;
  change(o);
  return o;
}

const char* const COMBINATION =
    "Error:   -at, -av, -ct, -cu, -cv, -fn, -tu, -tv, -uv combinations not allowed";
const char* const CAUTION = "Caution:  both -n and -o specified; ignoring -o";

class OptionScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(OptionScan, SetsStateAndSendsLines) {
  const ScanCase& c = GetParam();
  // The options are global and would otherwise carry over from the case before.
  corvune::reset_all_state();
  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  const int result = corvune::scan_options(c.argument);
  platform::set_channel_capture(nullptr);

  EXPECT_EQ(result, c.result);
  // Comparing the whole structure also catches a letter that changes a field it should leave
  // alone.
  EXPECT_EQ(corvune::options, c.expected);
  if (c.line == nullptr) {
    EXPECT_TRUE(capture.records.empty());
  } else {
    // Stops the test before records[0] is read from an empty list.
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].text, c.line);
  }
}

// Each "-" counts toward the next letter, which lowers its option by that count but not below 0:
// -qqq--q gives 3 - 2 = 1, and -o---o gives 0. A v takes list_level from 0 to 2, but from 1 or 2
// just one up, so -lv gives 2 and -vv gives 3. An unknown letter fails the scan, yet what came
// before it stays set, as list_level does in -lb. A refused combination also leaves its options
// set.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionScan,
    ::testing::Values(
        ScanCase{"", 0, Options{}},
        ScanCase{"-", 0, Options{}},
        ScanCase{"x", 0, Options{}},  // the first character is skipped whatever it is
        ScanCase{"-v", 0, with([](Options& o) { o.list_level = 2; o.keep_name_case = 1; o.never_overwrite = 1; })},
        ScanCase{"-vv", 0, with([](Options& o) { o.list_level = 3; o.keep_name_case = 1; o.never_overwrite = 1; })},
        ScanCase{"-lv", 0, with([](Options& o) { o.list_level = 2; o.keep_name_case = 1; o.never_overwrite = 1; })},
        ScanCase{"-n--n", 0, Options{}},  // the two "-" are consumed by the next letter
        ScanCase{"-xq", 0, with([](Options& o) { o.quiet_level = 1; })},
        ScanCase{"-q", 0, with([](Options& o) { o.quiet_level = 1; })},
        ScanCase{"-qq--xq", 0, with([](Options& o) { o.quiet_level = 0; })},  // "-" passes over x
        ScanCase{"-qqq--q", 0, with([](Options& o) { o.quiet_level = 1; })},
        ScanCase{"-pz", 0, with([](Options& o) { o.to_stdout = 1; o.comment_only = 1; })},  // quiet reset
        ScanCase{"-pp-p", 0, with([](Options& o) { o.quiet_level = 999; o.to_stdout = 0; })},
        ScanCase{"-on", 0, with([](Options& o) { o.never_overwrite = 1; o.replace_option = 1; }), CAUTION},
        ScanCase{"-oo-o", 0, with([](Options& o) { o.replace_all = 1; o.replace_option = 1; })},
        ScanCase{"-o---o", 0, Options{}},  // lowered by 3, not below 0
        ScanCase{"-d", 0, Options{}},
        ScanCase{"--d", 0, with([](Options& o) { o.junk_paths = 1; })},
        ScanCase{"-j-j", 0, Options{}},
        ScanCase{"-s", 0, with([](Options& o) { o.keep_spaces = 0; })},
        ScanCase{"-s-s", 0, Options{}},
        ScanCase{"-f", 0, with([](Options& o) { o.freshen = 1; o.update = 1; })},
        ScanCase{"-f-u", 0, with([](Options& o) { o.freshen = 1; })},
        ScanCase{"-aUV", 0, with([](Options& o) { o.text_mode = 1; o.keep_name_case = 1; o.keep_version = 1; })},
        ScanCase{"-ee-e-t", 0, Options{}},  // e keeps the count; the t is negated
        ScanCase{"-lb", 10, with([](Options& o) { o.list_level = 1; })},
        ScanCase{"-T", 10, Options{}},  // only U and V exist in capitals
        ScanCase{"-\xE9", 10, Options{}},
        ScanCase{"-lt", 10, with([](Options& o) { o.list_level = 1; o.test_mode = 1; }), COMBINATION},
        ScanCase{"-ft", 10, with([](Options& o) { o.freshen = 1; o.update = 1; o.test_mode = 1; }), COMBINATION},
        ScanCase{"-fn", 10, with([](Options& o) { o.freshen = 1; o.update = 1; o.never_overwrite = 1; }), COMBINATION},
        ScanCase{"-at", 10, with([](Options& o) { o.text_mode = 1; o.test_mode = 1; }), COMBINATION},
        ScanCase{"-cu", 10, with([](Options& o) { o.to_stdout = 1; o.update = 1; }), COMBINATION},
        ScanCase{"-fv", 10, with([](Options& o) {
                   // The f sets freshen and update, and the v sets the other three. As v brings
                   // never_overwrite with it, this case holds the state of -fn as well as that of
                   // the u and v pair.
                   o.freshen = 1; o.update = 1; o.list_level = 2; o.keep_name_case = 1; o.never_overwrite = 1;
                 }), COMBINATION}));

// Here t with u is a refused combination, and o with n calls for the caution. The error does not
// end the checks: both lines are sent, the error first, and the scan still returns the failure
// code.
TEST(OptionScan, CautionFollowsTheCombinationError) {
  corvune::reset_all_state();
  platform::ChannelCapture capture;
  platform::set_channel_capture(&capture);
  EXPECT_EQ(corvune::scan_options("-tuon"), corvune::RESULT_BAD_OPTIONS);
  platform::set_channel_capture(nullptr);
  // Both records must be there before they are read by index below.
  ASSERT_EQ(capture.records.size(), 2u);
  EXPECT_EQ(capture.records[0].text, COMBINATION);
  EXPECT_EQ(capture.records[1].text, CAUTION);
  // never_overwrite is set by then, so both go as set-text lines.
  EXPECT_EQ(capture.records[1].number, pelmora::WM_SETTEXT);
}

}  // namespace
