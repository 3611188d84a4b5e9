// The decoders of the ZIP methods. Each takes the member's compressed bytes through
// next_compressed_byte / take_compressed_run (or the shared bit buffer) and hands its
// output to the output buffer, directly or through the window.
#pragma once

namespace corvune {

// Inflate (method 8): 0 success; 1 invalid data; 2 reserved block type or an
// over-subscribed code; 3 out of memory; 4 the output went past the member's output
// limit and decoding stopped there (the CRC judges what was produced).
inline constexpr int INFLATE_OK = 0;
inline constexpr int INFLATE_BAD_DATA = 1;
inline constexpr int INFLATE_BAD_CODE = 2;
inline constexpr int INFLATE_NO_MEMORY = 3;
inline constexpr int INFLATE_SIZE_REACHED = 4;
int inflate_member();
// Inflate keeps the fixed code's tables from their first use on; this lets them go, so
// that the next use builds them again (a new run, or a test counting allocations).
void release_inflate_tables();
// The same decoder with the byte-at-a-time bit input, kept as the reference that the
// fast form is tested against.
int inflate_member_plain();

// Explode (method 6): 0 success; 1 invalid data; 2 over-subscribed code; 3 out of
// memory; 4 malformed tree description; 5 decoded, but compressed bytes left over or
// missing.
inline constexpr int EXPLODE_OK = 0;
inline constexpr int EXPLODE_BAD_DATA = 1;
inline constexpr int EXPLODE_BAD_CODE = 2;
inline constexpr int EXPLODE_NO_MEMORY = 3;
inline constexpr int EXPLODE_BAD_TREE = 4;
inline constexpr int EXPLODE_SIZE_MISMATCH = 5;
int explode_member();
int explode_member_plain();  // reference form with byte-at-a-time input

// Unshrink (method 1) and Unreduce (methods 2 to 5): no result; the CRC judges them.
void unshrink_member();
void unreduce_member();
void unshrink_member_plain();  // reference forms with the shared bit buffer
void unreduce_member_plain();

}  // namespace corvune
