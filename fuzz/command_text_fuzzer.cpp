// command_text over arbitrary command lines, set as one text through the platform layer:
// the tail and every counted argument are held against models of the two splitting rules.
// Input: the command line.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/command_line.h"
#include "text/text.h"

namespace {

bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t skip_white_space(const std::string &line, size_t at) {
  while (at < line.size() && is_white_space(line[at])) {
    ++at;
  }
  return at;
}

// The tail rule: the program name ends at a space outside quoted runs, and a quote
// anywhere in it opens or closes such a run.
std::string model_tail(const std::string &line) {
  size_t at = 0;
  while (at < line.size() && line[at] != ' ') {
    if (line[at] == '"') {
      size_t closing = line.find('"', at + 1);
      at = closing == std::string::npos ? line.size() : closing + 1;
    } else {
      ++at;
    }
  }
  std::string tail = line.substr(skip_white_space(line, at));
  return !tail.empty() && tail.back() == '\x14' ? "" : tail;
}

// The counted rule: a token that begins with a quote runs to its closing quote, any
// other to the next space; past the end of the line every token is empty.
std::string model_argument(const std::string &line, int64_t n) {
  size_t begin = 0;
  size_t end = 0;
  for (int64_t taken = 0; taken <= n; ++taken) {
    begin = skip_white_space(line, end);
    if (begin == line.size()) {
      return "";
    }
    if (line[begin] == '"') {
      size_t closing = line.find('"', begin + 1);
      end = closing == std::string::npos ? line.size() : closing + 1;
    } else {
      size_t space = line.find(' ', begin);
      end = space == std::string::npos ? line.size() : space;
    }
  }
  if (line[begin] != '"') {
    return line.substr(begin, end - begin);
  }
  bool closed = end - begin >= 2 && line[end - 1] == '"';
  return line.substr(begin + 1, end - begin - (closed ? 2 : 1));
}

void check(const char *got, const std::string &expected, const char *what, const std::string &line,
           int64_t n) {
  require_temporary(got, what);
  require(got == expected, what,
          "command line \"" + printable(line) + "\", n " + std::to_string(n) + ": got \"" +
              printable(got) + "\", expected \"" + printable(expected) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto text = exact_text(std::string_view(reinterpret_cast<const char *>(data), size));
  std::string line = text.get();
  set_command_line_text(text.get());

  check(command_text(-1), model_tail(line), "command_text tail", line, -1);
  check(command_text(INT32_MIN), model_tail(line), "command_text tail", line, INT32_MIN);
  // Every argument there is (each ends at a space or a quote), one empty one beyond them,
  // and one far beyond; at most the first hundred, as each call walks the line again.
  int64_t arguments = 1;
  for (char c : line) {
    arguments += c == ' ' || c == '"' ? 1 : 0;
  }
  for (int64_t n = 0; n <= arguments && n <= 100; ++n) {
    check(command_text(static_cast<int32_t>(n)), model_argument(line, n), "command_text argument",
          line, n);
  }
  check(command_text(INT32_MAX), "", "command_text argument", line, INT32_MAX);
  return 0;
}
