// The process command line as one text, formed from the argument list.
#include "platform/command_line.h"

#include <cstring>
#include <string>

namespace {

std::string command_line_text;

void append_program_name(const char *name) {
  bool quoted = std::strchr(name, ' ') != nullptr;
  if (quoted) command_line_text += '"';
  command_line_text += name;
  if (quoted) command_line_text += '"';
}

}  // namespace

void set_command_line(int argc, const char *const *argv) {
  command_line_text.clear();
  if (argc <= 0) return;
  append_program_name(argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    command_line_text += ' ';
    if (argv[i] != nullptr) command_line_text += argv[i];
  }
}

void set_command_line_text(const char *text) {
  command_line_text.assign(text != nullptr ? text : "");
}

const char *command_line() { return command_line_text.c_str(); }
