#include "corvune/decompress/window.hpp"

#include "corvune/extract/output.hpp"

namespace corvune {

WorkArea work_area;
LinearWindow linear_window;

void flush_window(std::size_t count) { hand_on({work_area.window(), count}); }

void hand_on(std::span<const std::uint8_t> bytes) {
  std::size_t count = bytes.size();
  const std::size_t room = output_room(count);
  if (room < count) {
    decoder_input.output_cut = true;  // the bytes past the member's limit are dropped
    count = room;
  }
  decoder_input.output_produced += count;
  progress.progress_done += std::int32_t(count);
  report_progress(progress.progress_done);
  emit_bytes(bytes.first(count));
}

}  // namespace corvune
