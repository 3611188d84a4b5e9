// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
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
//
// Two steps: map_stored_name maps the name without asking the file system anything and
// says how the mapping ends; mapname then makes sure the folders are directories (one
// lookup of the deepest, folder by folder only when that is not one) and writes the texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "corvune/archive/input.hpp"

namespace corvune {

inline constexpr int MAPNAME_OK = 0;      // member_name holds the path to write
inline constexpr int MAPNAME_SKIP = 2;    // directory entry, or a missing directory may not be created
inline constexpr int MAPNAME_FAILED = 3;  // the name cannot be used; a line went to standard error

int mapname(bool may_create_directories);

// True when `path`, split at "/" and at "\", starts with a separator or has a component
// "." or "..".
bool path_leaves_tree(std::string_view path);

// The options a stored name is mapped by: j, s (clears `keep_spaces`) and V.
struct NameRules {
  bool junk_paths = false;
  bool keep_spaces = true;
  bool keep_version = false;
};

// What happens once every folder of a mapped name is a directory, and its texts (the
// stored name in brackets on standard error).
enum class NameEnding : std::uint8_t {
  FILE,               // result 0: member_name becomes the path
  DIRECTORY_ENTRY,    // result 2; "   Creating: %s" and "\n" when this call made a folder
  EMPTY_FOLDER,       // the next folder's name ends in an empty component (two separators in
                      // a row, say), so it is never found or made: result 2 when no folder
                      // may be made, else that name (path()) to the shell, then
                      // "mapame:  unable to process [%s]\n" and result 3
  UNSAFE_PATH,        // result 3 after "mapname:  unsafe path [%s]\n"
  CONVERSION_FAILED,  // result 3 after "mapname:  conversion of [%s] failed\n"
};

inline constexpr std::size_t MAPPED_NAME_SIZE = std::tuple_size_v<decltype(ArchiveInput::member_name)>;

// A stored name mapped: the folders to look up or make, in order, and how it ends. Every
// stored byte yields at most one mapped byte (a separator yields the "/"), so the mapped
// name of a stored name that fits in member_name fits there too.
struct MappedName {
  // NUL-terminated: the folders, each followed by "/", then the last component (FILE), or
  // the name of the folder that ended it (EMPTY_FOLDER).
  std::array<char, MAPPED_NAME_SIZE> text{};
  std::size_t length = 0;
  // Folder i is text[0, folder_end[i]). A folder is never empty and never leaves the tree;
  // it may hold a "/" of its own (a quoted separator), so the ends are kept, not found.
  std::array<std::uint16_t, MAPPED_NAME_SIZE> folder_end{};
  std::size_t folders = 0;
  NameEnding ending = NameEnding::FILE;

  std::string_view path() const { return {text.data(), length}; }
  std::string_view folder(std::size_t i) const { return {text.data(), folder_end[i]}; }
};

// Maps `stored` (shorter than MAPPED_NAME_SIZE, as in member_name) by `rules`; the file
// system is not asked. With `junk_paths` there are no folders.
MappedName map_stored_name(std::string_view stored, const NameRules& rules);

}  // namespace corvune
