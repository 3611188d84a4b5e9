// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The DOS file services on POSIX: text-mode writing, DOS stamps as local time, the
// read-only attribute, creation modes and file status.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dosfile.hpp"
#include "shared/dos_time.hpp"
#include "tests/platform/process_helpers.hpp"
#include "tests/support/shell_run.hpp"

namespace {

// Stamps a file by path, through the program's own stamping of an open file.
bool stamp(const std::string& path, std::uint16_t date, std::uint16_t time) {
  // Without O_CREAT a missing file makes the open fail, so the helper returns false and never
  // leaves a new file behind.
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool done = platform::set_file_time_dos(fd, date, time);
  ::close(fd);
  return done;
}

using testing_support::ScratchDir;

// The span borrows the string's storage, so the string must outlive it. A temporary built from a
// literal, as in bytes_of("new"), lives until the end of the full expression, which covers the
// write_bytes call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string contents(const ScratchDir& dir, const std::string& rel) {
  const std::vector<std::uint8_t> b = dir.read_file(rel);
  return std::string(b.begin(), b.end());
}

TEST(WriteBytes, TextModeWritesEachLineFeedAsCarriageReturnLineFeed) {
  struct Case {
    std::string in, text_out;
  };
  const Case cases[] = {
      {"", ""},
      {"a\nb", "a\r\nb"},
      {"\n", "\r\n"},
      {"\n\nx\n", "\r\n\r\nx\r\n"},
      {"already\r\n", "already\r\r\n"},  // a CR is not looked at
      {std::string("\0\n\xFF", 3), std::string("\0\r\n\xFF", 4)},
      {std::string(5000, '\n'), [] {
         // Each of the 5000 line feeds grows to two bytes, 10000 in all, so output twice the size
         // of its input is checked on a long run too.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\r\n";
         return s;
       }()},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    for (const bool text : {true, false}) {
      const int fd = platform::create_file(dir.file("out").c_str());
      ASSERT_GE(fd, 0);
      // The count is of input bytes even when text mode writes more: "a\nb" returns 3 although 4
      // bytes reach the file.
      EXPECT_EQ(platform::write_bytes(fd, bytes_of(c.in), text), c.in.size());
      ::close(fd);
      EXPECT_EQ(contents(dir, "out"), text ? c.text_out : c.in) << (text ? "text: " : "binary: ") << c.in.size();
    }
  }
}

TEST(WriteBytes, AShortWriteCountsTheInputBytesWhoseOutputGotOut) {
  // With a file size limit of L bytes, "abcd\nef" (written as "abcd\r\nef") stops
  // after L bytes of output. A LF counts only when both its CR and LF got out.
  struct Case {
    bool text;
    long limit;
    std::size_t written;
  };
  // At limit 5 in text mode "abcd\r" gets out, but the line feed's second byte does not, so 4
  // input bytes count; at limit 6 the pair is complete and 5 count. In binary mode the same limit
  // of 5 lets "abcd\n" through as 5.
  const Case cases[] = {
      {true, 4, 4}, {true, 5, 4}, {true, 6, 5}, {true, 7, 6}, {true, 8, 7}, {true, 0, 0},
      {false, 5, 5}, {false, 0, 0},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("limited");
    const platform_test::ChildOutcome o = platform_test::run_in_child([&] {
      // The default action of SIGXFSZ would kill the child at the limit. Ignored, it makes the
      // write come up short or fail, and write_bytes can return its count.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{rlim_t(c.limit), rlim_t(c.limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
      const int fd = platform::create_file(path.c_str());
      // The count travels as the child's exit status, which holds 0 to 255. The input has 7 bytes,
      // so 99 can't be mistaken for a count.
      return int(platform::write_bytes(fd, bytes_of("abcd\nef"), c.text));
    });
    EXPECT_EQ(o.exit_code, int(c.written)) << "text " << c.text << " limit " << c.limit;
  }
}

// Sets TZ for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* rules) {
    // The old value is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", rules, 1);
    ::tzset();
  }
  ~TimeZone() {
    // An unset TZ and an empty one are different states, so a variable that was absent before is
    // removed again and not set to "".
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DosTime, StampsAreLocalTimeInTheTimeZoneRules) {
  struct Case {
    const char* tz;
    std::uint16_t date, time;
    std::int64_t expected;
  };
  // The date word holds years since 1980, month and day in 7, 4 and 5 bits; the time word holds
  // hour, minute and two-second units in 5, 6 and 5. So 0x52CF is 41, 6, 15, or 2021-06-15, and
  // 0x6DAF is 13, 45, 15, or 13:45:30. Zones east of UTC subtract their offset, those west add it.
  const Case cases[] = {
      {"UTC0", 0x0021, 0x0000, 315532800},          // 1980-01-01 00:00:00
      {"UTC0", 0x52CF, 0x6DAF, 1623764730},         // 2021-06-15 13:45:30
      {"UTC0", 0xFF9F, 0xBF7D, 4354819198},         // 2107-12-31 23:59:58, the last stamp
      {"UTC0", 0x4FA1, 0x0000, 1575158400},         // month 13 of 2019: December, 2019-12-01
      {"UTC0", 0x500F, 0x0000, 1579046400},         // month 0 of 2020: January, 2020-01-15
      {"UTC0", 0x5060, 0x0000, 1582934400},         // day 0 of March 2020: February 29
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0x52CF, 0x6DAF, 1623764730 - 7200},  // summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0x522F, 0x6DAF, 1610718330 - 3600},  // 2021-01-15, winter
      {"EST5EDT,M3.2.0,M11.1.0", 0x52CF, 0x6DAF, 1623764730 + 4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", 0x0021, 0x0000, 315532800 + 5 * 3600},
  };
  ScratchDir dir;
  dir.write_file("f", "x");
  const std::string path = dir.file("f");
  for (const Case& c : cases) {
    // Scoped to one pass, so the previous TZ is back before the next case sets its own.
    const TimeZone zone(c.tz);
    EXPECT_EQ(platform::dos_local_to_time(c.date, c.time), c.expected) << c.tz << ' ' << c.date;

    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_TRUE(platform::set_file_time_dos(fd, c.date, c.time));
    ::close(fd);
    EXPECT_EQ(platform::file_status(path.c_str()).mtime, c.expected);

    // Two seconds later (the last stamp's 23:59:60 carries into the next day).
    ASSERT_TRUE(stamp(path, c.date, std::uint16_t(c.time + 1)));
    // Adding 1 to the time word adds one two-second unit, hence 2 in the result.
    EXPECT_EQ(platform::file_status(path.c_str()).mtime, c.expected + 2);
  }
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the permission bits. A failed stat gives 0, which
  // matches none of the modes the tests expect.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DosAttributes, ReadOnlyClearsTheWriteBitsAndTheOthersChangeNothing) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  dir.write_file("f", "x");
  ::chmod(path.c_str(), 0664);
  EXPECT_TRUE(platform::apply_dos_attributes(path.c_str(), pelmora::DOS_ATTR_HIDDEN | pelmora::DOS_ATTR_SYSTEM |
                                                               pelmora::DOS_ATTR_ARCHIVE | pelmora::DOS_ATTR_DIRECTORY));
  EXPECT_EQ(mode_of(path), 0664u);
  EXPECT_TRUE(platform::apply_dos_attributes(path.c_str(), pelmora::DOS_ATTR_READ_ONLY | pelmora::DOS_ATTR_ARCHIVE));
  // 0664 less the write bits 0222 leaves 0444.
  EXPECT_EQ(mode_of(path), 0444u);
  EXPECT_FALSE(platform::apply_dos_attributes(dir.file("missing").c_str(), pelmora::DOS_ATTR_READ_ONLY));
}

TEST(DosFiles, CreationModesAreTheUsualOnesLessTheUmask) {
  ScratchDir dir;
  for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
    // The umask belongs to the whole process, so it is put back before the assertions: a failing
    // ASSERT returns from the test at once.
    const mode_t old = ::umask(mask);
    // The name carries the mask in decimal, so 022 gives "m18" and 0 gives "m0", whose folder
    // "m0.d" the check after the loop relies on.
    const std::string name = 'm' + std::to_string(mask);
    const int fd = platform::create_file(dir.file(name).c_str());
    const bool made = platform::make_directory(dir.file(name + ".d").c_str());
    ::umask(old);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_of(dir.file(name)), 0666u & ~mask);
    EXPECT_EQ(mode_of(dir.file(name + ".d")), 0777u & ~mask);
  }
  EXPECT_FALSE(platform::make_directory(dir.file("m0.d").c_str())) << "exists already";
  EXPECT_LT(platform::create_file(dir.file("no/such/folder").c_str()), 0);
}

TEST(DosFiles, CreateTruncatesAnExistingFile) {
  ScratchDir dir;
  // Longer than the new text on purpose: without truncation the file would read "new contents".
  dir.write_file("f", "old contents");
  const int fd = platform::create_file(dir.file("f").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::write_bytes(fd, bytes_of("new"), false), 3u);
  ::close(fd);
  EXPECT_EQ(contents(dir, "f"), "new");
}

TEST(DosFiles, StatusReportsExistenceSizeTimeAndFolders) {
  ScratchDir dir;
  dir.write_file("five", "12345");
  // Set before the stamp, which is read as local time; 0x0001 is then two seconds past 1980-01-01
  // 00:00:00 UTC, or 315532802.
  const TimeZone zone("UTC0");
  ASSERT_TRUE(stamp(dir.file("five"), 0x0021, 0x0001));
  const platform::FileStatus f = platform::file_status(dir.file("five").c_str());
  EXPECT_TRUE(f.exists);
  EXPECT_FALSE(f.is_directory);
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.mtime, 315532802);

  const platform::FileStatus d = platform::file_status(dir.path.c_str());
  EXPECT_TRUE(d.exists);
  EXPECT_TRUE(d.is_directory);

  EXPECT_FALSE(platform::file_status(dir.file("absent").c_str()).exists);
}

}  // namespace
