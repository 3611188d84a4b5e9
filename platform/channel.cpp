// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Window messages, boxes and beeps, delivered over the shell channel or rendered on the
// console. The record format is in docs/shell-protocol.md; console rendering in
// docs/platform.md.
#include "platform/channel.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/interrupt.hpp"
#include "platform/oem.hpp"

namespace platform {
namespace {

enum class Transport { UNSET, CONSOLE, CHANNEL };
enum class Charset { UNSET, UTF8, OTHER };  // of the terminal, as the locale names it

struct ChannelState {
  Transport transport = Transport::UNSET;
  int read_fd = -1;
  int write_fd = -1;
  bool is_socket = false;
  bool broken = false;
  bool data_on_stdout = false;
  std::size_t bar_width = 0;    // columns of the progress bar on the terminal, 0: none drawn
  int stderr_is_terminal = -1;  // -1 until asked
  int stdout_is_terminal = -1;
  Charset charset = Charset::UNSET;
  std::string record;           // reused for every record
  ChannelCapture* capture = nullptr;
};
ChannelState state;

// Parses "fd:N" or "fd:R,W"; false for anything else.
bool parse_channel_setting(const char* setting, int& read_fd, int& write_fd) {
  if (setting == nullptr || std::strncmp(setting, "fd:", 3) != 0) return false;
  const char* p = setting + 3;
  auto number = [&p](int& fd) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      if (v > 1000000) return false;
    }
    fd = int(v);
    return true;
  };
  if (!number(read_fd)) return false;
  write_fd = read_fd;
  if (*p == ',') {
    ++p;
    if (!number(write_fd)) return false;
  }
  return *p == '\0';
}

// The name before the program's own notes on standard error; kept over channel_reset.
const char* program_name = nullptr;

enum class Use { READ, WRITE, BOTH };

// What a descriptor is, for a note about one that cannot carry the channel.
const char* descriptor_kind(int fd, mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return ::isatty(fd) ? "a terminal" : "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "another kind of file";  // an event or timer descriptor, for one
}

// Why descriptor `fd` cannot carry the channel the way `use` says, or "" when it can: it
// is open, a socket or a pipe, and open for reading, writing or both as it is used. A
// pipe is one way only, so the single descriptor of fd:N is a socket.
std::string unusable_descriptor(int fd, Use use) {
  const std::string name = "descriptor " + std::to_string(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  if (flags < 0 || ::fstat(fd, &st) != 0) return name + " is not open";
  const bool socket = S_ISSOCK(st.st_mode);
  if (!socket && !S_ISFIFO(st.st_mode))
    return name + " is " + descriptor_kind(fd, st.st_mode) + ", not a socket or a pipe";
  if (use == Use::BOTH && !socket) return name + " is a pipe, not a socket (two pipes are fd:R,W)";
  const int access = flags & O_ACCMODE;
  if (use == Use::READ && access == O_WRONLY) return name + " is not open for reading";
  if (use == Use::WRITE && access == O_RDONLY) return name + " is not open for writing";
  return {};
}

// Why `setting` names no channel the program can use, or "" when it names one (its
// descriptors then in read_fd and write_fd).
std::string unusable_setting(const char* setting, int& read_fd, int& write_fd) {
  if (!parse_channel_setting(setting, read_fd, write_fd)) return "not of the form fd:N or fd:R,W";
  if (read_fd == write_fd) return unusable_descriptor(read_fd, Use::BOTH);
  std::string why = unusable_descriptor(read_fd, Use::READ);
  return why.empty() ? unusable_descriptor(write_fd, Use::WRITE) : why;
}

// A reader that goes away must not kill the program: with SIGPIPE ignored, writes to a
// closed pipe fail with EPIPE. The channel is then marked broken, and a short write of
// member data to standard output is ignored as any short write there is. This runs
// before main, so no write of the program can meet the default action.
[[maybe_unused]] const bool sigpipe_ignored_at_start = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Takes the bar off the terminal: back over it, blank it, back again, so the cursor is
// where the bar began and the line reads as if it had never been drawn.
void erase_progress_bar() {
  if (state.bar_width == 0) return;
  std::string erase(state.bar_width, '\b');
  erase.append(state.bar_width, ' ');
  erase.append(state.bar_width, '\b');
  std::fwrite(erase.data(), 1, erase.size(), stderr);
  std::fflush(stderr);
  state.bar_width = 0;
  note_progress_bar(false);
}

void choose_transport() {
  if (state.transport != Transport::UNSET) return;
  state.transport = Transport::CONSOLE;
  int r = -1, w = -1;
  const char* setting = std::getenv("SHELL_CHANNEL");
  const std::string why = setting != nullptr ? unusable_setting(setting, r, w) : std::string();
  if (setting == nullptr || !why.empty()) {
    // Whoever set the variable expects the run over a channel: the note says why the run
    // is at the terminal instead, once, before anything else of the run is shown.
    if (setting != nullptr)
      std::fprintf(stderr, "%s: SHELL_CHANNEL=%s: %s; going on at the terminal\n",
                   program_name != nullptr ? program_name : program_invocation_short_name, setting, why.c_str());
    // A bar left unfinished (a run that stopped before 100) is still taken away.
    static const bool registered = std::atexit(erase_progress_bar) == 0;
    (void)registered;
    return;
  }
  std::signal(SIGPIPE, SIG_IGN);
  state.transport = Transport::CHANNEL;
  state.read_fd = r;
  state.write_fd = w;
  int type = 0;
  socklen_t len = sizeof type;
  state.is_socket = ::getsockopt(w, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Waits until a descriptor that a shell left in non-blocking mode is ready.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int k = ::poll(&p, 1, -1);
    if (k > 0) return true;
    if (k < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t k = state.is_socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT)) continue;
    if (k <= 0) return false;
    data += k;
    n -= std::size_t(k);
  }
  return true;
}

// Reads the reply line. It is read a byte at a time so that nothing beyond the line is
// consumed. The number is the line's decimal digits after any leading blanks; a line
// without them gives 0.
bool read_reply(long& value) {
  value = 0;
  enum { BLANKS, DIGITS, REST } where = BLANKS;
  for (;;) {
    char c;
    const ssize_t k = ::read(state.read_fd, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(state.read_fd, POLLIN)) continue;
    if (k <= 0) return false;
    if (c == '\n') return true;
    if (where == BLANKS && (c == ' ' || c == '\t')) continue;
    if (where != REST && c >= '0' && c <= '9') {
      where = DIGITS;
      if (value < 100000000) value = value * 10 + (c - '0');
    } else {
      where = REST;
    }
  }
}

// Sends the record held in state.record and waits for the reply; returns the number in
// it, or `on_broken` when the channel is (or becomes) unusable.
long exchange(long on_broken) {
  // What the program wrote to standard output before this reaches its reader first (a
  // test's " OK" line end waits in the stream for the next flush).
  std::fflush(stdout);
  if (state.broken) return on_broken;
  long value = 0;
  if (!write_all(state.write_fd, state.record.data(), state.record.size()) || !read_reply(value)) {
    state.broken = true;
    return on_broken;
  }
  return value;
}

void append_number(std::string& s, unsigned long v) {
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  s.append(p, std::size_t(digits + sizeof digits - p));
}

bool is_question(unsigned style) { return (style & 0x0F) == pelmora::MB_YESNO; }

bool stderr_is_terminal() {
  if (state.stderr_is_terminal < 0) state.stderr_is_terminal = ::isatty(STDERR_FILENO) ? 1 : 0;
  return state.stderr_is_terminal == 1;
}

// Reads one answer line from standard input, all of it, so that the next reader starts
// at the next line. Yes when it starts with y or Y; No otherwise and at end of input,
// which also ends the question's line.
int read_console_answer() {
  const int first = std::getc(stdin);
  if (first == EOF) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  int c = first;
  while (c != EOF && c != '\n') c = std::getc(stdin);
  return (first == 'y' || first == 'Y') ? pelmora::IDYES : pelmora::IDNO;
}

bool stdout_is_terminal() {
  if (state.stdout_is_terminal < 0) state.stdout_is_terminal = ::isatty(STDOUT_FILENO) ? 1 : 0;
  return state.stdout_is_terminal == 1;
}

// The bar stands where the cursor is, after the member's line so far (Corvune's
// "  Inflating: name " words), and is redrawn in place by backing over it: no escape
// sequences, so any terminal shows it the same way. At 100 it is taken away again and
// the line goes on as the program writes it.
void draw_progress_bar(std::string_view percent_text) {
  int percent = 0;
  for (char c : percent_text) {
    if (c < '0' || c > '9') break;
    percent = percent * 10 + (c - '0');
    if (percent > 100) percent = 100;
  }
  if (percent >= 100) {
    erase_progress_bar();
    return;
  }
  constexpr int cells = 20;
  char bar[64];
  const int filled = percent * cells / 100;
  char* p = bar;
  *p++ = '[';
  for (int i = 0; i < cells; ++i) *p++ = i < filled ? '#' : '.';
  const int n = int(p - bar) + std::snprintf(p, sizeof bar - std::size_t(p - bar), "] %3d%%", percent);
  if (state.bar_width == 0) {
    std::fflush(stdout);  // what the program wrote on the line comes first
  } else {
    const std::string back(state.bar_width, '\b');
    std::fwrite(back.data(), 1, back.size(), stderr);
  }
  std::fwrite(bar, 1, std::size_t(n), stderr);
  std::fflush(stderr);
  state.bar_width = std::size_t(n);
  note_progress_bar(true);
}

// Whether a text shown in `where` reaches a terminal.
bool shown_on_terminal(ShownIn where) {
  switch (where) {
    case ShownIn::SHELL_LINE:
    case ShownIn::BOX:
      if (state.capture != nullptr) return false;
      choose_transport();
      if (state.transport == Transport::CHANNEL) return false;
      return where == ShownIn::BOX || state.data_on_stdout ? stderr_is_terminal() : stdout_is_terminal();
    case ShownIn::STANDARD_OUTPUT: return stdout_is_terminal();
    case ShownIn::STANDARD_ERROR: return stderr_is_terminal();
  }
  return false;
}

// Whether a locale name the system has no locale for names UTF-8 as its codeset (the part
// after the dot, before any "@modifier"): "en_US.UTF-8", "de_DE.utf8".
bool named_utf8(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string codeset(name.substr(dot + 1, name.find('@', dot) - dot - 1));
  for (char& c : codeset)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return codeset == "utf-8" || codeset == "utf8";
}

// The character set of the terminal: that of the locale the environment names for
// characters (LC_ALL, LC_CTYPE, LANG). It is looked at in a locale object of its own, so
// the process's locale, and with it the programs' case mapping, stays the C locale.
Charset read_charset() {
  if (const locale_t named = ::newlocale(LC_CTYPE_MASK, "", locale_t(0)); named != locale_t(0)) {
    const bool utf8 = std::strcmp(::nl_langinfo_l(CODESET, named), "UTF-8") == 0;
    ::freelocale(named);
    return utf8 ? Charset::UTF8 : Charset::OTHER;
  }
  // A locale that is not installed: the terminal still uses the codeset the name gives.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* name = std::getenv(variable);
    if (name != nullptr && *name != '\0') return named_utf8(name) ? Charset::UTF8 : Charset::OTHER;
  }
  return Charset::OTHER;
}

Charset terminal_charset() {
  if (state.charset == Charset::UNSET) state.charset = read_charset();
  return state.charset;
}

void append_utf8(std::string& s, char16_t code_point) {
  if (code_point < 0x80) {
    s += char(code_point);
  } else if (code_point < 0x800) {
    s += char(0xC0 | (code_point >> 6));
    s += char(0x80 | (code_point & 0x3F));
  } else {
    s += char(0xE0 | (code_point >> 12));
    s += char(0x80 | ((code_point >> 6) & 0x3F));
    s += char(0x80 | (code_point & 0x3F));
  }
}

// An ANSI text from an archive as the terminal is to show it (see shown()), padded with
// blanks to `width` characters; `text` itself when nothing changes.
const char* terminal_text(const char* text, bool keep_line_ends, std::size_t width) {
  const std::string_view view(text);
  auto plain = [keep_line_ends](unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || (keep_line_ends && (c == '\n' || c == '\t'));
  };
  if (view.size() >= width && std::all_of(view.begin(), view.end(), plain)) return text;
  const bool utf8 = terminal_charset() == Charset::UTF8;
  static std::array<std::string, 4> copies;
  static std::size_t next = 0;
  std::string& copy = copies[next++ % copies.size()];
  copy.clear();
  for (const char byte : view) {
    const auto c = static_cast<unsigned char>(byte);
    const char16_t code_point = ansi_to_unicode_table[c];
    if (plain(c)) {
      copy += byte;
    } else if (c < 0x80 || code_point == 0 || (!utf8 && c <= 0x9F)) {
      copy += '?';  // a control byte, a byte without a character, a control code of the terminal's set
    } else if (utf8) {
      append_utf8(copy, code_point);
    } else {
      copy += byte;
    }
  }
  // One byte of the text is one character on the screen.
  if (view.size() < width) copy.append(width - view.size(), ' ');
  return copy.c_str();
}

}  // namespace

void send_message(Hwnd hwnd, unsigned msg, std::string_view text) {
  if (state.capture != nullptr) {
    state.capture->records.push_back({ChannelRecord::SEND, hwnd, msg, {}, std::string(text), 0});
    return;
  }
  choose_transport();
  if (state.transport == Transport::CHANNEL) {
    std::string& r = state.record;
    r.assign("SEND ");
    append_number(r, hwnd);
    r += ' ';
    append_number(r, msg);
    r += ' ';
    append_number(r, text.size());
    r += '\n';
    r.append(text);
    r += '\n';
    exchange(0);
    return;
  }
  erase_progress_bar();
  FILE* out = state.data_on_stdout ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

const char* shown(const char* text, ShownIn where, bool keep_line_ends) {
  return shown_on_terminal(where) ? terminal_text(text, keep_line_ends, 0) : text;
}

const char* shown_padded(const char* text, ShownIn where, std::size_t width) {
  return shown_on_terminal(where) ? terminal_text(text, false, width) : text;
}

void send_progress(Hwnd hwnd, std::string_view percent_text) {
  // Handle 0 names no window (the command line gave no progress window): such a
  // percentage reaches nobody, so nothing is sent.
  if (hwnd == 0) return;
  if (state.capture == nullptr) choose_transport();
  if (state.capture != nullptr || state.transport == Transport::CHANNEL) {
    send_message(hwnd, pelmora::WM_SETTEXT, percent_text);
    return;
  }
  // Member data shown on the same terminal would be broken up by the bar.
  if (state.data_on_stdout && stdout_is_terminal()) return;
  if (stderr_is_terminal()) draw_progress_bar(percent_text);
}

int message_box(std::string_view caption, std::string_view text, unsigned style) {
  const bool question = is_question(style);
  const int fallback = question ? pelmora::IDNO : pelmora::IDOK;
  if (state.capture != nullptr) {
    int answer = fallback;
    if (!state.capture->answers.empty()) {
      answer = state.capture->answers.front();
      state.capture->answers.pop_front();
    }
    state.capture->records.push_back({ChannelRecord::BOX, 0, style, std::string(caption), std::string(text), answer});
    return answer;
  }
  choose_transport();
  if (state.transport == Transport::CHANNEL) {
    std::string& r = state.record;
    r.assign("BOX ");
    append_number(r, style);
    r += ' ';
    append_number(r, caption.size());
    r += ' ';
    append_number(r, text.size());
    r += '\n';
    r.append(caption);
    r.append(text);
    r += '\n';
    const long answer = exchange(fallback);
    // An OK box has one answer whatever the shell replied; a question is Yes only when
    // the shell said so.
    if (!question) return pelmora::IDOK;
    return answer == pelmora::IDYES ? pelmora::IDYES : pelmora::IDNO;
  }
  erase_progress_bar();
  std::fflush(stdout);
  std::fwrite(caption.data(), 1, caption.size(), stderr);
  std::fputs(": ", stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (!question) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return pelmora::IDOK;
  }
  std::fputs(" [y/n] ", stderr);
  std::fflush(stderr);
  return read_console_answer();
}

void message_beep(unsigned type) {
  if (state.capture != nullptr) {
    state.capture->records.push_back({ChannelRecord::BEEP, 0, type, {}, {}, 0});
    return;
  }
  choose_transport();
  if (state.transport == Transport::CHANNEL) {
    state.record.assign("BEEP ");
    append_number(state.record, type);
    state.record += '\n';
    exchange(0);
    return;
  }
  if (stderr_is_terminal()) {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
}

void start_channel(const char* name) {
  program_name = name;
  if (state.capture == nullptr) choose_transport();
}

bool console_run() {
  if (state.capture != nullptr) return false;
  choose_transport();
  return state.transport == Transport::CONSOLE;
}

void console_note(std::string_view text) {
  if (!console_run()) return;
  erase_progress_bar();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void end_console_progress() { erase_progress_bar(); }

void set_console_data_on_stdout(bool on) { state.data_on_stdout = on; }

void set_channel_capture(ChannelCapture* capture) { state.capture = capture; }

void channel_reset() {
  ChannelCapture* capture = state.capture;
  state = ChannelState{};
  state.capture = capture;
}

}  // namespace platform
