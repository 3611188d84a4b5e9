// Name mapping: turns a member's stored name (in `input.member_name`) into the path of the
// file to create, in place, and creates the directories that path needs.
//
// Stored names come from other systems: several dots, spaces, colons, VMS directory
// brackets and ";version" suffixes, control characters, and "/" or "\" as separators.
// Per component: the last "." of the stored component stays a dot and every other one
// becomes "_"; ":" becomes "_"; a space becomes "_" when `keep_spaces` is 0; ";" ends the
// name unless `keep_version` is set; "<...>" and "[...]" are dropped; control characters
// and 0xFF are dropped; Ctrl-V (0x16) copies the next byte unchanged. Separators become "/".
// With `junk_paths` only the last component is kept and nothing is created.
//
// The result never leaves the current directory tree: a path that is absolute or has a
// "." or ".." component (either separator counted) is refused before any directory of it
// is looked up or created.
#pragma once

#include <string_view>

namespace corvune {

inline constexpr int MAPNAME_OK = 0;      // member_name holds the path to write
inline constexpr int MAPNAME_SKIP = 2;    // directory entry, or a missing directory may not be created
inline constexpr int MAPNAME_FAILED = 3;  // the name cannot be used; a line went to standard error

int mapname(bool may_create_directories);

// True when `path`, split at "/" and at "\", starts with a separator or has a component
// "." or "..".
bool path_leaves_tree(std::string_view path);

}  // namespace corvune
