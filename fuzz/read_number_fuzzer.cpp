// read_number against an independent reading of the same field. The number's text is
// found here by the reading rules (white space, one sign, the decimal, hexadecimal,
// infinity and NaN forms), its value is taken by strtod in the "C" locale, and the index
// by truncation and a reduction modulo 2 to the 32nd done in floating arithmetic.
// Input: the field.
#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "remap/remap.h"

namespace {

bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool starts_with_word(const char *text, const char *word) {
  return strncasecmp(text, word, std::strlen(word)) == 0;
}

// What the rules read at the start of a field.
struct Reading {
  enum { none, number, infinity, nan } kind = none;
  std::string text;     // the number as written, sign included, for strtod
  int significant = 0;  // mantissa digits from the first non-zero one on
  bool hexadecimal = false;
};

// Digits of the given class, then optionally a point and more of them. Counts them all
// and those from the first non-zero digit on.
const char *read_mantissa(const char *p, bool (*digit)(char), int *digits, int *significant) {
  bool in_point = false;
  for (; digit(*p) || (*p == '.' && !in_point); ++p) {
    if (*p == '.') {
      in_point = true;
      continue;
    }
    ++*digits;
    if (*significant > 0 || *p != '0') {
      ++*significant;
    }
  }
  return p;
}

// The exponent letter, an optional sign and at least one decimal digit; else nothing.
const char *read_exponent(const char *p, char letter) {
  if ((*p | 0x20) != letter) {
    return p;
  }
  const char *q = p + 1;
  if (*q == '+' || *q == '-') {
    ++q;
  }
  if (!is_digit(*q)) {
    return p;
  }
  while (is_digit(*q)) {
    ++q;
  }
  return q;
}

Reading read_by_the_rules(const char *field) {
  Reading reading;
  const char *p = field;
  while (is_white_space(*p)) {
    ++p;
  }
  const char *sign = p;
  if (*p == '+' || *p == '-') {
    ++p;
  }
  const char *end = nullptr;
  int digits = 0;
  if (p[0] == '0' && (p[1] | 0x20) == 'x') {
    reading.hexadecimal = true;
    end = read_mantissa(p + 2, is_hex_digit, &digits, &reading.significant);
    if (digits == 0) {
      end = p + 1;  // 0x alone is the number 0
    } else {
      end = read_exponent(end, 'p');
    }
  } else if (starts_with_word(p, "infi") && !starts_with_word(p, "infinity")) {
    return reading;  // infi that does not go on as infinity is no number
  } else if (starts_with_word(p, "inf")) {
    reading.kind = Reading::infinity;
    return reading;
  } else if (starts_with_word(p, "nan")) {
    reading.kind = Reading::nan;
    return reading;
  } else {
    end = read_mantissa(p, is_digit, &digits, &reading.significant);
    if (digits == 0) {
      return reading;
    }
    end = read_exponent(end, 'e');
  }
  reading.kind = Reading::number;
  reading.text.assign(sign, end);
  return reading;
}

// The block index of a value: truncated toward zero; 2 to the 63rd and beyond, infinities
// and NaN give the integer with only its sign bit set, whose low 32 bits are all zero.
int32_t index_of(double value) {
  constexpr double TWO_TO_THE_32 = 4294967296.0;
  if (!(std::fabs(value) < 9223372036854775808.0)) {
    return 0;
  }
  double low = std::fmod(std::trunc(value), TWO_TO_THE_32);  // exact
  if (low < 0) {
    low += TWO_TO_THE_32;
  }
  if (low >= TWO_TO_THE_32 / 2) {
    low -= TWO_TO_THE_32;
  }
  return static_cast<int32_t>(low);
}

// strtod's value of the number text under one rounding mode.
double value_of(const std::string &text, int rounding, locale_t c_locale) {
  std::fesetround(rounding);
  char *end = nullptr;
  double value = strtod_l(text.c_str(), &end, c_locale);
  std::fesetround(FE_TONEAREST);
  require(end == text.c_str() + text.size(), "strtod reads the number that the rules found",
          printable(text));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  auto field = exact_text(std::string_view(reinterpret_cast<const char *>(data), size));
  std::string field_before_call = field.get();

  int32_t index = read_number(field.get());

  require(field_before_call == field.get(), "read_number changed its field");
  Reading reading = read_by_the_rules(field.get());
  std::string detail = "field \"" + printable(field.get()) + "\": got " + std::to_string(index);
  if (reading.kind != Reading::number) {
    require(index == 0, "a field without a number, an infinity or a NaN reads as 0", detail);
    return 0;
  }
  int32_t nearest = index_of(value_of(reading.text, FE_TONEAREST, c_locale));
  detail += ", nearest gives " + std::to_string(nearest);
  // The nearest double is promised for up to 11 significant decimal digits (13
  // hexadecimal ones); beyond that, either neighbour of the exact value will do.
  if (reading.significant <= (reading.hexadecimal ? 13 : 11)) {
    require(index == nearest, "read_number reads the nearest double", detail);
  } else {
    int32_t below = index_of(value_of(reading.text, FE_DOWNWARD, c_locale));
    int32_t above = index_of(value_of(reading.text, FE_UPWARD, c_locale));
    require(index == below || index == above, "read_number rounds to a neighbouring double",
            detail + ", neighbours " + std::to_string(below) + " and " + std::to_string(above));
  }
  return 0;
}
