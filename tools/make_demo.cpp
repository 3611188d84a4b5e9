// Writes the small demo archive that `make demo` runs Corvune on.
#include <cstdio>
#include <string>

#include "tools/fixtures/zip_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo ARCHIVE.zip\n");
    return 2;
  }
  std::string poem;
  for (int i = 1; i <= 200; ++i)
    poem += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";

  fixtures::ZipArchive archive;
  archive.comment = "Demo archive for corvune.\r\n";
  fixtures::ZipMember readme;
  readme.name = "README.TXT";
  readme.data = fixtures::to_bytes("This archive shows a listing, a test and an extraction.\n");
  archive.members.push_back(readme);

  fixtures::ZipMember directory;
  directory.name = "DOCS/";
  directory.external_attributes = 0x10;
  archive.members.push_back(directory);

  fixtures::ZipMember guide;
  guide.name = "DOCS/GUIDE.TXT";
  guide.method = 8;
  guide.data = fixtures::to_bytes(poem);
  guide.date = 0x5A8F;  // 2025-04-15
  guide.time = 0x8C20;  // 17:33:00
  archive.members.push_back(guide);

  const std::vector<std::uint8_t> bytes = fixtures::write_zip(archive);
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
