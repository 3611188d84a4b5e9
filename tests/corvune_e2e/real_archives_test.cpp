// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Real archives that other projects published: every ZIP is listed, and the listed
// members, sizes, methods and CRCs are compared with the fixture MANIFEST. Skipped when
// the fixture folder is absent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/shell_run.hpp"

namespace {

using testing_support::run_under_shell;

struct ManifestRow {
  std::string member;
  int method = -1;
  unsigned flags = 0;
  std::uint64_t packed = 0, unpacked = 0;
  std::string crc;  // lower-case hex
  std::string oracle;
};

// file -> rows in directory order
std::map<std::string, std::vector<ManifestRow>> read_manifest(const std::string& dir) {
  std::map<std::string, std::vector<ManifestRow>> rows;
  std::ifstream in(dir + "/MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
    if (f.size() < 8 || f[1] == "(archive)") continue;
    ManifestRow r;
    r.member = f[1];
    r.method = std::isdigit(static_cast<unsigned char>(f[2][0])) ? std::stoi(f[2]) : -1;
    r.flags = f[3].rfind("0x", 0) == 0 ? unsigned(std::stoul(f[3].substr(2, 4), nullptr, 16)) : 0;
    r.packed = std::isdigit(static_cast<unsigned char>(f[4][0])) ? std::stoull(f[4]) : 0;
    r.unpacked = std::isdigit(static_cast<unsigned char>(f[5][0])) ? std::stoull(f[5]) : 0;
    r.crc = f[6];
    for (char& c : r.crc) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.oracle = f[7];
    rows[f[0]].push_back(r);
  }
  return rows;
}

const char* method_text(int method) {
  static const char* names[] = {"Stored", "Shrunk", "Reduce1", "Reduce2", "Reduce3",
                                "Reduce4", "Implode", "Token", "Deflate"};
  return method >= 0 && method < 9 ? names[method] : nullptr;
}

struct Entry {
  std::int64_t u, c;
  std::string method, crc;
};

std::vector<Entry> entry_lines(const std::string& transcript) {
  static const std::regex line(R"re(^SEND 1 0x000C " *(-?\d+)  (Stored|Shrunk|Reduce[1-4]|Implode|Token|Deflate|Unk:\d\d\d) *(-?\d+) +-?\d+%  \d\d-\d\d-\d\d  \d\d:\d\d  ([0-9a-f]{8})  .*"$)re");
  std::vector<Entry> entries;
  std::stringstream ss(transcript);
  for (std::string l; std::getline(ss, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) entries.push_back({std::stoll(m[1]), std::stoll(m[3]), m[2], m[4]});
  }
  return entries;
}

TEST(RealArchives, ListingsMatchTheManifest) {
  const std::string dir = testing_support::fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "no fixture folder";
  const auto manifest = read_manifest(dir);
  int compared = 0;
  for (const auto& [file, rows] : manifest) {
    if (file.rfind("zip/", 0) != 0 || file.size() < 4 || file.substr(file.size() - 4) != ".zip") continue;
    const auto r = run_under_shell({testing_support::corvune_path(), "-v", dir + "/" + file, "1"});
    ASSERT_LT(r.exit_code, 128) << file;
    // Multi-disk sets, damaged directories and files without an end record have no
    // listing to compare.
    if (r.exit_code >= 3 || r.transcript.find("End-of-central-directory signature not found") != std::string::npos)
      continue;
    const auto entries = entry_lines(r.transcript);
    EXPECT_EQ(entries.size(), rows.size()) << file << "\n" << r.transcript;
    if (entries.size() != rows.size()) continue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ManifestRow& m = rows[i];
      const Entry& e = entries[i];
      if (m.unpacked < 0x80000000u) {
        EXPECT_EQ(e.u, std::int64_t(m.unpacked)) << file << " " << m.member;
      }
      const std::int64_t packed = e.c + ((m.flags & 1) ? 12 : 0);
      if (m.packed < 0x80000000u) {
        EXPECT_EQ(packed, std::int64_t(m.packed)) << file << " " << m.member;
      }
      if (const char* name = method_text(m.method)) {
        EXPECT_EQ(e.method, name) << file << " " << m.member;
      }
      if (m.crc.size() == 8) {
        EXPECT_EQ(e.crc, m.crc) << file << " " << m.member;
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 50);
}

}  // namespace

namespace {

// Members an oracle read with a good CRC. A member whose data run past its declared
// uncompressed size ("Wrong-size") fails here: its output stops at that size, and the
// CRC of what was written is not the stored one.
bool decodable(const ManifestRow& m) {
  const bool supported = (m.method >= 0 && m.method <= 6) || m.method == 8;
  return supported && !(m.flags & 1) && m.oracle.find(":ok") != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every member that an independent decoder read with a good CRC tests OK here too; the
// Reduce members, which no oracle decodes, are checked against their stored CRCs.
TEST(RealArchives, TestsMatchTheManifest) {
  const std::string dir = testing_support::fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "no fixture folder";
  const auto manifest = read_manifest(dir);
  int compared = 0;
  for (const auto& [file, rows] : manifest) {
    if (file.rfind("zip/", 0) != 0 || file.substr(file.size() - 4) != ".zip") continue;
    const auto r = run_under_shell({testing_support::corvune_path(), "-t", dir + "/" + file, "1"});
    ASSERT_LT(r.exit_code, 128) << file;
    if (r.exit_code >= 3 || r.transcript.find("End-of-central-directory signature not found") != std::string::npos)
      continue;
    std::size_t expected = 0;
    for (const ManifestRow& m : rows) {
      const bool reduce = m.method >= 2 && m.method <= 5 && !(m.flags & 1);
      if (decodable(m) || reduce) ++expected;
    }
    // Members that need a later version than 2.0 are refused by name, with a line each.
    const std::size_t refused = count_of(r.transcript, " compat. v");
    const std::size_t ok = count_of(r.out, " OK\n");
    EXPECT_LE(ok, expected) << file << "\n" << r.out << r.transcript;
    EXPECT_GE(ok + refused, expected) << file << "\n" << r.out << r.transcript;
    ++compared;
  }
  EXPECT_GT(compared, 50);
}

}  // namespace
