/*
 * Defines the run's two shared window buffers and flushes the first through the main context.
 */
#include "corvune/decompress/window.hpp"

namespace corvune {

WorkArea work_area;
LinearWindow linear_window;

void flush_window(std::size_t count) { hand_on(main_decode_context(), {work_area.window(), count}); }

}  // namespace corvune
