// The check of a mapping line over arbitrary bytes: it never reads past the line, its
// words fit any buffer, a plain line has no oddity, and a line without one reads as
// exactly the numbers it shows: each field one whole number within 32 bits, less white
// space around it, which the run's number read gives unchanged.
// Input: the bytes of one line; the text up to the first zero byte or LF is checked.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "remap/remap.h"
#include "script/line_check.h"
#include "text/text.h"

namespace {

// The value a field shows, by the C library's own reading: white space, a number that
// strtod takes, white space, nothing else. False when the field is no such text.
bool value_shown(const std::string &field, double *value) {
  const char *begin = field.c_str();
  while (is_white_space(*begin)) {
    ++begin;
  }
  char *end = nullptr;
  errno = 0;
  *value = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) {
    return false;
  }
  while (is_white_space(*end)) {
    ++end;
  }
  return *end == '\0';
}

void check_line(const std::string &line) {
  LineCheck check = check_mapping_line(line.c_str());
  require(check.text >= line.c_str() && check.text + check.length <= line.c_str() + line.size(),
          "the oddity lies within the line", printable(line));
  for (int32_t size : {1, 7, 200}) {
    char words[200];
    describe_oddity(check, words, size);
    require(strlen(words) < static_cast<size_t>(size), "the words fit the buffer", printable(line));
  }
  int32_t source = 0;
  int32_t destination = 0;
  if (parse_plain_line(line.c_str(), static_cast<int32_t>(line.size()), &source, &destination)) {
    require(check.oddity == LineOddity::none, "a plain line has no oddity", printable(line));
  }
  if (check.oddity != LineOddity::none) {
    return;
  }
  require(count_of(line.c_str(), ">") == 1, "a line without oddity has one '>'", printable(line));
  for (int32_t n : {1, 2}) {
    std::string field = field_at(line.c_str(), ">", n);
    double value = 0.0;
    require(value_shown(field, &value), "each field is one number", printable(line));
    require(std::trunc(value) == value, "each number is whole", printable(line));
    require(value >= -2147483648.0 && value <= 2147483647.0, "each number fits 32 bits",
            printable(line));
    require(read_number(field.c_str()) == static_cast<int32_t>(value),
            "the run reads the number shown", printable(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  check_line(bytes.substr(0, bytes.find_first_of(std::string("\0\n", 2))));
  return 0;
}
