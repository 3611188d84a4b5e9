// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Writes the demo files that `make demo`, the README's guide and the example shell's test
// run on:
//   demo.zip   a stored README, a directory, a deflated guide and a larger deflated text
//   demo.arj   the same texts as an ARJ archive (methods 0, 1 and 4)
//   setup.exe  a 1500-byte stand-in for a self-extractor's program, then demo.arj
// Every byte is fixed, so the texts shown in the README stay true.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace {

std::string guide_text() {
  std::string text;
  for (int i = 1; i <= 200; ++i)
    text += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
  return text;
}

// About 1.5 MB of words in a fixed pseudo-random order: big enough for a progress bar to
// be seen, small enough to keep the demo quick.
std::string words_text() {
  static const char* const words[] = {"archive", "member", "window", "shell",  "header", "window",
                                      "deflate", "stored", "shrunk", "reduce", "implode", "table",
                                      "length",  "offset", "crc",    "block",  "stream",  "code"};
  std::string text;
  std::uint32_t x = 12345;
  while (text.size() < 1500000) {
    for (int w = 0; w < 12; ++w) {
      x = x * 1103515245u + 12345u;
      text += words[(x >> 16) % (sizeof words / sizeof words[0])];
      text += w == 11 ? '\n' : ' ';
    }
  }
  return text;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

constexpr char readme[] = "This archive shows a listing, a test and an extraction.\n";

std::vector<std::uint8_t> demo_zip() {
  fixtures::ZipArchive archive;
  archive.comment = "Demo archive for corvune.\r\n";

  fixtures::ZipMember first;
  first.name = "README.TXT";
  first.data = fixtures::to_bytes(readme);
  archive.members.push_back(first);

  fixtures::ZipMember directory;
  directory.name = "DOCS/";
  directory.external_attributes = 0x10;
  archive.members.push_back(directory);

  fixtures::ZipMember guide;
  guide.name = "DOCS/GUIDE.TXT";
  guide.method = 8;
  guide.data = fixtures::to_bytes(guide_text());
  guide.date = 0x5A8F;  // 2025-04-15
  guide.time = 0x8C20;  // 17:33:00
  archive.members.push_back(guide);

  fixtures::ZipMember words;
  words.name = "DOCS/WORDS.TXT";
  words.method = 8;
  words.data = fixtures::to_bytes(words_text());
  words.date = 0x5A8F;
  words.time = 0x8C40;  // 17:34:00
  archive.members.push_back(words);
  return fixtures::write_zip(archive);
}

fixtures::ArjEntry arj_member(const char* name, const std::string& data, std::uint8_t method, std::uint32_t stamp) {
  fixtures::ArjEntry member;
  member.name = name;
  member.flags = fixtures::ARJ_FLAG_PATHSYM;  // "/" separators
  member.method = method;
  member.data = fixtures::to_bytes(data);
  member.stamp = stamp;
  return member;
}

std::vector<std::uint8_t> demo_arj() {
  fixtures::ArjArchive archive;
  archive.main.name = "demo.arj";
  archive.main.stamp = 0x5A8F8C00;  // 2025-04-15 17:32:00

  fixtures::ArjEntry first = arj_member("README.TXT", readme, 0, 0x5A8F8C00);
  first.flags = 0;
  first.file_type = fixtures::ARJ_TYPE_TEXT;
  archive.members.push_back(first);
  archive.members.push_back(arj_member("docs/guide.txt", guide_text(), 1, 0x5A8F8C20));
  archive.members.push_back(arj_member("docs/words.txt", words_text(), 4, 0x5A8F8C40));
  return fixtures::write_arj(archive);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::uint8_t> arj = demo_arj();
  std::vector<std::uint8_t> setup(1500);
  for (std::size_t i = 0; i < setup.size(); ++i) setup[i] = std::uint8_t(i * 7 + 3);
  setup[0] = 'M';
  setup[1] = 'Z';
  setup.insert(setup.end(), arj.begin(), arj.end());
  return write_file(dir + "/demo.zip", demo_zip()) && write_file(dir + "/demo.arj", arj) &&
                 write_file(dir + "/setup.exe", setup)
             ? 0
             : 1;
}
