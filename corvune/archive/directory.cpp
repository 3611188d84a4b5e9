#include "corvune/archive/directory.hpp"

#include "corvune/frontend/result.hpp"

namespace corvune {

int process_archive() { return RESULT_NONE; }

}  // namespace corvune
