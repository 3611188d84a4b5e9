// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/extract/mapname.hpp"

#include <cstdio>
#include <cstring>
#include <optional>

#include "corvune/run/options.hpp"
#include "corvune/run/shell.hpp"
#include "platform/channel.hpp"
#include "platform/dosfile.hpp"

namespace corvune {

namespace {

constexpr char QUOTE_NEXT = 0x16;  // Ctrl-V: the next byte is copied unchanged

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

// The mapped characters of the component being read, and where the last stored "." of
// it went (it was written as "_" and becomes "." again when the component ends).
struct Component {
  static constexpr std::size_t NO_DOT = MAPPED_NAME_SIZE;

  std::array<char, MAPPED_NAME_SIZE> text{};
  std::size_t length = 0;
  std::size_t last_dot = NO_DOT;

  void push(char c) {
    if (length < text.size()) text[length++] = c;
  }
  void push_dot() {
    last_dot = length;
    push('_');
  }
  void end() {
    if (last_dot < length) text[last_dot] = '.';
  }
  void clear() {
    length = 0;
    last_dot = NO_DOT;
  }
  std::string_view view() const { return {text.data(), length}; }
};

void append(MappedName& mapped, std::string_view part) {
  for (const char c : part)
    if (mapped.length + 1 < mapped.text.size()) mapped.text[mapped.length++] = c;
  mapped.text[mapped.length] = '\0';
}

// A path that is empty or ends with a separator ends in an empty component; it names no
// directory that could be looked up or created (MS-DOS refuses such paths; POSIX would
// take "" as missing and "a/" as "a", and "" + "/" would become an absolute path).
bool names_empty_component(std::string_view path) { return path.empty() || is_separator(path.back()); }

// The stored bytes read one by one: the quoting, the bracketed parts dropped, and what
// every other byte but a separator adds to the component.
class StoredBytes {
 public:
  enum class Read { TAKEN, SEPARATOR, END_OF_NAME };

  explicit StoredBytes(const NameRules& rules) : rules_(rules) {}

  Read take(char byte, Component& component) {
    if (quote_) {
      component.push(byte);
      quote_ = false;
      return Read::TAKEN;
    }
    if (skip_until_ != '\0') {
      if (byte == skip_until_) skip_until_ = '\0';
      return Read::TAKEN;
    }
    if (is_separator(byte)) return Read::SEPARATOR;
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case QUOTE_NEXT:
        quote_ = true;
        break;
      case ' ':
        component.push(rules_.keep_spaces ? ' ' : '_');
        break;
      case '.':
        component.push_dot();
        break;
      case ':':
        component.push('_');
        break;
      case ';':
        if (!rules_.keep_version) return Read::END_OF_NAME;  // the ";" and the rest are dropped
        component.push(byte);
        break;
      case '<':
        skip_until_ = '>';
        break;
      case '[':
        skip_until_ = ']';
        break;
      default:
        // Printable ASCII and the OEM bytes 0x80 to 0xFE stay; control bytes, 0x7F and
        // 0xFF are dropped.
        if ((c >= 0x21 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) component.push(byte);
        break;
    }
    return Read::TAKEN;
  }

 private:
  NameRules rules_;
  bool quote_ = false;
  char skip_until_ = '\0';  // ">" or "]" inside a part that is dropped
};

// A component ended by a separator becomes the next folder, unless that folder would leave
// the tree or names nothing: decided before the file system sees it, so that a quoted "."
// or separator never lets a lookup or a mkdir reach outside the tree.
std::optional<NameEnding> add_folder(MappedName& mapped, Component& component) {
  component.end();
  append(mapped, component.view());
  if (path_leaves_tree(mapped.path())) return NameEnding::UNSAFE_PATH;
  if (names_empty_component(mapped.path())) return NameEnding::EMPTY_FOLDER;
  mapped.folder_end[mapped.folders++] = std::uint16_t(mapped.length);
  append(mapped, "/");
  component.clear();
  return std::nullopt;
}

// The last component, at the end of the stored name.
NameEnding add_file(MappedName& mapped, Component& component, std::string_view stored) {
  component.end();
  // Only the stored name's own "/" at its end marks a directory entry.
  if (!stored.empty() && stored.back() == '/') return NameEnding::DIRECTORY_ENTRY;
  if (component.length == 0) return NameEnding::CONVERSION_FAILED;
  append(mapped, component.view());
  if (path_leaves_tree(mapped.path())) return NameEnding::UNSAFE_PATH;
  return NameEnding::FILE;
}

// Maps `stored` into `mapped` and says how the mapping ends.
NameEnding map_into(MappedName& mapped, std::string_view stored, const NameRules& rules) {
  if (stored.size() >= MAPPED_NAME_SIZE) return NameEnding::CONVERSION_FAILED;
  StoredBytes bytes(rules);
  Component component;
  for (const char byte : stored) {
    const StoredBytes::Read read = bytes.take(byte, component);
    if (read == StoredBytes::Read::END_OF_NAME) break;
    if (read != StoredBytes::Read::SEPARATOR) continue;
    if (rules.junk_paths) {
      component.clear();  // only the last component counts
      continue;
    }
    if (const std::optional<NameEnding> ending = add_folder(mapped, component)) return *ending;
  }
  return add_file(mapped, component, stored);
}

}  // namespace

bool path_leaves_tree(std::string_view path) {
  if (!path.empty() && is_separator(path.front())) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return true;
    start = end + 1;
  }
  return false;
}

MappedName map_stored_name(std::string_view stored, const NameRules& rules) {
  MappedName mapped;
  mapped.ending = map_into(mapped, stored, rules);
  return mapped;
}

namespace {

// A name as shown on standard error.
const char* err(const char* text) { return platform::shown(text, platform::ShownIn::STANDARD_ERROR); }

// A folder of a mapped name, NUL-terminated for the file system.
class FolderPath {
 public:
  FolderPath(const MappedName& mapped, std::size_t i) {
    const std::string_view folder = mapped.folder(i);
    std::memcpy(text_.data(), folder.data(), folder.size());
    text_[folder.size()] = '\0';
  }
  const char* c_str() const { return text_.data(); }

 private:
  std::array<char, MAPPED_NAME_SIZE> text_;
};

enum class Lookup { DIRECTORY, MISSING, NOT_DIRECTORY };

Lookup look_up(const FolderPath& folder) {
  const platform::FileStatus status = platform::file_status(folder.c_str());
  if (!status.exists) return Lookup::MISSING;
  return status.is_directory ? Lookup::DIRECTORY : Lookup::NOT_DIRECTORY;
}

int unable_to_process(const char* stored) {
  std::fprintf(stderr, "mapame:  unable to process [%s]\n", err(stored));
  return MAPNAME_FAILED;
}

// A folder that is missing and was not made: its path goes to the shell.
int folder_not_made(const char* folder, const char* stored) {
  send_to_shell(platform::shown(folder, platform::ShownIn::SHELL_LINE));
  return unable_to_process(stored);
}

struct Folders {
  int result = MAPNAME_OK;  // MAPNAME_OK: every folder is a directory
  bool made = false;        // this call made one of them
};

// Makes every folder of `mapped` a directory, or ends the member at the first that is not
// one and cannot become one (its texts written). One lookup of the deepest folder: when it
// is a directory, the system has resolved every folder above it as one, and nothing is to
// be made or said. Otherwise the folders are looked up and made from the top down.
Folders make_folders(const MappedName& mapped, bool may_create_directories, const char* stored) {
  Folders folders;
  if (mapped.folders == 0) return folders;
  const std::size_t deepest = mapped.folders - 1;
  const Lookup deepest_found = look_up(FolderPath(mapped, deepest));
  if (deepest_found == Lookup::DIRECTORY) return folders;
  for (std::size_t i = 0; i < mapped.folders; ++i) {
    const FolderPath folder(mapped, i);
    // The deepest's lookup stands when the walk gets there: the folders above it were all
    // found as they were at that lookup, or one was just made, and then it is still missing.
    switch (i == deepest ? deepest_found : look_up(folder)) {
      case Lookup::MISSING:
        if (!may_create_directories) return {MAPNAME_SKIP, folders.made};
        if (!platform::make_directory(folder.c_str())) return {folder_not_made(folder.c_str(), stored), folders.made};
        folders.made = true;
        break;
      case Lookup::NOT_DIRECTORY:
        std::fprintf(stderr, "mapname:  %s exists but is not a directory\n", err(folder.c_str()));
        return {unable_to_process(stored), folders.made};
      case Lookup::DIRECTORY:
        break;
    }
  }
  return folders;
}

// The mapping's end, once its folders are directories.
int finish(const MappedName& mapped, bool made_folder, bool may_create_directories, const char* stored) {
  switch (mapped.ending) {
    case NameEnding::FILE:
      std::memcpy(input.member_name.data(), mapped.text.data(), mapped.length + 1);
      return MAPNAME_OK;
    case NameEnding::DIRECTORY_ENTRY:
      if (made_folder) {
        std::fprintf(stderr, "   Creating: %s", err(stored));
        std::fprintf(stderr, "\n");
      }
      return MAPNAME_SKIP;
    case NameEnding::EMPTY_FOLDER:
      return may_create_directories ? folder_not_made(mapped.text.data(), stored) : MAPNAME_SKIP;
    case NameEnding::UNSAFE_PATH:
      std::fprintf(stderr, "mapname:  unsafe path [%s]\n", err(stored));
      return MAPNAME_FAILED;
    case NameEnding::CONVERSION_FAILED:
      break;
  }
  std::fprintf(stderr, "mapname:  conversion of [%s] failed\n", err(stored));
  return MAPNAME_FAILED;
}

}  // namespace

int mapname(bool may_create_directories) {
  input.member_name.back() = '\0';
  const char* const stored = input.member_name.data();
  const NameRules rules{options.junk_paths != 0, options.keep_spaces != 0, options.keep_version != 0};
  const MappedName mapped = map_stored_name(stored, rules);
  const Folders folders = make_folders(mapped, may_create_directories, stored);
  if (folders.result != MAPNAME_OK) return folders.result;
  return finish(mapped, folders.made, may_create_directories, stored);
}

}  // namespace corvune
