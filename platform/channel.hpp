// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Stand-in for the Windows 3.1 window-message services that the two programs use:
// SendMessage with a text, MessageBox and MessageBeep.
//
// Transport (chosen once per process, by the environment, in start_channel or on first use):
//   SHELL_CHANNEL=fd:N    one inherited stream socket, both directions;
//   SHELL_CHANNEL=fd:R,W  two pipes, R read by the program, W written by it;
//   unset  a person at a terminal: console rendering.
// A value that names no usable channel (another form, a descriptor that is not open, or
// not a socket or pipe open the way it is used) gives console rendering too, after one
// note on standard error that names the value and the reason.
// The record format is documented in docs/shell-protocol.md, console rendering in
// docs/platform.md. With a channel, SIGPIPE is ignored from process start: a shell that
// goes away makes writes fail instead of killing the program.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shared/shell_message.hpp"

namespace platform {

using pelmora::Hwnd;

// Called first thing in main with the program's name, which begins the note about an
// unusable SHELL_CHANNEL: the transport is chosen here, so the note comes before
// anything else the run writes.
void start_channel(const char* program_name);

// True when the run talks to a person (console rendering): no channel, and no in-process
// capture.
bool console_run();

// A text for a person alone (the usage): written on standard error, after what the
// program wrote to standard output, in console mode only. A shell receives nothing of it.
void console_note(std::string_view text);

// Delivers (hwnd, msg, text) to the shell and returns after the shell has handled it.
// A broken channel makes this a silent no-op.
void send_message(Hwnd hwnd, unsigned msg, std::string_view text);

// A progress percentage for the progress window (WM_SETTEXT); nothing for handle 0,
// which names no window. Over the channel it is an ordinary send. On a terminal it draws
// a bar on standard error where the cursor stands, when standard error is a terminal
// (and member data are not going to standard output on a terminal); 100 takes it away.
void send_progress(Hwnd hwnd, std::string_view percent_text);

// Takes a progress bar off the terminal before the program writes to the standard
// streams itself while a member is being decoded. Lines and boxes do this on their own.
void end_console_progress();

// Shows a modal box with no owner window and returns the button: IDOK, IDYES or IDNO.
// On a broken channel, OK boxes give IDOK and Yes/No questions IDNO.
int message_box(std::string_view caption, std::string_view text, unsigned style);

void message_beep(unsigned type);

// While member data go to standard output, console-mode shell lines go to standard error.
void set_console_data_on_stdout(bool on);

// Where a text from an archive (a member name, a comment) is about to go: into a shell
// line, into a box, or straight to standard output or standard error.
enum class ShownIn { SHELL_LINE, BOX, STANDARD_OUTPUT, STANDARD_ERROR };

// `text` from an archive as it may be shown there. Archive texts are ANSI (Windows-1252).
// When that place is a terminal (lines and boxes: in terminal mode, with their stream a
// terminal), they are shown in the terminal's character set, the one of the locale that
// the environment names (read once, without changing the process's own locale): in a
// UTF-8 locale each byte becomes its character in UTF-8; in any other the bytes stay, but
// 0x80-0x9F, which are control codes there, become '?'. Always, every control byte (below
// 0x20, and 0x7F) and the five bytes without a Windows-1252 character become '?', so that
// no escape sequence, carriage return or backspace from an archive can retitle the
// terminal or hide a line; `keep_line_ends` (comments) keeps LF and TAB. Elsewhere, and
// over the channel, the text stays as it is. The result stays valid for the next three
// calls.
const char* shown(const char* text, ShownIn where, bool keep_line_ends = false);

// shown() for a "%-Ns" of `width` columns: on a terminal the text is padded with blanks to
// `width` characters, so that the format, which counts bytes, adds nothing, and the
// columns stay where they are when a character takes more than one byte. Elsewhere the
// text stays as it is and the format pads it.
const char* shown_padded(const char* text, ShownIn where, std::size_t width);

// In-process capture, for unit tests: while set, every call is recorded here instead of
// being delivered, and boxes take their answers from `answers` (when empty: OK, and No
// to questions).
struct ChannelRecord {
  enum Kind { SEND, BOX, BEEP } kind;
  Hwnd hwnd;          // SEND
  unsigned number;    // SEND: message number; BOX: style; BEEP: type
  std::string caption;  // BOX
  std::string text;     // SEND, BOX
  int answer;           // BOX
  bool operator==(const ChannelRecord&) const = default;
};
struct ChannelCapture {
  std::vector<ChannelRecord> records;
  std::deque<int> answers;
};
void set_channel_capture(ChannelCapture* capture);

// Forgets the transport and the terminal's character set, so that the next call looks at
// SHELL_CHANNEL and the locale again (tests, fuzzing).
void channel_reset();

}  // namespace platform
