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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/interrupt.hpp"

namespace platform {
namespace {

enum class Transport { UNSET, CONSOLE, CHANNEL };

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
  std::string record;           // reused for every record
  ChannelCapture* capture = nullptr;
};
ChannelState state;

// Parses "fd:N" or "fd:R,W"; false for anything else (the program then talks to a person).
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
  if (!parse_channel_setting(std::getenv("SHELL_CHANNEL"), r, w)) {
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
// at the next line. Yes when it starts with y or Y; No otherwise and at end of input.
int read_console_answer() {
  const int first = std::getc(stdin);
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
  bool terminal = false;
  switch (where) {
    case ShownIn::SHELL_LINE:
    case ShownIn::BOX:
      if (state.capture != nullptr) break;
      choose_transport();
      if (state.transport == Transport::CHANNEL) break;
      terminal = where == ShownIn::BOX || state.data_on_stdout ? stderr_is_terminal() : stdout_is_terminal();
      break;
    case ShownIn::STANDARD_OUTPUT: terminal = stdout_is_terminal(); break;
    case ShownIn::STANDARD_ERROR: terminal = stderr_is_terminal(); break;
  }
  auto is_control = [keep_line_ends](unsigned char c) {
    if (keep_line_ends && (c == '\n' || c == '\t')) return false;
    return c < 0x20 || c == 0x7F;
  };
  if (!terminal) return text;
  const std::string_view view(text);
  if (std::none_of(view.begin(), view.end(), is_control)) return text;
  static std::array<std::string, 4> copies;
  static std::size_t next = 0;
  std::string& copy = copies[next++ % copies.size()];
  copy.assign(view);
  for (char& c : copy)
    if (is_control(static_cast<unsigned char>(c))) c = '?';
  return copy.c_str();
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

void end_console_progress() { erase_progress_bar(); }

void set_console_data_on_stdout(bool on) { state.data_on_stdout = on; }

void set_channel_capture(ChannelCapture* capture) { state.capture = capture; }

void channel_reset() {
  ChannelCapture* capture = state.capture;
  state = ChannelState{};
  state.capture = capture;
}

}  // namespace platform
