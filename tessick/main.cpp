// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "tessick/frontend/driver.hpp"

// The three platform calls return before tessick_main starts, and the value it returns is the
// process's exit code.
int main(int argc, char** argv) {
  platform::prepare_process();
  platform::start_channel("tessick");
  platform::settle_time_zone();
  return tessick::tessick_main(argc, argv);
}
