// What the command tail's options ask for, as a record: the run's own words, and the
// --WORD=VALUE words that the modes' rows bring.
#pragma once

#include <cstdint>

// The value of an option word --NAME=VALUE: where it starts in the command tail and how
// long it is; text is nullptr when the option was not given.
struct OptionValue {
  const char *text;
  int length;
};

// A --WORD=VALUE option that a mode's row brings: the word that asks for the mode
// (--picture=FORMAT), or one that goes with it (--columns=N). A word that goes with two
// modes is one record that both rows name.
struct ValueWord {
  const char *typed;  // as the tail holds it, up to and with its '=': "--columns="
  const char *word;   // as the usage and a message write it: "--columns=N"
  const char *what;   // what it does, after its word in a message: "shapes a picture"
};

// The --WORDS that the value words of the modes' rows may take in one tail: each word
// once, a later one in place of an earlier one of the same word; eight is twice today's.
inline constexpr int32_t MOST_VALUE_WORDS = 8;

// A value word of a mode's row that the tail holds, with its value.
struct TakenValue {
  const ValueWord *word;
  OptionValue value;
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

  // The --WORD=VALUE words that the modes' rows bring (--picture=FORMAT, --columns=N),
  // in the order the tail first gave each.
  TakenValue values[MOST_VALUE_WORDS];
  int32_t value_count;
};

// The value of a value word in the options; text is nullptr when the tail did not give it.
inline OptionValue option_value(const RunOptions &options, const ValueWord &word) {
  for (int32_t i = 0; i < options.value_count; i++) {
    if (options.values[i].word == &word) {
      return options.values[i].value;
    }
  }
  return {.text = nullptr, .length = 0};
}
