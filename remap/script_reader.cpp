// The map script reader: the end test, the line read and the number read.

#include <charconv>
#include <cmath>
#include <cstring>

#include "remap/remap.h"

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

bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_sign(char c) { return c == '+' || c == '-'; }

// The value of an unsigned number in the given form; 0 when none stands at text.
// A number too large or too small for a double reads as 0 as well: either way its
// block index is 0.
double unsigned_value(const char *text, std::chars_format form) {
  if (is_sign(*text)) {
    return 0.0;  // the reader below would take a second sign
  }
  double value = 0.0;
  std::from_chars_result result = std::from_chars(text, text + strlen(text), value, form);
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

constexpr int32_t PLAIN_DIGITS = 15;  // whole numbers of up to 15 digits are exact

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads blanks, 1 to 15 digits and blanks from *at; false when no such number stands there.
bool plain_number(const char *&at, const char *end, int64_t *value) {
  while (at < end && is_blank(*at)) ++at;
  const char *digits = at;
  int64_t whole = 0;
  while (at < end && is_digit(*at)) {
    if (at - digits == PLAIN_DIGITS) return false;
    whole = whole * 10 + (*at - '0');
    ++at;
  }
  if (at == digits) return false;
  while (at < end && is_blank(*at)) ++at;
  *value = whole;
  return true;
}

// The block index of a whole number, as read_number takes it: its low 32 bits.
int32_t low_32_bits(int64_t whole) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

}  // namespace

bool parse_plain_line(const char *bytes, int32_t count, int32_t *source_index,
                      int32_t *destination_index) {
  const char *at = bytes;
  const char *end = bytes + count;
  int64_t source = 0;
  int64_t destination = 0;
  if (!plain_number(at, end, &source) || at == end || *at != '>') return false;
  ++at;
  if (!plain_number(at, end, &destination) || at != end) return false;
  *source_index = low_32_bits(source);
  *destination_index = low_32_bits(destination);
  return true;
}

namespace {

// Takes the next line from the script's bytes when it is plain or empty; false, with
// nothing taken, for any other line and when no line lies whole in the bytes read.
bool take_plain_line(PlainAhead *line) {
  const char *bytes = nullptr;
  int32_t count = script_buffered(run_state.script, &bytes);
  if (count == 0) {
    return false;
  }
  // A plain line is short; one that is not found whole among the first bytes, or that
  // could exceed a line's limit, is read as text.
  int32_t window = count < TEXT_BUFFER_SIZE ? count : TEXT_BUFFER_SIZE;
  const auto *line_end =
      static_cast<const char *>(std::memchr(bytes, '\n', static_cast<size_t>(window)));
  if (line_end == nullptr) {
    return false;
  }
  auto length = static_cast<int32_t>(line_end - bytes);
  int32_t text = length > 0 && bytes[length - 1] == '\r' ? length - 1 : length;
  line->mapping = text > 0;
  if (line->mapping && (text > TEXT_BUFFER_SIZE - 2 ||
                        !parse_plain_line(bytes, text, &line->source_index,
                                          &line->destination_index))) {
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
