// The command tail: the options before the map script's path, and the tails that ask
// for no run: none at all, --help, -h and --version.
#pragma once

#include <cstddef>

struct Mode;
struct ModeTable;

// The value of an option word --NAME=VALUE: where it starts in the command tail and how
// long it is; text is nullptr when the option was not given.
struct OptionValue {
  const char *text;
  int length;
};

// What the options before the script's path ask for.
struct RunOptions {
  bool check;     // --check: read the whole script, say what a run would meet, write nothing
  bool strict;    // --strict: a line that would warn is a fault, and ends the run
  bool backup;    // --backup, -b: the old destination is kept as DEST~
  bool in_place;  // --in-place: the destination is written into, not replaced whole
  bool patch;     // --patch: the copies are written into the existing destination's bytes
  bool invert;    // --invert: the script that undoes this one, on standard output
  bool derive;    // --derive: the script that makes line 2's file of line 1's, learnt
  bool sync;      // --sync: the destination's bytes and its name on the disk before the end
  int threads;    // --threads=N: threads that fill the destination's spans; 0: one for each
                  // processor the process may use; -1: a count that is no number from 1
                  // to MOST_THREADS

  // The picture modes' words, each --NAME=VALUE.
  OptionValue picture;       // --picture=FORMAT: the file's blocks drawn as tiles in a PNG
  OptionValue from_picture;  // --from-picture=FORMAT: a PNG's tiles back into blocks
  OptionValue columns;       // --columns=N: tiles a row of the picture
  OptionValue blocks;        // --blocks=FIRST-LAST: the blocks drawn
  OptionValue palette;       // --palette=FILE: the picture's colours
};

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
// word. Where the rest names no file but is a file's name followed only by option words,
// those are taken too and tail is cut before them. The option words alone (--check
// with nothing after it, say) leave the empty path.
const char *take_options(char *tail, RunOptions *options);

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
