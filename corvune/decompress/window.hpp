// The 32 KB work area shared by the decoders (only one member is decoded at a time):
// Inflate and Explode use it whole as their history window, Unreduce its first 16 KB as
// the window and the next 16 KB for the follower sets, and Unshrink lays its code tables
// over it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvune {

inline constexpr std::size_t WINDOW_SIZE = 32768;
inline constexpr std::size_t WORK_AREA_SIZE = 32776;

struct WorkArea {
  alignas(16) std::array<std::uint8_t, WORK_AREA_SIZE> bytes{};
  std::uint8_t* window() { return bytes.data(); }
};
extern WorkArea work_area;

// Hands the first `count` bytes (0 to 32768) of the window to the output buffer and
// reports progress for them.
void flush_window(std::size_t count);

}  // namespace corvune
