// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The legacy decoders on the shrunk, reduced and imploded members of real archives made by
// PKZIP and others, checked against the CRC-32 the fixture manifest records. Skips when
// the fixture folder is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/legacy/legacy_run.hpp"

namespace legacy_tests {
namespace {

namespace fs = std::filesystem;

struct ManifestRow {
  std::string file;
  std::string member;
  int method = 0;
  std::uint32_t crc = 0;
  std::uint32_t unpacked = 0;
};

// Rows of MANIFEST.tsv for ZIP members of methods 1 to 6.
std::vector<ManifestRow> legacy_rows(const fs::path& manifest) {
  std::vector<ManifestRow> rows;
  std::ifstream in(manifest);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() < 7 || fields[0].rfind("zip/", 0) != 0 || fields[2].empty()) continue;
    const int method = fields[2][0] - '0';
    if (method < 1 || method > 6 || fields[2][1] != ' ') continue;
    rows.push_back({fields[0], fields[1], method, std::uint32_t(std::stoul(fields[6], nullptr, 16)),
                    std::uint32_t(std::stoul(fields[5]))});
  }
  return rows;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

struct MemberData {
  std::size_t data_offset = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
};

// Just enough ZIP: the end record, the central directory and the member's local header.
// The manifest gives names in UTF-8; a name in another code page is found by its CRC-32
// and size instead.
std::optional<MemberData> find_member(const Bytes& zip, const ManifestRow& row) {
  if (zip.size() < 22) return std::nullopt;
  std::size_t end = zip.size() - 22;
  while (le32(zip, end) != 0x06054B50) {
    if (end == 0) return std::nullopt;
    --end;
  }
  const std::uint32_t entries = le16(zip, end + 10), size = le32(zip, end + 12), offset = le32(zip, end + 16);
  const std::int64_t adjust = std::int64_t(end) - std::int64_t(offset) - std::int64_t(size);
  std::size_t at = std::size_t(offset + adjust);
  for (std::uint32_t i = 0; i < entries && at + 46 <= zip.size() && le32(zip, at) == 0x02014B50; ++i) {
    const std::uint32_t name_length = le16(zip, at + 28);
    const std::string entry(zip.begin() + std::ptrdiff_t(at + 46), zip.begin() + std::ptrdiff_t(at + 46 + name_length));
    const bool ascii = std::all_of(row.member.begin(), row.member.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii ? entry == row.member : le32(zip, at + 16) == row.crc && le32(zip, at + 24) == row.unpacked) {
      MemberData m;
      m.flags = std::uint16_t(le16(zip, at + 8));
      m.method = std::uint16_t(le16(zip, at + 10));
      m.compressed_size = le32(zip, at + 20);
      m.uncompressed_size = le32(zip, at + 24);
      const std::size_t local = std::size_t(le32(zip, at + 42) + adjust);
      m.data_offset = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
      return m;
    }
    at += 46 + name_length + le16(zip, at + 30) + le16(zip, at + 32);
  }
  return std::nullopt;
}

TEST(RealArchives, LegacyMembersMatchTheirCrc) {
  const fs::path root = PELMORA_FIXTURES_DIR;
  if (!fs::exists(root / "MANIFEST.tsv")) GTEST_SKIP() << "no real-archive fixtures";
  std::map<std::string, Bytes> archives;
  std::map<int, std::pair<int, int>> per_method;  // passed, total
  for (const ManifestRow& row : legacy_rows(root / "MANIFEST.tsv")) {
    Bytes& zip = archives[row.file];
    if (zip.empty()) zip = read_file(root / row.file);
    const std::optional<MemberData> m = find_member(zip, row);
    ASSERT_TRUE(m.has_value()) << row.file << " " << row.member;
    ASSERT_EQ(m->method, row.method);
    ASSERT_LE(m->data_offset + m->compressed_size, zip.size());
    const std::span<const std::uint8_t> data(zip.data() + m->data_offset, zip.size() - m->data_offset);
    testing_support::DecodeSetup setup;
    setup.method = m->method;
    setup.general_flags = m->flags;
    setup.uncompressed_size = m->uncompressed_size;
    setup.compressed_size = m->compressed_size;
    LegacyDecoder fast = row.method == 1 ? fast_unshrink : row.method == 6 ? fast_explode : fast_unreduce;
    LegacyDecoder plain = row.method == 1 ? plain_unshrink : row.method == 6 ? plain_explode : plain_unreduce;
    const Decoded decoded = run_member(data, setup, fast);
    const std::string what = row.file + " " + row.member;
    EXPECT_EQ(decoded.outcome.crc, row.crc) << what;
    EXPECT_EQ(decoded.outcome.output.size(), row.unpacked) << what;
    // 5: decoded, with compressed bytes left over; the driver takes it as success.
    if (row.method == 6) {
      EXPECT_TRUE(decoded.outcome.result == corvune::EXPLODE_OK || decoded.outcome.result == corvune::EXPLODE_SIZE_MISMATCH) << what;
      if (decoded.outcome.result != corvune::EXPLODE_OK) std::printf("result %d (%d): %s\n", decoded.outcome.result, decoded.outcome.compressed_remaining, what.c_str());
    }
    // The plain forms are slow on the few megabyte members; they are compared on the rest.
    if (m->uncompressed_size < (1u << 20)) {
      expect_same(decoded, run_member(data, setup, plain), what, row.method == 1 || row.method == 6);
    }
    auto& [passed, total] = per_method[row.method];
    ++total;
    if (decoded.outcome.crc == row.crc) ++passed;
  }
  for (const auto& [method, counts] : per_method)
    std::printf("method %d: %d of %d members match their CRC-32\n", method, counts.first, counts.second);
}

}  // namespace
}  // namespace legacy_tests
