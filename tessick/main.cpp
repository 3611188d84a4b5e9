/*
 * Prepares the process and time zone, then returns tessick_main's result.
 */
#include "platform/process.hpp"
#include "tessick/frontend/driver.hpp"

int main(int argc, char** argv) {
  platform::prepare_process();
  platform::settle_time_zone();
  return tessick::tessick_main(argc, argv);
}
