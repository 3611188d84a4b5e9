#include "platform/channel.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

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
  bool bar_drawn = false;
  ChannelCapture* capture = nullptr;
};
ChannelState state;

bool parse_fd(const char*& p, int& fd) {
  if (*p < '0' || *p > '9') return false;
  long v = 0;
  while (*p >= '0' && *p <= '9' && v < 1000000) v = v * 10 + (*p++ - '0');
  fd = int(v);
  return true;
}

void choose_transport() {
  if (state.transport != Transport::UNSET) return;
  // A shell that goes away must not kill the program: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  state.transport = Transport::CONSOLE;
  const char* spec = std::getenv("SHELL_CHANNEL");
  if (spec == nullptr || std::strncmp(spec, "fd:", 3) != 0) return;
  const char* p = spec + 3;
  int r = -1, w = -1;
  if (!parse_fd(p, r)) return;
  if (*p == ',') {
    ++p;
    if (!parse_fd(p, w)) return;
  } else {
    w = r;
  }
  if (*p != '\0') return;
  state.transport = Transport::CHANNEL;
  state.read_fd = r;
  state.write_fd = w;
  int type = 0;
  socklen_t len = sizeof type;
  state.is_socket = getsockopt(w, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t k = state.is_socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= std::size_t(k);
  }
  return true;
}

// Writes one record and waits for the reply line; returns the number in it, or
// `on_broken` when the channel is (or becomes) unusable.
long exchange(const std::string& record, long on_broken) {
  if (state.broken) return on_broken;
  if (!write_all(state.write_fd, record.data(), record.size())) {
    state.broken = true;
    return on_broken;
  }
  // The reply is read a byte at a time so that nothing beyond the line is consumed.
  std::string line;
  for (;;) {
    char c;
    ssize_t k = ::read(state.read_fd, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      state.broken = true;
      return on_broken;
    }
    if (c == '\n') break;
    if (line.size() < 64) line += c;
  }
  return std::strtol(line.c_str(), nullptr, 10);
}

FILE* console_line_stream() { return state.data_on_stdout ? stderr : stdout; }

void end_progress_bar() {
  if (state.bar_drawn) {
    std::fputc('\n', stderr);
    state.bar_drawn = false;
  }
}

bool is_question(unsigned style) { return (style & 0x0F) == pelmora::MB_YESNO; }

}  // namespace

void send_message(Hwnd hwnd, unsigned msg, std::string_view text) {
  if (state.capture != nullptr) {
    state.capture->records.push_back({ChannelRecord::SEND, hwnd, msg, {}, std::string(text), 0});
    return;
  }
  choose_transport();
  if (state.transport == Transport::CHANNEL) {
    std::string record = "SEND " + std::to_string(hwnd) + " " + std::to_string(msg) + " " +
                         std::to_string(text.size()) + "\n";
    record.append(text);
    record += '\n';
    exchange(record, 0);
    return;
  }
  end_progress_bar();
  FILE* out = console_line_stream();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void send_progress(Hwnd hwnd, std::string_view percent_text) {
  if (state.capture != nullptr) {
    send_message(hwnd, pelmora::WM_SETTEXT, percent_text);
    return;
  }
  choose_transport();
  if (state.transport == Transport::CHANNEL) {
    send_message(hwnd, pelmora::WM_SETTEXT, percent_text);
    return;
  }
  if (hwnd == 0 || !isatty(STDERR_FILENO)) return;
  int percent = 0;
  for (char c : percent_text)
    if (c >= '0' && c <= '9') percent = percent * 10 + (c - '0');
  if (percent > 100) percent = 100;
  constexpr int width = 40;
  char bar[width + 1];
  int filled = percent * width / 100;
  for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[width] = '\0';
  std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
  std::fflush(stderr);
  state.bar_drawn = true;
  if (percent == 100) end_progress_bar();
}

int message_box(std::string_view caption, std::string_view text, unsigned style) {
  const int fallback = is_question(style) ? pelmora::IDNO : pelmora::IDOK;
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
    std::string record = "BOX " + std::to_string(style) + " " + std::to_string(caption.size()) + " " +
                         std::to_string(text.size()) + "\n";
    record.append(caption);
    record.append(text);
    record += '\n';
    long answer = exchange(record, fallback);
    if (is_question(style)) return answer == pelmora::IDYES ? pelmora::IDYES : pelmora::IDNO;
    return pelmora::IDOK;
  }
  end_progress_bar();
  std::fflush(stdout);
  std::fwrite(caption.data(), 1, caption.size(), stderr);
  std::fputs(": ", stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (!is_question(style)) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return pelmora::IDOK;
  }
  std::fputs(" [y/n] ", stderr);
  std::fflush(stderr);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return pelmora::IDNO;
  return (line[0] == 'y' || line[0] == 'Y') ? pelmora::IDYES : pelmora::IDNO;
}

void message_beep(unsigned type) {
  if (state.capture != nullptr) {
    state.capture->records.push_back({ChannelRecord::BEEP, 0, type, {}, {}, 0});
    return;
  }
  choose_transport();
  if (state.transport == Transport::CHANNEL) {
    exchange("BEEP " + std::to_string(type) + "\n", 0);
    return;
  }
  if (isatty(STDERR_FILENO)) {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
}

void set_console_data_on_stdout(bool on) { state.data_on_stdout = on; }

void set_channel_capture(ChannelCapture* capture) { state.capture = capture; }

void channel_reset() {
  ChannelCapture* capture = state.capture;
  state = ChannelState{};
  state.capture = capture;
}

}  // namespace platform
