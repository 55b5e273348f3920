// The check of a mapping line read by the general reader.
#include "remap/line_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "remap/messages.h"
#include "text/text.h"

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digits of a mantissa, with one point among them or after them: their end, and
// whether there was a digit at all.
const char *mantissa_end(const char *at, const char *end, bool hexadecimal, bool *digits) {
  auto digit = [hexadecimal](char c) {
    return hexadecimal ? is_hex_digit(c) : is_decimal_digit(c);
  };
  *digits = false;
  while (at < end && digit(*at)) {
    ++at;
    *digits = true;
  }
  if (at < end && *at == '.') {
    ++at;
    while (at < end && digit(*at)) {
      ++at;
      *digits = true;
    }
  }
  return at;
}

// An exponent at at: the letter, an optional sign, digits. Its end, or at when none.
const char *exponent_end(const char *at, const char *end, char letter) {
  if (at >= end || (*at | 0x20) != letter) {
    return at;
  }
  const char *p = at + 1;
  if (p < end && (*p == '+' || *p == '-')) {
    ++p;
  }
  if (p >= end || !is_decimal_digit(*p)) {
    return at;
  }
  while (p < end && is_decimal_digit(*p)) {
    ++p;
  }
  return p;
}

// A decimal number [number, end), a mantissa and an exponent, judged by its digits, so
// that no rounding can pass a fraction for a whole number: the digits past the units
// place must all be zeros, and the whole part must fit 32 bits.
LineOddity decimal_oddity(const char *number, const char *end, bool negative) {
  constexpr int64_t EXPONENT_LIMIT = 100000;  // far past any digit a line can hold
  const char *exponent = number;
  while (exponent < end && (exponent[0] | 0x20) != 'e') {
    ++exponent;
  }
  int64_t power = 0;
  if (exponent < end) {
    const char *p = exponent + 1;
    bool down = *p == '-';
    p += (*p == '+' || *p == '-') ? 1 : 0;
    for (; p < end && power < EXPONENT_LIMIT; ++p) {
      power = power * 10 + (*p - '0');
    }
    power = down ? -power : power;
  }
  // The units place lies after this many of the mantissa's digits.
  int64_t units = power;
  for (const char *p = number; p < exponent && *p != '.'; ++p) {
    ++units;
  }
  constexpr int64_t WIDEST = 10;  // digits of the largest block index, 2147483647
  int64_t index = 0;
  int64_t whole = 0;
  int64_t whole_digits = 0;  // significant digits of the whole part
  bool fraction = false;
  for (const char *p = number; p < exponent; ++p) {
    if (*p == '.') {
      continue;
    }
    int digit = *p - '0';
    if (index < units) {
      if (whole_digits > 0 || digit != 0) {
        whole_digits++;
        whole = whole_digits <= WIDEST ? whole * 10 + digit : whole;
      }
    } else if (digit != 0) {
      fraction = true;
    }
    ++index;
  }
  // Zeros that the exponent adds after the last digit.
  for (; index < units && whole_digits > 0 && whole_digits <= WIDEST; ++index) {
    whole_digits++;
    whole = whole_digits <= WIDEST ? whole * 10 : whole;
  }
  int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  if (whole_digits > WIDEST || whole > limit) {
    return LineOddity::too_large;
  }
  return fraction ? LineOddity::fraction_dropped : LineOddity::none;
}

// The oddity of one field [begin, end): the number the reader finds must be the whole
// field, less the white space around it, and whole and within 32 bits.
LineOddity field_oddity(const char *begin, const char *end) {
  const char *at = begin;
  while (at < end && is_white_space(*at)) {
    ++at;
  }
  if (at == end) {
    return LineOddity::empty_field;
  }
  bool negative = *at == '-';
  if (*at == '+' || *at == '-') {
    ++at;
  }
  bool hexadecimal =
      end - at >= 3 && at[0] == '0' && (at[1] | 0x20) == 'x' &&
      (is_hex_digit(at[2]) || (at[2] == '.' && end - at >= 4 && is_hex_digit(at[3])));
  const char *number = hexadecimal ? at + 2 : at;
  bool digits = false;
  const char *number_end = mantissa_end(number, end, hexadecimal, &digits);
  if (!digits) {
    return LineOddity::not_a_number;
  }
  number_end = exponent_end(number_end, end, hexadecimal ? 'p' : 'e');
  const char *rest = number_end;
  while (rest < end && is_white_space(*rest)) {
    ++rest;
  }
  if (rest != end) {
    return LineOddity::text_after_number;
  }
  if (!hexadecimal) {
    return decimal_oddity(number, number_end, negative);
  }
  double value = 0.0;
  std::from_chars_result result =
      std::from_chars(number, number_end, value, std::chars_format::hex);
  if (result.ec != std::errc() || !std::isfinite(value)) {
    return LineOddity::too_large;  // past a double's range: read as 0
  }
  value = negative ? -value : value;
  constexpr double LOWEST = -2147483648.0;  // the signed 32-bit range that needs no wrap
  constexpr double HIGHEST = 2147483647.0;
  if (std::trunc(value) < LOWEST || std::trunc(value) > HIGHEST) {
    return LineOddity::too_large;
  }
  return std::trunc(value) == value ? LineOddity::none : LineOddity::fraction_dropped;
}

}  // namespace

LineCheck check_mapping_line(const char *line) {
  const char *line_end = line + strlen(line);
  const char *first = strchr(line, '>');
  if (first == nullptr) {
    return {LineOddity::no_delimiter, 0, line, static_cast<int32_t>(line_end - line)};
  }
  const char *second = strchr(first + 1, '>');
  const char *destination_end = second == nullptr ? line_end : second;
  LineOddity oddity = field_oddity(line, first);
  if (oddity != LineOddity::none) {
    return {oddity, 1, line, static_cast<int32_t>(first - line)};
  }
  oddity = field_oddity(first + 1, destination_end);
  if (oddity != LineOddity::none) {
    return {oddity, 2, first + 1, static_cast<int32_t>(destination_end - first - 1)};
  }
  if (second != nullptr) {
    return {LineOddity::third_field, 0, second, static_cast<int32_t>(line_end - second)};
  }
  return {LineOddity::none, 0, line, 0};
}

void describe_oddity(const LineCheck &check, char *buffer, int32_t size) {
  // A field is shown whole up to this many bytes, so that the warning stays one line of
  // a terminal; longer ones are cut and end in "...".
  constexpr int32_t SHOWN_FIELD = 40;
  char field[SHOWN_FIELD + 1];
  int32_t shown = check.length < SHOWN_FIELD ? check.length : SHOWN_FIELD;
  memcpy(field, check.text, static_cast<size_t>(shown));
  field[shown] = '\0';
  char quoted[4 * SHOWN_FIELD + 3];  // every byte escaped, and the quotes
  quote_name(field, quoted, sizeof quoted);
  const char *more = check.length > SHOWN_FIELD ? "..." : "";
  const char *which = check.field == 1 ? "source" : "destination";
  auto out = [&](const char *format) {
    snprintf(buffer, static_cast<size_t>(size), format, which, quoted, more);
  };
  switch (check.oddity) {
    case LineOddity::none:
      buffer[0] = '\0';
      break;
    case LineOddity::no_delimiter:
      snprintf(buffer, static_cast<size_t>(size), "no '>' in the line");
      break;
    case LineOddity::empty_field:
      out("empty %s field%.0s%.0s");
      break;
    case LineOddity::not_a_number:
      out("%s field %s%s is not a number");
      break;
    case LineOddity::text_after_number:
      out("%s field %s%s has text after its number");
      break;
    case LineOddity::fraction_dropped:
      out("%s field %s%s is not a whole number; its fraction is dropped");
      break;
    case LineOddity::too_large:
      out("%s field %s%s does not fit 32 bits");
      break;
    case LineOddity::third_field:
      snprintf(buffer, static_cast<size_t>(size), "text after a second '>' is ignored: %s%s",
               quoted, more);
      break;
  }
}
