// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/frontend/frontend.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"

// Sets up the process, channel and time zone before corvune_main, which may send lines at once,
// and returns its result as exit code.
int main(int argc, char** argv) {
  platform::prepare_process();
  platform::start_channel("corvune");
  platform::settle_time_zone();
  return corvune::corvune_main(argc, argv);
}
