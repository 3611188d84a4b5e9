// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "fuzz/seeds.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "tools/fixtures/arj_encoder.hpp"
#include "tools/fixtures/arj_writer.hpp"
#include "tools/fixtures/bench_members.hpp"
#include "tools/fixtures/implode_encoder.hpp"
#include "tools/fixtures/reduce_encoder.hpp"
#include "tools/fixtures/shrink_encoder.hpp"
#include "tools/fixtures/zip_writer.hpp"

namespace pelmora_fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sample contents: small and large enough to wrap the 16 KB, 26 KB and 32 KB windows,
// text, records, noise and long runs.
struct Sample {
  // Becomes the first part of seed names, which make_seeds uses as file names, so keep it free of
  // path separators.
  const char* name;
  Bytes bytes;
};

// The two large samples are the ones that pass the window sizes: 40000 bytes runs beyond 32 KB
// (32768) once, 70000 bytes of one value beyond it twice. The empty and the one-byte sample cover
// the other end.
std::vector<Sample> samples(bool large) {
  std::vector<Sample> s;
  s.push_back({"empty", {}});
  s.push_back({"one", fixtures::to_bytes("a")});
  s.push_back({"text", fixtures::to_bytes("The members of an archive, the window and the codes.\n"
                                          "The members of an archive, the window and the codes!\n")});
  s.push_back({"mixed4k", fixtures::make_bench_data(4096, 7)});
  if (large) {
    s.push_back({"mixed40k", fixtures::make_bench_data(40000, 11)});
    // The parentheses matter: they ask for 70000 copies of 0x90, where braces would mean a list of
    // two elements.
    s.push_back({"runs70k", Bytes(70000, 0x90)});
  }
  return s;
}

// A 4-byte header and the bytes after it, in one buffer of the whole size.
Bytes header_and(const std::array<std::uint8_t, 4>& header, const Bytes& rest) {
  Bytes out(header.size() + rest.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(rest.begin(), rest.end(), out.begin() + std::ptrdiff_t(header.size()));
  return out;
}

// Byte 0 selector, bytes 1-3 a little-endian size: the header of the sized decoder targets.
Bytes with_header(unsigned selector, std::size_t size, const Bytes& rest) {
  // The size goes in low byte first: 70000 is 0x011170, so bytes 1 to 3 are 0x70, 0x11 and 0x01.
  // The casts drop higher bits, so a size of 16 MiB or more would be cut; the samples stay far
  // below that, and within the 18 bits that fuzz_unreduce keeps.
  return header_and(std::array{std::uint8_t(selector), std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16)},
                    rest);
}

// The ARJ decoder targets: bytes 0-2 the unpacked size, byte 3 the options.
Bytes arj_member(std::size_t size, unsigned options, const Bytes& packed) {
  // Same byte order as with_header, but the size comes first and the options byte last, so the two
  // helpers cannot stand in for each other.
  return header_and(std::array{std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16), std::uint8_t(options)},
                    packed);
}

// Six samples at four levels give 24 seeds; two hand-written streams of empty blocks follow.
std::vector<Seed> inflate_seeds() {
  std::vector<Seed> seeds;
  for (const Sample& s : samples(true))
    for (const int level : {0, 1, 6, 9})
      seeds.push_back({std::string(s.name) + "-level" + std::to_string(level), fixtures::raw_deflate(s.bytes, level)});
  // Read from the low bit, 0x03 is the final-block bit and block type 1 (fixed codes); the seven
  // zero bits after them are the end-of-block code, which reaches into the second byte.
  seeds.push_back({"fixed-empty", {0x03, 0x00}});
  // A final stored block: the length 0 and its complement 0xFFFF follow the byte that holds the
  // block header.
  seeds.push_back({"stored-empty", {0x01, 0x00, 0x00, 0xFF, 0xFF}});
  return seeds;
}

// The Inflate seeds behind chunk-size selectors: small chunks alone, and with 1 KiB and
// 7-byte runs.
std::vector<Seed> chunk_inflate_seeds() {
  std::vector<Seed> seeds;
  unsigned k = 0;
  // The loop keeps the returned temporary vector alive until it ends, so its seeds can be changed
  // in place and then moved out.
  for (Seed& s : inflate_seeds()) {
    // The low six bits walk through different values because 37 is odd and so shares no factor
    // with 64; the top two bits cycle through 0 to 3. For k = 5: 185 % 64 = 57, and 1 << 6 = 64,
    // which gives 121.
    const std::uint8_t selector = std::uint8_t((k * 37) % 64 | (k % 4) << 6);
    s.bytes.insert(s.bytes.begin(), selector);
    seeds.push_back(std::move(s));
    ++k;
  }
  return seeds;
}

std::vector<Seed> explode_seeds() {
  std::vector<Seed> seeds;
  // Bit 0 of the selector asks for the large dictionary and bit 1 for the literal tree, so 0 to 3
  // cover the four combinations. The same number goes into the seed's header, which must describe
  // the options the data were encoded with.
  for (unsigned selector = 0; selector < 4; ++selector) {
    fixtures::ImplodeOptions options;
    options.large_dictionary = (selector & 1) != 0;
    options.literal_tree = (selector & 2) != 0;
    for (const Sample& s : samples(true)) {
      const fixtures::ImplodeResult r = fixtures::implode(s.bytes, options);
      seeds.push_back({std::string(s.name) + "-flags" + std::to_string(selector), with_header(selector, s.bytes.size(), r.packed)});
    }
  }
  return seeds;
}

std::vector<Seed> unshrink_seeds() {
  std::vector<Seed> seeds;
  // No header here: the Unshrink target takes its whole input as compressed data.
  for (const Sample& s : samples(true)) seeds.push_back({s.name, fixtures::shrink(s.bytes)});
  const Bytes mixed = fixtures::make_bench_data(20000, 3);
  fixtures::ShrinkOptions forced;
  // The samples above are encoded with default options; this list asks for control codes at chosen
  // places instead, in ascending order of the first number, with partial clears both before and
  // after the widening.
  forced.controls = {{100, fixtures::SHRINK_PARTIAL_CLEAR}, {200, fixtures::SHRINK_WIDEN}, {300, 7},
                     {5000, fixtures::SHRINK_PARTIAL_CLEAR}};
  seeds.push_back({"forced-controls", fixtures::shrink(mixed, forced)});
  return seeds;
}

std::vector<Seed> unreduce_seeds() {
  std::vector<Seed> seeds;
  // The encoder counts factors from 1, the header from 0: factor 4 is stored as 3, which
  // fuzz_unreduce turns into method 2 + 3 = 5.
  for (int factor = 1; factor <= 4; ++factor) {
    for (const Sample& s : samples(true))
      seeds.push_back({std::string(s.name) + "-factor" + std::to_string(factor),
                       with_header(unsigned(factor - 1), s.bytes.size(), fixtures::reduce(s.bytes, factor))});
    fixtures::ReduceOptions plain;
    // A limit of zero leaves the encoder no followers to use, so these seeds exercise decoding
    // without them at each of the four factors.
    plain.max_followers = 0;
    const Bytes text = fixtures::make_bench_data(3000, 5);
    seeds.push_back({"no-followers-factor" + std::to_string(factor),
                     with_header(unsigned(factor - 1), text.size(), fixtures::reduce(text, factor, plain))});
  }
  return seeds;
}

// Counts bytes folded into the given number of symbols: with 64 symbols, bytes 1 and 65 both count
// as symbol 1, and with 256 each byte value has its own count. The number of symbols must not be
// zero, since it is a divisor.
std::vector<std::uint64_t> frequencies(const Bytes& data, std::size_t symbols) {
  std::vector<std::uint64_t> f(symbols, 0);
  for (const std::uint8_t b : data) ++f[b % symbols];
  return f;
}

std::vector<Seed> huffman_seeds() {
  std::vector<Seed> seeds;
  // Byte 0 the caller, then the caller's own bytes (symbol count), then the allocation
  // failure byte, then the lengths.
  Bytes fixed_literal = {0, 0};
  // The fixed literal code of Deflate. It fills the code space exactly: 152 codes of 8 bits, 112
  // of 9 and 24 of 7 add up to 152/256 + 112/512 + 24/128 = 1.
  for (unsigned s = 0; s < 288; ++s) fixed_literal.push_back(s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8);
  seeds.push_back({"fixed-literal", fixed_literal});
  Bytes fixed_distance = {1, 0};
  // Keeps the two leading bytes and appends thirty lengths of 5. A 5-bit code has room for 32
  // symbols, so two codes stay unassigned.
  fixed_distance.resize(2 + 30, 5);
  seeds.push_back({"fixed-distance", fixed_distance});
  Bytes code_length = {2, 0, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0};
  seeds.push_back({"code-length", code_length});
  const Bytes text = fixtures::make_bench_data(8000, 9);
  const std::vector<std::uint8_t> implode_literal = fixtures::implode_code_lengths(frequencies(text, 256));
  Bytes literal = {5, 0};
  literal.insert(literal.end(), implode_literal.begin(), implode_literal.end());
  seeds.push_back({"implode-literal", literal});
  // This caller has no symbol count byte, so byte 1 is already the allocation failure byte. The
  // seed pushed above holds its own copy and is not affected by the change.
  literal[1] = 3;  // a failing allocation
  seeds.push_back({"implode-literal-no-memory", literal});
  // The same text folded to 64 symbols; only the counts matter for the lengths, not what the bytes
  // meant.
  const std::vector<std::uint8_t> sixty_four = fixtures::implode_code_lengths(frequencies(text, 64));
  Bytes length = {6, 0};
  length.insert(length.end(), sixty_four.begin(), sixty_four.end());
  seeds.push_back({"implode-length", length});
  Bytes dynamic = {3, 29, 0};  // 286 symbols, no failing allocation
  // Gives 170 literals 8 bits and the 86 multiples of 3 below 256 9 bits, then 14 symbols 10 bits
  // and the last 16 symbols 15 bits, the longest length Deflate allows.
  for (unsigned s = 0; s < 286; ++s) dynamic.push_back(std::uint8_t(s < 256 ? 8 + (s % 3 == 0) : s < 270 ? 10 : 15));
  seeds.push_back({"dynamic-deep", dynamic});
  // With all lengths equal to 5, only 32 symbols would make the code complete.
  seeds.push_back({"incomplete-distance", {4, 29, 0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}});
  return seeds;
}

std::vector<Seed> arj_table_seeds() {
  std::vector<Seed> seeds;
  const Bytes text = fixtures::make_bench_data(30000, 4);
  const auto lengths_for = [&](std::size_t symbols, unsigned max_bits) {
    // Starting at 1 keeps a symbol that the text never hits from having a zero frequency.
    std::vector<std::uint32_t> f(symbols, 1);
    // Spreads byte values over alphabets larger and smaller than 256: byte 100 gives 700 + 12 =
    // 712, which is symbol 202 of 510, 9 of 19 or 15 of 17.
    for (const std::uint8_t b : text) ++f[(b * 7u + (b >> 3)) % symbols];
    return fixtures::arj_code_lengths(f, max_bits);
  };
  const unsigned counts[3] = {510, 19, 17};
  for (unsigned selector = 0; selector < 3; ++selector) {
    // The selector is the index into counts, and the lengths follow directly: no count is stored,
    // so the order of counts has to match what the target expects for each selector.
    Bytes seed = {std::uint8_t(selector)};
    const std::vector<std::uint8_t> l = lengths_for(counts[selector], 16);
    seed.insert(seed.end(), l.begin(), l.end());
    seeds.push_back({"code" + std::to_string(counts[selector]), seed});
  }
  Bytes skewed = {0};
  std::vector<std::uint32_t> f(510, 1);
  // The first twenty weights halve from 2^20 down to 2 and the other 490 are 1. Without a limit
  // the rare symbols would need codes longer than 16 bits, so the limit given to arj_code_lengths
  // has to take effect.
  for (unsigned i = 0; i < 510; ++i) f[i] = i < 20 ? 1u << (20 - i) : 1;
  const std::vector<std::uint8_t> l = fixtures::arj_code_lengths(f, 16);
  skewed.insert(skewed.end(), l.begin(), l.end());
  seeds.push_back({"skewed510", skewed});
  return seeds;
}

// The list must not be empty, because its first entry decides whether the small-blocks seed is
// added. That seed is encoded with method 1, so the {4} list gets none.
std::vector<Seed> arj_decoder_seeds(const std::vector<int>& methods) {
  std::vector<Seed> seeds;
  for (const int method : methods) {
    for (const Sample& s : samples(true)) {
      const Bytes packed = fixtures::arj_encode(method, s.bytes);
      seeds.push_back({std::string(s.name) + "-method" + std::to_string(method), arj_member(s.bytes.size(), 2, packed)});
    }
  }
  if (methods.front() == 1) {
    fixtures::ArjEncodeOptions small_blocks;
    // Short blocks make the decoder go from one block to the next, and replace its codes, much
    // more often than in the samples.
    small_blocks.block_symbols = 100;
    const Bytes mixed = fixtures::make_bench_data(6000, 8);
    seeds.push_back({"small-blocks", arj_member(mixed.size(), 0, fixtures::arj_encode(1, mixed, small_blocks))});
  }
  return seeds;
}

// Packs years since 1980 above a 4-bit month and a 5-bit day, so the year must be 1980 to 2107.
// For 2000-01-01: 20 << 9 | 1 << 5 | 1 = 0x2821.
constexpr std::uint16_t dos_date(int year, int month, int day) {
  return std::uint16_t((year - 1980) << 9 | month << 5 | day);
}

// Methods 0 and 8 leave packed unset and pass only the plain data on to write_zip; the older
// methods are encoded here. The flags argument matters for method 6 alone, so other flags have to
// be set on the member afterwards.
fixtures::ZipMember zip_member(std::string name, const Bytes& data, int method, std::uint16_t flags = 0) {
  fixtures::ZipMember m;
  m.name = std::move(name);
  m.data = data;
  m.method = std::uint16_t(method);
  switch (method) {
    case 0:
    case 8: break;
    case 1: m.packed = fixtures::shrink(data); break;
    case 2:
    case 3:
    case 4:
    case 5: m.packed = fixtures::reduce(data, method - 1); break;
    case 6: {
      fixtures::ImplodeOptions o;
      o.large_dictionary = (flags & fixtures::IMPLODE_FLAG_8K) != 0;
      o.literal_tree = (flags & fixtures::IMPLODE_FLAG_LITERAL_TREE) != 0;
      const fixtures::ImplodeResult r = fixtures::implode(data, o);
      m.packed = r.packed;
      // Taken from the encoder's result, so that the header describes the data as they were really
      // packed.
      m.flags = r.flags;
      break;
    }
  }
  return m;
}

std::vector<Seed> corvune_run_seeds() {
  std::vector<Seed> seeds;
  const Bytes text = fixtures::make_bench_data(1500, 21);
  const Bytes small = fixtures::to_bytes("hello, archive\nsecond line\n");
  {
    fixtures::ZipArchive a;
    a.members.push_back(zip_member("stored.txt", small, 0));
    a.members.push_back(zip_member("shrunk.txt", text, 1));
    for (int m = 2; m <= 5; ++m) a.members.push_back(zip_member("reduced" + std::to_string(m - 1) + ".txt", text, m));
    a.members.push_back(zip_member("imploded.txt", text, 6, 0));
    // Here 2 selects the 8 KB dictionary, 4 the literal tree and 6 both, as the member names say.
    a.members.push_back(zip_member("imploded8k.txt", text, 6, 2));
    a.members.push_back(zip_member("imploded-lit.txt", text, 6, 4));
    a.members.push_back(zip_member("imploded8k-lit.txt", text, 6, 6));
    a.members.push_back(zip_member("deflated.txt", text, 8));
    seeds.push_back({"every-method", fixtures::write_zip(a)});
  }
  {
    fixtures::ZipArchive a;
    a.comment = "archive comment\r\nline two";
    a.members.push_back(zip_member("dir/sub/file one.txt", small, 8));
    a.members.push_back(zip_member("dir/", {}, 0));
    a.members.push_back(zip_member("UPPER.TXT;2", small, 0));
    // Settings made through back() apply to the member pushed last, so they must come before the
    // next push_back.
    a.members.back().host_made_by = fixtures::ZIP_HOST_MSDOS;
    a.members.push_back(zip_member("descriptor.bin", text, 8));
    a.members.back().flags = fixtures::ZIP_FLAG_DATA_DESCRIPTOR;
    a.members.push_back(zip_member("secret.txt", small, 0));
    // Only the flag is set at this point; the data handed over are the plain text.
    a.members.back().flags = fixtures::ZIP_FLAG_ENCRYPTED;
    a.members.push_back(zip_member("readonly.txt", small, 0));
    a.members.back().external_attributes = 0x21;
    seeds.push_back({"names-comment-flags", fixtures::write_zip(a)});
  }
  {
    fixtures::ZipArchive a;
    a.prefix = Bytes(300, 0x4D);
    a.members.push_back(zip_member("sfx.txt", text, 8));
    seeds.push_back({"prefix", fixtures::write_zip(a)});
    // The same archive written again, so the two seeds differ just in how the offsets treat the
    // 300 bytes in front.
    a.adjust_offsets = true;
    seeds.push_back({"prefix-adjusted", fixtures::write_zip(a)});
  }
  {
    fixtures::ZipArchive a;
    seeds.push_back({"empty", fixtures::write_zip(a)});
  }
  {
    // Members that meet files of the series: a name twice, older then newer and newer
    // then older, so that the date test of the existing file goes both ways (the second
    // pair makes freshening ask); a name in two cases; stamps at the ends of the DOS range.
    const Bytes other = fixtures::to_bytes("other contents\n");
    fixtures::ZipArchive a;
    // The default time 0x6000 is 12:00:00 in DOS form (hour in the top five bits), so members
    // without a time of their own differ by date alone.
    const auto stamped = [&](std::string name, const Bytes& data, int method, std::uint16_t date,
                             std::uint16_t time = 0x6000) {
      a.members.push_back(zip_member(std::move(name), data, method));
      a.members.back().date = date;
      a.members.back().time = time;
    };
    stamped("same.txt", small, 0, dos_date(2000, 1, 1));
    stamped("same.txt", other, 8, dos_date(2010, 6, 15));
    stamped("later.txt", other, 8, dos_date(2010, 6, 15));
    stamped("later.txt", small, 0, dos_date(2000, 1, 1));
    stamped("sub/same.txt", small, 0, dos_date(2000, 1, 1));
    // Equal to the member before it but for letter case and a time one DOS step, two seconds,
    // later.
    stamped("SUB/SAME.TXT", other, 0, dos_date(2000, 1, 1), 0x6001);
    a.members.back().host_made_by = fixtures::ZIP_HOST_MSDOS;
    // The last moment a DOS stamp can hold: 0xBF7D is 23:59:58.
    stamped("last.txt", small, 0, dos_date(2107, 12, 31), 0xBF7D);
    // Month 0 and day 0 are no calendar date, so whatever converts the stamp must cope with that.
    stamped("zero.txt", small, 0, 0, 0);
    seeds.push_back({"existing-files", fixtures::write_zip(a)});
  }
  {
    // A member of the archive's own name (an MS-DOS name, lowered): the first extraction
    // replaces the archive while it reads it, and the rest of the series reads the
    // member, another archive.
    fixtures::ZipArchive inner;
    inner.members.push_back(zip_member("inner.txt", small, 8));
    fixtures::ZipArchive a;
    a.members.push_back(zip_member("before.txt", small, 0));
    // Method 0 keeps the inner archive's bytes as they are, so the extracted file can be read as
    // an archive itself.
    a.members.push_back(zip_member("A.ZIP", fixtures::write_zip(inner), 0));
    a.members.back().host_made_by = fixtures::ZIP_HOST_MSDOS;
    a.members.push_back(zip_member("after.txt", text, 8));
    seeds.push_back({"own-name", fixtures::write_zip(a)});
  }
  {
    // Names that the mapping changes or refuses.
    fixtures::ZipArchive a;
    // The order counts for some pairs: "file" comes before "file/inside.txt", so a plain file may
    // already be where a directory is needed.
    for (const char* name : {"../up.txt", "/root.txt", "dir/../inside.txt", "./here.txt", "dir\\back\\slash.txt",
                             "Mixed Case Name.TXT", "a.b.c.txt", "version.txt;3", "cut[this]<and this>.txt",
                             "quoted\x16/separator", "ctl\x01\x7f\xff.txt", "file", "file/inside.txt",
                             "d1/d2/d3/d4/deep.txt", "dir/", "colon:name", " "})
      a.members.push_back(zip_member(name, small, 0));
    // Longer than the 255 bytes that common file systems allow for one name.
    a.members.push_back(zip_member(std::string(300, 'n'), small, 0));
    a.members.push_back(zip_member("vms.txt", small, 0));
    a.members.back().host_needed = 2;
    seeds.push_back({"mapped-names", fixtures::write_zip(a)});
  }
  return seeds;
}

fixtures::ArjEntry arj_entry(std::string name, const Bytes& data, int method) {
  fixtures::ArjEntry e;
  e.name = std::move(name);
  e.data = data;
  e.method = std::uint8_t(method);
  return e;
}

// The tessick_run target: byte 0 the options (here bit 0, which rewrites the header
// CRC-32s), then the archive.
Bytes tessick_run_input(const Bytes& archive) {
  Bytes out = {0x01};
  out.insert(out.end(), archive.begin(), archive.end());
  return out;
}

std::vector<Seed> tessick_run_seeds() {
  std::vector<Seed> seeds;
  const Bytes text = fixtures::make_bench_data(2000, 31);
  {
    fixtures::ArjArchive a;
    a.main.name = "a.arj";
    // One member for each of the methods 0 to 4, all with the same contents, so a difference in
    // the output points to the method.
    for (int m = 0; m <= 4; ++m) a.members.push_back(arj_entry("method" + std::to_string(m) + ".bin", text, m));
    seeds.push_back({"every-method", fixtures::write_arj(a)});
  }
  {
    fixtures::ArjArchive a;
    a.main.name = "paths.arj";
    a.main.comment = "an archive comment";
    a.members.push_back(arj_entry("dir/sub/README.TXT", fixtures::to_bytes("read me\nplease\n"), 1));
    a.members.back().flags = fixtures::ARJ_FLAG_PATHSYM;
    a.members.push_back(arj_entry("text.txt", text, 4));
    a.members.back().file_type = fixtures::ARJ_TYPE_TEXT;
    a.members.push_back(arj_entry("README.TXT", fixtures::to_bytes("top\n"), 0));
    a.members.push_back(arj_entry("dir", {}, 0));
    a.members.back().file_type = fixtures::ARJ_TYPE_DIRECTORY;
    a.members.push_back(arj_entry("bad-crc.bin", text, 2));
    // A fixed value in place of the data's own CRC. The options byte has only header CRC-32s
    // rewritten, so this mismatch is still there when the member is extracted.
    a.members.back().data_crc = 0x12345678;
    seeds.push_back({"paths-types", fixtures::write_arj(a)});
  }
  {
    fixtures::ArjArchive a;
    a.prefix = Bytes(500, 0x4D);
    // The bytes after this pair stay 0x4D, so no real header follows it and the search has to go
    // on to the archive at offset 500.
    a.prefix[100] = 0x60;
    a.prefix[101] = 0xEA;  // a false start for the search
    a.members.push_back(arj_entry("sfx.bin", text, 3));
    seeds.push_back({"prefix", fixtures::write_arj(a)});
  }
  {
    fixtures::ZipArchive z;
    z.prefix = Bytes(40, 0x20);
    z.members.push_back(zip_member("inside.txt", text, 8));
    seeds.push_back({"zip-for-locate", fixtures::write_zip(z)});
  }
  {
    // Names that meet files of the series (a name twice, the archive's own name, a name
    // whose part after name_offset is a top-level member's) and names refused or not
    // creatable (climbing, absolute, in a directory that does not exist, long); one
    // extended header.
    fixtures::ArjArchive a;
    const Bytes small = fixtures::to_bytes("small\n");
    a.members.push_back(arj_entry("same.bin", small, 0));
    a.members.back().extended_headers = {{1, 2, 3}};
    a.members.push_back(arj_entry("same.bin", text, 1));
    a.members.back().stamp = 0x3C210000;
    a.members.push_back(arj_entry("a.arj", small, 0));
    a.members.push_back(arj_entry("deep/same.bin", small, 0));
    a.members.push_back(arj_entry("../up.bin", small, 0));
    a.members.push_back(arj_entry("/root.bin", small, 0));
    a.members.push_back(arj_entry("dir\\back.bin", small, 0));
    a.members.push_back(arj_entry("Mixed.Case", small, 4));
    a.members.back().host = fixtures::ARJ_HOST_MSDOS;
    // The literal is split because a hex escape takes in all hex digits after it: without the
    // break, the b of "bit" would become part of \xE9.
    a.members.push_back(arj_entry("high\xE9" "bit\xFF.txt", small, 0));
    a.members.back().host = fixtures::ARJ_HOST_MSDOS;
    a.members.push_back(arj_entry("mid/name.bin", small, 0));
    a.members.back().name_offset = 2;
    a.members.push_back(arj_entry("readonly.bin", small, 0));
    a.members.back().access_mode = 0x21;
    a.members.push_back(arj_entry(std::string(600, 'n'), small, 0));
    a.members.push_back(arj_entry("crlf.txt", small, 0));
    a.members.back().file_type = fixtures::ARJ_TYPE_TEXT;
    seeds.push_back({"existing-and-mapped-names", fixtures::write_arj(a)});
  }
  // Wraps the finished archives in one place, so the blocks above push bare archives; a seed added
  // after this loop must bring its own options byte.
  for (Seed& seed : seeds) seed.bytes = tessick_run_input(seed.bytes);
  // The first archive with its CRC-32s used as they are: its mutants meet the CRC checks.
  seeds.push_back({"every-method-crcs-as-given", seeds.front().bytes});
  // Byte 0 is the options byte that the loop above put in front, so this has to stay after the
  // loop. The rest of the copy equals the first seed.
  seeds.back().bytes[0] = 0;
  return seeds;
}

}  // namespace

// The map is built on the first call, the seeds anew on each call. Its keys are views of string
// literals, which live as long as the program. A new target needs an entry here, or make_seeds
// stops with an error for it.
std::vector<Seed> seeds_for(std::string_view target) {
  static const std::map<std::string_view, std::function<std::vector<Seed>()>> makers = {
      {"inflate", inflate_seeds},
      {"chunk_inflate", chunk_inflate_seeds},
      {"explode", explode_seeds},
      {"unshrink", unshrink_seeds},
      {"unreduce", unreduce_seeds},
      {"huffman", huffman_seeds},
      {"corvune_run", corvune_run_seeds},
      {"corvune_threads", corvune_run_seeds},
      {"arj_lzh", [] { return arj_decoder_seeds({1, 2, 3}); }},
      {"arj_fast", [] { return arj_decoder_seeds({4}); }},
      {"arj_table", arj_table_seeds},
      {"tessick_run", tessick_run_seeds},
  };
  const auto it = makers.find(target);
  return it == makers.end() ? std::vector<Seed>{} : it->second();
}

}  // namespace pelmora_fuzz
