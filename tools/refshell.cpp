// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// refshell: the reference controlling shell. It starts a program with the shell channel
// (SHELL_CHANNEL), answers its records and writes a readable transcript, one record a
// line, followed by the way the program ended.
//
//   refshell [--transcript FILE] [--answers LIST] [--stdin-file FILE | --stdin-text TEXT]
//            [--transport socket|pipes] [--fsize-limit BYTES] [--close FDS] [--] PROGRAM [ARGS...]
//
// The program starts with SIGXFSZ at its default action, whatever refshell was given, so
// that a program which does not ignore it is killed by a write past --fsize-limit as it
// would be under a real `ulimit -f`. --close 0,1 starts it with those of its standard
// descriptors closed.
//
// The program's standard output and standard error are refshell's own. The protocol and
// the transcript format are described in docs/shell-protocol.md.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/shell_message.hpp"

namespace {

// refshell's own failures (bad command line, no channel) use the code that `env` uses.
constexpr int EXIT_REFSHELL_FAILED = 125;
constexpr std::size_t MAX_HEADER = 256;
constexpr std::size_t MAX_TEXT = std::size_t(16) << 20;

enum class Answer { OK, YES, NO };

struct Options {
  const char* transcript_path = nullptr;
  std::deque<Answer> answers;
  const char* stdin_file = nullptr;
  std::optional<std::string> stdin_text;
  bool pipes = false;
  long long fsize_limit = -1;  // RLIMIT_FSIZE for the program, -1 for none
  bool close_fd[3] = {false, false, false};  // standard descriptors the program starts without
  char** program = nullptr;  // PROGRAM and its arguments, NULL-terminated
};

void usage(const char* why) {
  std::fprintf(stderr, "refshell: %s\n", why);
  std::fputs(
      "usage: refshell [--transcript FILE] [--answers LIST] [--stdin-file FILE | --stdin-text TEXT]\n"
      "                [--transport socket|pipes] [--fsize-limit BYTES] [--close FDS] [--] PROGRAM [ARGS...]\n"
      "  LIST: comma-separated ok, yes, no (one per box, in order)\n"
      "  FDS: comma-separated 0, 1, 2 (standard descriptors the program starts without)\n",
      stderr);
  std::exit(EXIT_REFSHELL_FAILED);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? char(x + 32) : x) == y;
  });
}

void parse_answers(std::string_view list, std::deque<Answer>& answers) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (word.empty()) continue;
    if (equal_ignoring_case(word, "ok")) {
      answers.push_back(Answer::OK);
    } else if (equal_ignoring_case(word, "yes")) {
      answers.push_back(Answer::YES);
    } else if (equal_ignoring_case(word, "no")) {
      answers.push_back(Answer::NO);
    } else {
      usage("--answers takes ok, yes and no");
    }
  }
}

Options parse_command_line(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* option) -> const char* {
    if (i + 1 >= argc) usage((std::string(option) + " needs a value").c_str());
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-' || a[1] != '-') break;
    if (a == "--transcript") {
      o.transcript_path = value("--transcript");
    } else if (a == "--answers") {
      parse_answers(value("--answers"), o.answers);
    } else if (a == "--stdin-file") {
      o.stdin_file = value("--stdin-file");
    } else if (a == "--stdin-text") {
      o.stdin_text = value("--stdin-text");
    } else if (a == "--transport") {
      const std::string_view t = value("--transport");
      if (t != "socket" && t != "pipes") usage("--transport takes socket or pipes");
      o.pipes = t == "pipes";
    } else if (a == "--fsize-limit") {
      const char* v = value("--fsize-limit");
      char* end = nullptr;
      errno = 0;
      o.fsize_limit = std::strtoll(v, &end, 10);
      if (*v < '0' || *v > '9' || *end != '\0' || errno != 0) usage("--fsize-limit takes a number of bytes");
    } else if (a == "--close") {
      for (std::string_view list = value("--close"); !list.empty();) {
        const std::size_t comma = list.find(',');
        const std::string_view fd = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (fd != "0" && fd != "1" && fd != "2") usage("--close takes 0, 1 and 2");
        o.close_fd[fd[0] - '0'] = true;
      }
    } else {
      usage(("unknown option " + std::string(a)).c_str());
    }
  }
  if (o.stdin_file != nullptr && o.stdin_text) usage("give --stdin-file or --stdin-text, not both");
  if (i >= argc) usage("no program given");
  o.program = argv + i;
  return o;
}

// ---- transcript ----

// A text inside double quotes: backslash, quote, LF, CR and TAB as C escapes; every other
// control byte, DEL and every byte from 0x80 up as \xNN; the rest as it is.
void append_quoted(std::string& line, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  line += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '"': line += "\\\""; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          line += "\\x";
          line += hex[c >> 4];
          line += hex[c & 0x0F];
        } else {
          line += char(c);
        }
    }
  }
  line += '"';
}

struct Transcript {
  FILE* file = stdout;
  bool flush_each_line = true;  // on refshell's stdout, keep order with the program's output

  void write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    if (flush_each_line) std::fflush(file);
  }
};

// ---- channel input ----

// Buffered reader over the channel. `fill` returns false at end of input or on error.
struct Reader {
  int fd = -1;
  char buffer[65536];
  std::size_t start = 0, end = 0;

  bool fill() {
    start = end = 0;
    for (;;) {
      const ssize_t k = ::read(fd, buffer, sizeof buffer);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      end = std::size_t(k);
      return true;
    }
  }
  // Reads one byte; false at end of input.
  bool byte(char& c) {
    if (start == end && !fill()) return false;
    c = buffer[start++];
    return true;
  }
  // Reads exactly n bytes, appended to out; false when the input ends first.
  bool bytes(std::size_t n, std::string& out) {
    while (n > 0) {
      if (start == end && !fill()) return false;
      const std::size_t k = std::min(n, end - start);
      out.append(buffer + start, k);
      start += k;
      n -= k;
    }
    return true;
  }
};

// Splits a header "WORD n1 n2 ..." into its numbers: decimal digits separated by single
// blanks, each below 2^32. False for any other form.
bool header_numbers(std::string_view rest, std::size_t count, std::uint64_t* numbers) {
  for (std::size_t i = 0; i < count; ++i) {
    if (rest.empty() || rest[0] != ' ') return false;
    rest.remove_prefix(1);
    std::size_t digits = 0;
    std::uint64_t v = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      v = v * 10 + std::uint64_t(rest[digits] - '0');
      if (v > 0xFFFFFFFFu) return false;
      ++digits;
    }
    if (digits == 0) return false;
    numbers[i] = v;
    rest.remove_prefix(digits);
  }
  return rest.empty();
}

bool write_reply(int fd, bool socket, long value) {
  const std::string line = std::to_string(value) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t k = socket ? ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL)
                             : ::write(fd, line.data() + done, line.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += std::size_t(k);
  }
  return true;
}

const char* icon_name(std::uint64_t style, std::string& scratch) {
  if (style == pelmora::MB_ICONINFORMATION) return "info";
  if (style == pelmora::MB_ICONEXCLAMATION) return "exclamation";
  if (style == (pelmora::MB_YESNO | pelmora::MB_ICONQUESTION)) return "question";
  scratch = "other(" + std::to_string(style) + ")";
  return scratch.c_str();
}

struct ChannelServer {
  Reader in;
  int reply_fd = -1;
  bool socket = true;
  Transcript* transcript = nullptr;
  std::deque<Answer>* answers = nullptr;

  void protocol_error(std::string_view detail) {
    std::string line = "PROTOCOL-ERROR ";
    append_quoted(line, detail);
    transcript->write(line);
  }

  // Serves records until the program closes the channel or breaks the protocol.
  void serve() {
    std::string header, caption, text, line, scratch;
    for (;;) {
      header.clear();
      char c;
      if (!in.byte(c)) return;  // end of input between records: the program is done
      while (c != '\n') {
        if (header.size() >= MAX_HEADER) return protocol_error("record header too long: " + header);
        header += c;
        if (!in.byte(c)) return protocol_error("record header ends early: " + header);
      }
      std::uint64_t n[3];
      const std::string_view h = header;
      line.clear();
      long reply = 0;
      if (h.starts_with("SEND")) {
        if (!header_numbers(h.substr(4), 3, n)) return protocol_error("bad SEND header: " + header);
        if (n[2] > MAX_TEXT) return protocol_error("text too long: " + header);
        text.clear();
        if (!in.bytes(n[2], text) || !in.byte(c)) return protocol_error("record ends early: " + header);
        if (c != '\n') return protocol_error("no LF after the text: " + header);
        char number[16];
        std::snprintf(number, sizeof number, "0x%04llX", static_cast<unsigned long long>(n[1]));
        line = "SEND " + std::to_string(n[0]) + " " + number + " ";
        append_quoted(line, text);
      } else if (h.starts_with("BOX")) {
        if (!header_numbers(h.substr(3), 3, n)) return protocol_error("bad BOX header: " + header);
        if (n[1] > MAX_TEXT || n[2] > MAX_TEXT) return protocol_error("text too long: " + header);
        caption.clear();
        text.clear();
        if (!in.bytes(n[1], caption) || !in.bytes(n[2], text) || !in.byte(c))
          return protocol_error("record ends early: " + header);
        if (c != '\n') return protocol_error("no LF after the text: " + header);
        const bool question = (n[0] & 0x0F) == pelmora::MB_YESNO;
        Answer answer = question ? Answer::NO : Answer::OK;
        if (!answers->empty()) {
          answer = answers->front();
          answers->pop_front();
        }
        reply = answer == Answer::OK ? pelmora::IDOK : answer == Answer::YES ? pelmora::IDYES : pelmora::IDNO;
        line = std::string("BOX ") + icon_name(n[0], scratch) + " ";
        append_quoted(line, caption);
        line += ' ';
        append_quoted(line, text);
        line += answer == Answer::OK ? " -> OK" : answer == Answer::YES ? " -> YES" : " -> NO";
      } else if (h.starts_with("BEEP")) {
        if (!header_numbers(h.substr(4), 1, n)) return protocol_error("bad BEEP header: " + header);
        line = "BEEP " + std::to_string(n[0]);
      } else {
        return protocol_error("unknown record: " + header);
      }
      // The record is handled once it is in the transcript; then the program may go on.
      transcript->write(line);
      if (!write_reply(reply_fd, socket, reply)) return;
    }
  }
};

// ---- the program ----

int make_stdin_from_text(const std::string& text) {
  FILE* f = std::tmpfile();
  if (f == nullptr) return -1;
  const int fd = ::fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
  std::fclose(f);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t k = ::write(fd, text.data() + done, text.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      ::close(fd);
      return -1;
    }
    done += std::size_t(k);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "refshell: %s: %s\n", what, std::strerror(errno));
  std::exit(EXIT_REFSHELL_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_command_line(argc, argv);

  Transcript transcript;
  if (options.transcript_path != nullptr) {
    transcript.file = std::fopen(options.transcript_path, "wbe");
    if (transcript.file == nullptr) fail(options.transcript_path);
    transcript.flush_each_line = false;
  }

  int stdin_fd = -1;
  if (options.stdin_file != nullptr) {
    stdin_fd = ::open(options.stdin_file, O_RDONLY | O_CLOEXEC);
    if (stdin_fd < 0) fail(options.stdin_file);
  } else if (options.stdin_text) {
    stdin_fd = make_stdin_from_text(*options.stdin_text);
    if (stdin_fd < 0) fail("--stdin-text");
  }

  // shell_read/shell_write are refshell's ends; child_read/child_write the program's.
  int shell_read, shell_write, child_read, child_write;
  if (options.pipes) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) fail("pipe");
    child_read = to_child[0];
    shell_write = to_child[1];
    shell_read = from_child[0];
    child_write = from_child[1];
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    shell_read = shell_write = pair[0];
    child_read = child_write = pair[1];
  }
  const std::string channel = options.pipes
                                  ? "fd:" + std::to_string(child_read) + "," + std::to_string(child_write)
                                  : "fd:" + std::to_string(child_read);

  // Replies to a program that has gone must not kill refshell; an interrupt from the
  // terminal goes to the program, and refshell reports how it ended.
  struct sigaction ignore {}, saved_pipe{}, saved_int{}, saved_quit{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved_pipe);
  ::sigaction(SIGINT, &ignore, &saved_int);
  ::sigaction(SIGQUIT, &ignore, &saved_quit);

  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // The program starts with the signal dispositions that refshell was given.
    ::sigaction(SIGPIPE, &saved_pipe, nullptr);
    ::sigaction(SIGINT, &saved_int, nullptr);
    ::sigaction(SIGQUIT, &saved_quit, nullptr);
    // The program's ends stay open across exec; refshell's ends close there.
    ::fcntl(child_read, F_SETFD, 0);
    ::fcntl(child_write, F_SETFD, 0);
    if (stdin_fd >= 0 && ::dup2(stdin_fd, STDIN_FILENO) < 0) _exit(EXIT_REFSHELL_FAILED);
    std::signal(SIGXFSZ, SIG_DFL);
    if (options.fsize_limit >= 0) {
      const rlimit limit{rlim_t(options.fsize_limit), rlim_t(options.fsize_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(EXIT_REFSHELL_FAILED);
    }
    for (int fd = 0; fd < 3; ++fd)
      if (options.close_fd[fd]) ::close(fd);
    ::setenv("SHELL_CHANNEL", channel.c_str(), 1);
    ::execvp(options.program[0], options.program);
    const int code = errno == ENOENT ? 127 : 126;
    std::fprintf(stderr, "refshell: cannot run %s: %s\n", options.program[0], std::strerror(errno));
    _exit(code);
  }
  ::close(child_read);
  if (child_write != child_read) ::close(child_write);
  if (stdin_fd >= 0) ::close(stdin_fd);

  ChannelServer server;
  server.in.fd = shell_read;
  server.reply_fd = shell_write;
  server.socket = !options.pipes;
  server.transcript = &transcript;
  server.answers = &options.answers;
  server.serve();
  // From here on the program's sends fail at once, so it cannot block on refshell.
  ::close(shell_read);
  if (shell_write != shell_read) ::close(shell_write);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  int code;
  if (WIFSIGNALED(status)) {
    code = 128 + WTERMSIG(status);
    transcript.write("SIGNAL " + std::to_string(WTERMSIG(status)));
  } else {
    code = WEXITSTATUS(status);
    transcript.write("EXIT " + std::to_string(code));
  }
  if (std::fflush(transcript.file) != 0 || (transcript.file != stdout && std::fclose(transcript.file) != 0)) {
    std::fprintf(stderr, "refshell: cannot write the transcript\n");
    return EXIT_REFSHELL_FAILED;
  }
  return code;
}
