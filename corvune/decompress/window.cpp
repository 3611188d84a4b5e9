#include "corvune/decompress/window.hpp"

#include "corvune/extract/output.hpp"

namespace corvune {

WorkArea work_area;

void flush_window(std::size_t count) {
  progress.progress_done += std::int32_t(count);
  report_progress(progress.progress_done);
  emit_bytes({work_area.window(), count});
}

}  // namespace corvune
