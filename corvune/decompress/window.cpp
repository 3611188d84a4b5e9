#include "corvune/decompress/window.hpp"

#include "corvune/extract/output.hpp"

namespace corvune {

WorkArea work_area;

void flush_window(std::size_t count) {
  const std::size_t room = output_room(count);
  if (room < count) {
    decoder_input.output_cut = true;  // the bytes past the member's limit are dropped
    count = room;
  }
  decoder_input.output_produced += count;
  progress.progress_done += std::int32_t(count);
  report_progress(progress.progress_done);
  emit_bytes({work_area.window(), count});
}

}  // namespace corvune
