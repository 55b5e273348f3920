// The steps that the run, the check, --invert and --derive take alike, each with the
// run's record, each reporting its own failure.
#pragma once

#include <cstdint>

#include "remap/run_state.h"
#include "script/line_check.h"
#include "script/script.h"

// Opens the script at run->script_path, skips a UTF-8 byte order mark and refuses
// UTF-16. False, reported, when it cannot be read; an open cut short by a stopping
// signal is not reported.
bool open_script(RunState *run);

// Reads header lines 1 and 2 into the source's and the destination's names; warns of
// one that reads as a mapping. False when reading failed or a warning ends a strict run.
bool read_header(RunState *run);

// How the source's open ended.
enum class SourceOpened {
  opened,
  failed,         // reported; or a warning of its name ended a strict run
  out_of_memory,  // reported: the budget is below the least plan's need, or the open
                  // found no memory; a run stops at that, and so does a check
};

// Decides the memory budget of a mode whose source holds source_size bytes, once, where
// the source is opened: run->budget_facts, run->budget, and the limits and the read-ahead
// that come from it.
void decide_budget(RunState *run, int64_t source_size);

// Decides the memory budget from the source's size, then opens the source and notes where
// it ends; every failure is reported.
SourceOpened open_source(RunState *run);

// The limits of a run within the budget: the threads it may take, and, where it reads a
// script of script_size bytes ahead on a thread of its own (*read_ahead), that thread's
// memory taken from the destination's.
FileLimits run_limits(const Budget &budget, const RunOptions &options, int64_t script_size,
                      bool *read_ahead);

// Warns of a line that the format reads but a person rarely means, with the indices the
// run takes from it. False when the warning ends a strict run.
bool warn_of_odd_line(RunState *run, int64_t line_number, const LineCheck &check,
                      int32_t source_index, int32_t destination_index);

// Who may read the source at path, for the destination to be no more readable.
SourceReaders source_readers(const char *path);

// Warns when an existing destination's permission bits are narrowed to be no more
// readable than the source. False when the warning stops the run (--strict).
bool warn_of_narrowed_readers(RunState *run);

// With --backup, the backup's name (run->backup_name, when set) must fit its folder and
// must not name the source or the map script, which the backup would replace: reported
// and false when it does not.
// A destination left incomplete by an earlier run is not kept: the name is cleared, with
// a warning (false when that stops the run).
bool backup_spares_the_files_read(RunState *run);

// Reports how a walk of the script ended, unless its sink stopped it: a failed read of
// the script, or no memory for a line's fields. True when it went on to its end.
bool report_walk_end(RunState *run, WalkEnd end);

// The name the old destination is kept under when a run keeps it by itself, into
// run->backup_name (the target with "~" after it): where that holds a file already,
// a backup kept before (perhaps the very file an earlier slip kept), the first free
// name of DEST~2, DEST~3 and on, so that no kept file replaces another.
void choose_kept_name(RunState *run);

// True when run->backup_name, the name chosen to keep the old destination under, fits
// its folder's file system; otherwise the run's failure to keep it is reported, as a
// backup's would be ("Can't write file DEST~", the reason, the old file kept as it was).
bool kept_name_fits(RunState *run);

// Closes the script and the source, and lets the destination go without writing what
// it gathered: one that has not changed stays as the mode found it.
void let_files_go(RunState *run);

// Ends a mode that a stopping signal cut short: the status line goes, one message says
// where the files stand, what is open is let go, and the process dies by that signal. A
// new destination goes, so no file has changed, unless one written in place has had its
// first write.
void end_interrupted(RunState *run);
