// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
#include "corvune/run/options.hpp"

#include "shared/run_scoped.hpp"

namespace corvune {

RunState run;
[[maybe_unused]] const bool run_registered = pelmora::run_scoped(run);

void reset_all_state() { pelmora::reset_run_scoped(); }

}  // namespace corvune
