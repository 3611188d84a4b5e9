// The archive directory: the end-of-central-directory record, its checks against the
// file, the shift between recorded offsets and file positions, and the hand-over to the
// listing or the extraction driver.
#pragma once

namespace corvune {

int process_archive();
int find_end_record();
int read_end_record();

}  // namespace corvune
