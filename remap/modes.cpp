// The rows of the run, --check, --invert and --derive in the table of modes.
#include "remap/modes.h"

#include "remap/check.h"
#include "remap/derive.h"
#include "remap/invert.h"
#include "remap/remap.h"

namespace {

// One mask for both the run and --check, so that a check accepts the options of the run it stands
// in for; a bit added here is taken by both. With bits 0 to 4 set it is 0x1F.
constexpr uint32_t RUN_OPTIONS =
    TAKES_STRICT | TAKES_BACKUP | TAKES_IN_PLACE | TAKES_PATCH | TAKES_SYNC;

}  // namespace

// clang-format off
const Mode RUN_MODE = {
    .word = "",
    .what = "",
    .given = [](const RunOptions &) { return true; },
    .asked_by = nullptr,
    .takes = RUN_OPTIONS,
    .values = nullptr,
    .value_count = 0,
    .brief = "[--strict] [--backup] [--in-place] [--patch] [--sync] [--threads=N]\n"
             "                  MAP-SCRIPT",
    .brief_goes_on = false,
    .synopsis = "[--strict] [--backup] [--in-place] [--patch] [--sync]\n"
                "                  [--threads=N] MAP-SCRIPT",
    .help = nullptr,
    .lone_usage = nullptr,
    .opens = ModeOpens::source,
    .answers_help = true,
    .strict_stops_it = true,
    .every_warning = false,
    .announces = true,
    .quiet_when_interrupted = false,
    .body = run_script};

// Shares the run's mask but not its way of ending: a source that can't be opened and a warning
// under --strict both let the body go on, so that one check can tell of more than the first fault.
const Mode CHECK_MODE = {
    .word = "--check",
    .what = "reads a script and writes nothing",
    .given = [](const RunOptions &options) { return options.check; },
    .asked_by = nullptr,
    .takes = RUN_OPTIONS,
    .values = nullptr,
    .value_count = 0,
    .brief = "--check",
    .brief_goes_on = true,
    .synopsis = "--check [--in-place] [--backup] [--patch] [--threads=N]\n"
                "                  MAP-SCRIPT",
    .help = nullptr,
    .lone_usage = "usage: blockremap --check MAP-SCRIPT\n",
    .opens = ModeOpens::source_or_fault,
    .answers_help = false,
    .strict_stops_it = false,
    .every_warning = true,
    .announces = false,
    .quiet_when_interrupted = true,
    .body = check_script};

// The script goes to standard output, which is also where the "Creating DEST from SRC" line would
// go, so announces must stay false or that line would land in the inverse.
const Mode INVERT_MODE = {
    .word = "--invert",
    .what = "writes a script",
    .given = [](const RunOptions &options) { return options.invert; },
    .asked_by = nullptr,
    .takes = TAKES_STRICT,
    .values = nullptr,
    .value_count = 0,
    .brief = "--invert",
    .brief_goes_on = true,
    .synopsis = "--invert [--strict] MAP-SCRIPT > INVERSE",
    .help = "  --invert     write the script that puts the blocks back (D>S), for --patch\n",
    .lone_usage = "usage: blockremap --invert [--strict] MAP-SCRIPT\n",
    .opens = ModeOpens::source,
    .answers_help = false,
    .strict_stops_it = true,
    .every_warning = false,
    .announces = false,
    .quiet_when_interrupted = false,
    .body = invert_script};

// With takes at 0 no option bit goes with it, not even --strict; --threads has no bit and needs
// none. As for --invert, standard output carries the script, so nothing is announced there.
const Mode DERIVE_MODE = {
    .word = "--derive",
    .what = "writes a script",
    .given = [](const RunOptions &options) { return options.derive; },
    .asked_by = nullptr,
    .takes = 0,
    .values = nullptr,
    .value_count = 0,
    .brief = "--derive MAP-SCRIPT",
    .brief_goes_on = false,
    .synopsis = "--derive [--threads=N] PAIR-SCRIPT > MAP-SCRIPT",
    .help = "  --derive     for a script of the two header lines only, write the script\n"
            "               that makes line 2's file of the blocks of line 1's\n",
    .lone_usage = "usage: blockremap --derive MAP-SCRIPT\n",
    .opens = ModeOpens::header,
    .answers_help = false,
    .strict_stops_it = true,
    .every_warning = false,
    .announces = false,
    .quiet_when_interrupted = false,
    .body = derive_script};
// clang-format on
bool mode_given(const Mode &mode, const RunOptions &options) {
  // asked_by wins over given, which is not called when asked_by is set. A row without asked_by
  // must therefore have a given that can be called.
  return mode.asked_by != nullptr ? option_value(options, *mode.asked_by).text != nullptr
                                  : mode.given(options);
}

// Words are matched by address, not by text, so a row must list the very ValueWord object that
// callers pass. A row with value_count 0 may leave values null, as the loop then never reads it.
bool mode_takes(const Mode &mode, const ValueWord *word) {
  for (int32_t i = 0; i < mode.value_count; i++) {
    if (mode.values[i] == word) {
      return true;
    }
  }
  return false;
}

// The search starts at row 1 because the run's given is true for any options and would hide every
// later row. If the options hold two mode words, the earlier row wins without a message. The
// result refers to the table's own row, not a copy.
const Mode &mode_asked(const RunOptions &options, ModeTable modes) {
  for (int32_t i = 1; i < modes.count; i++) {
    if (mode_given(*modes.rows[i], options)) {
      return *modes.rows[i];
    }
  }
  // Reached when no word asked for a mode; the table must hold at least this row, as count is not
  // checked here.
  return *modes.rows[0];
}
