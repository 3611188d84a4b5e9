// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Corvune's questions (replace, rename, disk full) with standard input closed, empty,
// cut short or full of nonsense: every run must end, with the outcome the rules give for
// a missing answer. And a disk that fills in the middle of a member, for every method:
// the question is asked once, nothing is reported as written that was not, and the
// archive stops or goes on as answered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/hostile/hostile.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using namespace hostile;
using fixtures::ZipMember;

ZipMember stored(const std::string& name, std::string_view text) { return zip_member(name, text); }

const std::string REPLACE_X = "replace x.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";

struct QuestionCase {
  const char* label;
  std::optional<std::string> stdin_text;
  std::string expected_err;
  std::string x_after;                        // content of x.txt after the run
  std::optional<std::string> other_after{};   // content of other.txt, if created
};

TEST(CorvuneQuestions, ReplaceAndRenameWithoutUsableAnswers) {
  const std::string many_a = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "a\n";
    return s;
  }();
  const std::string many_a_err = [&] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += REPLACE_X + "error:  invalid response [a]\n";
    return s + REPLACE_X + "\n";
  }();
  // A question answered by the end of input has its line ended, as a typed answer would.
  const QuestionCase cases[] = {
      {"closed", std::nullopt, REPLACE_X + "\n", "old"},
      {"empty", "", REPLACE_X + "\n", "old"},
      {"empty line", "\n", REPLACE_X + "error:  invalid response [\n]\n" + REPLACE_X + "\n", "old"},
      {"rename, then nothing", "r\n", REPLACE_X + "new name: \n", "old"},
      {"rename, empty names", "r\n\n\n", REPLACE_X + "new name: new name: new name: \n", "old"},
      {"rename to the same name", "r\nx.txt\n", REPLACE_X + "new name: " + REPLACE_X + "\n", "old"},
      {"rename to a new name", "r\nother.txt\n", REPLACE_X + "new name: ", "old", "new"},
      {"rename without a line end", "r\nother.txt", REPLACE_X + "new name: ", "old", "new"},
      {"yes without a line end", "y", REPLACE_X, "new"},
      {"5000 invalid answers", many_a, many_a_err, "old"},
  };
  for (const QuestionCase& c : cases) {
    SCOPED_TRACE(c.label);
    Fence fence;
    fence.write("a.zip", zip_of({stored("x.txt", "new")}));
    fence.write("x.txt", std::string_view("old"));
    const ShellRun r = testing_support::run_under_shell({corvune(), "-", "a.zip", "7"}, in(fence.tree, c.stdin_text));
    EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
    EXPECT_EQ(r.err, c.expected_err);
    EXPECT_EQ(fence.read("x.txt"), c.x_after);
    EXPECT_EQ(fence.exists("other.txt"), c.other_after.has_value());
    if (c.other_after) {
      EXPECT_EQ(fence.read("other.txt"), *c.other_after);
    }
  }
}

TEST(CorvuneQuestions, OverlongAnswerLinesAreCutAndTheRestDiscarded) {
  Fence fence;
  fence.write("a.zip", zip_of({stored("x.txt", "new x"), stored("y.txt", "new y")}));
  fence.write("x.txt", std::string_view("old x"));
  fence.write("y.txt", std::string_view("old y"));
  // The first answer is "n" followed by far more than the answer buffer holds; the next
  // line must answer the next question.
  const ShellRun r = testing_support::run_under_shell({corvune(), "-", "a.zip", "7"},
                                                      in(fence.tree, "n" + std::string(10000, 'y') + "\ny\n"));
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 0\n");
  EXPECT_EQ(fence.read("x.txt"), "old x");
  EXPECT_EQ(fence.read("y.txt"), "new y");
  // A typed name far longer than a name may be is cut to 259 characters.
  Fence second;
  second.write("a.zip", zip_of({stored("x.txt", "new")}));
  second.write("x.txt", std::string_view("old"));
  const ShellRun longname = testing_support::run_under_shell(
      {corvune(), "-", "a.zip", "7"}, in(second.tree, "r\n" + std::string(5000, 'n') + "\n"));
  EXPECT_TRUE(ended_cleanly(longname)) << longname.err.substr(0, 1000);
  EXPECT_EQ(longname.err, REPLACE_X + "new name: \n" + std::string(259, 'n') + ":  cannot create\n");
  EXPECT_EQ(longname.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
  EXPECT_EQ(second.read("x.txt"), "old");
}

// --- A disk that fills in the middle of a member --------------------------------

// 200000 bytes of text that the encoders compress reasonably.
const std::vector<std::uint8_t>& big_text() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b;
    std::uint32_t x = 12345;
    while (b.size() < 200000) {
      x = x * 1103515245u + 12345u;
      const std::string word = "word" + std::to_string((x >> 16) % 500) + ((x >> 8) % 7 == 0 ? "\n" : " ");
      b.insert(b.end(), word.begin(), word.end());
    }
    b.resize(200000);
    return b;
  }();
  return bytes;
}

ZipMember big_member(int method) {
  ZipMember m;
  m.name = "big.bin";
  m.data = big_text();
  m.method = std::uint16_t(method);
  switch (method) {
    case 0: break;
    case 1: m.packed = fixtures::shrink(big_text()); break;
    case 2: case 3: case 4: case 5: m.packed = fixtures::reduce(big_text(), method - 1); break;
    case 6: {
      const fixtures::ImplodeResult r = fixtures::implode(big_text());
      m.packed = r.packed;
      m.flags = r.flags;
      break;
    }
    default: break;  // 8: the writer deflates
  }
  return m;
}

constexpr long LIMIT = 65536;
const std::string DISK_FULL = "\nbig.bin:  write error (disk full?).  Continue? (y/n/^C) ";

struct DiskFullAnswer {
  const char* label;
  std::optional<std::string> stdin_text;
  bool goes_on;  // "y": the member is given up, the next one extracted
  // The question's line, ended by the program when the input has ended.
  std::string err() const { return DISK_FULL + (stdin_text.value_or("").empty() ? "\n" : ""); }
};

TEST(CorvuneQuestions, DiskFullInTheMiddleOfAMemberForEveryMethod) {
  const DiskFullAnswer answers[] = {
      {"y", "y\n", true},   {"n", "n\n", false},          {"Y", "Y\n", false}, {"closed", std::nullopt, false},
      {"empty", "", false}, {"empty line", "\n", false},
  };
  for (const int method : {0, 1, 2, 3, 4, 5, 6, 8}) {
    for (const char* options : {"-o", "-oa"}) {
      if (std::string_view(options) == "-oa" && method != 0 && method != 8) continue;
      for (const DiskFullAnswer& a : answers) {
        SCOPED_TRACE("method " + std::to_string(method) + " " + options + " answer " + a.label);
        Fence fence;
        fence.write("a.zip", zip_of({big_member(method), stored("after.txt", "after")}));
        const ShellRun r = testing_support::run_under_shell({corvune(), options, "a.zip", "7"},
                                                            in(fence.tree, a.stdin_text, LIMIT));
        EXPECT_TRUE(ended_cleanly(r)) << r.err;
        EXPECT_EQ(r.err, a.err()) << "the question is asked once";
        EXPECT_LE(fence.read("big.bin").size(), std::size_t(LIMIT));
        if (a.goes_on) {
          // The member is given up: its CRC cannot match, so the run is not a success.
          EXPECT_EQ(r.exit_code, 1) << r.transcript;
          EXPECT_NE(r.transcript.find("Bad CRC"), std::string::npos) << r.transcript;
          EXPECT_EQ(fence.read("after.txt"), "after");
        } else {
          EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
          EXPECT_FALSE(fence.exists("after.txt"));
        }
        EXPECT_TRUE(fence.outside().empty());
      }
    }
  }
}

TEST(CorvuneQuestions, DiskFullAtTheLastDrain) {
  // 3000 bytes: the first 2048 are written, the last 952 meet the limit.
  for (const DiskFullAnswer& a : {DiskFullAnswer{"y", "y\n", true}, DiskFullAnswer{"closed", std::nullopt, false}}) {
    SCOPED_TRACE(a.label);
    Fence fence;
    fence.write("a.zip", zip_of({stored("big.bin", std::string(3000, 'z')), stored("after.txt", "after")}));
    const ShellRun r =
        testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree, a.stdin_text, 2048));
    EXPECT_EQ(r.err, a.err());
    EXPECT_EQ(fence.read("big.bin"), std::string(2048, 'z'));
    if (a.goes_on) {
      EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"big.bin:  probably corrupt\"\nSEND 7 0x0401 \"No Errors\"\nEXIT 1\n");
      EXPECT_EQ(fence.read("after.txt"), "after");
    } else {
      EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
    }
  }
}

TEST(CorvuneQuestions, NoRoomAtAll) {
#if defined(__SANITIZE_THREAD__)
  // Under a file-size limit of 0, ThreadSanitizer's runtime meets SIGXFSZ itself before
  // the program starts.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  // Limit 0: the file is created, its first write fails.
  Fence fence;
  fence.write("a.zip", zip_of({stored("big.bin", "x")}));
  const ShellRun r = testing_support::run_under_shell({corvune(), "-o", "a.zip", "7"}, in(fence.tree, std::nullopt, 0));
  EXPECT_EQ(r.err, DISK_FULL + "\n");
  EXPECT_EQ(r.transcript, "SEND 7 0x0401 \"No Errors\"\nEXIT 50\n");
  EXPECT_EQ(fence.read("big.bin"), "");
}

}  // namespace
