// The modes of the tool, one row each: the option word that asks for it, the options it
// takes, its lines of the usage and of --help's synopsis, and its body. The usage, the
// synopsis, which options go together and the dispatch all come from this table, so
// that a new mode is one row and one body.
#pragma once

#include <cstdint>

#include "remap/options.h"

struct RunState;

// The options that are no mode, each a bit of what a mode takes. --threads goes with
// every mode.
enum ModeOption : uint32_t {
  TAKES_STRICT = 1U << 0,
  TAKES_BACKUP = 1U << 1,
  TAKES_IN_PLACE = 1U << 2,
  TAKES_PATCH = 1U << 3,
  TAKES_SYNC = 1U << 4,
};

// What the skeleton opens for a mode before its body, each failure reported.
enum class ModeOpens : uint8_t {
  nothing,          // the body opens the one file it reads (the picture modes)
  header,           // the script, its header read
  source,           // the script and its header, then the source with the budget for it
  source_or_fault,  // the same, but a source that cannot be opened is a fault the body
                    // goes past; out of memory still ends the mode, as it ends a run
                    // before its first mapping: a summary under a budget that small
                    // would be of a run that cannot be
};

struct Mode {
  const char *word;  // the option word that asks for it, as the usage writes it; "" for
                     // the run, which no word asks for
  const char *what;  // what it does, after its word in a message: "writes a script"
  // Whether the options ask for it: the flag of its word, or, where asked_by is set,
  // that value word given.
  bool (*given)(const RunOptions &options);
  const ValueWord *asked_by;       // the value word that asks for it, or nullptr
  uint32_t takes;                  // the options of the run's that go with it (ModeOption)
  const ValueWord *const *values;  // the value words of its own that go with it
  int32_t value_count;
  const char *brief;            // its part of the short usage, after "blockremap "
  bool brief_goes_on;           // the next mode's part follows on the same line, after " | "
  const char *synopsis;         // its lines of --help's synopsis, after "blockremap "
  const char *help;             // its lines in --help's list of options, after the run's
                                // and --check's, which open the list; nullptr for none
  const char *lone_usage;       // the usage given for its word without a path; nullptr: the
                                // short usage
  ModeOpens opens;              // what the skeleton opens before the body
  bool answers_help;            // a path of --help, -h or --version that names no file is
                                // answered in place of the mode
  bool strict_stops_it;         // --strict makes its warnings errors that end it (where
                                // --check only tells what --strict would do)
  bool every_warning;           // every warning is written, not only the first few
  bool announces;               // the "Creating DEST from SRC" line once the header is read
  bool quiet_when_interrupted;  // a stopping signal ends it with no message and exit code
                                // 1, where every other mode says so and dies by it
  // The mode itself, given the path the command tail names (never empty), which is also
  // run->script_path, and what the skeleton opened: true when it completed, false when
  // it failed (reported). What it leaves open the skeleton closes.
  bool (*body)(RunState *run, const char *path);
};

// The table: the run first, then the modes a word asks for, in the order the usage and a
// message about two of them name them. Made by the program's entry and handed down.
struct ModeTable {
  const Mode *const *rows;
  int32_t count;
};

// The rows of the modes of this room; those of other rooms are declared in theirs.
extern const Mode RUN_MODE;
extern const Mode CHECK_MODE;
extern const Mode INVERT_MODE;
extern const Mode DERIVE_MODE;

// Whether the options ask for the mode.
bool mode_given(const Mode &mode, const RunOptions &options);

// Whether the mode takes the value word.
bool mode_takes(const Mode &mode, const ValueWord *word);

// The mode the options ask for: the first row after the run's whose word they hold, else
// the run.
const Mode &mode_asked(const RunOptions &options, ModeTable modes);
