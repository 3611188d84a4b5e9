// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The archive directory: the end-of-central-directory record, its checks against the
// file, the shift between recorded offsets and file positions, and the hand-over to the
// listing or the extraction driver.
#pragma once

namespace corvune {

// Checks the directory and positions the input at its first entry, then hands over to
// `walk_members` (the listing, or the extraction and test driver) and returns the higher
// of the two error levels.
using MemberWalk = int (*)();
int process_archive(MemberWalk walk_members);
int find_end_record();
int read_end_record();

}  // namespace corvune
