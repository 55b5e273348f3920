// The command tails that ask for no run: none at all, --help, -h and --version.
#pragma once

// False when the tail (the command tail less its leading white space) asks for the
// usage, the help or the version instead of naming a map script: it is empty, or it is
// exactly --help, -h or --version and nothing of that name exists, so that a script
// really named so is still run.
bool names_a_map_script(const char *tail);

// Answers a tail that names no map script: the empty tail with the usage on standard
// error, --help and -h with the help and --version with the version on standard output.
// False for the usage, which ends the run as a failure; true otherwise.
bool answer_command_tail(const char *tail);
