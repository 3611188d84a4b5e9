// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tessick/frontend/driver.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/channel.hpp"
#include "shared/decimal.hpp"
#include "tessick/decode/archive_stream.hpp"
#include "tessick/frontend/ahead.hpp"
#include "tessick/frontend/extract.hpp"
#include "tessick/frontend/headers.hpp"
#include "tessick/frontend/listing.hpp"
#include "tessick/frontend/run.hpp"

namespace tessick {

// Turns the command line into the run-wide state, then either sends the offset of an archive's
// first header or walks the archive member by member, and returns the exit code. The settings and
// the current member's header travel in `run`, which the listing, extract and ahead code read as
// well, so tessick_main fills it before any archive is opened. A fatal condition is sent to the
// shell where it is met and comes back up as a Status. A member with a bad CRC-32 is only counted,
// and the walk goes on to the next one.
RunState run;

void reset_all_state() { run = RunState{}; }

void send_to_shell(std::string_view text) {
  platform::send_message(run.shell_hwnd, pelmora::WM_REPORT_LINE, text);
}

Status fatal_error(FatalFormat format, std::string_view text) {
  // snprintf needs a terminated string, which a string_view does not promise.
  const std::string argument(text);
  const int count = int(run.bad_member_count);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The first pass only measures; a negative result gives an empty message. Both arguments are
  // always passed, text first, so a format that prints the count has to consume the text before
  // it.
  const int n = std::snprintf(nullptr, 0, format.c_str(), argument.c_str(), count);
  std::string message(std::size_t(n > 0 ? n : 0), '\0');
  std::snprintf(message.data(), message.size() + 1, format.c_str(), argument.c_str(), count);
#pragma GCC diagnostic pop
  send_to_shell(message);
  return Status::FATAL;
}

std::string apply_extension_rule(std::string name) {
  if (!name.empty() && name.back() == '.') {
    // The dot asks for a name without extension: "data." becomes "data", not "data.arj".
    name.pop_back();
    return name;
  }
  // Only "/" separates the name part here; a dot anywhere after the last one counts.
  const std::size_t slash = name.rfind('/');
  const std::size_t part = slash == std::string::npos ? 0 : slash + 1;
  // Searching from `part` keeps dots in directories out of it: "v1.2/data" becomes
  // "v1.2/data.arj".
  if (name.find('.', part) == std::string::npos) name += ".arj";
  return name;
}

namespace {

// For a person whose command line was refused (too few arguments, an unknown command):
// the forms and the commands, after the run's own texts. A shell builds its command
// lines itself and receives only the records.
constexpr std::string_view USAGE =
    "Usage: tessick COMMAND ARCHIVE[.arj] SHELL_HWND [PROGRESS_HWND]\n"
    "       tessick MEMBER ARCHIVE[.arj] SHELL_HWND [PROGRESS_HWND]\n"
    "       tessick COMMAND ARCHIVE[.arj] SHELL_HWND -999|-998\n"
    "COMMAND is one letter, in either case:\n"
    "  l  list the members               t  test the members' CRC-32\n"
    "  e  extract without the paths      x  extract with the stored paths\n"
    "MEMBER (longer than one letter): extract that member only, with its path.\n"
    "-999 (-998): only send the offset of the first ARJ header (ZIP local header).\n"
    "SHELL_HWND, PROGRESS_HWND: the shell's window handles; at a terminal any\n"
    "number, such as 0.\n"
    "See man tessick.\n";

bool known_command(char letter) { return letter == 'E' || letter == 'L' || letter == 'T' || letter == 'X'; }

Status locate_mode() {
  const bool zip_mode = run.progress_hwnd == LOCATE_ZIP;
  if (zip_mode) {
    run.id_first = ZIP_ID_FIRST;
    run.id_second = ZIP_ID_SECOND;
  }
  ArchiveStream archive;
  if (!archive.open(run.archive_name.c_str())) return fatal_error(MSG_CANT_OPEN, run.archive_name);
  std::int32_t offset;
  // A negative offset, which run_archive refuses, is no failure here and is sent as it stands.
  if (locate_archive_start(archive, zip_mode, offset) != Status::OK) return Status::FATAL;
  send_to_shell(std::to_string(offset));
  return Status::OK;
}

Status run_archive() {
  // Declared before `ahead`, so destroyed after it: the file has to stay open while the workers
  // live.
  ArchiveStream archive;
  if (!archive.open(run.archive_name.c_str())) return fatal_error(MSG_CANT_OPEN, run.archive_name);
  std::int32_t offset;
  if (locate_archive_start(archive, false, offset) != Status::OK) return Status::FATAL;
  if (offset < 0) return fatal_error(MSG_NOT_ARJ, run.archive_name);
  archive.seek(std::uint64_t(offset));
  bool loaded;
  if (load_header(archive, true, loaded) != Status::OK) return Status::FATAL;
  if (!loaded) return fatal_error(MSG_INVALID_COMMENT_HEADER);
  // Kept now, because the loop's load_header calls replace the entry with the members' headers.
  run.archive_date = stamp_text(run.headers.entry.entry_stamp);

  // Workers decode the members ahead, if the run has more than one thread.
  const std::unique_ptr<AheadDecoder> ahead = run.command_letter != 'L' ? start_ahead(archive) : nullptr;
  int listed = 0;
  // Counts every member header, skipped members included, to match the planner's index that take()
  // looks up.
  for (std::size_t member = 0;; ++member) {
    // Reads at the archive's current position, so each case below has to leave it just past the
    // member's data.
    if (load_header(archive, false, loaded) != Status::OK) return Status::FATAL;
    if (!loaded) break;
    switch (run.command_letter) {
      case 'L':
        listing_line(listed++);
        skip_member_data(archive);
        break;
      case 'T':
        if (test_member(archive, ahead.get(), member) != Status::OK) return Status::FATAL;
        break;
      default:  // E and X
        if (extract_member(archive, ahead.get(), member) != Status::OK) return Status::FATAL;
        break;
    }
  }
  if (run.command_letter == 'L') listing_totals(listed);
  if (run.command_letter == 'T') send_to_shell("No errors found in file \n" + run.archive_name);
  return Status::OK;
}

}  // namespace

int tessick_main(int argc, char** argv) {
  if (argc < 4) {
    platform::message_box(ABOUT_CAPTION, ABOUT_TEXT, pelmora::MB_ICONINFORMATION | pelmora::MB_OK);
    platform::console_note(USAGE);
    return EXIT_FATAL;
  }
  const std::string_view command = argv[1];
  char letter = command.empty() ? '\0' : command[0];
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  run.command_letter = letter;
  if (command.size() > 1) {
    // A longer command is a member name: "readme" first gives the letter R, then becomes the
    // filter with command X.
    run.name_filter = std::string(command.substr(0, ARGUMENT_TEXT_MAX));
    run.command_letter = 'X';
  }
  run.shell_hwnd = pelmora::Hwnd(std::uint32_t(pelmora::decimal_value(argv[3])));
  // Only the low 16 bits count, taken as signed: -999 is 0xFC19 and stays -999, while 65536
  // becomes 0.
  run.progress_hwnd = argc > 4 ? std::int16_t(std::uint16_t(std::uint32_t(pelmora::decimal_value(argv[4])))) : 0;
  run.archive_name = apply_extension_rule(std::string(std::string_view(argv[2]).substr(0, ARGUMENT_TEXT_MAX)));
  run.bad_member_count = 0;
  run.id_first = ARJ_ID_FIRST;
  run.id_second = ARJ_ID_SECOND;

  Status status;
  // Tested before the command letter, so a locate run accepts any command.
  if (run.progress_hwnd == LOCATE_ARJ || run.progress_hwnd == LOCATE_ZIP) {
    status = locate_mode();
  } else if (!known_command(run.command_letter)) {
    // The view has length 0 for an empty command, so the text shows empty quotes instead of a NUL.
    status = fatal_error(MSG_UNKNOWN_COMMAND, std::string_view(&run.command_letter, letter == '\0' ? 0 : 1));
    platform::console_note(USAGE);
  } else {
    status = run_archive();
  }
  if (status != Status::OK) return EXIT_FATAL;
  // Reached only when the walk finished, so the count covers the whole archive.
  if (run.bad_member_count > 0) {
    (void)fatal_error(MSG_FOUND_ERRORS, "");
    return EXIT_FATAL;
  }
  return EXIT_OK;
}

}  // namespace tessick
