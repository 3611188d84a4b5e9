#include "corvune/archive/headers.hpp"

namespace corvune {
HeaderState headers;
}
