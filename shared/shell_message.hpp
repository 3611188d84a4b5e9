// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The forms in which both programs talk to the controlling shell: message numbers,
// message box styles and button answers, as the Windows 3.1 shell understood them.
#pragma once

#include <cstdint>

namespace pelmora {

using Hwnd = std::uint16_t;

inline constexpr unsigned WM_SETTEXT = 0x000C;   // set-text lines and progress percentages
inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_REPORT_LINE = WM_USER + 1;  // 0x0401: report lines

// Message box styles (the values are those of the Windows API, and are what the
// channel carries).
inline constexpr unsigned MB_OK = 0x0000;
inline constexpr unsigned MB_YESNO = 0x0004;
inline constexpr unsigned MB_ICONQUESTION = 0x0020;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x0030;
inline constexpr unsigned MB_ICONINFORMATION = 0x0040;

inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

}  // namespace pelmora
