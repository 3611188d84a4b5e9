// Tessick's CRC-32 (the reflected CRC of the ARJ format, polynomial 0xEDB88320, running
// value started at 0xFFFFFFFF and complemented at the end).
//
// Built at start-up (build_crc_table): the constants for folding with carry-less
// multiplication, derived from the polynomial; the byte-wise steps use the shared
// table (made at compile time from the same polynomial). On processors with
// PCLMULQDQ, runs of 64 bytes or more are folded 64 bytes per step (x^544, x^480 mod P),
// then 16 (x^160, x^96), reduced to 32 bits with x^64 and a Barrett step; shorter runs,
// the tail and other processors use the shared slicing-by-8 form. All give the same value.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tessick {

struct CrcState {
  bool built = false;
  bool folding = false;                // PCLMULQDQ available and constants built
  std::array<std::uint64_t, 7> fold{};  // k1 k2 k3 k4 k5 mu P' (reflected, as folded)
};

extern CrcState crc_state;

void build_crc_table();

// Folds `bytes` into the running value `crc` (not complemented).
std::uint32_t update_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace tessick
