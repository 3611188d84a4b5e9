// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Deflated members decoded ahead on worker threads and handed on by the driver: an
// archive of sound, damaged and odd deflated members among members of other methods, so
// that every kind of record a worker makes is replayed (hand-overs, notes, failures, a
// size cut) and every reason for the driver to decode a member itself comes up (a copy
// from before the member's first byte, another method). The runs on one thread and on
// many are held to each other by the ".threads_compared" run of this suite; here each is
// held to what the sequential decoder gives.
#include <gtest/gtest.h>

#include <random>

#include "tests/inflate/deflate_writer.hpp"
#include "tests/support/shell_run.hpp"
#include "tools/fixtures/shrink_encoder.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using testing_support::run_under_shell;
using testing_support::ScratchDir;
using testing_support::ShellRunOptions;
using Bytes = std::vector<std::uint8_t>;

std::string corvune() { return testing_support::corvune_path(); }

Bytes text_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta\n"};
  std::string s;
  while (s.size() < size) s += words[rng() % 8];
  s.resize(size);
  return fixtures::to_bytes(s);
}

fixtures::ZipMember deflated(const std::string& name, Bytes data) {
  fixtures::ZipMember m;
  m.name = name;
  m.method = 8;
  m.data = std::move(data);
  return m;
}

fixtures::ZipMember packed(const std::string& name, Bytes stream, Bytes data) {
  fixtures::ZipMember m = deflated(name, std::move(data));
  m.packed = std::move(stream);
  return m;
}

// Literal/length code lengths for 'a', 'b', end of block and length 3.
std::vector<std::uint16_t> small_literal_lengths() {
  std::vector<std::uint16_t> l(258, 0);
  l['a'] = l['b'] = l[256] = l[257] = 2;
  return l;
}

Bytes incomplete_literal_tree() {
  auto l = small_literal_lengths();
  l[257] = 0;  // three 2-bit codes: one pattern left
  deflate_test::DeflateWriter d;
  d.dynamic(true, l, {1, 1});
  d.w.put(0, 16);
  return d.finish();
}

Bytes incomplete_distance_tree() {
  deflate_test::DeflateWriter d;
  d.dynamic(true, small_literal_lengths(), {2, 2, 2});
  d.w.put(0, 16);
  return d.finish();
}

// Ten bytes from five back at the member's first byte, then '!': the copy reads what
// the window holds from the member before.
Bytes copy_before_first_byte() {
  deflate_test::DeflateWriter d;
  d.fixed(true);
  d.match(10, 5);
  d.literal('!');
  d.end_of_block();
  return d.finish();
}

struct Mixed {
  Bytes archive;
  Bytes before_early;  // the large deflated member before "early.bin" (a small one between)
  Bytes early;         // what "early.bin" holds: five bytes of it twice, then '!'
};

// The window holds byte i of a member at i modulo 32768: a copy from five back at the next
// member's first byte reads bytes 32763 to 32767 of a member of 32768 bytes or more.

Mixed mixed_archive() {
  Mixed m;
  m.before_early = text_of(40000, 2);
  m.early.assign(m.before_early.begin() + 32763, m.before_early.begin() + 32768);
  m.early.insert(m.early.end(), m.early.begin(), m.early.end());
  m.early.push_back('!');

  fixtures::ZipArchive a;
  a.members.push_back(deflated("big.txt", text_of(300000, 1)));
  a.members.push_back(packed("lit.bin", incomplete_literal_tree(), {}));
  a.members.push_back(packed("dist.bin", incomplete_distance_tree(), {}));
  fixtures::ZipMember shrunk;
  shrunk.name = "shrunk.txt";
  shrunk.method = 1;
  shrunk.data = text_of(5000, 3);
  shrunk.packed = fixtures::shrink(shrunk.data);
  a.members.push_back(shrunk);
  a.members.push_back(deflated("before.txt", m.before_early));
  // Covers the start of the window only: the copy below still reads before.txt's bytes.
  a.members.push_back(deflated("between.txt", text_of(3000, 7)));
  a.members.push_back(packed("early.bin", copy_before_first_byte(), m.early));
  fixtures::ZipMember cut = deflated("cut.txt", text_of(70000, 4));
  cut.uncompressed_size = 50000;  // the directory says less than the data make
  a.members.push_back(cut);
  fixtures::ZipMember damaged = deflated("damaged.txt", text_of(60000, 5));
  damaged.packed = fixtures::packed_data(damaged);
  (*damaged.packed)[damaged.packed->size() / 2] ^= 0x55;
  a.members.push_back(damaged);
  fixtures::ZipMember plain;
  plain.name = "stored.txt";
  plain.data = text_of(3000, 6);
  a.members.push_back(plain);
  for (int i = 0; i < 20; ++i) a.members.push_back(deflated("small" + std::to_string(i) + ".txt", text_of(1000 + 700 * i, 10 + i)));
  m.archive = fixtures::write_zip(a);
  return m;
}

ShellRunOptions in(const std::string& cwd, std::optional<std::string> stdin_text = std::nullopt,
                   long file_size_limit = -1) {
  ShellRunOptions o;
  o.cwd = cwd;
  o.stdin_text = std::move(stdin_text);
  o.file_size_limit = file_size_limit;
  return o;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(CorvuneAhead, TestOfMixedMembers) {
  ScratchDir dir;
  const Mixed m = mixed_archive();
  dir.write_file("mixed.zip", m.archive);
  const auto r = run_under_shell({corvune(), "-t", "mixed.zip", "8", "*", "77"}, in(dir.path));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(count_of(r.err, " incomplete literal tree\n"), 1u);
  EXPECT_EQ(count_of(r.err, " incomplete distance tree\n"), 1u);
  EXPECT_EQ(count_of(r.out, " OK\n"), 26u);  // big, shrunk, before, between, early, stored and the 20 small ones
  EXPECT_NE(r.out.find("Testing: early.bin               OK\n"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.transcript, "Bad CRC"), 2u);  // cut.txt and damaged.txt
  EXPECT_EQ(count_of(r.transcript, "invalid compressed data for inflate format"), 2u);
  EXPECT_NE(r.transcript.find("SEND 77 0x000C \"100\""), std::string::npos);
}

TEST(CorvuneAhead, ExtractionWritesWhatTheSequentialDecoderMakes) {
  ScratchDir dir;
  const Mixed m = mixed_archive();
  dir.write_file("mixed.zip", m.archive);
  dir.write_file("small3.txt", "an older file");
  // The replace question for the file that is there, answered "n".
  const auto r = run_under_shell({corvune(), "-x", "mixed.zip", "8"}, in(dir.path, "n\n"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("replace small3.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "), std::string::npos);
  EXPECT_EQ(dir.read_file("early.bin"), m.early);
  EXPECT_EQ(dir.read_file("before.txt"), m.before_early);
  EXPECT_EQ(dir.read_file("big.txt"), text_of(300000, 1));
  const Bytes cut = text_of(70000, 4);
  EXPECT_EQ(dir.read_file("cut.txt"), Bytes(cut.begin(), cut.begin() + 50000));
  EXPECT_EQ(dir.read_file("small3.txt"), fixtures::to_bytes("an older file"));
  EXPECT_EQ(dir.read_file("small19.txt"), text_of(1000 + 700 * 19, 29));
}

TEST(CorvuneAhead, DiskFullAmongDeflatedMembers) {
  // "y" gives up the member the write failed in and goes on; "n" stops the archive there,
  // and no member after it is created.
  for (const char* answer : {"y\n", "n\n"}) {
    SCOPED_TRACE(answer);
    ScratchDir dir;
    dir.write_file("mixed.zip", mixed_archive().archive);
    const auto r = run_under_shell({corvune(), "-o", "mixed.zip", "8"}, in(dir.path, answer, 100000));
    EXPECT_NE(r.err.find("big.txt:  write error (disk full?).  Continue? (y/n/^C) "), std::string::npos);
    EXPECT_EQ(dir.exists("small19.txt"), answer[0] == 'y');
    EXPECT_EQ(r.exit_code, answer[0] == 'y' ? 2 : 50);
  }
}

TEST(CorvuneAhead, PrintedMembers) {
  ScratchDir dir;
  const Mixed m = mixed_archive();
  dir.write_file("mixed.zip", m.archive);
  const auto r = run_under_shell({corvune(), "-p", "mixed.zip", "8", "*.txt"}, in(dir.path));
  const Bytes big = text_of(300000, 1);
  EXPECT_NE(r.out.find(std::string(big.begin(), big.end())), std::string::npos);
}

// Where no worker thread can be started (a process or memory limit), a run asked to use
// several decodes every member itself, as on one thread; before, the failed start ended
// the process with an uncaught exception.
TEST(CorvuneAhead, NoThreadToBeHad) {
  if (!testing_support::threads_unavailable_testable()) GTEST_SKIP() << "no prlimit, or a sanitizer build";
  const Bytes archive = mixed_archive().archive;
  for (const char* option : {"-t", "-x"}) {
    SCOPED_TRACE(option);
    ScratchDir one_dir, limited_dir;
    one_dir.write_file("mixed.zip", archive);
    limited_dir.write_file("mixed.zip", archive);
    ShellRunOptions one = in(one_dir.path);
    one.env = {{"PELMORA_THREADS", "1"}};
    const auto expected = run_under_shell({corvune(), option, "mixed.zip", "8"}, one);
    ShellRunOptions limited = in(limited_dir.path);
    limited.env = {{"PELMORA_THREADS", "4"}};
    limited.without_threads = true;
    const auto r = run_under_shell({corvune(), option, "mixed.zip", "8"}, limited);
    EXPECT_EQ(r.exit_code, expected.exit_code);
    EXPECT_EQ(r.transcript, expected.transcript);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(limited_dir.read_file("big.txt"), one_dir.read_file("big.txt"));
    EXPECT_EQ(limited_dir.read_file("small19.txt"), one_dir.read_file("small19.txt"));
  }
}

}  // namespace

TEST(CorvuneAhead, LinesAndErrorsInOneStream) {
  // With standard error in the same pipe as standard output, every text of a member
  // comes after its line and before the next member's, whether the line was flushed at
  // once or together with its end.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> answer;
    long file_size_limit;
    std::vector<std::string> in_order;
  };
  const std::vector<Case> cases = {
      {{"-t", "mixed.zip", "0"},
       std::nullopt,
       -1,
       {"  Testing: big.txt                 OK\n", "  Testing: lit.bin                 incomplete literal tree",
        "  Testing: dist.bin                incomplete distance tree", "  Testing: early.bin               OK\n",
        "  Testing: small0.txt              OK\n"}},
      {{"-o", "mixed.zip", "8"},
       "y\n",
       100000,
       {"  Inflating: big.txt                \nbig.txt:  write error (disk full?).  Continue? (y/n/^C) ",
        "  Inflating: lit.bin ", " incomplete literal tree", "  Inflating: small0.txt ", "\n  Inflating: small1.txt "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ScratchDir dir;
    dir.write_file("mixed.zip", mixed_archive().archive);
    std::vector<std::string> args = {corvune()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ShellRunOptions o = in(dir.path, c.answer, c.file_size_limit);
    o.errors_into_output = true;
    const auto r = run_under_shell(args, o);
    EXPECT_TRUE(r.err.empty());
    std::size_t at = 0;
    for (const std::string& text : c.in_order) {
      const std::size_t found = r.out.find(text, at);
      ASSERT_NE(found, std::string::npos) << "after byte " << at << ": " << text << "\n" << r.out;
      at = found + text.size();
    }
  }
}
