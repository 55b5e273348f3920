// field_at over arbitrary texts and delimiters, held against the steps of the field rule
// and, for a one-byte delimiter, against a plain split.
// Input: one byte for a field number (the byte less '0', so "1" is field 1), one byte
// whose value modulo 4 is the delimiter's length, the delimiter, then the text.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/text_model.h"
#include "text/text.h"

namespace {

void check_field(const char *text, const char *delimiter, int64_t n) {
  if (n < INT32_MIN || n > INT32_MAX) {
    return;
  }
  std::string text_before_call = text;
  std::string delimiter_before_call = delimiter;
  const char *field = field_at(text, delimiter, static_cast<int32_t>(n));

  std::string detail = "text \"" + printable(text) + "\", delimiter \"" + printable(delimiter) +
                       "\", n " + std::to_string(n) + ", got \"" + printable(field) + "\"";
  require(text_before_call == text && delimiter_before_call == delimiter,
          "field_at changed its arguments", detail);
  require_temporary(field, "field_at returns a temporary");
  require(field == model_field_steps(text, delimiter, n), "field_at follows the field steps",
          detail);
  if (std::strlen(delimiter) == 1) {
    require(field == model_field_split(text, delimiter[0], n),
            "field_at of a one-byte delimiter is a plain split", detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  std::string_view input(reinterpret_cast<const char *>(data), size);
  int64_t chosen = static_cast<int64_t>(data[0]) - '0';
  size_t delimiter_length = data[1] % 4;
  if (size < 2 + delimiter_length) {
    return 0;
  }
  auto delimiter = exact_text(input.substr(2, delimiter_length));
  auto text = exact_text(input.substr(2 + delimiter_length));

  // The chosen number, and those at the edges of the field count.
  int64_t count = model_count(text.get(), delimiter.get());
  for (int64_t n : std::vector<int64_t>{chosen, INT32_MIN, -1, 0, 1, 2, count, count + 1, count + 2,
                                        INT32_MAX}) {
    check_field(text.get(), delimiter.get(), n);
  }
  return 0;
}
