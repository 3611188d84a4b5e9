#include "corvune/frontend/frontend.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  platform::prepare_process();
  return corvune::corvune_main(argc, argv);
}
