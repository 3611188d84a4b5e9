// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Wildcard matching of member names: the case table, the lower-case rule, backslashes,
// signed byte ranges, the detailed results, and agreement with a plain recursive matcher
// on many generated patterns.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "corvune/archive/headers.hpp"
#include "corvune/extract/wildcard.hpp"

namespace {

using namespace corvune;

// Points current_member at a record of its own with or without LOWERCASE_NAME.
class MemberCase {
 public:
  // The old pointer is saved before it is replaced and put back by the destructor, so these
  // objects can nest: check_rows makes one inside tests that already hold one.
  explicit MemberCase(bool lowercase) : saved_(headers.current_member) {
    record_.flags = lowercase ? LOWERCASE_NAME : 0;
    headers.current_member = &record_;
  }
  ~MemberCase() { headers.current_member = saved_; }

 private:
  MemberRecord record_;
  MemberRecord* saved_;
};

struct Row {
  std::string pattern;
  std::string name;
  bool matches;
};

// Row holds the pattern first, while name_matches_pattern takes the name first. A wanted match is
// compared with exactly 1, not just with any non-zero result.
void check_rows(std::initializer_list<Row> rows, bool lowercase = false) {
  MemberCase member(lowercase);
  for (const Row& row : rows)
    EXPECT_EQ(name_matches_pattern(row.name.c_str(), row.pattern.c_str()), row.matches ? 1 : 0)
        << "pattern [" << row.pattern << "] name [" << row.name << "]" << (lowercase ? " lowercase" : "");
}

// A slash is an ordinary character here, so "?" matches "/" and "*" runs across directories. "[]"
// and "[!]" match nothing, not even "]".
TEST(Wildcard, CaseTable) {
  check_rows({
      {"*", "", true},           {"*", "any/name.txt", true}, {"", "", true},          {"", "x", false},
      {"*.txt", "a/b.txt", true}, {"a*", "a", true},           {"a*", "abc", true},     {"a**", "a", true},
      {"a**", "abc", true},      {"a*?", "a", false},         {"?", "", false},        {"??", "x", false},
      {"[a-c]x", "bx", true},    {"[c-a]x", "bx", true},      {"[!a-c]x", "bx", false}, {"[!a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},  {"[^a-c]x", "dx", true},     {"[]", "]", false},      {"[]", "", false},
      {"[!]", "x", false},       {"[!]", "]", false},         {"[abc", "a", false},    {"[abc", "x", false},
      {"?", "/", true},          {"a?c", "a/c", true},        {"*/*", "dir/f", true},  {"*/*", "f", false},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"*a", "aba", true},     {"*ab", "aaab", true},
      {"*[0-9]", "file7", true}, {"*[0-9]", "file", false},   {"a?*", "ab", true},     {"*?*?", "x", false},
      {"x", "X", false},         {"X", "x", false},
  });
}

TEST(Wildcard, LowercaseNameLowersPatternLettersOutsideSets) {
  check_rows({{"README.TXT", "readme.txt", true},
              {"*.TXT", "readme.txt", true},
              {"R*ME.TXT", "readme.txt", true},
              {"R?ADME.TXT", "readme.txt", true},
              {"[R]EADME.TXT", "readme.txt", false},
              {"[r]EADME.TXT", "readme.txt", true},
              {"*[T]", "readme.txt", false},
              {"readme.txt", "readme.txt", true},
              {"README.TXT", "README.TXT", false}},  // the name is lowered when read, never here
             true);
  check_rows({{"README.TXT", "readme.txt", false},
              {"*.TXT", "readme.txt", false},
              {"README.TXT", "README.TXT", true}});
  // Only A to Z are lowered: an OEM capital stays.
  check_rows({{"\x8e", "\x84", false}, {"\x8e", "\x8e", true}}, true);
}

// Each backslash is doubled by C++: "[a\\-c]" is a set of "a", "-" and "c", so "b" is refused. In
// "[a-\\]]" the escaped bracket is the upper end, giving the reversed range 0x5D to 0x61, which
// holds "^" (0x5E).
TEST(Wildcard, BackslashIsOrdinaryOutsideSetsAndEscapesInside) {
  check_rows({
      {"\\x", "\\x", true},  {"\\x", "x", false},  {"\\*", "\\abc", true}, {"[\\]]", "]", true},
      {"[\\]]", "\\", false}, {"[\\\\]", "\\", true}, {"[\\-]", "-", true},  {"[a\\-c]", "b", false},
      {"[a\\-c]", "-", true}, {"[\\!a]", "!", true}, {"[!\\!]", "!", false}, {"[a-\\]]", "]", true},
      {"[a-\\]]", "^", true}, {"[a-]", "a", false}, {"[a-", "a", false},    {"[a-\\", "a", false},
      {"[ab\\", "x", false},  {"[a\\", "a", false},
  });
}

TEST(Wildcard, RangesCompareSignedBytes) {
  const std::string range = "[\x7e-\xa0]";  // read as 0xA0 (-96) up to 0x7E (126)
  MemberCase member(false);
  // Starts at 1 because a zero byte would make the name empty.
  for (int byte = 1; byte < 256; ++byte) {
    const char name[2] = {char(byte), '\0'};
    // The refused bytes are 0x7F (127, above 126) and 0x80 to 0x9F (-128 to -97, below -96).
    const bool accepted = byte <= 0x7E || byte >= 0xA0;
    EXPECT_EQ(name_matches_pattern(name, range.c_str()), accepted ? 1 : 0) << byte;
  }
  check_rows({{"[\x80-\xff]", "\x90", true}, {"[\x80-\xff]", "a", false}, {"[\xff-\x01]", "\x01", true},
              {"[\xff-\x01]", "\x02", false}, {"[!\x80-\xff]", "\xc4", false}});
}

TEST(Wildcard, DetailedResults) {
  MemberCase member(false);
  struct Detail {
    const char* pattern;
    const char* name;
    int from;
  };
  // "[a" and "[!a" differ on the name "a": the first hits and then finds no closing bracket, the
  // second is refused before the bracket is looked for.
  const Detail details[] = {
      {"abc", "abc", MATCH_OK},          {"ab", "abc", MATCH_PATTERN_ENDED}, {"abc", "ab", MATCH_NAME_ENDED},
      {"ab**", "ab", MATCH_OK},          {"ab*?", "ab", MATCH_NAME_ENDED},  {"[b]", "a", MATCH_SET_REFUSED},
      {"[!a]", "a", MATCH_SET_REFUSED},  {"abd", "abc", MATCH_DIFFERENT},   {"[", "a", MATCH_BAD_PATTERN},
      {"[]a]", "a", MATCH_BAD_PATTERN},  {"[a", "a", MATCH_BAD_PATTERN},    {"[!a", "a", MATCH_SET_REFUSED},
      {"*x", "abc", MATCH_NAME_ENDED},   {"*[", "abc", MATCH_BAD_PATTERN},  {"a*[b-", "ab", MATCH_BAD_PATTERN},
      {"*?", "", MATCH_NAME_ENDED},      {"*", "", MATCH_OK},               {"x*", "", MATCH_NAME_ENDED},
      {"*b*x", "abab", MATCH_NAME_ENDED}, {"*c", "abc", MATCH_OK},
  };
  for (const Detail& d : details) EXPECT_EQ(match_from(d.pattern, d.name), d.from) << d.pattern << " " << d.name;
  EXPECT_EQ(match_after_star("*?c", "abc"), MATCH_OK);
  EXPECT_EQ(match_after_star("**?", ""), MATCH_NAME_ENDED);
  EXPECT_EQ(match_after_star("*[", "a"), MATCH_BAD_PATTERN);
}

// The matcher stated plainly, recursing at every star.
struct PlainMatcher {
  bool lower;
  signed char lowered(char c) const {
    if (lower && c >= 'A' && c <= 'Z') c = char(c + 32);
    return static_cast<signed char>(c);
  }
  // Expects p on the opening bracket. Only a return of 1 leaves p just past the closing one; after
  // any other result the caller must stop using it.
  static int set(const char*& p, signed char c) {
    ++p;
    bool negated = *p == '!' || *p == '^';
    if (negated) ++p;
    if (*p == ']') return 6;
    bool hit = false;
    // Stops at the first hit, leaving the rest of the set unread; without a hit it runs to the
    // closing bracket or returns 6 at the end of the pattern.
    while (*p != ']' && !hit) {
      if (*p == '\\') ++p;
      if (*p == '\0') return 6;
      signed char lo = static_cast<signed char>(*p++), hi = lo;
      if (*p == '-') {
        ++p;
        bool escaped = *p == '\\';
        if (escaped) ++p;
        if (*p == '\0' || (*p == ']' && !escaped)) return 6;
        hi = static_cast<signed char>(*p++);
      }
      // Both orders are tried, so "[c-a]" accepts "b" just as "[a-c]" does.
      hit = (lo <= c && c <= hi) || (hi <= c && c <= lo);
    }
    if (hit == negated) return 4;
    // Skips the members after the hit. An escaped bracket does not close the set, and a missing
    // close still makes the pattern malformed.
    while (*p != ']') {
      if (*p == '\\') ++p;
      if (*p == '\0') return 6;
      ++p;
    }
    ++p;
    return 1;
  }
  int from(const char* p, const char* s) const {
    for (; *p != '\0'; ++s) {
      // Tested before the star branch, so trailing stars match nothing: "ab**" on "ab" gives 1,
      // while "ab*?" still needs a character and gives 3.
      if (*s == '\0') {
        while (*p == '*') ++p;
        return *p == '\0' ? 1 : 3;
      }
      if (*p == '*') return after_star(p, s);
      if (*p == '?') {
        ++p;
      } else if (*p == '[') {
        int r = set(p, static_cast<signed char>(*s));
        if (r != 1) return r;
      } else {
        if (lowered(*p) != static_cast<signed char>(*s)) return 5;
        ++p;
      }
    }
    return *s == '\0' ? 1 : 2;
  }
  int after_star(const char* p, const char* s) const {
    // Further stars add nothing, but each question mark uses up one character: "*?c" on "abc"
    // drops "a" and then looks for "c" from "b".
    for (; *p == '*' || *p == '?'; ++p) {
      if (*p == '?' && *s++ == '\0') return 3;
    }
    if (*p == '\0') return 1;
    // A literal lets the loop skip positions that cannot start a match; a set has to be tried at
    // each one.
    const signed char c = *p == '[' ? '[' : lowered(*p);
    for (;; ++s) {
      int r = 0;
      if (c == '[' || static_cast<signed char>(*s) == c) r = from(p, s);
      if (*s == '\0') return 3;
      // A 3 ends the search because a later start leaves even less name: "*b*x" on "abab" stops at
      // the first "b". A 6 ends it too; 2, 4 and 5 move on to the next position.
      if (r == 1 || r == 3 || r == 6) return r;
    }
  }
};

TEST(Wildcard, AgreesWithThePlainMatcher) {
  // The fixed seed gives the same cases on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  const std::string pattern_alphabet = "ab*?[]!^-\\A\xa0";
  const std::string name_alphabet = "abAB]-\\!\xa0";
  auto draw = [&](const std::string& alphabet, std::size_t max_length) {
    std::string text(random() % (max_length + 1), ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
  };
  for (bool lowercase : {false, true}) {
    MemberCase member(lowercase);
    // Must get the same setting as the MemberCase above, or the two matchers would follow
    // different letter rules.
    const PlainMatcher plain{lowercase};
    for (int i = 0; i < 200000; ++i) {
      const std::string pattern = draw(pattern_alphabet, 9);
      const std::string name = draw(name_alphabet, 7);
      ASSERT_EQ(match_from(pattern.c_str(), name.c_str()), plain.from(pattern.c_str(), name.c_str()))
          << "pattern [" << pattern << "] name [" << name << "]";
      // after_star expects a pattern that begins at a star.
      if (!pattern.empty() && pattern[0] == '*') {
        ASSERT_EQ(match_after_star(pattern.c_str(), name.c_str()), plain.after_star(pattern.c_str(), name.c_str()))
            << "pattern [" << pattern << "] name [" << name << "]";
      }
    }
  }
}

TEST(Wildcard, LongPatternsNeedNoDeepStack) {
  MemberCase member(false);
  std::string pattern, name;
  // Each "*a" pair takes one "a", so a matcher that recursed at each star would go 100000 calls
  // deep.
  for (int i = 0; i < 100000; ++i) pattern += "*a";
  name.assign(100000, 'a');
  EXPECT_EQ(name_matches_pattern(name.c_str(), pattern.c_str()), 1);
  // Now only 99999 "a" characters remain for 100000 pairs, so the match must fail.
  name.back() = 'b';
  EXPECT_EQ(name_matches_pattern(name.c_str(), pattern.c_str()), 0);
}

}  // namespace
