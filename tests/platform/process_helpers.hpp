// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Helpers for the channel tests: running a piece of code in a child process with its
// standard streams captured, and a fake shell that reads channel records and replies.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace platform_test {

struct ChildSetup {
  std::string stdin_bytes;
  bool stderr_is_terminal = false;          // standard error on a raw pseudo-terminal
  bool stdout_is_terminal = false;          // standard output on that terminal too (its
                                            // bytes then arrive in `err`, in order)
  std::optional<std::string> shell_channel;  // SHELL_CHANNEL for the child; none: unset
  std::function<void()> while_running;       // run in the parent once the child exists
};

struct ChildOutcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
};

// A new pseudo-terminal: the master end for the test, the name of the other end for a
// child to open.
struct Terminal {
  int master = -1;
  std::string slave_name;
};
Terminal open_terminal();
// In a child: the terminal's other end, in raw mode, so that bytes pass as written.
int open_raw_slave(const std::string& slave_name);

// Forks, points the child's standard streams at the given input and at capture files,
// restores the default SIGPIPE action, resets the channel state, runs `body` and exits
// with its result. The parent runs `while_running`, waits and returns what the child wrote.
ChildOutcome run_in_child(const std::function<int()>& body, const ChildSetup& setup = {});

// For the body of run_in_child: replaces the child with the program `args` (argv[0] a
// path), with TZ=UTC, in `dir` unless it is empty. Returns only when that fails (126, 127).
int exec_program(std::vector<std::string> args, const std::string& dir = "");

// What the fake shell does: reply with `replies` in order (0 when they run out), answer
// at most `answer_count` records, then (when `read_unanswered`) read one more record
// without answering it, and close its ends. `reply_bytes`, when given, replaces the
// replies: each answer writes its bytes exactly as they are ("" when they run out).
struct ShellScript {
  std::vector<long> replies{};
  std::size_t answer_count = std::numeric_limits<std::size_t>::max();
  bool read_unanswered = false;
  std::vector<std::string> reply_bytes{};
};

// Reads one record from the channel, header line and text, exactly as sent; none at the
// end of the channel.
std::optional<std::string> read_record(int read_fd);

// Serves the channel as a shell would, on the shell's ends of it, until the program
// closes its end or the script ends; closes both descriptors. Returns each record's
// bytes exactly as received.
std::vector<std::string> serve_records(int read_fd, int write_fd, const ShellScript& script);

// The two ends of a channel: the program's descriptors and the shell's.
struct ChannelEnds {
  int program_read = -1, program_write = -1;
  int shell_read = -1, shell_write = -1;
  std::string setting;  // SHELL_CHANNEL value naming the program's ends
};
ChannelEnds make_channel(bool pipes);

// What a terminal shows after these bytes: the lines of text (carriage return, backspace
// and line feed move the cursor; BEL shows nothing), trailing blanks and empty last lines
// dropped.
std::vector<std::string> screen(const std::string& bytes);

}  // namespace platform_test
