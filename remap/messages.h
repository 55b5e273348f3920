// The run's messages beyond their first line: which file a failure concerns and why, the
// warnings of lines that the format reads but a person rarely means, and the names of
// files shown so that a script cannot send control sequences to the user's terminal.
// The first line of every documented message stays as callers match it; what is said
// here comes after it, each line indented by two spaces, or is a warning of its own.
#pragma once

#include <cstdint>

#include "files/block_match.h"
#include "files/destination_file.h"
#include "platform/file_io.h"
#include "platform/stack.h"
#include "remap/status_line.h"
#include "script/line_check.h"

struct RunOptions;
struct ScriptWalk;

// Which of the run's files a message is about.
enum class FileRole {
  script,       // the map script, named by the command tail
  source,       // line 1 of the script
  destination,  // line 2 of the script
};

// Room for a name with every byte escaped (four bytes each) and quotes.
inline constexpr int32_t QUOTED_NAME_SIZE = 4 * 2048 + 3;

// Room for one line of a message: up to three names shown, and the words between them.
inline constexpr int32_t MESSAGE_LINE_SIZE = 3 * QUOTED_NAME_SIZE + 256;

// The names a message speaks of: the run's own texts, which the messages point at.
struct MessageNames {
  const char *script_path;       // the map script, as the command tail names it
  const char *source_name;       // header line 1
  const char *destination_name;  // header line 2
  const char *backup_name;       // where the old destination is kept; empty for none
};

// What the messages need to know of the run, one record in the run's state: the names,
// the counters and the status line; every message takes this record, not the run's. The lines a
// message is formed in are kept here, made once with the run; each message shows its
// names in buffers of its own (8 KiB each, on a stack of at least 1 MiB, which the run
// always has: platform/stack.h).
struct MessageState {
  bool error_to_terminal;    // standard error is a terminal: names are shown escaped
  bool output_to_terminal;   // standard output is a terminal: so is the Creating line
  int64_t warning_cap;       // warnings written at most; later ones are only counted
  bool strict;               // a warning is an error, which ends the run (--strict)
  int64_t warnings;          // warnings met so far, written or not
  int64_t faults;            // faults met so far (a check goes on past them)
  int64_t past_end_from;     // the first source block that reads past the source's end;
                             // the largest value once that has been warned of
  bool header_missing[2];    // header line 1 or 2 was not there: the script ended before
  bool script_has_lf;        // a LF came in the script's first piece
  bool script_maps_nothing;  // text after the header in the first piece, no '>' in it
  StatusLine *status_line;   // the run's status line, erased before each message
  MessageNames names;        // what the files are called

  char role[QUOTED_NAME_SIZE + 64];  // a file's role: "the source (line 1 of map.txt)"
  char line[MESSAGE_LINE_SIZE];      // a line of a message, formed whole
  char what[MESSAGE_LINE_SIZE];      // a warning's words, formed before warn() writes them
  char path[2 * 2048 + 8];           // a path a hint names: a folder, a first word, a name
};

// The text with its control characters (bytes below 0x20, and 0x7F) escaped as \t, \r,
// \n or \xHH, into buffer; bytes from 0x80 up stay as they are, so that UTF-8 and code
// page names show as written. Cut to what buffer holds.
void escape_controls(const char *text, char *buffer, int32_t size);

// The text in double quotes with its control characters, quotes and backslashes escaped,
// and a UTF-8 byte order mark as \xEF\xBB\xBF, so that every byte of it can be seen.
void quote_name(const char *text, char *buffer, int32_t size);

// The warning's words for an oddity other than none, without the line's place or what it
// reads as, into buffer (size bytes, >= 1): "source field \"7abc\" has text after its
// number". The field is shown quoted, its control characters escaped, cut when long.
void describe_oddity(const LineCheck &check, char *buffer, int32_t size);

// True when a name holds bytes a reader of it does not see: white space at either end,
// a control character, a UTF-8 byte order mark or a no-break space.
bool has_invisible_bytes(const char *name);

// True when a name holds a control byte that no text line holds (any below 0x20 but tab
// and CR, or 0x7F): a header line read from a binary file.
bool holds_binary_bytes(const char *name);

// The name as standard error shows it: its exact bytes, or, when it holds a control
// character (a byte below 0x20 or 0x7F; on a terminal also a C1 control, U+0080 to
// U+009F or a lone byte 0x80 to 0x9F), quoted with those escaped as quote_name does, so
// that no name can drive the terminal or pass for a line of a message. The result is
// name itself or buffer (QUOTED_NAME_SIZE bytes).
const char *shown_on_error(const MessageState *messages, const char *name, char *buffer);

// The same for standard output.
const char *shown_on_output(const MessageState *messages, const char *name, char *buffer);

// A name as the "Creating DEST from SRC" line shows it: as on standard output, and quoted
// too where the line could be misread: a name that holds " from ", or starts or ends
// with a space.
const char *shown_in_announcement(const MessageState *messages, const char *name, char *buffer);

// Sets up the messages for a run (cap > 0 warnings shown) or a check (cap: no limit).
void begin_messages(MessageState *messages, int64_t warning_cap, StatusLine *status_line,
                    MessageNames names);

// The lines after "Can't open file PATH": the file's role and why it could not be opened,
// with the hints that help (the folder a missing relative path was looked for in, a name
// with invisible bytes, an empty header line, a command tail that looks like an option or
// has a file as its first word).
void explain_open_failure(MessageState *messages, FileRole role, const OpenFailure &failure,
                          const char *path);

// The line after "Can't read file PATH" or "Can't write file PATH": the role and the
// system's reason, or what failed when the system gave none.
void explain_failure(MessageState *messages, FileRole role, int system_error,
                     const char *without_reason);

// "Can't open file DEST" for a patch whose destination is not there, and the line after
// it: the role, the system's reason and that --patch writes into an existing file.
bool report_patch_without_file(MessageState *messages, int system_error);

// "Can't write the script to standard output" and the system's reason: a script made
// by --invert or --derive could not all be written.
void report_output_failure(MessageState *messages, int system_error);

// A destination named "-" or a name of the standard streams (/dev/stdout, /dev/stderr,
// /dev/fd/1 ...): "Can't open file DEST" and the line that says why a run takes no such
// name, counted as a fault. False then; true for any other name.
bool refuse_stream_name(MessageState *messages);

// The warning of a map script named "-" where a file of that name is in the current
// folder: the file is read, not standard input. False in a strict run, which it ends.
bool warn_of_dash_file(MessageState *messages);

// "Can't open file SCRIPT" for a script that is the file standard output goes to, and
// the line that says so: emptied by the shell, or one the output would be written into.
bool report_script_is_output(MessageState *messages, bool emptied);

// For a person at a terminal, once an inverse is written: the line that says it puts
// blocks back into the old source and is run with --patch, which keeps the rest of it.
void note_inverse_needs_patch(MessageState *messages);

// "Can't open file SCRIPT" for a script in UTF-16, and the line that says so.
bool report_utf16_script(MessageState *messages);

// After the usage for a command tail without a path, where standard input is a pipe or a
// file (a script sent there, as `blockremap < map.txt`): that it is read as the script
// only when the path is "-".
void explain_no_script_path();

// A warning of a line: "SCRIPT:LINE: warning: WHAT; read as S>D", or without "read as"
// when read_as is false; with line_number 0, of the whole script, "SCRIPT: warning:
// WHAT", written even past the cap; what may be the run's messages.what or .line.
// Counted always, written while under the cap. In a strict run it
// is an error instead, "SCRIPT:LINE: error: WHAT ...", counted as a fault: false then,
// and the run stops.
bool warn(MessageState *messages, int64_t line_number, const char *what, bool read_as,
          int32_t source_index, int32_t destination_index);

// The closing "SCRIPT: N more warnings" when some were not written.
void report_warnings_left_out(MessageState *messages);

// Warns of a header line's name that is read otherwise than it likely looks: white space
// at either end, a tab, a control character or a no-break space in it, the whole name
// in quotes, a ',' or ';' at its end (a spreadsheet's export), on POSIX a backslash
// where the name with '/' in its place would name something, or a relative name that
// the script's own folder holds too when the script is elsewhere. role is the source or
// the destination. False when the warning ends a strict run.
bool warn_of_odd_name(MessageState *messages, FileRole role);

// The warning of a destination whose highest block (destination_blocks - 1) lies in the
// top half of the range, a file of 32 GiB or more: most often a mistyped number, and a
// sparse file of that size where it is meant. True for a smaller one; false in a strict
// run, which it ends.
bool warn_of_huge_destination(MessageState *messages, int64_t destination_blocks);

// The warning of the first mapping that reads past the source's end, then no more.
// False in a strict run, which it ends; with --patch it is an error, and false.
bool warn_past_source_end(MessageState *messages, int64_t line_number, int32_t source_index,
                          int32_t destination_index, int64_t source_bytes, bool patch);

// The warning of an old destination that holds more than the run writes in its place:
// what it holds, what the run writes (copies blocks of it), and that the old file is
// kept as DEST~ (run->backup_name), stays as the backup asked for, or with --strict, that
// the run stops. False in a strict run, which it ends.
bool warn_of_lost_data(MessageState *messages, const OldFileLoss &loss, int64_t copies,
                       const RunOptions &options);

// ---- A failure's message, its first line and the lines after it ----

// Each message of a fault below counts it in run->messages.faults, as warn counts a
// warning, so that a check that goes on past faults tells how many it met.

// "FORMAT" with a file's name in it, as standard error shows it.
void say_with_name(MessageState *messages, const char *format, const char *text);

// Where a mode that a stopping signal cut short leaves the files: "Interrupted: no file
// changed", or "Interrupted: DEST is incomplete" once a destination written in place has
// had its first write.
void report_interrupted(MessageState *messages, bool destination_changed);

// A command tail too long to be a path.
void report_path_too_long();

// A --threads=N whose N is no count from 1 to MOST_THREADS.
void report_bad_threads();

// The warnings of --derive: the blocks of the copy found in no block of the source, with
// their first ranges ("12-15, 40, ..."); a file's short last block (of the source when
// source, else of the copy: bytes of it, short_by less than a block); and zero blocks at
// the copy's end that the source has none of.
void warn_of_blocks_not_found(MessageState *messages, const MissingBlocks &missing);
void warn_of_short_last_block(MessageState *messages, bool source, int64_t bytes, int64_t short_by);
void warn_of_trailing_zero_blocks(MessageState *messages, int64_t zeros);

// The warnings of --invert: source blocks copied to more than one place, and destination
// blocks that come from past the source's end. False when the warning ends a strict run.
bool warn_of_repeated_sources(MessageState *messages, int64_t repeated);
bool warn_of_blocks_from_past_end(MessageState *messages, int64_t past_end);

// "Creating DEST from SRC", or "Patching DEST from SRC", on standard output.
// The line is formed whole and goes out in one write, so that runs sharing a standard
// output do not mix their lines. It is information, not the job: when standard output
// cannot take it (a pipe without a reader, a full device) the run goes on without it.
void announce(MessageState *messages, bool patch);

// A fault of the command tail's options, formed whole (options_conflict), before the
// usage.
void report_tail_fault(const char *message);

// "Destination DEST is the same file as OTHER".
bool report_same_file(MessageState *messages, const char *other_path);

// A warning at line 2 that the destination's permission bits go from mode to narrowed,
// so that no one reads it whom the source does not let read. False when it stops the run.
bool warn_narrowed_mode(MessageState *messages, unsigned mode, unsigned narrowed);

// A warning at line 2 that the destination was left incomplete by a run in place that
// stopped, and so is not kept as the backup, which stays as it was. False when it stops
// the run (--strict).
bool warn_incomplete_not_kept(MessageState *messages);

// "Backup DEST~ is the same file as OTHER", and that it would take that file's place.
bool report_backup_is_read(MessageState *messages, const char *other_path);

// "SCRIPT:LINE: WHAT", at the line the reader handed out last.
bool report_line_fault(MessageState *messages, const ScriptWalk &walk, const char *what);

// "Can't run under a stack limit of N KiB" and the system's reason why no thread with a
// stack of the run's own could be had: nothing was opened.
void report_stack_refused(const StackRefusal &refused);

// "Out of memory". messages may be nullptr before the run has its record.
bool report_out_of_memory(MessageState *messages);

// "Can't open file PATH" and the lines that say which file it is and why; only "Out of
// memory" when that was the reason.
bool report_open_failure(MessageState *messages, FileRole role, const OpenFailure &failure,
                         const char *path);

// "Can't read file PATH" and the line after it.
bool report_read_failure(MessageState *messages, FileRole role, const char *path, int system_error);

// The same for the map script, with the reason its record holds.
bool report_script_read_failure(MessageState *messages, int system_error);

// "Can't read file SOURCE" and the source's reason, from its record.
bool report_source_read_failure(MessageState *messages, int system_error);

// The line after a failure that came once the destination had been written in part.
void report_incomplete(MessageState *messages);

// The line that says what became of the path, for a destination replaced whole that
// did not go in place: the old file is as it was, or nothing was made. A disk too full
// for both files (system_error) is said so, with the option that needs room for one.
void report_destination_kept(MessageState *messages, const DestinationFile *destination,
                             bool existed, int system_error);

// The destination's own failure, whole: "Can't open file DEST" for one that could not be
// emptied, "Can't write file BACKUP" for its backup, else "Can't write file DEST"; the
// system's reason follows, and what became of the old file. Always false.
bool report_destination_failure(MessageState *messages, const DestinationFile *destination,
                                bool existed, DestinationFault fault);
