// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// A text of the program itself, in static storage: a decoder's note, a fatal text's
// format. It is made only at compile time, from a string literal or another constant
// character array of static storage ending in its NUL, so it lives as long as the
// process: a record that keeps one may outlive the decode that made it and its thread,
// and no text read from an archive or a command line can become one.
#pragma once

#include <cstddef>

namespace pelmora {

namespace static_text_detail {
// Not constexpr: a constant evaluation that reaches it fails to compile.
void text_does_not_end_in_nul();
}  // namespace static_text_detail

class StaticText {
 public:
  constexpr StaticText() = default;  // the empty text
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) : text_(text) {
    // Reading the array here also refuses one that can change: only constants can be read.
    if (text[N - 1] != '\0') static_text_detail::text_does_not_end_in_nul();
  }

  constexpr const char* c_str() const { return text_; }

 private:
  const char* text_ = "";
};

}  // namespace pelmora
