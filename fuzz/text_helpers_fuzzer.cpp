// The text helpers other than field_at over arbitrary texts, each held against a model
// written from its stated rules, and required to leave its arguments alone and to return
// a temporary of the ring that holds its result.
// Input: two bytes for the numbers a and b (the byte less '0'; 0xFE and 0xFF stand for
// the lowest and the highest 32-bit integer), one byte c for left_trim, then the text,
// a '|' and the pattern.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/text_model.h"
#include "text/text.h"

namespace {

int32_t number_of(uint8_t byte) {
  if (byte == 0xFE) {
    return INT32_MIN;
  }
  if (byte == 0xFF) {
    return INT32_MAX;
  }
  return static_cast<int32_t>(byte) - '0';
}

struct Arguments {
  const char *text;
  const char *pattern;
  int32_t a;
  int32_t b;
  char c;
  std::string shown;  // the arguments, for messages
};

void require_text(const char *result, const std::string &expected, const char *what,
                  const Arguments &args) {
  require_temporary(result, what);
  require(
      result == expected, what,
      args.shown + ": got \"" + printable(result) + "\", expected \"" + printable(expected) + "\"");
}

void require_number(int64_t result, int64_t expected, const char *what, const Arguments &args) {
  require(
      result == expected, what,
      args.shown + ": got " + std::to_string(result) + ", expected " + std::to_string(expected));
}

void check_trimming_and_cutting(const Arguments &args) {
  const char *trimmed = left_trim(args.text, args.c);
  if (*args.text == '\0') {
    require(trimmed == args.text, "left_trim returns an empty text itself", args.shown);
  } else {
    require_text(trimmed, model_left_trim(args.text, args.c), "left_trim", args);
  }
  const char *left = left_text(args.text, args.a);
  if (args.a >= 0) {
    require_text(left, model_mid(args.text, 1, args.a), "left_text", args);
  } else {
    // Left open for a negative n: the whole text or the empty text.
    require_temporary(left, "left_text returns a temporary");
    require(*left == '\0' || std::strcmp(left, args.text) == 0,
            "left_text of a negative n is the whole or the empty text", args.shown);
  }
  require_text(mid_text(args.text, args.a, args.b), model_mid(args.text, args.a, args.b),
               "mid_text", args);
  require_text(text_before(args.text, args.pattern), model_before(args.text, args.pattern),
               "text_before", args);
  require_text(remove_all(args.text, args.pattern), model_remove_all(args.text, args.pattern),
               "remove_all", args);
}

void check_comparing_and_searching(const Arguments &args) {
  require_number(compare_text(args.text, args.pattern), model_compare(args.text, args.pattern),
                 "compare_text", args);
  require_number(count_of(args.text, args.pattern), model_count(args.text, args.pattern),
                 "count_of", args);
  require_number(find_text(args.text, args.pattern, args.a, false),
                 model_find(args.text, args.pattern, args.a, false), "find_text", args);
  require_number(find_text(args.text, args.pattern, args.a, true),
                 model_find(args.text, args.pattern, args.a, true), "find_text, case-blind", args);
  require_number(find_text_reverse(args.text, args.pattern, args.a),
                 model_find_reverse(args.text, args.pattern, args.a), "find_text_reverse", args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) {
    return 0;
  }
  std::string_view rest(reinterpret_cast<const char *>(data) + 3, size - 3);
  size_t bar = rest.find('|');
  auto text = exact_text(rest.substr(0, bar));
  auto pattern = exact_text(bar == std::string_view::npos ? "" : rest.substr(bar + 1));
  Arguments args{
      text.get(), pattern.get(), number_of(data[0]), number_of(data[1]), static_cast<char>(data[2]),
      ""};
  args.shown = "text \"" + printable(args.text) + "\", pattern \"" + printable(args.pattern) +
               "\", a " + std::to_string(args.a) + ", b " + std::to_string(args.b) + ", c " +
               printable(std::string(1, args.c));
  std::string text_before_calls = args.text;
  std::string pattern_before_calls = args.pattern;

  check_trimming_and_cutting(args);
  check_comparing_and_searching(args);

  require(text_before_calls == args.text && pattern_before_calls == args.pattern,
          "the helpers changed their arguments", args.shown);
  return 0;
}
