// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "tests/tessick_e2e/e2e_support.hpp"

#include <cstdio>
#include <sstream>

namespace tessick_e2e {

// Builds the transcript text a run should give, starts the tessick binary under the shell, and
// writes archives for it. line, percents and exit_line return whole lines with their newline, so
// tests join them in order and compare the result with a full transcript. report_lines goes the
// other way and undoes the escapes that quoted puts in, so a change to one needs the matching
// change in the other.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so byte 0xC1 takes the hex branch as 193 and prints as \xC1; a negative char would
  // be widened and print as FFFFFFC1.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string line(const std::string& text) { return std::string("SEND ") + SHELL + " 0x0401 " + quoted(text) + "\n"; }

std::string percents(int from, int to) {
  std::string out;
  for (int p = from; p <= to; ++p) out += std::string("SEND ") + PROGRESS + " 0x000C \"" + std::to_string(p) + "\"\n";
  return out;
}

std::string exit_line(int code) { return "EXIT " + std::to_string(code) + "\n"; }

testing_support::ShellRun tessick(const std::vector<std::string>& args, const std::string& cwd,
                                  const testing_support::ShellRunOptions& options) {
  std::vector<std::string> command = {testing_support::tessick_path()};
  command.insert(command.end(), args.begin(), args.end());
  // A copy, so the caller's options stay unchanged; cwd replaces the one they carry.
  testing_support::ShellRunOptions o = options;
  o.cwd = cwd;
  return testing_support::run_under_shell(command, o);
}

std::vector<std::string> report_lines(const std::string& transcript) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  const std::string prefix = std::string("SEND ") + SHELL + " 0x0401 \"";
  for (std::string l; std::getline(in, l);) {
    // The prefix ends with the opening quote, so a line needs one more character for the closing
    // one. An empty text has just that and gives an empty string.
    if (l.rfind(prefix, 0) != 0 || l.size() < prefix.size() + 1) continue;
    std::string text;
    for (std::size_t i = prefix.size(); i + 1 < l.size(); ++i) {
      if (l[i] != '\\') {
        text += l[i];
        continue;
      }
      const char e = l[++i];
      if (e == 'n') text += '\n';
      else if (e == 'r') text += '\r';
      else if (e == 't') text += '\t';
      else if (e == 'x') {
        // For \x0A, i stands on the x: the two digits after it are read and i moves to the last of
        // them, from where the loop steps on.
        text += char(std::stoi(l.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += e;
      }
    }
    out.push_back(text);
  }
  return out;
}

std::string put_archive(const testing_support::ScratchDir& dir, const std::string& name,
                        const fixtures::ArjArchive& archive) {
  return put_bytes(dir, name, fixtures::write_arj(archive));
}

std::string put_bytes(const testing_support::ScratchDir& dir, const std::string& name,
                      const std::vector<std::uint8_t>& bytes) {
  dir.write_file(name, std::span<const std::uint8_t>(bytes));
  return dir.file(name);
}

fixtures::ArjEntry member(const std::string& name, const std::string& text, int method) {
  fixtures::ArjEntry m;
  m.name = name;
  m.data = bytes_of(text);
  m.method = std::uint8_t(method);
  return m;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace tessick_e2e
