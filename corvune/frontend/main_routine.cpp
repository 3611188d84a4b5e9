// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include <algorithm>
#include <new>
#include <string_view>

#include "corvune/archive/directory.hpp"
#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/archive/listing.hpp"
#include "corvune/extract/driver.hpp"
#include "corvune/extract/output.hpp"
#include "corvune/extract/wildcard.hpp"
#include "corvune/frontend/frontend.hpp"
#include "corvune/run/options.hpp"
#include "corvune/run/result.hpp"
#include "corvune/run/shell.hpp"
#include "platform/channel.hpp"
#include "platform/dosfile.hpp"
#include "shared/decimal.hpp"

namespace corvune {

namespace {

// Counters are 16-bit signed: values are kept modulo 2^16 as the original arithmetic did.
std::int16_t as16(int value) { return std::int16_t(std::uint16_t(value)); }
// Works in int and stops at 0, so a counter never goes negative here: lowered(1, 3) gives 0 and
// lowered(1000, 999) gives 1.
std::int16_t lowered(std::int16_t value, int by) { return as16(std::max(0, int(value) - by)); }

// For a person whose command line was refused (too few arguments, options refused): the
// form and the letters, after the run's own texts. A shell builds its command lines
// itself and receives only the records.
constexpr std::string_view USAGE =
    "Usage: corvune -OPTIONS ARCHIVE[.zip] SHELL_HWND [MEMBER_PATTERN PROGRESS_HWND]\n"
    "Extracts the members of a ZIP archive, unless an option lists or tests them.\n"
    "The first character of -OPTIONS is skipped; each one after it is a letter\n"
    "below, and a - before a letter turns it off:\n"
    "  l  list the members               v  list with details (sets U and n)\n"
    "  t  test the members' CRC-32       z  show only the archive comment\n"
    "  c  data to standard output        p  data alone to standard output\n"
    "  o  overwrite without asking       n  never overwrite\n"
    "  u  update: replace older files    f  freshen: update existing files only\n"
    "  j  no directories (junk paths)    a  text: LF written as CR LF\n"
    "  q  quieter (qq: quieter still)    s  spaces in names as underscores\n"
    "  U  names as stored, no last line  V  keep VMS version suffixes\n"
    "  x, e  no effect                   d  turned off (--d): as j\n"
    "SHELL_HWND, PROGRESS_HWND: the shell's window handles; at a terminal any\n"
    "number, such as 0. MEMBER_PATTERN: members to take (*, ?, [set]).\n"
    "See man corvune.\n";

}  // namespace

// Applies each letter to the options at once and judges combinations only after the last one, so a
// refused command line still leaves its changes behind.
int scan_options(const char* argument) {
  Options& o = options;
  int negation_count = 0;
  bool option_error = false;
  const char* p = argument;
  if (*p != '\0') ++p;  // the prefix character, whatever it is
  for (; *p != '\0'; ++p) {
    // The dash count lasts until a letter that leaves the switch by break; e, x and unknown
    // letters pass it on. In "--xq" the first dash is the skipped prefix, the second makes n 1, x
    // keeps it, and q lowers the quiet level by 1.
    const int n = negation_count;
    switch (*p) {
      case '-': ++negation_count; continue;
      case 'e':
      case 'x': continue;
      case 'a': o.text_mode = n ? 0 : 1; break;
      case 'c': o.to_stdout = n ? 0 : 1; break;
      case 'd': if (n) o.junk_paths = 1; break;
      // Freshen switches update along with it, so the checks on update below cover f as well:
      // "-cf" is refused through to_stdout and update.
      case 'f': o.freshen = o.update = n ? 0 : 1; break;
      case 'j': o.junk_paths = n ? 0 : 1; break;
      case 'l': o.list_level = n ? lowered(o.list_level, n) : as16(o.list_level + 1); break;
      case 'n': o.never_overwrite = n ? 0 : 1; break;
      case 'o':
        if (n) {
          o.replace_all = lowered(o.replace_all, n);
          o.replace_option = lowered(o.replace_option, n);
        } else {
          o.replace_all = as16(o.replace_all + 1);
          o.replace_option = as16(o.replace_option + 1);
        }
        break;
      case 'p':
        if (n) {
          // Lowering by the same 999 that p adds keeps what q counted: "-qp-p" goes 1, 1000, 1.
          o.quiet_level = lowered(o.quiet_level, 999);
          o.to_stdout = 0;
        } else {
          o.to_stdout = 1;
          o.quiet_level = as16(o.quiet_level + 999);
        }
        break;
      case 'q': o.quiet_level = n ? lowered(o.quiet_level, n) : as16(o.quiet_level + 1); break;
      case 's': o.keep_spaces = n ? 1 : 0; break;
      case 't': o.test_mode = n ? 0 : 1; break;
      case 'u': o.update = n ? 0 : 1; break;
      case 'U': o.keep_name_case = n ? 0 : 1; break;
      case 'v':
        // From 0 the level jumps to 2, so "-v" and "-lv" both end at 2 and "-vv" at 3.
        if (n) o.list_level = lowered(o.list_level, n);
        else o.list_level = o.list_level == 0 ? 2 : as16(o.list_level + 1);
        o.keep_name_case = 1;
        o.never_overwrite = 1;
        break;
      case 'V': o.keep_version = n ? 0 : 1; break;
      case 'z': o.comment_only = n ? lowered(o.comment_only, n) : as16(o.comment_only + 1); break;
      // An unknown letter does not stop the scan, so later letters still count and the combination
      // checks still run.
      default: option_error = true; continue;
    }
    negation_count = 0;
  }

  // Final values are tested, so a letter turned off again does not clash: "-at-a" passes.
  if ((o.text_mode && o.test_mode) || (o.text_mode && o.list_level) || (o.to_stdout && o.test_mode) ||
      (o.to_stdout && o.update) || (o.to_stdout && o.list_level) || (o.test_mode && o.update) ||
      (o.test_mode && o.list_level) || (o.update && o.list_level) || (o.freshen && o.never_overwrite)) {
    send_formatted("%s", "Error:   -at, -av, -ct, -cu, -cv, -fn, -tu, -tv, -uv combinations not allowed");
    option_error = true;
  }
  if (o.quiet_level && o.comment_only) o.quiet_level = 0;
  // Only replace_all gives way; replace_option keeps its count. This is a caution, not an error,
  // and v also leads here because it sets never_overwrite.
  if (o.replace_all && o.never_overwrite) {
    o.replace_all = 0;
    send_formatted("%s", "Caution:  both -n and -o specified; ignoring -o");
  }
  return option_error ? RESULT_BAD_OPTIONS : RESULT_NONE;
}

// Each step feeds the next: options decide how lines are sent, the archive must be found before
// buffers are allocated, and both buffers must be in place before the archive is processed.
int corvune_main(int argc, char** argv) {
  if (argc < 3) {
    platform::message_box("About", "Pelmora Unzip version 2.47", pelmora::MB_ICONINFORMATION);
    platform::console_note(USAGE);
    return RESULT_WARNING;
  }
  // The shell handle is read first so that the option lines reach the shell window.
  if (argc >= 4) options.shell_hwnd = pelmora::Hwnd(pelmora::decimal_value(argv[3]));
  if (scan_options(argv[1]) != RESULT_NONE) {
    platform::console_note(USAGE);
    return RESULT_BAD_OPTIONS;
  }

  run.archive_name = argv[2];
  platform::FileStatus status = platform::file_status(run.archive_name.c_str());
  // A directory of the given name does not count as the archive, so ".zip" is tried then too. The
  // suffix is added whatever the name ends in: a missing "a.zip" is looked up, and reported, as
  // "a.zip.zip".
  if (!status.exists || status.is_directory) {
    run.archive_name += ".zip";
    status = platform::file_status(run.archive_name.c_str());
    if (!status.exists) {
      send_formatted("Error: can't find zipfile [ %s ]", run.archive_name.c_str());
      return RESULT_NOT_FOUND;
    }
  }
  run.archive_size = status.size;

  // The count includes the program name, so 6 means that both the pattern and the progress handle
  // were given; they are taken only as a pair.
  if (argc == 6) {
    options.no_member_pattern = 0;
    options.member_pattern = argv[4];
    options.progress_hwnd = pelmora::Hwnd(pelmora::decimal_value(argv[5]));
  } else {
    options.no_member_pattern = 1;
  }

  // The nothrow form yields null instead of an exception, which lets the check below return
  // RESULT_NO_BUFFERS; the trailing () zeroes the bytes.
  run.input_buffer.reset(new (std::nothrow) std::uint8_t[INPUT_BUFFER_SIZE]());
  run.output_buffer.reset(new (std::nothrow) std::uint8_t[OUTPUT_BUFFER_SIZE]());
  if (!run.input_buffer || !run.output_buffer) {
    send_formatted("%s", "Error: can't allocate unzip buffers");
    return RESULT_NO_BUFFERS;
  }
  // These are borrowed pointers: run keeps ownership, so its buffers must outlive every use
  // through input and output.
  input.buffer = run.input_buffer.get();
  output.buffer = run.output_buffer.get();
  platform::set_console_data_on_stdout(options.to_stdout != 0);

  // The lambda binds the wildcard matcher and captures nothing, giving both walks the same
  // MemberWalk type. Any nonzero list level selects the listing; testing goes through
  // process_members.
  const MemberWalk listing = [] { return list_members(name_matches_pattern); };
  const int result = process_archive(options.list_level ? listing : process_members);
  // U and v suppress this line through keep_name_case; the outcome itself travels in the return
  // value.
  if (!options.keep_name_case) send_formatted("%s", "No Errors");
  return result;
}

}  // namespace corvune
