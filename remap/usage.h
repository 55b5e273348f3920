// The command tail: the options before the map script's path, and the tails that ask
// for no run: none at all, --help, -h and --version.
#pragma once

#include <cstddef>

#include "remap/options.h"

struct Mode;
struct ModeTable;

// True when two of the options mean nothing together, with the message that names both
// and says why in message (size bytes): "blockremap: --derive and --patch do not go
// together: --derive writes a script, --patch writes into a file". A mode (a row of the
// modes' table but the run) goes with no other, and each other option with the modes
// whose row takes it; --threads goes with every mode.
bool options_conflict(const RunOptions &options, ModeTable modes, char *message, size_t size);

// Takes the options at the start of tail (the command tail less its leading white
// space), each a word of its own followed by white space, into *options, and returns the
// rest: the map script's path. A tail that names a file as a whole is a path, options
// and all, and so is every word from the first that is no option on, or after "--".
// One-letter options may be grouped (-bs), and --threads take its count as the next
// word; the value words are those of the modes' rows. Where the rest names no file but is
// a file's name followed only by option words,
// those are taken too and tail is cut before them. The option words alone (--check
// with nothing after it, say) leave the empty path.
const char *take_options(char *tail, ModeTable modes, RunOptions *options);

// What the first word of a path that names nothing, and starts with '-', was likely
// meant as, into text (size bytes), without a line end: "--threads takes its count
// after '=': --threads=4" for an option that takes a value given without one, or
// "--stirct is no option; the nearest is --strict" for a word a letter or two from an
// option (a letter left out, added, changed, or two swapped). False when it is neither.
bool option_meant(const char *path, char *text, size_t size);

// False when the tail (the command tail less its leading white space) asks for the
// usage, the help or the version instead of naming a map script: it is empty, or it is
// exactly --help, -h or --version and nothing of that name exists, so that a script
// really named so is still run.
bool names_a_map_script(const char *tail);

// The short usage, every mode's lines, on standard error.
void write_usage(ModeTable modes);

// The usage of one mode, given its word without a path: its own line, or the short usage.
void write_mode_usage(const Mode &mode, ModeTable modes);

// Answers a tail that names no map script: the empty tail with the usage on standard
// error, --help and -h with the help and --version with the version on standard output.
// False for the usage, which ends the run as a failure; true otherwise.
bool answer_command_tail(const char *tail, ModeTable modes);
