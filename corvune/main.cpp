#include "corvune/frontend/frontend.hpp"

int main(int argc, char** argv) { return corvune::corvune_main(argc, argv); }
