// The map script reader: the end test, the line read, the number read, and plain lines
// read in place a batch at a time.

#include <bit>
#include <cstring>

#include "script/reader.h"
#include "text/text.h"

bool at_end_of_input(ScriptFile *script) {
  int c = script_getc(script);
  if (c == SCRIPT_EOF) {
    return true;
  }
  script_ungetc(c, script);
  return false;
}

namespace {

// A line fills the whole buffer without its LF only when it is longer than a buffer
// holds, unless nothing follows it: a last line without LF may use every place.
bool line_was_cut(ScriptFile *script, const char *buffer, int32_t stored) {
  return stored == TEXT_BUFFER_SIZE - 1 && buffer[stored - 1] != '\n' && !at_end_of_input(script);
}

void drop_line_end(char *buffer) {
  size_t length = strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') {
    buffer[length - 1] = '\0';
  }
}

}  // namespace

void read_script_line(ScriptReader *reader, ScriptFile *script, char *buffer) {
  finish_batch(reader);
  buffer[0] = '\0';
  int32_t stored = script_read_line(buffer, TEXT_BUFFER_SIZE, script);
  reader->line_number++;
  reader->line_too_long = line_was_cut(script, buffer, stored);
  reader->bytes_taken = script_bytes_taken(script);
  drop_line_end(buffer);
}

// ---- Plain lines, read in place ----

namespace {

// A plain number is a block index as written, in decimal or after 0x in hexadecimal: past
// any leading zeros, at most the digits of the largest index, 2147483647 or 7FFFFFFF, and
// no larger, so that a number that wraps goes to the general reader, which warns of it.
constexpr int64_t PLAIN_DIGITS = 10;
constexpr uint64_t PLAIN_LARGEST = INT32_MAX;
constexpr uint64_t EVERY_BYTE = 0x0101010101010101U;

// What the scan of one plain line found.
struct PlainScan {
  bool mapping;  // false for an empty line
  int32_t source_index;
  int32_t destination_index;
};

const char *skip_blanks(const char *at) {
  while (*at == ' ' || *at == '\t') {
    ++at;
  }
  return at;
}

// Numbers are read eight bytes at a time, the first byte the lowest. 8 bytes must be
// readable at at.
uint64_t eight_bytes(const char *at) {
  uint64_t chunk = 0;
  std::memcpy(&chunk, at, sizeof chunk);
  return chunk;
}

// The eight bytes less '0', in which a decimal digit is a byte of 0 to 9.
uint64_t digit_values(const char *at) { return eight_bytes(at) - 0x3030303030303030U; }

// A byte of 0x80 for each of the eight bytes that is no digit, 0 for a digit; exact up
// to and including the first byte below '0', which borrows from the bytes after it, and
// the first byte above 0x89 less '0', which carries into the byte after it. Either is no
// digit, so the bytes up to the first one that is no digit are always told right.
uint64_t not_digits(uint64_t values) {
  return (values | (values + 0x7676767676767676U)) & 0x8080808080808080U;
}

// How many of the eight bytes lead as digits.
int32_t leading_digits(uint64_t values) {
  uint64_t others = not_digits(values);
  return others == 0 ? 8 : std::countr_zero(others) / 8;
}

// The value of the 1 to 8 leading digits of values (bytes less '0'): moved up to the
// last of the eight bytes, so that the bytes before them read as leading zeros; then
// digits are paired, pairs paired, and so on. Every byte then holds 0 to 9, so the
// first pairing needs no mask.
uint64_t leading_value(uint64_t values, int32_t leading) {
  uint64_t digits = values << (8 * (8 - leading));
  digits = digits * 2561 >> 8;
  digits = (digits & 0x00FF00FF00FF00FFU) * 6553601 >> 16;
  return (digits & 0x0000FFFF0000FFFFU) * 42949672960001 >> 32;
}

// Leading zeros change neither a number's value nor how the general reader takes it, so
// they are passed over before the digits are counted; true when there was one.
bool skip_zeros(const char *&at) {
  const char *first = at;
  while (*at == '0') {
    ++at;
  }
  return at != first;
}

// Reads a plain decimal number at *at, digits of which at most 10 follow its leading
// zeros, up to 2147483647; false when no such number stands there. The text must go on
// past the digits with some other byte, and 8 bytes must be readable there.
bool plain_digits(const char *&at, uint64_t *value) {
  bool zeros = skip_zeros(at);
  uint64_t values = digit_values(at);
  int32_t leading = leading_digits(values);
  if (leading == 0) {
    *value = 0;
    return zeros;
  }
  uint64_t whole = leading_value(values, leading);
  const char *first = at;
  at += leading;
  if (leading == 8) {
    auto digit = static_cast<unsigned char>(*at - '0');
    while (digit < 10) {
      whole = whole * 10 + digit;
      digit = static_cast<unsigned char>(*++at - '0');
    }
  }
  *value = whole;
  return at - first <= PLAIN_DIGITS && whole <= PLAIN_LARGEST;
}

// A byte of 0x80 for each of the eight bytes of chunk that lies in [low, high], 0 for
// any other, for bytes below 0x80: neither the sum nor the difference carries or borrows
// across such a byte. A byte of 0x80 or above may carry or borrow into the byte after it,
// so the bytes are told right up to the first such byte, which the caller marks itself.
uint64_t bytes_within(uint64_t chunk, uint64_t low, uint64_t high) {
  return (chunk + (0x80 - low) * EVERY_BYTE) & ((high + 0x80) * EVERY_BYTE - chunk);
}

// A byte of 0x80 for each of the eight bytes that is no hexadecimal digit (letters of
// either case), 0 for a digit; exact up to and including the first that is none.
uint64_t not_hex_digits(uint64_t chunk) {
  uint64_t digits =
      bytes_within(chunk, '0', '9') | bytes_within(chunk | 0x20 * EVERY_BYTE, 'a', 'f');
  return (~digits | chunk) & 0x80 * EVERY_BYTE;
}

// How many of the eight bytes lead as hexadecimal digits.
int32_t leading_hex_digits(uint64_t chunk) {
  uint64_t others = not_hex_digits(chunk);
  return others == 0 ? 8 : std::countr_zero(others) / 8;
}

// The value of the 1 to 8 leading hexadecimal digits of chunk. A digit's value is its low
// four bits, and 9 more for a letter, the only digits with bit 6 set; the digits are then
// moved up and paired as leading_value pairs decimal ones, by 16 in place of 10.
uint64_t leading_hex_value(uint64_t chunk, int32_t leading) {
  uint64_t values = (chunk & 0x0F * EVERY_BYTE) + 9 * (chunk >> 6 & EVERY_BYTE);
  uint64_t digits = values << (8 * (8 - leading));
  digits = digits * (16 * 256 + 1) >> 8;
  digits = (digits & 0x00FF00FF00FF00FFU) * (256 * 65536 + 1) >> 16;
  return (digits & 0x0000FFFF0000FFFFU) * ((uint64_t{65536} << 32) + 1) >> 32;
}

// The 0x or 0X before a hexadecimal number; 2 bytes must be readable at at.
bool hex_prefix(const char *at) { return at[0] == '0' && (at[1] | 0x20) == 'x'; }

// Reads a plain hexadecimal number at *at, past its 0x: digits of which at most 8 follow
// its leading zeros, up to 7FFFFFFF; false when no such number stands there. The same
// bounds as plain_digits.
bool plain_hex_digits(const char *&at, uint64_t *value) {
  bool zeros = skip_zeros(at);
  uint64_t chunk = eight_bytes(at);
  int32_t leading = leading_hex_digits(chunk);
  if (leading == 0) {
    *value = 0;
    return zeros;
  }
  *value = leading_hex_value(chunk, leading);
  at += leading;
  // A ninth digit after the eight a load holds makes a number past 32 bits.
  return !is_hex_digit(*at) && *value <= PLAIN_LARGEST;
}

// A plain number of either form at *at.
bool plain_number(const char *&at, uint64_t *value) {
  if (hex_prefix(at)) {
    at += 2;
    return plain_hex_digits(at, value);
  }
  return plain_digits(at, value);
}

// The block index of a whole number, as read_number takes it: its low 32 bits.
int32_t low_32_bits(uint64_t whole) { return static_cast<int32_t>(static_cast<uint32_t>(whole)); }

// The common line, 1 to 8 digits, '>', 1 to 8 digits and LF (every line of a script
// that names fewer than 10^8 blocks and has no blanks), read with one load of eight
// bytes a number and no loop: the number of bytes before the LF, or -1 for any other
// line, which the full scan then reads. The bytes must be followed, at the latest, by a
// zero byte and 8 more bytes that may be read.
[[gnu::always_inline]] inline int32_t scan_short_line(const char *bytes, PlainScan *line) {
  uint64_t source_values = digit_values(bytes);
  int32_t source_digits = leading_digits(source_values);
  // With eight digits, the byte after them is read too: a '>' there means no more follow.
  if (source_digits == 0 || bytes[source_digits] != '>') {
    return -1;
  }
  const char *second = bytes + source_digits + 1;
  uint64_t destination_values = digit_values(second);
  int32_t destination_digits = leading_digits(destination_values);
  if (destination_digits == 0 || second[destination_digits] != '\n') {
    return -1;
  }
  line->mapping = true;
  line->source_index = low_32_bits(leading_value(source_values, source_digits));
  line->destination_index = low_32_bits(leading_value(destination_values, destination_digits));
  return source_digits + 1 + destination_digits;
}

// The most common line of all, read from 16 bytes at once: 1 to 8 digits, '>', 1 to 8
// digits and LF, the two numbers of 15 digits at most together (so both below 10^7 will
// do). The bytes that are no digit are marked in both halves in one go; the first of
// them must be the '>', the next the LF. Where the line ends then follows from the
// marks alone, not from the digits' values, so that the next line's scan waits only on
// the marks. Returns the number of bytes before the LF, or -1 for any other line. 17
// bytes must be readable at bytes.
[[gnu::always_inline]] inline int32_t scan_window_line(const char *bytes, PlainScan *line) {
  uint64_t low_values = digit_values(bytes);
  uint64_t low = not_digits(low_values);
  uint64_t high = not_digits(digit_values(bytes + 8));
  // The marks as one set of 128 bits: the first marked byte, and the next after it; 16
  // for one that is not there, which the LF test below then looks at as byte 16.
  int32_t first = (low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(high)) / 8;
  uint64_t low_rest = low & (low - 1);
  uint64_t high_rest = low != 0 ? high : high & (high - 1);
  int32_t second =
      (low_rest != 0 ? std::countr_zero(low_rest) : 64 + std::countr_zero(high_rest)) / 8;
  int32_t destination_digits = second - first - 1;
  // Both numbers of 1 to 8 digits, in one test. The marks after the first are exact only
  // up to the next byte below '0', so the two bytes are looked at, not taken from marks.
  bool digits_fit =
      (static_cast<uint32_t>(first - 1) | static_cast<uint32_t>(destination_digits - 1)) < 8;
  if (!digits_fit || ((bytes[first] ^ '>') | (bytes[second] ^ '\n')) != 0) {
    return -1;
  }
  line->mapping = true;
  line->source_index = low_32_bits(leading_value(low_values, first));
  line->destination_index =
      low_32_bits(leading_value(digit_values(bytes + first + 1), destination_digits));
  return second;
}

// The marks of not_hex_digits as eight bits, bit i for byte i: each mark moved to the
// low bit of its byte, then all gathered into the top byte by one product, in which no
// two of the terms meet, so that nothing carries.
uint32_t packed_marks(uint64_t marks) {
  return static_cast<uint32_t>(((marks >> 7) * 0x0102040810204080U) >> 56);
}

// The most common line of a script written in hexadecimal, read from 24 bytes at once:
// 0x or 0X, 1 to 8 digits, '>', 0x or 0X, 1 to 8 digits and LF. The bytes that are no
// digit are marked in one go, the marks packed into one word; past the x at the start,
// the next three must be the '>', the x after it and the LF. Where the line ends then
// follows from the marks alone, not from the digits' values, so that the next line's
// scan waits only on the marks. Returns the number of bytes before the LF, or -1 for any
// other line. 24 bytes must be readable at bytes.
[[gnu::always_inline]] inline int32_t scan_hex_line(const char *bytes, PlainScan *line) {
  uint32_t marks = packed_marks(not_hex_digits(eight_bytes(bytes))) |
                   packed_marks(not_hex_digits(eight_bytes(bytes + 8))) << 8 |
                   packed_marks(not_hex_digits(eight_bytes(bytes + 16))) << 16;
  uint32_t after_x = marks & (marks - 1);
  uint32_t after_delimiter = after_x & (after_x - 1);
  uint32_t after_letter = after_delimiter & (after_delimiter - 1);
  int32_t delimiter = std::countr_zero(after_x);
  int32_t letter = std::countr_zero(after_delimiter);
  int32_t line_end = std::countr_zero(after_letter);
  int32_t source_digits = delimiter - 2;
  int32_t destination_digits = line_end - letter - 1;
  // A mark past a byte of 0x80 or above may be wrong, but such a byte is marked itself,
  // so the bytes looked at here are where the marks say; the digits' counts keep them
  // within the line's 22 bytes.
  bool digits_fit = (static_cast<uint32_t>(source_digits - 1) |
                     static_cast<uint32_t>(destination_digits - 1)) < 8 &&
                    letter == delimiter + 2;
  if (!digits_fit || !hex_prefix(bytes) || bytes[delimiter] != '>' ||
      !hex_prefix(bytes + delimiter + 1) || bytes[line_end] != '\n') {
    return -1;
  }
  uint64_t source = leading_hex_value(eight_bytes(bytes + 2), source_digits);
  uint64_t destination = leading_hex_value(eight_bytes(bytes + letter + 1), destination_digits);
  if ((source | destination) > PLAIN_LARGEST) {
    return -1;
  }
  line->mapping = true;
  line->source_index = low_32_bits(source);
  line->destination_index = low_32_bits(destination);
  return line_end;
}

// Reads a plain line of any form in one pass up to its LF: the number of bytes before
// the LF, or -1 when the bytes are no plain line; a short line gives what the scans above
// give it. The bytes must be followed, at the latest, by a byte that no plain line holds,
// such as a zero byte, and 8 more bytes that may be read, so that the scan needs no
// bounds.
int32_t scan_plain_line(const char *bytes, PlainScan *line) {
  const char *at = bytes;
  if (*at == '\r') {
    ++at;
  }
  if (*at == '\n') {
    line->mapping = false;
    return static_cast<int32_t>(at - bytes);
  }
  at = skip_blanks(bytes);
  uint64_t source = 0;
  uint64_t destination = 0;
  if (!plain_number(at, &source)) {
    return -1;
  }
  at = skip_blanks(at);
  if (*at != '>') {
    return -1;
  }
  at = skip_blanks(at + 1);
  if (!plain_number(at, &destination)) {
    return -1;
  }
  at = skip_blanks(at);
  const char *text_end = at;
  if (*at == '\r') {
    ++at;
  }
  // The line's text, without the CR of a CR LF, fits a line buffer with its LF.
  if (*at != '\n' || text_end - bytes > TEXT_BUFFER_SIZE - 2) {
    return -1;
  }
  line->mapping = true;
  line->source_index = low_32_bits(source);
  line->destination_index = low_32_bits(destination);
  return static_cast<int32_t>(at - bytes);
}

}  // namespace

bool parse_plain_line(const char *bytes, int32_t count, int32_t *source_index,
                      int32_t *destination_index) {
  // The same scans as for lines in place, in the same order, over a copy ended by its LF
  // and a zero byte. A CR that ends the text is a character of the line, not part of its
  // line end.
  if (count < 0 || count > TEXT_BUFFER_SIZE - 2 || (count > 0 && bytes[count - 1] == '\r')) {
    return false;
  }
  char text[TEXT_BUFFER_SIZE + 16] = {};  // room for the scans' reads past the LF
  std::memcpy(text, bytes, static_cast<size_t>(count));
  text[count] = '\n';
  text[count + 1] = '\0';
  PlainScan line{};
  int32_t length = scan_window_line(text, &line);
  if (length < 0) {
    length = scan_short_line(text, &line);
  }
  if (length < 0) {
    length = scan_hex_line(text, &line);
  }
  if (length < 0) {
    length = scan_plain_line(text, &line);
  }
  if (length != count || !line.mapping) {
    return false;
  }
  *source_index = line.source_index;
  *destination_index = line.destination_index;
  return true;
}

namespace {

// Adds short lines at at to the batch, which holds mappings of them so far, by scan
// (the number of bytes before a line's LF, or -1), until a line of another form comes,
// the batch is full, or fewer than 16 bytes are left before end (the zero byte after the
// bytes read, which 8 more that may be read follow); returns the mappings the batch then
// holds.
template <typename Scan>
[[gnu::always_inline]] inline int32_t add_lines(ScriptReader *reader, int32_t mappings,
                                                const char *&at, const char *end, Scan scan) {
  while (end - at >= 16) {
    PlainScan line{};
    int32_t length = scan(at, &line);
    if (length < 0) {
      return mappings;
    }
    reader->source_index[mappings] = line.source_index;
    reader->destination_index[mappings] = line.destination_index;
    at += length + 1;
    if (++mappings == PLAIN_BATCH) {
      return mappings;
    }
  }
  return mappings;
}

// Short decimal lines, then short hexadecimal ones: a script holds one form or the other
// in long runs, so each has a loop of its own, which no test for the other form slows.
int32_t add_short_lines(ScriptReader *reader, int32_t mappings, const char *&at, const char *end) {
  mappings = add_lines(reader, mappings, at, end, [](const char *bytes, PlainScan *line) {
    int32_t length = scan_window_line(bytes, line);
    return length < 0 ? scan_short_line(bytes, line) : length;
  });
  if (mappings == PLAIN_BATCH) {
    return mappings;
  }
  return add_lines(reader, mappings, at, end,
                   [](const char *bytes, PlainScan *line) { return scan_hex_line(bytes, line); });
}

}  // namespace

int32_t read_plain_batch(ScriptReader *reader, ScriptFile *script) {
  finish_batch(reader);
  const char *bytes = nullptr;
  int32_t count = script_buffered(script, &bytes);
  if (count == 0) {
    return 0;
  }
  // Short lines are read many at a time; any other plain line, and the last lines
  // before the end of what was read, one by one. The zero byte after the bytes read is
  // no plain line, so the scan stops there at the latest; a line cut by the end of the
  // piece is left for read_script_line.
  const char *end = bytes + count;
  const char *at = bytes;
  int32_t mappings = 0;
  int32_t empties = 0;
  while (mappings < PLAIN_BATCH) {
    mappings = add_short_lines(reader, mappings, at, end);
    if (mappings == PLAIN_BATCH) {
      break;
    }
    PlainScan line{};
    int32_t length = scan_plain_line(at, &line);
    if (length < 0) {
      break;
    }
    if (line.mapping) {
      reader->source_index[mappings] = line.source_index;
      reader->destination_index[mappings] = line.destination_index;
      mappings++;
    } else if (empties < BATCH_EMPTIES) {
      reader->mappings_before_empty[empties++] = mappings;
    } else {
      break;
    }
    at += length + 1;
  }
  script_take(script, static_cast<int32_t>(at - bytes));
  reader->bytes_taken = script_bytes_taken(script);
  reader->mapping_count = mappings;
  reader->next_mapping = 0;
  reader->line_count = mappings + empties;
  reader->empty_count = empties;
  return reader->line_count;
}

void finish_batch(ScriptReader *reader) {
  reader->line_number += reader->line_count;
  reader->mapping_count = 0;
  reader->next_mapping = 0;
  reader->line_count = 0;
  reader->empty_count = 0;
}

int64_t script_line_number(const ScriptReader *reader) {
  if (reader->next_mapping == 0) {
    return reader->line_number;
  }
  // The mapping handed out last follows the lines before the batch, the mappings before
  // it and the empty lines before it.
  int32_t mapping = reader->next_mapping - 1;
  int32_t empties = 0;
  while (empties < reader->empty_count && reader->mappings_before_empty[empties] <= mapping) {
    empties++;
  }
  return reader->line_number + 1 + mapping + empties;
}
