// The check of a mapping line read by the general reader.
#include "script/line_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "script/reader.h"
#include "text/text.h"

namespace {

// The digits of a mantissa, with one point among them or after them: their end, and
// whether there was a digit at all.
const char *mantissa_end(const char *at, bool hexadecimal, bool *digits) {
  auto digit = [hexadecimal](char c) {
    return hexadecimal ? is_hex_digit(c) : is_decimal_digit(c);
  };
  *digits = false;
  while (digit(*at)) {
    ++at;
    *digits = true;
  }
  if (*at == '.') {
    ++at;
    while (digit(*at)) {
      ++at;
      *digits = true;
    }
  }
  return at;
}

// An exponent at at: the letter, an optional sign, digits. Its end, or at when none: a
// letter that no exponent follows is text after the number.
const char *exponent_end(const char *at, char letter) {
  if ((*at | 0x20) != letter) {
    return at;
  }
  const char *p = at + 1;
  if (*p == '+' || *p == '-') {
    ++p;
  }
  if (!is_decimal_digit(*p)) {
    return at;
  }
  while (is_decimal_digit(*p)) {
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

// The oddity of a hexadecimal value: whole and within the signed 32-bit range that
// needs no wrap, or else.
LineOddity hexadecimal_oddity(double value) {
  constexpr double LOWEST = -2147483648.0;
  constexpr double HIGHEST = 2147483647.0;
  if (!std::isfinite(value) || std::trunc(value) < LOWEST || std::trunc(value) > HIGHEST) {
    return LineOddity::too_large;
  }
  return std::trunc(value) == value ? LineOddity::none : LineOddity::fraction_dropped;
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

// The block index of a value: its truncation's low 32 bits.
int32_t index_of(double value) {
  auto whole = static_cast<uint64_t>(truncate_to_int64(value));
  return static_cast<int32_t>(static_cast<uint32_t>(whole));
}

// Whole numbers of up to 15 digits are exact as doubles: the common field, read
// without the general conversion. The digits' count, or 0 when the text goes on as
// another form (a point, an exponent, 0x) or has more digits; value is then unset.
int32_t whole_number(const char *text, int64_t *value) {
  constexpr int32_t EXACT_DIGITS = 15;
  int64_t whole = 0;
  int32_t digits = 0;
  while (is_decimal_digit(text[digits]) && digits < EXACT_DIGITS) {
    whole = whole * 10 + (text[digits] - '0');
    ++digits;
  }
  char next = text[digits];
  if (digits == 0 || is_decimal_digit(next) || next == '.' || (next | 0x20) == 'e' ||
      (next | 0x20) == 'x') {
    return 0;
  }
  *value = whole;
  return digits;
}

// What follows a number at rest: nothing but white space, or text.
LineOddity rest_oddity(const char *rest) {
  while (is_white_space(*rest)) {
    ++rest;
  }
  return *rest == '\0' ? LineOddity::none : LineOddity::text_after_number;
}

// The one reading of a field: its block index, and with ODDITY what is odd about it,
// found in the same pass; without, only the index, as fast as the value alone takes.
template <bool ODDITY>
FieldReading read_field_as(const char *field) {
  const char *at = field;
  while (is_white_space(*at)) {
    ++at;
  }
  if (*at == '\0') {
    return {.index = 0, .oddity = LineOddity::empty_field};
  }
  bool negative = *at == '-';
  if (*at == '+' || *at == '-') {
    ++at;
  }
  LineOddity oddity = LineOddity::none;
  int64_t whole = 0;
  if (int32_t digits = whole_number(at, &whole); digits > 0) {
    if constexpr (ODDITY) {
      oddity = rest_oddity(at + digits);
      if (oddity == LineOddity::none && whole > (negative ? int64_t{2147483648} : INT32_MAX)) {
        oddity = LineOddity::too_large;
      }
    }
    auto value = static_cast<uint64_t>(negative ? -whole : whole);
    return {.index = static_cast<int32_t>(static_cast<uint32_t>(value)), .oddity = oddity};
  }
  // A hexadecimal number has a digit after its 0x, or a point and then one; a 0x
  // without one is the decimal 0 with text after it, and reads as 0 either way.
  bool hexadecimal = at[0] == '0' && (at[1] | 0x20) == 'x' &&
                     (is_hex_digit(at[2]) || (at[2] == '.' && is_hex_digit(at[3])));
  const char *number = hexadecimal ? at + 2 : at;
  bool digits = false;
  const char *end =
      exponent_end(mantissa_end(number, hexadecimal, &digits), hexadecimal ? 'p' : 'e');
  if (!digits) {
    // No digit: no number, or inf or nan, whose index is 0 as well.
    return {.index = 0, .oddity = LineOddity::not_a_number};
  }
  double value = 0.0;
  std::from_chars_result result = std::from_chars(
      number, end, value, hexadecimal ? std::chars_format::hex : std::chars_format::general);
  // A number past a double's range reads as 0: its index is 0 either way.
  bool in_range = result.ec == std::errc();
  value = !in_range ? 0.0 : negative ? -value : value;
  if constexpr (ODDITY) {
    oddity = rest_oddity(end);
    if (oddity == LineOddity::none && hexadecimal) {
      oddity = in_range ? hexadecimal_oddity(value) : LineOddity::too_large;
    } else if (oddity == LineOddity::none) {
      oddity = decimal_oddity(number, end, negative);
    }
  }
  return {.index = index_of(value), .oddity = oddity};
}

}  // namespace

FieldReading read_field(const char *field) { return read_field_as<true>(field); }

int32_t read_number(const char *field) { return read_field_as<false>(field).index; }

LineCheck check_fields(const char *line, const char *source_field, FieldReading source,
                       const char *destination_field, FieldReading destination) {
  // The fields are the line's pieces between its first '>' and its second, so where
  // each begins and ends follows from their lengths.
  auto source_length = static_cast<int32_t>(strlen(source_field));
  auto destination_length = static_cast<int32_t>(strlen(destination_field));
  if (line[source_length] != '>') {
    return {LineOddity::no_delimiter, 0, line, static_cast<int32_t>(strlen(line))};
  }
  if (source.oddity != LineOddity::none) {
    return {source.oddity, 1, line, source_length};
  }
  const char *second = line + source_length + 1 + destination_length;
  if (destination.oddity != LineOddity::none) {
    return {destination.oddity, 2, line + source_length + 1, destination_length};
  }
  if (*second == '>') {
    return {LineOddity::third_field, 0, second, static_cast<int32_t>(strlen(second))};
  }
  return {LineOddity::none, 0, line, 0};
}

LineCheck check_mapping_line(const char *line) {
  char source_field[TEXT_BUFFER_SIZE];
  char destination_field[TEXT_BUFFER_SIZE];
  snprintf(source_field, sizeof source_field, "%s", field_at(line, ">", 1));
  snprintf(destination_field, sizeof destination_field, "%s", field_at(line, ">", 2));
  return check_fields(line, source_field, read_field(source_field), destination_field,
                      read_field(destination_field));
}
