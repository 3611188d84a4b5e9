// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Both programs started without some of their standard descriptors (`<&-`, `>&-`,
// `2>&-`). The first file a program opens would take the lowest free number: an archive
// opened as descriptor 0 would answer the questions from its own bytes, an output file
// opened as descriptor 1 would receive the program's lines. Each closed descriptor must
// behave as /dev/null instead: end of input at a question, lines written nowhere.
//
// (The disk-full tests elsewhere run with SIGXFSZ at its default action, as under a real
// `ulimit -f`: the programs ignore it themselves.)
#include <gtest/gtest.h>

#include "tests/hostile/hostile.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using namespace hostile;

ShellRunOptions closing(const std::string& cwd, std::vector<int> descriptors) {
  ShellRunOptions o = in(cwd);
  o.closed_descriptors = std::move(descriptors);
  return o;
}

// x.txt, then a member of "A" lines: when the replace question for x.txt comes, the
// archive's file position lies among them (the block after x.txt's header was read).
std::vector<std::uint8_t> zip_with_answers_inside() {
  std::string answers;
  for (int i = 0; i < 4000; ++i) answers += "A\n";
  return zip_of({zip_member("x.txt", "from the archive"), zip_member("pad.txt", answers)});
}

TEST(ClosedDescriptors, CorvuneNeverReadsAnswersFromTheArchive) {
  const std::string question = "replace x.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: \n";
  for (const std::vector<int>& closed : {std::vector<int>{0}, std::vector<int>{0, 1}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE("closed: " + std::to_string(closed.size()));
    Fence fence;
    fence.write("a.zip", zip_with_answers_inside());
    fence.write("x.txt", std::string_view("the user's own"));
    const FileSnapshot before = snapshot(fence.in_tree("x.txt"));
    const ShellRun r = testing_support::run_under_shell({corvune(), "-", "a.zip", "7"}, closing(fence.tree, closed));
    EXPECT_TRUE(ended_cleanly(r)) << r.err;
    // No answer can be read: the member is skipped, as at the end of any input.
    EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
    EXPECT_EQ(r.err, closed.size() == 3 ? "" : question);
    EXPECT_EQ(snapshot(fence.in_tree("x.txt")), before);
  }
}

TEST(ClosedDescriptors, OutputFilesHoldOnlyMemberData) {
  struct Case {
    const char* label;
    std::vector<std::string> command;  // the archive is a.zip or a.arj in the tree
    bool arj;
  };
  const Case cases[] = {
      {"corvune extracts", {corvune(), "-o", "a.zip", "7"}, false},
      {"corvune extracts quietly", {corvune(), "-oq", "a.zip", "7"}, false},
      {"tessick extracts", {tessick(), "e", "a.arj", "7"}, true},
  };
  for (const Case& c : cases) {
    if (c.command[0].empty()) continue;  // a build without tessick
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1}, std::vector<int>{0, 1, 2}}) {
      SCOPED_TRACE(std::string(c.label) + ", closed: " + std::to_string(closed.size()));
      Fence fence;
      if (c.arj) {
        fixtures::ArjArchive a;
        fixtures::ArjEntry e;
        e.name = "x.txt";
        e.data = fixtures::to_bytes("member data");
        a.members = {e};
        fence.write("a.arj", fixtures::write_arj(a));
      } else {
        fence.write("a.zip", zip_of({zip_member("x.txt", "member data")}));
      }
      const ShellRun r = testing_support::run_under_shell(c.command, closing(fence.tree, closed));
      EXPECT_TRUE(ended_cleanly(r)) << r.err;
      EXPECT_EQ(r.exit_code, 0) << r.transcript;
      EXPECT_EQ(fence.read("x.txt"), "member data");
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
  }
}

}  // namespace
