#include "corvune/extract/output.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "corvune/archive/headers.hpp"
#include "corvune/archive/input.hpp"
#include "corvune/frontend/options.hpp"
#include "corvune/frontend/result.hpp"
#include "platform/channel.hpp"
#include "platform/dosfile.hpp"
#include "shared/crc32.hpp"

namespace corvune {

OutputState output;
DecoderInput decoder_input;
ProgressState progress;

void reset_member_output() {
  decoder_input.bit_buffer = 0;
  decoder_input.bit_count = 0;
  decoder_input.input_exhausted = false;
  output.output_fill = 0;
  output.running_crc = pelmora::CRC32_INITIAL;
  output.write_failure = WRITE_OK;
}

int create_output_file() {
  output.output_handle = platform::create_file(input.member_name.data());
  if (output.output_handle < 0) {
    std::fprintf(stderr, "\n%s:  cannot create\n", input.member_name.data());
    return 1;
  }
  // POSIX has no binary/text switch on a handle: text mode is applied when writing.
  return 0;
}

namespace {

bool read_answer_line() {
  std::fflush(stderr);
  char line[sizeof output.answer_buffer];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  std::memcpy(output.answer_buffer, line, sizeof line);
  return true;
}

}  // namespace

int flush_output_buffer() {
  if (output.write_failure != WRITE_OK) {
    output.output_fill = 0;
    return RESULT_WRITE_FAILED;
  }
  if (output.output_fill == 0) return RESULT_NONE;
  const std::span<const std::uint8_t> bytes(output.buffer, output.output_fill);
  output.running_crc = pelmora::update_crc(output.running_crc, bytes);
  if (!options.test_mode) {
    const std::size_t written = platform::write_bytes(output.output_handle, bytes, options.text_mode != 0);
    if (written < bytes.size() && !options.to_stdout) {
      std::fprintf(stderr, "\n%s:  write error (disk full?).  Continue? (y/n/^C) ", input.member_name.data());
      // Without an answer line the previous content decides, as if it had been typed.
      read_answer_line();
      output.write_failure = output.answer_buffer[0] == 'y' ? WRITE_CONTINUE : WRITE_STOP;
      return RESULT_WRITE_FAILED;
    }
  }
  output.output_fill = 0;
  return RESULT_NONE;
}

void emit_bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), OUTPUT_DRAIN_SIZE - output.output_fill);
    std::memcpy(output.buffer + output.output_fill, bytes.data(), n);
    output.output_fill += n;
    bytes = bytes.subspan(n);
    if (output.output_fill == OUTPUT_DRAIN_SIZE) flush_output_buffer();
  }
}

void finish_output_file() {
  if (options.to_stdout) {
    ::close(output.output_handle);
    output.output_handle = -1;
    return;
  }
  platform::set_file_time_dos(output.output_handle, headers.local_header.date, headers.local_header.time);
  ::close(output.output_handle);
  output.output_handle = -1;
  platform::apply_dos_attributes(input.member_name.data(), headers.current_member->dos_attributes);
}

namespace {

bool refill_input() { return input.input_left > 0 || read_next_block(); }

}  // namespace

int next_compressed_byte(std::uint16_t& byte) {
  if (decoder_input.compressed_remaining-- <= 0) return 0;
  if (!refill_input()) return 0;
  byte = input.buffer[input.input_cursor++];
  --input.input_left;
  return 8;
}

std::span<const std::uint8_t> take_compressed_run(std::size_t max) {
  if (max == 0) return {};
  if (decoder_input.compressed_remaining <= 0 || !refill_input()) {
    --decoder_input.compressed_remaining;
    return {};
  }
  const std::size_t n = std::min({max, std::size_t(input.input_left), std::size_t(decoder_input.compressed_remaining)});
  const std::span<const std::uint8_t> run(input.buffer + input.input_cursor, n);
  input.input_cursor += n;
  input.input_left -= std::int32_t(n);
  decoder_input.compressed_remaining -= std::int32_t(n);
  return run;
}

void top_up_bit_buffer() {
  decoder_input.input_exhausted = true;
  std::uint16_t byte = 0;
  while (decoder_input.bit_count < 25) {
    if (next_compressed_byte(byte) != 8) break;
    decoder_input.bit_buffer |= std::uint32_t(byte) << decoder_input.bit_count;
    decoder_input.input_exhausted = false;
    decoder_input.bit_count = std::int16_t(decoder_input.bit_count + 8);
  }
}

void report_progress(std::int32_t bytes_done) {
  // A member of size 0 (a data-descriptor member can say so locally) has no percentages.
  if (decoder_input.uncompressed_size == 0) return;
  std::int64_t percent = std::int64_t(bytes_done) * 100 / std::int64_t(decoder_input.uncompressed_size) + 1;
  if (percent == progress.last_percent) return;
  if (percent > 100) percent = 100;
  char text[12];
  while (progress.last_percent < percent) {
    ++progress.last_percent;
    std::snprintf(text, sizeof text, "%d", int(progress.last_percent));
    platform::send_progress(options.progress_hwnd, text);
  }
}

int compare_with_existing(const char* name) {
  const platform::FileStatus status = platform::file_status(name);
  if (!status.exists) return -1;
  std::uint32_t file_time = std::uint32_t(status.mtime);
  if (file_time & 1) ++file_time;
  const std::uint32_t member_time = stamp_to_seconds(headers.local_header.date, headers.local_header.time);
  return member_time <= file_time ? 1 : 0;
}

std::uint32_t stamp_to_seconds(std::uint16_t date, std::uint16_t time) {
  static constexpr std::uint32_t cumulative[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const std::uint32_t y = (date >> 9) + 10u;
  // Month fields 0 and 13 to 15 have no entry in the table: 0 counts as January and
  // 13 to 15 as December.
  const std::uint32_t month_field = (date >> 5) & 0x0Fu;
  const std::uint32_t m = std::clamp(month_field, 1u, 12u) - 1u;
  const std::uint32_t d = (date & 0x1Fu) - 1u;  // day 0 wraps, as the 16-bit arithmetic did
  const std::uint32_t hours = time >> 11;
  const std::uint32_t minutes = (time >> 5) & 0x3Fu;
  const std::uint32_t seconds = (time & 0x1Fu) * 2u;
  std::uint32_t days = 365u * y + (y + 1969u) / 4u - 492u + cumulative[m] + d;
  if (m > 1 && (y + 2) % 4 == 0 && y != 130) ++days;
  std::uint32_t s = (days * 24u + hours) * 3600u + minutes * 60u + seconds;
  tzset();
  s += std::uint32_t(timezone);
  const std::time_t instant = std::time_t(s);
  std::tm local{};
  if (localtime_r(&instant, &local) != nullptr && local.tm_isdst > 0) s -= 3600u;
  return s;
}

}  // namespace corvune
