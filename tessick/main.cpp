#include "tessick/frontend/driver.hpp"

int main(int argc, char** argv) { return tessick::tessick_main(argc, argv); }
