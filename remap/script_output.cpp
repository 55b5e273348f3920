// A map script written to standard output in large writes.
#include "remap/script_output.h"

#include "platform/standard_streams.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ScriptOutput {
  char bytes[1 << 16];  // a piece of the script not written yet
  size_t used;
  bool failed;  // a write failed: the rest is not tried
};

namespace {

void put(ScriptOutput *output, const char *text, size_t length) {
  if (output->used + length > sizeof output->bytes) {
    output->failed =
        output->failed || fwrite(output->bytes, 1, output->used, stdout) != output->used;
    output->used = 0;
  }
  if (length > sizeof output->bytes) {
    output->failed = output->failed || fwrite(text, 1, length, stdout) != length;
    return;
  }
  memcpy(output->bytes + output->used, text, length);
  output->used += length;
}

// The decimal digits of value, written backwards from end; returns where they start.
char *decimal(uint32_t value, char *end) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// The digits of 0 to 99, two by two.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

const char *pair_of(uint32_t below_100) { return DIGIT_PAIRS + size_t{2} * below_100; }

// The digits of value below 10^8, eight of them with leading zeros, as the bytes of a
// word, the first digit in its lowest byte: two halves of four digits, each two pairs, so
// that the divisions do not wait on one another as a loop of them would.
uint64_t eight_digits(uint32_t value) {
  static_assert(std::endian::native == std::endian::little, "a word's lowest byte comes first");
  uint32_t high = value / 10000;
  uint32_t low = value % 10000;
  char eight[8];
  memcpy(eight, pair_of(high / 100), 2);
  memcpy(eight + 2, pair_of(high % 100), 2);
  memcpy(eight + 4, pair_of(low / 100), 2);
  memcpy(eight + 6, pair_of(low % 100), 2);
  uint64_t word;
  memcpy(&word, eight, sizeof word);
  return word;
}

// The decimal digits of value written from at on, in stores of eight bytes that may
// reach up to SCRIPT_LINES_SLACK bytes past the digits, and no call to copy them: a
// mapping line a block makes this the derive's busiest loop after the lookups. Returns
// the end of the digits.
char *decimal_at(char *at, uint32_t value) {
  constexpr uint32_t EIGHT_DIGITS = 100000000;
  if (value >= EIGHT_DIGITS) {
    uint32_t top = value / EIGHT_DIGITS;  // 1 to 42
    if (top >= 10) {
      memcpy(at, pair_of(top), 2);
      at += 2;
    } else {
      *at++ = static_cast<char>('0' + top);
    }
    uint64_t word = eight_digits(value % EIGHT_DIGITS);
    memcpy(at, &word, sizeof word);
    return at + 8;
  }
  int digits = 1 + (value >= 10) + (value >= 100) + (value >= 1000) + (value >= 10000) +
               (value >= 100000) + (value >= 1000000) + (value >= 10000000);
  // The leading zeros shifted out; the zero bytes shifted in land past the digits.
  uint64_t word = eight_digits(value) >> (8 * (8 - digits));
  memcpy(at, &word, sizeof word);
  return at + digits;
}

}  // namespace

ScriptOutput *script_output_begin(const char *source_name, const char *destination_name) {
  auto *output = static_cast<ScriptOutput *>(malloc(sizeof(ScriptOutput)));
  if (output == nullptr) {
    return nullptr;
  }
  output->used = 0;
  output->failed = false;
  put(output, source_name, strlen(source_name));
  put(output, "\n", 1);
  put(output, destination_name, strlen(destination_name));
  put(output, "\n", 1);
  return output;
}

void script_output_mapping(ScriptOutput *output, uint32_t source_index,
                           uint32_t destination_index) {
  char line[24];
  char *end = line + sizeof line;
  *--end = '\n';
  char *start = decimal(destination_index, end);
  *--start = '>';
  start = decimal(source_index, start);
  put(output, start, static_cast<size_t>(line + sizeof line - start));
}

bool script_output_pieces(ScriptOutput *output, struct iovec *pieces, int count) {
  if (!output->failed && output->used > 0) {
    output->failed = fwrite(output->bytes, 1, output->used, stdout) != output->used;
    output->used = 0;
  }
  output->failed =
      output->failed || fflush(stdout) != 0 || !write_to_standard_output(pieces, count);
  return !output->failed;
}

size_t script_mapping_lines(const uint32_t *sources, int64_t first, int64_t count, char *text) {
  char *at = text;
  for (int64_t i = 0; i < count; ++i) {
    uint32_t source = sources[i];
    if (source == 0 || source == ~0U) {
      continue;
    }
    at = decimal_at(at, source - 1);
    *at++ = '>';
    at = decimal_at(at, static_cast<uint32_t>(first + i));
    *at++ = '\n';
  }
  return static_cast<size_t>(at - text);
}

void script_output_abandon(ScriptOutput *output) { free(output); }

bool script_output_end(ScriptOutput *output) {
  bool failed = output->failed || fwrite(output->bytes, 1, output->used, stdout) != output->used;
  failed = fflush(stdout) != 0 || failed;
  free(output);
  return !failed;
}
