// The command tail and the single arguments of the process command line. The two
// modes split the program name differently; each follows its own quoting rule.
#include <cstddef>
#include <cstring>

#include "platform/command_line.h"
#include "text/text.h"

namespace {

const char *skip_white_space(const char *text) {
  while (is_white_space(*text)) {
    ++text;
  }
  return text;
}

// The program name of the tail mode ends at a space outside quotes; a quote anywhere
// in it opens or closes a quoted run.
const char *skip_program_name(const char *text) {
  bool quoted = false;
  for (; *text != '\0' && (quoted || *text != ' '); ++text) {
    if (*text == '"') {
      quoted = !quoted;
    }
  }
  return text;
}

const char *command_tail(const char *line) {
  const char *tail = skip_white_space(skip_program_name(line));
  auto length = static_cast<int32_t>(strlen(tail));
  // A tail that ends in the control byte 0x14 (DC4) reads as no tail at all: a caller
  // that has to pass some argument can end it with DC4 to run the tool as with none.
  bool no_tail = length > 0 && tail[length - 1] == '\x14';
  return copy_to_temporary(tail, no_tail ? 0 : length, length + 1);
}

// Where the argument that begins at begin ends: after its closing quote when it
// begins with one, else at the next space; at the end of the text when neither comes.
const char *argument_end(const char *begin) {
  const char *end = begin;
  if (*end == '"') {
    ++end;
    while (*end != '\0' && *end != '"') {
      ++end;
    }
    return *end == '"' ? end + 1 : end;
  }
  while (*end != '\0' && *end != ' ') {
    ++end;
  }
  return end;
}

const char *command_argument(const char *line, int32_t n) {
  const char *begin = skip_white_space(line);
  const char *end = argument_end(begin);
  // Past the end of the text every further argument is empty, so the walk stops there.
  for (int32_t i = 0; i < n && *begin != '\0'; ++i) {
    begin = skip_white_space(end);
    end = argument_end(begin);
  }
  if (*begin == '"') {
    ++begin;
    if (end > begin && end[-1] == '"') {
      --end;
    }
  }
  auto length = static_cast<int32_t>(end - begin);
  return copy_to_temporary(begin, length, length + 1);
}

}  // namespace

const char *command_text(int32_t n) {
  return n < 0 ? command_tail(command_line()) : command_argument(command_line(), n);
}
