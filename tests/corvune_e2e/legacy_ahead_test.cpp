// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Shrunk, reduced and imploded members decoded ahead on worker threads and handed on by
// the driver: sound members of every factor and form, damaged ones (data cut short, a
// byte flipped, a malformed tree, data that are no Shrink stream at all), copies from
// before a member's first byte (zeros in these methods), and deflated members after them
// that read the shared window they left (each reads only where the method before it
// did not write, so that what it gets is known). The first members send Explode's
// percentages between symbols, one from the start and one after a damaged member that
// stopped part-way. The ".threads_compared" run holds the runs on one thread and on many
// to each other; here each is held to what the sequential decoders give, and a run made
// inside this process on four threads shows that the members were decoded ahead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

#include "corvune/extract/driver.hpp"
#include "tests/corvune/in_process.hpp"
#include "tests/inflate/deflate_writer.hpp"
#include "tests/support/shell_run.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

using testing_support::run_under_shell;
using testing_support::ScratchDir;
using testing_support::ShellRunOptions;
using Bytes = std::vector<std::uint8_t>;

Bytes text_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta\n"};
  std::string s;
  while (s.size() < size) s += words[rng() % 8] + std::to_string(rng() % 50) + " ";
  s.resize(size);
  return fixtures::to_bytes(s);
}

fixtures::ZipMember with_packed(const std::string& name, std::uint16_t method, Bytes data, Bytes packed) {
  fixtures::ZipMember m;
  m.name = name;
  m.method = method;
  m.data = std::move(data);
  m.packed = std::move(packed);
  return m;
}

fixtures::ZipMember shrunk(const std::string& name, const Bytes& data) {
  return with_packed(name, 1, data, fixtures::shrink(data));
}

fixtures::ZipMember reduced(const std::string& name, const Bytes& data, int factor) {
  return with_packed(name, std::uint16_t(factor + 1), data, fixtures::reduce(data, factor));
}

fixtures::ZipMember imploded(const std::string& name, const Bytes& data, bool large_dictionary, bool literal_tree,
                             fixtures::ImplodeOptions options = {}) {
  options.large_dictionary = large_dictionary;
  options.literal_tree = literal_tree;
  fixtures::ImplodeResult r = fixtures::implode(data, options);
  fixtures::ZipMember m = with_packed(name, 6, data, std::move(r.packed));
  m.flags = r.flags;
  return m;
}

// A deflated member of copies from before its first byte, `length` bytes from each of
// `distances` back (a copy from d back at output position p reads the shared window at
// 32768 + p - d on), then '!'.
Bytes peek_stream(unsigned length, const std::vector<unsigned>& distances) {
  deflate_test::DeflateWriter d;
  d.fixed(true);
  for (const unsigned distance : distances) d.match(length, distance);
  d.literal('!');
  d.end_of_block();
  return d.finish();
}

// What that member makes from `window` (the shared window as the members before it left
// it), for copies no longer than their distance.
Bytes peek_output(const Bytes& window, unsigned length, const std::vector<unsigned>& distances) {
  Bytes out;
  for (const unsigned distance : distances) {
    const std::size_t from = 32768 + out.size() - distance;
    out.insert(out.end(), window.begin() + std::ptrdiff_t(from), window.begin() + std::ptrdiff_t(from + length));
  }
  out.push_back('!');
  return out;
}

struct Legacy {
  Bytes archive;
  std::vector<std::pair<std::string, Bytes>> sound;  // members whose CRC holds, with their bytes
  unsigned bad_crcs = 0;
  unsigned explode_failures = 0;
};

Legacy legacy_archive() {
  Legacy l;
  fixtures::ZipArchive a;
  auto add = [&](fixtures::ZipMember m, bool sound = true) {
    if (sound) l.sound.emplace_back(m.name, m.data);
    a.members.push_back(std::move(m));
  };
  // Percentages: a shrunk member sends none, so the first imploded one starts from none;
  // the one cut short stops at about 40 %, and the next goes on from there.
  add(shrunk("first.shr", text_of(3000, 1)));
  fixtures::ZipMember cut_imp = imploded("cut.imp", text_of(60000, 2), true, true);
  cut_imp.packed->resize(cut_imp.packed->size() * 2 / 5);
  add(cut_imp, false);
  ++l.bad_crcs;
  add(imploded("big.imp", text_of(120000, 3), true, true));

  // The shared window, as a sequential run leaves it, for the members that read it.
  Bytes window(32768, 0);
  const auto written = [&window](const Bytes& data, std::size_t at) {
    for (std::size_t i = 0; i < data.size(); ++i) window[(at + i) % 32768] = data[i];
  };
  const auto add_text = [&](const std::string& name, const Bytes& text) {
    fixtures::ZipMember m;
    m.name = name;
    m.method = 8;
    m.data = text;
    add(m);
    written(text, 0);
  };
  add_text("text.def", text_of(40000, 4));
  // Unreduce writes its window from the start and its follower sets from 16384 on: copies
  // from 20000 and 30000 back read the deflated member's bytes and the reduced one's.
  const Bytes small_red = text_of(5000, 5);
  add(reduced("small.red", small_red, 2));
  written(small_red, 0);
  add(with_packed("peek1.def", 8, peek_output(window, 8, {20000, 30000}), peek_stream(8, {20000, 30000})));
  // Unshrink lays its tables over the first 24 KiB; a sound short member leaves the rest.
  add_text("text2.def", text_of(33000, 18));
  const Bytes small_shr = text_of(4000, 6);
  add(shrunk("small.shr", small_shr));
  std::fill(window.begin(), window.begin() + 24576, 0);  // not read below
  add(with_packed("peek2.def", 8, peek_output(window, 5, {5, 8000}), peek_stream(5, {5, 8000})));
  // Data that are no Shrink stream: strings walked on the stack, which it leaves at the
  // window's end; the member after it reads there (its CRC is whatever comes).
  std::mt19937 rng(7);
  Bytes noise(3000);
  for (auto& b : noise) b = std::uint8_t(rng());
  fixtures::ZipMember random_shr = with_packed("random.shr", 1, {}, noise);
  random_shr.uncompressed_size = 60000;
  add(random_shr, false);
  ++l.bad_crcs;
  a.members.push_back(with_packed("peek3.def", 8, {}, peek_stream(8, {3, 700, 5000})));

  add(reduced("r1.red", text_of(30000, 8), 1));
  add(reduced("r3.red", text_of(20000, 9), 3));
  add(reduced("r4.red", text_of(17000, 10), 4));
  // Copies from before the member's first byte: zeros, whatever the window holds.
  {
    const std::vector<fixtures::ReduceToken> tokens = {fixtures::ReduceToken::copy(10, 300),
                                                       fixtures::ReduceToken::lit('r'),
                                                       fixtures::ReduceToken::copy(20, 400)};
    add(with_packed("before.red", 2, fixtures::reduce_expand_tokens(tokens), fixtures::reduce_tokens(tokens, 1)));
    const std::vector<fixtures::ImplodeToken> itokens = {fixtures::ImplodeToken::copy(12, 900),
                                                         fixtures::ImplodeToken::lit('i'),
                                                         fixtures::ImplodeToken::copy(30, 4000)};
    fixtures::ImplodeOptions options;
    options.large_dictionary = false;
    options.literal_tree = false;
    fixtures::ImplodeResult r = fixtures::implode_tokens(itokens, options);
    fixtures::ZipMember m = with_packed("before.imp", 6, fixtures::implode_expand_tokens(itokens), r.packed);
    m.flags = r.flags;
    add(m);
  }
  add(imploded("imp4.imp", text_of(25000, 11), false, true));
  add(imploded("imp4n.imp", text_of(9000, 12), false, false));
  add(imploded("imp8n.imp", text_of(40000, 13), true, false));

  // Damaged: a literal tree that describes one symbol (result 4), a reduced member cut in
  // half (it stops at 512 missing bits), a shrunk one with a byte flipped.
  fixtures::ImplodeOptions bad_tree;
  bad_tree.literal_description = Bytes{0x00, 0x0F};
  add(imploded("badtree.imp", text_of(5000, 14), true, true, bad_tree), false);
  ++l.explode_failures;
  fixtures::ZipMember cut_red = reduced("cut.red", text_of(20000, 15), 3);
  cut_red.packed->resize(cut_red.packed->size() / 2);
  add(cut_red, false);
  ++l.bad_crcs;
  fixtures::ZipMember flip_shr = shrunk("flip.shr", text_of(8000, 16));
  (*flip_shr.packed)[flip_shr.packed->size() / 2] ^= 0x24;
  add(flip_shr, false);
  ++l.bad_crcs;

  fixtures::ZipMember stored;
  stored.name = "stored.txt";
  stored.data = text_of(2000, 17);
  add(stored);
  for (int i = 0; i < 24; ++i) {
    const Bytes data = text_of(500 + 900 * std::size_t(i), 20 + std::uint32_t(i));
    const std::string name = "m" + std::to_string(i);
    switch (i % 4) {
      case 0: add(shrunk(name + ".shr", data)); break;
      case 1: add(reduced(name + ".red", data, 1 + i % 4)); break;
      case 2: add(imploded(name + ".imp", data, i % 8 < 4, true)); break;
      default: add(imploded(name + ".imp", data, true, false)); break;
    }
  }
  l.archive = fixtures::write_zip(a);
  return l;
}

const Legacy& legacy() {
  static const Legacy l = legacy_archive();
  return l;
}

ShellRunOptions in(const std::string& cwd) {
  ShellRunOptions o;
  o.cwd = cwd;
  return o;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(CorvuneLegacyAhead, Test) {
  ScratchDir dir;
  dir.write_file("legacy.zip", legacy().archive);
  const auto r = run_under_shell({testing_support::corvune_path(), "-t", "legacy.zip", "8", "*", "77"}, in(dir.path));
  EXPECT_EQ(r.exit_code, 2);
  for (const auto& [name, data] : legacy().sound) {
    std::string line = "  Testing: " + name;
    line.resize(33, ' ');
    EXPECT_NE(r.out.find(line + "  OK\n"), std::string::npos) << name << "\n" << r.out;
  }
  EXPECT_GE(count_of(r.transcript, "Bad CRC"), legacy().bad_crcs);  // peek3.def's CRC is whatever comes
  EXPECT_EQ(count_of(r.transcript, "invalid compressed data for explode format"), legacy().explode_failures);
  // Explode's percentages between symbols, up to the last.
  EXPECT_NE(r.transcript.find("SEND 77 0x000C \"50\""), std::string::npos);
  EXPECT_NE(r.transcript.find("SEND 77 0x000C \"100\""), std::string::npos);
}

TEST(CorvuneLegacyAhead, ExtractionWritesWhatTheSequentialDecodersMake) {
  for (const char* option : {"-x", "-o"}) {
    SCOPED_TRACE(option);
    ScratchDir dir;
    dir.write_file("legacy.zip", legacy().archive);
    const auto r = run_under_shell({testing_support::corvune_path(), option, "legacy.zip", "8", "*", "77"}, in(dir.path));
    EXPECT_EQ(r.exit_code, 2);
    for (const auto& [name, data] : legacy().sound) EXPECT_TRUE(dir.read_file(name) == data) << name;
  }
}

TEST(CorvuneLegacyAhead, PrintedAndDiskFull) {
  {
    ScratchDir dir;
    dir.write_file("legacy.zip", legacy().archive);
    const auto r = run_under_shell({testing_support::corvune_path(), "-p", "legacy.zip", "8", "*.red"}, in(dir.path));
    for (const auto& [name, data] : legacy().sound) {
      if (name.ends_with(".red")) {
        EXPECT_NE(r.out.find(std::string(data.begin(), data.end())), std::string::npos) << name;
      }
    }
  }
  // "y" gives up the member the write failed in and goes on; "n" stops the archive there.
  for (const char* answer : {"y\n", "n\n"}) {
    SCOPED_TRACE(answer);
    ScratchDir dir;
    dir.write_file("legacy.zip", legacy().archive);
    ShellRunOptions o = in(dir.path);
    o.stdin_text = answer;
    o.file_size_limit = 100000;
    const auto r = run_under_shell({testing_support::corvune_path(), "-o", "legacy.zip", "8", "*", "77"}, o);
    EXPECT_NE(r.err.find("big.imp:  write error (disk full?).  Continue? (y/n/^C) "), std::string::npos) << r.err;
    EXPECT_EQ(dir.exists("m23.imp"), answer[0] == 'y');
    EXPECT_EQ(r.exit_code, answer[0] == 'y' ? 2 : 50);
  }
}

// The run of the test inside this process, on `threads` threads.
corvune_test::InProcessRun test_here(const char* threads, corvune::MembersReplayed& replayed) {
  const char* old = std::getenv("PELMORA_THREADS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PELMORA_THREADS", threads, 1);
  corvune_test::InProcessRun run = corvune_test::run_corvune(legacy().archive, "-t", {}, "legacy.zip");
  replayed = corvune::members_replayed();
  if (saved) ::setenv("PELMORA_THREADS", saved->c_str(), 1);
  else ::unsetenv("PELMORA_THREADS");
  return run;
}

TEST(CorvuneLegacyAhead, DecodedAheadOnWorkers) {
  corvune::MembersReplayed on_one{}, on_four{};
  const corvune_test::InProcessRun one = test_here("1", on_one);
  const corvune_test::InProcessRun four = test_here("4", on_four);
  EXPECT_EQ(four.exit_code, one.exit_code);
  EXPECT_TRUE(four.records == one.records);
  EXPECT_EQ(four.out, one.out);
  EXPECT_EQ(four.err, one.err);
  EXPECT_EQ(on_one, corvune::MembersReplayed{});
  // Every member of the older methods, sound or damaged (the shrunk ones whose output is
  // far larger than the directory says are the driver's).
  unsigned shrunk = 0, reduced = 0, exploded = 0;
  for (const auto& [name, data] : legacy().sound) {
    const std::string kind = name.substr(name.size() - 3);
    shrunk += kind == "shr";
    reduced += kind == "red";
    exploded += kind == "imp";
  }
  EXPECT_GE(on_four[1], shrunk);
  EXPECT_EQ(on_four[2] + on_four[3] + on_four[4] + on_four[5], reduced + 1);  // cut.red too
  EXPECT_EQ(on_four[6], exploded + 2);  // cut.imp and badtree.imp too
  EXPECT_EQ(on_four[0], 0u);
}

// The plan of the members decoded ahead reads the directory as the walk does: names from
// MS-DOS are lowered, and the pattern meets them so. Before, the plan matched the names as
// stored, and the walk decoded those members itself.
TEST(CorvuneLegacyAhead, PlannedByTheNamesTheWalkReads) {
  fixtures::ZipArchive a;
  for (int i = 0; i < 6; ++i) a.members.push_back(shrunk("DOS" + std::to_string(i) + ".SHR", text_of(3000, 40 + i)));
  fixtures::ZipMember unix_member = shrunk("UNIX.SHR", text_of(3000, 50));
  unix_member.host_made_by = 3;  // kept as it is: "*.shr" does not match it
  a.members.push_back(unix_member);
  const char* old = std::getenv("PELMORA_THREADS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PELMORA_THREADS", "4", 1);
  const corvune_test::InProcessRun run = corvune_test::run_corvune(fixtures::write_zip(a), "-t", {"*.shr", "0"});
  const corvune::MembersReplayed replayed = corvune::members_replayed();
  if (saved) ::setenv("PELMORA_THREADS", saved->c_str(), 1);
  else ::unsetenv("PELMORA_THREADS");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Testing: dos5.shr"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("unix"), std::string::npos) << run.out;
  EXPECT_EQ(replayed[1], 6u);
}

}  // namespace
