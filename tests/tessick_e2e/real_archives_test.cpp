// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Real ARJ archives that other projects published, listed, tested and extracted, and
// compared with the fixture MANIFEST: names, sizes, methods, flags and CRC-32s. Garbled
// members are not extracted; every volume of a multi-volume set is read on its own, its
// segment checked against the segment's CRC-32. Skipped when the folder is absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "shared/crc32.hpp"
#include "tests/tessick_e2e/e2e_support.hpp"

namespace {

using namespace tessick_e2e;

// The CRC stays text because the listing prints the same eight upper-case digits, so the two
// compare without parsing.
struct Row {
  std::string member;
  int method = -1;
  unsigned flags = 0;
  std::string type;  // binary, text, directory
  std::uint64_t packed = 0, unpacked = 0;
  std::string crc;   // upper-case hex
};

// Keys are file names without the leading "arj/". A key with no rows means an archive that must
// fail with exit code 1, which differs from a file that has no key at all. A manifest that cannot
// be opened gives an empty map.
std::map<std::string, std::vector<Row>> arj_manifest(const std::string& dir) {
  std::map<std::string, std::vector<Row>> rows;
  std::ifstream in(dir + "/MANIFEST.tsv");
  std::string text;
  std::getline(in, text);  // heading
  while (std::getline(in, text)) {
    std::vector<std::string> f;
    std::stringstream ss(text);
    for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
    if (f.size() < 7 || f[0].rfind("arj/", 0) != 0) continue;
    // The lookup creates the key, so it has to come before the "(archive)" check; after it,
    // unreadable archives would drop out of the map and go untested.
    std::vector<Row>& archive = rows[f[0].substr(4)];
    if (f[1] == "(archive)") continue;  // no member the oracles could read
    Row r;
    r.member = f[1];
    r.method = std::stoi(f[2]);
    // This cell holds two hex digits from position 2 and, further on, "type=". The type must come
    // last, since the next line takes everything up to the end of the cell.
    r.flags = unsigned(std::stoul(f[3].substr(2, 2), nullptr, 16));
    r.type = f[3].substr(f[3].find("type=") + 5);
    r.packed = std::stoull(f[4]);
    r.unpacked = std::stoull(f[5]);
    r.crc = f[6];
    archive.push_back(r);
  }
  return rows;
}

// A listing entry's columns, from the text after the name (one- and two-line forms).
struct Listed {
  std::string name, columns;
};

// Both forms give columns that begin with the blank after the 12-character name field, so one set
// of offsets serves for both. In the short form "docs" loses its padding; in the long form the 12
// blanks that start the second line are skipped.
Listed split_entry(const std::string& text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos) {
    std::string name = text.substr(0, 12);
    name.erase(name.find_last_not_of(' ') + 1);
    return {name, text.substr(12)};
  }
  return {text.substr(0, nl), text.substr(nl + 1 + 12)};
}

// Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is returned.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Common file systems limit each part of a path to 255 bytes, so a member with a longer part is
// expected to be absent after extraction.
bool creatable(const std::string& path) {
  std::stringstream ss(path);
  for (std::string part; std::getline(ss, part, '/');)
    if (part.size() > 255) return false;
  return true;
}

class RealArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fixtures_dir();
    // A missing folder skips the tests, but a folder whose manifest yields nothing fails them.
    // Otherwise the loops would have no rounds and the tests would pass without checking a thing.
    if (dir_.empty()) GTEST_SKIP() << "no real archives";
    manifest_ = arj_manifest(dir_);
    ASSERT_FALSE(manifest_.empty());
  }
  std::string path(const std::string& file) const { return dir_ + "/arj/" + file; }
  std::string dir_;
  std::map<std::string, std::vector<Row>> manifest_;
};

TEST_F(RealArchives, ListingMatchesTheManifest) {
  testing_support::ScratchDir scratch;
  for (const auto& [file, rows] : manifest_) {
    SCOPED_TRACE(file);
    const auto run = tessick({"l", path(file), SHELL}, scratch.path);
    const std::vector<std::string> lines = report_lines(run.transcript);
    if (rows.empty()) {  // an archive no oracle opens
      EXPECT_EQ(run.exit_code, 1);
      continue;
    }
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(lines.size(), rows.size() + 4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const Listed entry = split_entry(lines[2 + i]);
      const std::string& c = entry.columns;
      // Names are cut to 511 characters, in the listing here and on disk in the extraction test.
      EXPECT_EQ(entry.name, base_name(r.member).substr(0, 511));
      // Offsets follow the heading rule once the name's 12 characters are gone: original size at
      // 1, compressed at 12, ratio at 23, date at 29, CRC at 47, attributes at 56 and flags at 61.
      EXPECT_EQ(std::stoull(c.substr(1, 10)), r.unpacked) << r.member;
      EXPECT_EQ(std::stoull(c.substr(12, 10)), r.packed) << r.member;
      EXPECT_EQ(c.substr(47, 8), r.crc) << r.member;
      const std::string flags = c.substr(61);
      const char type = r.type == "binary" ? 'B' : r.type == "text" ? 'T' : 'D';
      EXPECT_EQ(flags[0], type) << r.member;
      EXPECT_EQ(flags[1], r.member.find('/') != std::string::npos ? '+' : ' ') << r.member;
      EXPECT_EQ(flags[2], char('0' + r.method)) << r.member;
      // Bits 1, 4 and 8 of the flags are garbled, volume and continued file. Flags of 5, for
      // example, give "GV ".
      const std::string marks = {(r.flags & 1) ? 'G' : ' ', (r.flags & 4) ? 'V' : ' ', (r.flags & 8) ? 'X' : ' '};
      EXPECT_EQ(flags.substr(3), marks) << r.member;
    }
  }
}

TEST_F(RealArchives, TestAndExtractionMatchTheManifest) {
  for (const auto& [file, rows] : manifest_) {
    SCOPED_TRACE(file);
    testing_support::ScratchDir scratch;
    const bool bad_crc = file == "ua_wrongcrc32.arj";
    const auto test = tessick({"t", path(file), SHELL}, scratch.path);
    if (rows.empty()) {
      EXPECT_EQ(test.exit_code, 1);
      continue;
    }
    const std::string tested = line("No errors found in file \n" + path(file));
    // For the archive with the wrong CRC, the box comes first, the usual closing text still
    // follows, and the error count comes last and sets exit code 1.
    EXPECT_EQ(test.transcript, bad_crc ? "BOX info \"Oprax\" \"CRC Error\" -> OK\n" + tested +
                                             line("Found     1 error(s)!") + exit_line(1)
                                       : tested + exit_line(0));

    // X creates no directories: make those the members' paths need.
    for (const Row& r : rows) {
      const std::size_t slash = r.member.rfind('/');
      if (slash != std::string::npos) std::filesystem::create_directories(scratch.file(r.member.substr(0, slash)));
    }
    const auto extract = tessick({"x", path(file), SHELL}, scratch.path);
    EXPECT_EQ(extract.exit_code, bad_crc ? 1 : 0);
    for (const Row& r : rows) {
      if (r.type == "directory") continue;
      // No password is given, so a garbled member must leave no file behind. Absence is asserted
      // as strictly as presence.
      const bool expected = (r.flags & 1) == 0 && creatable(r.member);
      const std::string name = r.member.substr(0, 511);
      ASSERT_EQ(scratch.exists(name), expected) << r.member;
      if (!expected) continue;
      const std::vector<std::uint8_t> bytes = scratch.read_file(name);
      EXPECT_EQ(bytes.size(), r.unpacked) << r.member;
      char crc[9];
      // Eight padded upper-case digits match the manifest's form; the ninth byte is for the NUL.
      // In the archive with the wrong CRC only this comparison is left out, while the size must
      // still be right.
      std::snprintf(crc, sizeof crc, "%08X", pelmora::crc32_of(bytes));
      if (!bad_crc) {
        EXPECT_EQ(crc, r.crc) << r.member;
      }
    }
  }
}

}  // namespace
