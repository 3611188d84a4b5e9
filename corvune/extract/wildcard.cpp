// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/extract/wildcard.hpp"

#include "corvune/archive/headers.hpp"

namespace corvune {

namespace {

// Matching a star never needs to return to an earlier star: once the text after a star
// reaches the next star, that star's answer (match, name ended, bad pattern) is final for
// the earlier one too. So the search runs in a loop holding only the innermost star, with
// no recursion, and its cost is bounded by the name length times the pattern length.

constexpr int REACHED_STAR = 0;  // internal: the segment matched up to a star

struct Matcher {
  bool lower_pattern;

  signed char lowered(char c) const {
    if (lower_pattern && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return static_cast<signed char>(c);
  }

  // Bracket set at `p` (on "[") against the name character `c`. On acceptance returns
  // MATCH_OK and leaves `p` after the "]".
  static int bracket_set(const char*& p, signed char c) {
    ++p;
    bool negated = false;
    if (*p == '!' || *p == '^') {
      negated = true;
      ++p;
    }
    if (*p == ']') return MATCH_BAD_PATTERN;  // empty set: "]" is a member only when escaped
    bool accepted = false;
    while (*p != ']') {
      if (*p == '\\') ++p;
      if (*p == '\0') return MATCH_BAD_PATTERN;
      const auto lo = static_cast<signed char>(*p++);
      signed char hi = lo;
      if (*p == '-') {
        ++p;
        const bool escaped = *p == '\\';
        if (escaped) ++p;
        if (*p == '\0' || (*p == ']' && !escaped)) return MATCH_BAD_PATTERN;
        hi = static_cast<signed char>(*p++);
      }
      if ((lo <= c && c <= hi) || (hi <= c && c <= lo)) {
        accepted = true;
        break;
      }
    }
    if (accepted == negated) return MATCH_SET_REFUSED;
    if (accepted) {  // skip the rest of the set
      while (*p != ']') {
        if (*p == '\\') ++p;
        if (*p == '\0') return MATCH_BAD_PATTERN;
        ++p;
      }
    }
    ++p;  // the "]"
    return MATCH_OK;
  }

  static bool only_stars(const char* p) {
    while (*p == '*') ++p;
    return *p == '\0';
  }

  // Matches from (p, s) up to the end of the pattern or its next star. On REACHED_STAR,
  // `p` is on the star and `s` on the name character it starts from.
  int segment(const char*& p, const char*& s) const {
    while (*p != '\0') {
      if (*s == '\0') return only_stars(p) ? MATCH_OK : MATCH_NAME_ENDED;
      switch (*p) {
        case '*':
          return REACHED_STAR;
        case '?':
          ++p;
          break;
        case '[': {
          const int result = bracket_set(p, static_cast<signed char>(*s));
          if (result != MATCH_OK) return result;
          break;
        }
        default:
          if (lowered(*p) != static_cast<signed char>(*s)) return MATCH_DIFFERENT;
          ++p;
          break;
      }
      ++s;
    }
    return *s == '\0' ? MATCH_OK : MATCH_PATTERN_ENDED;
  }

  int after_star(const char* p, const char* s) const {
    for (;;) {
      // The run of stars and question marks; each "?" takes one name character.
      for (; *p == '*' || *p == '?'; ++p) {
        if (*p == '?') {
          if (*s == '\0') return MATCH_NAME_ENDED;
          ++s;
        }
      }
      if (*p == '\0') return MATCH_OK;
      const bool any_position = *p == '[';
      const signed char first = lowered(*p);
      for (;; ++s) {
        int result = MATCH_DIFFERENT;
        if (any_position || static_cast<signed char>(*s) == first) {
          const char* q = p;
          const char* t = s;
          result = segment(q, t);
          if (result == REACHED_STAR) {  // that star decides for this one too
            p = q;
            s = t;
            break;
          }
        }
        if (*s == '\0') return MATCH_NAME_ENDED;
        if (result == MATCH_OK || result == MATCH_NAME_ENDED || result == MATCH_BAD_PATTERN)
          return result;
      }
    }
  }

  int from(const char* p, const char* s) const {
    const int result = segment(p, s);
    return result == REACHED_STAR ? after_star(p, s) : result;
  }
};

Matcher current_matcher() {
  const MemberRecord* member = headers.current_member;
  return Matcher{member != nullptr && (member->flags & LOWERCASE_NAME) != 0};
}

}  // namespace

int match_from(const char* pattern, const char* name) { return current_matcher().from(pattern, name); }

int match_after_star(const char* pattern, const char* name) {
  return current_matcher().after_star(pattern, name);
}

int name_matches_pattern(const char* name, const char* pattern) {
  return match_from(pattern, name) == MATCH_OK ? 1 : 0;
}

}  // namespace corvune
