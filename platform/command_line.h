// The process command line as one text, program name first.
#pragma once

// Forms the one text from the argument list the process was started with: the
// program name first, always in double quotes and with any double quote of its own
// left out, then each further argument after one space, unchanged.
void set_command_line(int argc, const char *const *argv);

// Takes the command line the process was started with: on Windows the text the system
// keeps (GetCommandLineA), the line as it was typed; elsewhere the text that
// set_command_line forms from the argument list. Called once by main.
void use_process_command_line(int argc, const char *const *argv);

// Sets the text itself; for tests, which give a command line as it would be typed.
void set_command_line_text(const char *text);

// The command line as one text; the empty text before either setter is called.
// The text stays valid until the next setter call.
const char *command_line();
