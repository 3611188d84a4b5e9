// A call from the decoders' layer up into the run's, linked as tessick_decode_alone is:
// the link must fail on the run's function (tests: tessick_decode_upward_call).
#include "tessick/frontend/driver.hpp"

int main() { return tessick::fatal_error(tessick::MSG_BAD_HUFFMAN) == tessick::Status::OK ? 0 : 1; }
