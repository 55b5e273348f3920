// The process command line as one text, formed from the argument list.
#include "platform/command_line.h"

#include <string>

namespace {

std::string command_line_text;

// The program name always goes in double quotes, and any quote of its own is left out:
// the tail rule then skips exactly this token, whatever bytes the name holds.
void append_program_name(const char *name) {
  command_line_text += '"';
  for (const char *p = name; *p != '\0'; ++p) {
    if (*p != '"') {
      command_line_text += *p;
    }
  }
  command_line_text += '"';
}

}  // namespace

void set_command_line(int argc, const char *const *argv) {
  command_line_text.clear();
  if (argc <= 0) {
    return;
  }
  append_program_name(argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    command_line_text += ' ';
    if (argv[i] != nullptr) {
      command_line_text += argv[i];
    }
  }
}

void set_command_line_text(const char *text) {
  command_line_text.assign(text != nullptr ? text : "");
}

const char *command_line() { return command_line_text.c_str(); }
