// The map script reader: the end test, the line read and the number read.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "remap/remap.h"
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
bool line_was_cut(const char *buffer, int32_t stored) {
  return stored == TEXT_BUFFER_SIZE - 1 && buffer[stored - 1] != '\n' &&
         !at_end_of_input(run_state.script);
}

void drop_line_end(char *buffer) {
  size_t length = strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') {
    buffer[length - 1] = '\0';
  }
}

}  // namespace

void read_script_line(char *buffer) {
  buffer[0] = '\0';
  int32_t stored = script_read_line(buffer, TEXT_BUFFER_SIZE, run_state.script);
  run_state.line_number++;
  run_state.line_too_long = line_was_cut(buffer, stored);
  drop_line_end(buffer);
}

namespace {

bool is_sign(char c) { return c == '+' || c == '-'; }

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the number at text ends for the conversion: at the end of the text, or at an
// exponent letter that no exponent follows (an optional sign, then a digit), so that
// the letter and what follows count as text after the number. The conversion of the
// standard library takes "1p+-3" as 1p-3, where the number is 1.
const char *number_end(const char *text, std::chars_format form) {
  bool hexadecimal = form == std::chars_format::hex;
  const char *at = text;
  auto mantissa_digit = [hexadecimal](char c) {
    return hexadecimal ? is_hex_digit(c) : is_decimal_digit(c);
  };
  while (mantissa_digit(*at)) {
    ++at;
  }
  if (*at == '.') {
    ++at;
    while (mantissa_digit(*at)) {
      ++at;
    }
  }
  char letter = hexadecimal ? 'p' : 'e';
  if ((*at | 0x20) == letter) {
    const char *exponent = at + 1;
    if (*exponent == '+' || *exponent == '-') {
      ++exponent;
    }
    if (!is_decimal_digit(*exponent)) {
      return at;
    }
  }
  return text + strlen(text);
}

// The value of an unsigned number in the given form; 0 when none stands at text.
// A number too large or too small for a double reads as 0 as well: either way its
// block index is 0.
double unsigned_value(const char *text, std::chars_format form) {
  if (is_sign(*text)) {
    return 0.0;  // the reader below would take a second sign
  }
  double value = 0.0;
  std::from_chars_result result = std::from_chars(text, number_end(text, form), value, form);
  return result.ec == std::errc() ? value : 0.0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whole numbers of up to 15 digits are exact as doubles: the common field, read
// without the general conversion. False when the text goes on as another form
// (a point, an exponent, 0x) or has more digits; value is then unset.
bool whole_number_value(const char *text, double *value) {
  constexpr int32_t EXACT_DIGITS = 15;
  int64_t whole = 0;
  int32_t digits = 0;
  while (is_digit(text[digits]) && digits < EXACT_DIGITS) {
    whole = whole * 10 + (text[digits] - '0');
    ++digits;
  }
  char next = text[digits];
  if (digits == 0 || is_digit(next) || next == '.' || next == 'e' || next == 'E' || next == 'x' ||
      next == 'X') {
    return false;
  }
  *value = static_cast<double>(whole);
  return true;
}

// The number a field starts with: white space, one optional sign directly before
// the number, then a decimal or 0x hexadecimal floating number, inf or nan.
double field_value(const char *field) {
  const char *p = field;
  while (is_white_space(*p)) {
    ++p;
  }
  bool negative = *p == '-';
  if (is_sign(*p)) {
    ++p;
  }
  double value = 0.0;
  if (!whole_number_value(p, &value)) {
    bool hexadecimal = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    value = hexadecimal ? unsigned_value(p + 2, std::chars_format::hex)
                        : unsigned_value(p, std::chars_format::general);
  }
  return negative ? -value : value;
}

// Truncation toward zero; out-of-range values, infinities and NaN give the integer
// with only its sign bit set, as the processor's own conversion does.
int64_t truncate_to_int64(double value) {
  constexpr double TWO_TO_THE_63 = 9223372036854775808.0;
  if (!(std::fabs(value) < TWO_TO_THE_63)) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(value);
}

}  // namespace

int32_t read_number(const char *field) {
  int64_t whole = truncate_to_int64(field_value(field));
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

// ---- Plain lines, read in place ----

namespace {

// A plain number is a block index as written: at most the digits of the largest index,
// 2147483647, and no larger, so that a number that wraps goes to the general reader,
// which warns of it.
constexpr int64_t PLAIN_DIGITS = 10;
constexpr uint64_t PLAIN_LARGEST = INT32_MAX;

const char *skip_blanks(const char *at) {
  while (*at == ' ' || *at == '\t') {
    ++at;
  }
  return at;
}

// Reads a plain number at *at, 1 to 10 digits up to 2147483647; false when no such number stands
// there. The text must go on past the digits with some other byte, and 8 bytes must be readable at
// *at.
bool plain_digits(const char *&at, uint64_t *value) {
  // Eight bytes at a time: which of them are digits, and the value of those that lead.
  // A byte below '0' borrows from the bytes after it, which all follow the first byte
  // that is no digit, and so count for nothing.
  uint64_t chunk = 0;
  std::memcpy(&chunk, at, sizeof chunk);
  uint64_t values = chunk - 0x3030303030303030U;
  uint64_t not_digits = (values | (values + 0x7676767676767676U)) & 0x8080808080808080U;
  int32_t leading = not_digits == 0 ? 8 : std::countr_zero(not_digits) / 8;
  if (leading == 0) {
    return false;
  }
  // The leading digits moved up to the last of the eight bytes, so that the bytes
  // before them read as leading zeros; then digits are paired, pairs paired, and so on.
  uint64_t digits = values << (8 * (8 - leading));
  digits = (digits & 0x0F0F0F0F0F0F0F0FU) * 2561 >> 8;
  digits = (digits & 0x00FF00FF00FF00FFU) * 6553601 >> 16;
  digits = (digits & 0x0000FFFF0000FFFFU) * 42949672960001 >> 32;
  uint64_t whole = digits;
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

// The block index of a whole number, as read_number takes it: its low 32 bits.
int32_t low_32_bits(uint64_t whole) { return static_cast<int32_t>(static_cast<uint32_t>(whole)); }

// Reads a plain line in one pass up to its LF: the number of bytes before the LF, or -1
// when the bytes are no plain line. The bytes must be followed, at the latest, by a byte
// that no plain line holds, such as a zero byte, so that the scan needs no bounds.
int32_t scan_plain_line(const char *bytes, PlainAhead *line) {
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
  if (!plain_digits(at, &source)) {
    return -1;
  }
  at = skip_blanks(at);
  if (*at != '>') {
    return -1;
  }
  at = skip_blanks(at + 1);
  if (!plain_digits(at, &destination)) {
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
  // The same scan as for lines in place, over a copy ended by its LF and a zero byte.
  // A CR that ends the text is a character of the line, not part of its line end.
  if (count < 0 || count > TEXT_BUFFER_SIZE - 2 || (count > 0 && bytes[count - 1] == '\r')) {
    return false;
  }
  char text[TEXT_BUFFER_SIZE + 16] = {};  // room for the scan's reads of 8 bytes
  std::memcpy(text, bytes, static_cast<size_t>(count));
  text[count] = '\n';
  text[count + 1] = '\0';
  PlainAhead line{};
  if (scan_plain_line(text, &line) != count || !line.mapping) {
    return false;
  }
  *source_index = line.source_index;
  *destination_index = line.destination_index;
  return true;
}

namespace {

// Takes the next line from the script's bytes when it is plain or empty; false, with
// nothing taken, for any other line and when no line lies whole in the bytes read.
bool take_plain_line(PlainAhead *line) {
  const char *bytes = nullptr;
  if (script_buffered(run_state.script, &bytes) == 0) {
    return false;
  }
  int32_t length = scan_plain_line(bytes, line);
  if (length < 0) {
    return false;
  }
  script_take(run_state.script, length + 1);
  return true;
}

// Reads up to PLAIN_AHEAD plain lines ahead, numbering them, and asks for the blocks
// they name to be fetched.
void read_ahead() {
  run_state.ahead_next = 0;
  run_state.ahead_count = 0;
  int64_t number = run_state.line_number;
  while (run_state.ahead_count < PLAIN_AHEAD) {
    PlainAhead *line = &run_state.ahead[run_state.ahead_count];
    if (!take_plain_line(line)) {
      break;
    }
    line->line_number = ++number;
    if (line->mapping) {
      prefetch_block(line->source_index, line->destination_index);
    }
    run_state.ahead_count++;
  }
}

}  // namespace

PlainLine read_plain_line(int32_t *source_index, int32_t *destination_index) {
  if (run_state.ahead_count == 0) {
    read_ahead();
    if (run_state.ahead_count == 0) {
      return PlainLine::other;
    }
  }
  const PlainAhead &line = run_state.ahead[run_state.ahead_next++];
  run_state.ahead_count--;
  run_state.line_number = line.line_number;
  run_state.line_too_long = false;
  if (!line.mapping) {
    return PlainLine::empty;
  }
  *source_index = line.source_index;
  *destination_index = line.destination_index;
  return PlainLine::mapping;
}

bool lines_ahead() { return run_state.ahead_count > 0; }
