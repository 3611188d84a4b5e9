#include "corvune/extract/mapname.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "corvune/archive/input.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/shell.hpp"
#include "platform/channel.hpp"
#include "platform/dosfile.hpp"

namespace corvune {

namespace {

// A name as shown on standard error.
const char* err(const char* text) { return platform::shown(text, platform::ShownIn::STANDARD_ERROR); }

constexpr char QUOTE_NEXT = 0x16;  // Ctrl-V: the next byte is copied unchanged
constexpr std::size_t NAME_SIZE = std::tuple_size_v<decltype(ArchiveInput::member_name)>;

// Every stored byte yields at most one mapped byte (a separator yields the "/"), so a
// mapped path is never longer than the stored name: NAME_SIZE - 1 characters.
struct PathText {
  std::array<char, NAME_SIZE + 3> text{};
  std::size_t length = 0;

  void push(char c) {
    if (length + 1 < text.size()) text[length++] = c;
    text[length] = '\0';
  }
  void append(const PathText& other) {
    for (std::size_t i = 0; i < other.length; ++i) push(other.text[i]);
  }
  void clear() {
    length = 0;
    text[0] = '\0';
  }
  std::string_view view() const { return {text.data(), length}; }
  const char* c_str() const { return text.data(); }
};

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

enum class Lookup { DIRECTORY, MISSING, NOT_DIRECTORY };

// A prefix that is empty or ends with a separator comes from an empty component; it names
// no directory that could be looked up or created (MS-DOS refuses such paths; POSIX would
// take "" as missing and "a/" as "a", and "" + "/" would become an absolute path).
bool names_empty_component(std::string_view prefix) {
  return prefix.empty() || is_separator(prefix.back());
}

Lookup look_up(const PathText& prefix) {
  if (names_empty_component(prefix.view())) return Lookup::MISSING;
  const platform::FileStatus status = platform::file_status(prefix.c_str());
  if (!status.exists) return Lookup::MISSING;
  return status.is_directory ? Lookup::DIRECTORY : Lookup::NOT_DIRECTORY;
}

bool create_directory(const PathText& prefix) {
  if (names_empty_component(prefix.view())) return false;
  return platform::make_directory(prefix.c_str());
}

void report_unsafe(const char* stored_name) {
  std::fprintf(stderr, "mapname:  unsafe path [%s]\n", err(stored_name));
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

namespace {

// How a walk learns about the directories of the path. LOOK_UP asks the file system for
// each prefix in turn and creates the missing ones. TRY_DEEPEST takes every prefix for a
// directory and asks only for the deepest one, once the name is mapped: when that is a
// directory, so is every prefix (the system resolved them all), and the prefix-by-prefix
// walk would have found the same and done nothing else. For a path two or more folders
// deep that is fewer lookups. Anything else (the deepest prefix missing or not a folder,
// a prefix that would be refused) gives WALK_AGAIN, and the name is walked with LOOK_UP,
// from the start, before anything has been said.
enum class Walk { LOOK_UP, TRY_DEEPEST };
constexpr int WALK_AGAIN = -1;

int walk(bool may_create_directories, Walk how) {
  const char* const stored = input.member_name.data();
  const bool junk = options.junk_paths != 0;

  PathText prefix;     // mapped directories, each followed by "/"
  PathText component;  // mapped characters of the current component
  std::ptrdiff_t last_dot = -1;
  bool quote = false;
  char skip_until = '\0';
  bool stop = false;  // a ";" ended the name
  bool created_directory = false;

  auto restore_last_dot = [&] {
    if (last_dot >= 0) component.text[std::size_t(last_dot)] = '.';
    last_dot = -1;
  };

  for (const char* p = stored; *p != '\0' && !stop; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (quote) {
      component.push(char(c));
      quote = false;
      continue;
    }
    if (skip_until != '\0') {
      if (c == static_cast<unsigned char>(skip_until)) skip_until = '\0';
      continue;
    }
    if (is_separator(char(c))) {
      if (junk) {
        component.clear();
        last_dot = -1;
        continue;
      }
      restore_last_dot();
      PathText candidate = prefix;
      candidate.append(component);
      if (how == Walk::TRY_DEEPEST) {
        if (path_leaves_tree(candidate.view()) || names_empty_component(candidate.view())) return WALK_AGAIN;
        prefix = candidate;
        prefix.push('/');
        component.clear();
        continue;
      }
      // Checked before the file system sees the prefix: a quoted "." or separator must not
      // let a lookup or a mkdir reach outside the tree.
      if (path_leaves_tree(candidate.view())) {
        report_unsafe(stored);
        return MAPNAME_FAILED;
      }
      switch (look_up(candidate)) {
        case Lookup::MISSING:
          if (!may_create_directories) return MAPNAME_SKIP;
          if (!create_directory(candidate)) {
            send_to_shell(platform::shown(candidate.c_str(), platform::ShownIn::SHELL_LINE));
            std::fprintf(stderr, "mapame:  unable to process [%s]\n", err(stored));
            return MAPNAME_FAILED;
          }
          created_directory = true;
          break;
        case Lookup::NOT_DIRECTORY:
          std::fprintf(stderr, "mapname:  %s exists but is not a directory\n", err(candidate.c_str()));
          std::fprintf(stderr, "mapame:  unable to process [%s]\n", err(stored));
          return MAPNAME_FAILED;
        case Lookup::DIRECTORY:
          break;
      }
      prefix = candidate;
      prefix.push('/');
      component.clear();
      continue;
    }
    switch (c) {
      case QUOTE_NEXT:
        quote = true;
        break;
      case ' ':
        component.push(options.keep_spaces ? ' ' : '_');
        break;
      case '.':
        last_dot = std::ptrdiff_t(component.length);
        component.push('_');
        break;
      case ':':
        component.push('_');
        break;
      case ';':
        if (options.keep_version)
          component.push(';');
        else
          stop = true;  // the ";" and the rest are dropped
        break;
      case '<':
        skip_until = '>';
        break;
      case '[':
        skip_until = ']';
        break;
      default:
        // Printable ASCII and the OEM bytes 0x80 to 0xFE stay; control bytes, 0x7F and
        // 0xFF are dropped.
        if ((c >= 0x21 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) component.push(char(c));
        break;
    }
  }
  restore_last_dot();
  if (how == Walk::TRY_DEEPEST && prefix.length != 0) {
    PathText deepest = prefix;
    deepest.length -= 1;  // without its "/"
    deepest.text[deepest.length] = '\0';
    if (look_up(deepest) != Lookup::DIRECTORY) return WALK_AGAIN;
  }

  const std::size_t stored_length = std::strlen(stored);
  if (stored_length > 0 && stored[stored_length - 1] == '/') {
    if (created_directory) {
      std::fprintf(stderr, "   Creating: %s", err(stored));
      std::fprintf(stderr, "\n");
    }
    return MAPNAME_SKIP;
  }
  if (component.length == 0) {
    std::fprintf(stderr, "mapname:  conversion of [%s] failed\n", err(stored));
    return MAPNAME_FAILED;
  }
  PathText result;
  if (!junk) result = prefix;
  result.append(component);
  if (path_leaves_tree(result.view())) {
    report_unsafe(stored);
    return MAPNAME_FAILED;
  }
  if (result.length >= NAME_SIZE) {  // cannot happen: mapping never lengthens a name
    std::fprintf(stderr, "mapname:  conversion of [%s] failed\n", err(stored));
    return MAPNAME_FAILED;
  }
  std::memcpy(input.member_name.data(), result.text.data(), result.length + 1);
  return MAPNAME_OK;
}

}  // namespace

int mapname(bool may_create_directories) {
  input.member_name.back() = '\0';
  const int mapped = walk(may_create_directories, Walk::TRY_DEEPEST);
  return mapped != WALK_AGAIN ? mapped : walk(may_create_directories, Walk::LOOK_UP);
}

}  // namespace corvune
