// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/run/shell.hpp"

#include <algorithm>
#include <cstdio>

#include "corvune/run/options.hpp"
#include "platform/channel.hpp"

namespace corvune {

// Formats text and passes it to the shell window or a message box. The message number is picked
// anew at each call, so lines sent before the scan meets n or v go out as WM_REPORT_LINE.
void send_to_shell(std::string_view text) {
  const unsigned number = options.never_overwrite ? pelmora::WM_SETTEXT : pelmora::WM_REPORT_LINE;
  platform::send_message(options.shell_hwnd, number, text);
}

void send_set_text(std::string_view text) {
  platform::send_message(options.shell_hwnd, pelmora::WM_SETTEXT, text);
}

// `buffer` must hold at least one byte, since the failure path writes buffer[0] and the cut
// subtracts 1 from the size.
std::string_view format_line(std::span<char> buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (n < 0) {
    buffer[0] = '\0';
    return {buffer.data(), 0};
  }
  return {buffer.data(), std::min<std::size_t>(std::size_t(n), buffer.size() - 1)};
}

void send_formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // No argument may point into run.line_buffer, which is overwritten here.
  const int n = std::vsnprintf(run.line_buffer.data(), run.line_buffer.size(), format, args);
  va_end(args);
  // vsnprintf returns the uncut length: 1500 characters give 1023 here.
  const std::size_t length = n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), run.line_buffer.size() - 1);
  send_to_shell({run.line_buffer.data(), length});
}

void warning_box(std::string_view text) {
  platform::message_box("Pelmora Unzip", text, pelmora::MB_ICONEXCLAMATION);
}

}  // namespace corvune
