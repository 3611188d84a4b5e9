// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Wildcard matching of member names against the shell's member pattern.
//
// "*" matches any run of characters and "?" any one character, "/" included. "[set]"
// matches one character of the set: "!" or "^" first negates it, "a-z" is a range (either
// order), and a backslash makes the next character literal inside a set only. Bytes
// compare as signed 8-bit values, which orders ranges with bytes 0x80 and above. When the
// current member's record has LOWERCASE_NAME, capitals of the pattern outside sets are
// lowered before they are compared, since the name was lowered when it was read.
#pragma once

namespace corvune {

inline constexpr int MATCH_OK = 1;               // the rest of the name matches the rest of the pattern
inline constexpr int MATCH_PATTERN_ENDED = 2;    // the pattern ended while name characters remain
inline constexpr int MATCH_NAME_ENDED = 3;       // the name ended while pattern characters remain
inline constexpr int MATCH_SET_REFUSED = 4;      // a bracket set did not accept the name character
inline constexpr int MATCH_DIFFERENT = 5;        // an ordinary pattern character differs
inline constexpr int MATCH_BAD_PATTERN = 6;      // unclosed or empty set, or a range without an end

// 1 when the whole `name` matches the whole `pattern`, else 0.
int name_matches_pattern(const char* name, const char* pattern);

// The rest of `name` against the rest of `pattern`: one of the MATCH_ results.
int match_from(const char* pattern, const char* name);

// `pattern` at a star: MATCH_OK, MATCH_NAME_ENDED or MATCH_BAD_PATTERN.
int match_after_star(const char* pattern, const char* name);

}  // namespace corvune
