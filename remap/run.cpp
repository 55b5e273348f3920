// The run: from the command tail to the exit code. Every failure is reported here,
// once, and decides the exit code; the layers below only record what went wrong.

#include <cstdio>
#include <cstring>

#include "platform/path.h"
#include "platform/replace.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"
#include "platform/terminal.h"
#include "remap/check.h"
#include "remap/derive.h"
#include "remap/invert.h"
#include "remap/line_check.h"
#include "remap/messages.h"
#include "remap/remap.h"
#include "remap/status_line.h"
#include "remap/usage.h"
#include "text/text.h"

RunState run_state;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr char DELIMITER[] = ">";
// Warnings written in a run: enough to show what kind of lines are odd, few enough that
// a script of a million odd lines does not bury the run's own messages.
constexpr int64_t RUN_WARNING_CAP = 10;

// Mappings between the one whose blocks are asked for and the one applied. Memory
// answers a random read in about 145 ns here (limits_probe), and a mapping of a batch is
// applied in about 6 ns (BM_mapping_line less BM_plain_batch), so the fetch must start
// some 24 mappings ahead; 32 leaves room for slower memory and is still a small part of
// a batch. On W1s, 8 was slower and 16 to 128 all alike.
constexpr int32_t PREFETCH_DISTANCE = 32;

// Copies a helper's result into one of the run's buffers, cut to what a buffer holds:
// the one way a temporary becomes the run's own.
void copy_text(char *buffer, const char *text) {
  size_t length = strnlen(text, TEXT_BUFFER_SIZE - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// ---- Messages; each one first clears away a status line ----

// A message about a file: its name as standard error shows it.
bool report(const char *format, const char *text) {
  erase_status_line();
  char shown[QUOTED_NAME_SIZE];
  fprintf(stderr, format, shown_on_error(text, shown));
  return false;
}

bool report_same_file(const char *other_path) {
  erase_status_line();
  char destination[QUOTED_NAME_SIZE];
  char other[QUOTED_NAME_SIZE];
  fprintf(stderr, "Destination %s is the same file as %s\n",
          shown_on_error(run_state.destination_name, destination),
          shown_on_error(other_path, other));
  return false;
}

bool report_line_fault(const char *what) {
  erase_status_line();
  char script[QUOTED_NAME_SIZE];
  fprintf(stderr, "%s:%lld: %s\n", shown_on_error(run_state.script_path, script),
          static_cast<long long>(script_line_number(&run_state.reader)), what);
  return false;
}

bool report_out_of_memory() {
  erase_status_line();
  fputs("Out of memory\n", stderr);
  return false;
}

// The message, then which file it was and why.
bool report_open_failure(FileRole role, const OpenFailure &failure, const char *path) {
  if (failure.fault == OpenFault::out_of_memory) {
    return report_out_of_memory();
  }
  report("Can't open file %s\n", path);
  explain_open_failure(role, failure, path);
  return false;
}

bool report_read_failure(FileRole role, const char *path, int system_error) {
  report("Can't read file %s\n", path);
  explain_failure(role, system_error, "a read failed");
  return false;
}

bool report_script_read_failure() {
  return report_read_failure(FileRole::script, run_state.script_path,
                             script_system_error(run_state.script));
}

bool report_source_read_failure() {
  return report_read_failure(FileRole::source, run_state.source_name,
                             source_system_error(run_state.source));
}

// The line after a failure that came once the destination had been written in part.
bool report_incomplete() {
  return report("  %s is incomplete: part of it was written before the run stopped\n",
                run_state.destination_name);
}

// The line that says what became of the path, for a destination replaced whole that
// did not go in place: the old file is as it was, or nothing was made. A disk too full
// for both files is said so, with the option that needs room for one.
void report_destination_kept(int system_error) {
  if (!destination_replaces(run_state.destination)) {
    return;
  }
  if (!run_state.place.facts.exists) {
    report("  %s was not made\n", run_state.destination_name);
  } else if (means_no_space(system_error)) {
    report(
        "  %s is kept as it was: the disk has no room for both it and the new file;"
        " --in-place writes into it instead\n",
        run_state.destination_name);
  } else {
    report("  %s is kept as it was\n", run_state.destination_name);
  }
}

// The destination's own failures: it could not be emptied, its backup could not be
// kept, or a write, its close or the rename that puts it in place failed; the system's
// reason follows, and what became of the old file.
bool report_destination_failure(bool claim_failed, int system_error) {
  PlaceStep step = destination_place_failure(run_state.destination);
  if (step == PlaceStep::backup) {
    report("Can't write file %s\n", run_state.backup_name);
    char reason[512];
    system_error_text(system_error, reason, sizeof reason);
    report("  the backup of the destination: %s\n", reason);
    if (!destination_replaces(run_state.destination)) {
      report("  %s is kept as it was\n", run_state.destination_name);
    }
    report_destination_kept(system_error);
    return false;
  }
  if (claim_failed) {
    report("Can't open file %s\n", run_state.destination_name);
    explain_failure(FileRole::destination, system_error, "the old file could not be emptied");
    return false;
  }
  report("Can't write file %s\n", run_state.destination_name);
  explain_failure(FileRole::destination, system_error,
                  step == PlaceStep::done ? "a write or the close failed"
                                          : "the new file could not be put in its place");
  if (destination_changed(run_state.destination)) {
    report_incomplete();
  }
  report_destination_kept(system_error);
  return false;
}

// A script's first bytes: a UTF-8 byte order mark, which no path begins with, is
// skipped; UTF-16, which the reader cannot read, is refused. Whether a LF comes early
// on tells a script whose lines end in CR alone.
bool take_script_encoding() {
  const char *bytes = nullptr;
  int32_t count = script_buffered(run_state.script, &bytes);
  // An empty script, or one whose first read failed, shows no bytes at all.
  run_state.messages.script_has_lf =
      count > 0 && memchr(bytes, '\n', static_cast<size_t>(count)) != nullptr;
  if (count >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
    script_take(run_state.script, 3);
    return true;
  }
  if (count >= 2 && (memcmp(bytes, "\xFF\xFE", 2) == 0 || memcmp(bytes, "\xFE\xFF", 2) == 0)) {
    report("Can't open file %s\n", run_state.script_path);
    explain_utf16_script();
    return false;
  }
  return true;
}

bool take_script_path() {
  const char *tail = left_trim(command_text(-1), ' ');
  if (temp_ring.allocation_failed) {
    return report_out_of_memory();
  }
  if (strlen(tail) >= TEXT_BUFFER_SIZE) {
    fputs("Map script path is longer than 2047 characters\n", stderr);
    return false;
  }
  copy_text(run_state.script_path, tail);
  return true;
}

bool open_script() {
  OpenFailure failure{};
  run_state.script = script_open(run_state.script_path, run_state.limits.script_chunk, &failure);
  // An open that waits for a FIFO's writer and is cut short by a stopping signal is no
  // fault of the path.
  if (run_state.script == nullptr) {
    return !interrupt_requested() &&
           report_open_failure(FileRole::script, failure, run_state.script_path);
  }
  return take_script_encoding();
}

// A line that did not fit its buffer, or a read that failed, ends the run. So does a
// stopping signal, checked here once a line; the run reports it as it ends.
bool line_read_cleanly() {
  if (interrupt_requested()) {
    return false;
  }
  if (run_state.reader.line_too_long) {
    return report_line_fault("line too long");
  }
  return !script_error(run_state.script) || report_script_read_failure();
}

// A header line of the mapping form: most likely a header line was forgotten, and the
// run would take a mapping for a path. False when that ends a strict run.
bool warn_of_mapping_header(const char *line, int64_t number) {
  int32_t source_index = 0;
  int32_t destination_index = 0;
  if (parse_plain_line(line, static_cast<int32_t>(strlen(line)), &source_index,
                       &destination_index)) {
    return warn(number,
                number == 1 ? "line 1 names the source, but reads as a mapping"
                            : "line 2 names the destination, but reads as a mapping",
                false, 0, 0);
  }
  return true;
}

bool read_header() {
  run_state.messages.header_missing[0] = at_end_of_input(run_state.script);
  read_script_line(run_state.source_name);
  if (!line_read_cleanly()) {
    return false;
  }
  run_state.messages.header_missing[1] = at_end_of_input(run_state.script);
  read_script_line(run_state.destination_name);
  if (!line_read_cleanly()) {
    return false;
  }
  return warn_of_mapping_header(run_state.source_name, 1) &&
         warn_of_mapping_header(run_state.destination_name, 2);
}

// The line is formed whole and goes out in one write, so that runs sharing a standard
// output do not mix their lines. It is information, not the job: when standard output
// cannot take it (a pipe without a reader, a full device) the run goes on without it.
void write_announcement() {
  char text[2 * QUOTED_NAME_SIZE + 32];
  char destination[QUOTED_NAME_SIZE];
  char source[QUOTED_NAME_SIZE];
  snprintf(text, sizeof text,
           run_state.options.patch ? "Patching %s from %s\n" : "Creating %s from %s\n",
           shown_on_output(run_state.destination_name, destination),
           shown_on_output(run_state.source_name, source));
  fputs(text, stdout);
}

// The run's memory budget, decided once the source is named: the limits of every file
// but the script (opened already, in pieces of the default size) come from it. A budget
// below the least plan's need is out of memory before anything is read.
bool set_budget() {
  Budget budget = budget_decide(
      budget_facts_now(readable_size_at(run_state.source_name), script_size(run_state.script)));
  run_state.limits = limits_within(budget);
  return budget_enough(budget) || report_out_of_memory();
}

bool open_source() {
  if (!set_budget()) {
    return false;
  }
  OpenFailure failure{};
  run_state.source = source_open(run_state.source_name, run_state.limits, &failure);
  if (run_state.source == nullptr) {
    return report_open_failure(FileRole::source, failure, run_state.source_name);
  }
  // A block from here on reads past the source's end; a source that is no regular file
  // has no size to tell.
  int64_t size = source_size(run_state.source);
  run_state.messages.past_end_from = size >= 0 ? size / BLOCK_SIZE : INT64_MAX;
  // A name read otherwise than it looks is said once the file opened: when it did not,
  // the failure's message says what is odd about it.
  return warn_of_odd_name(FileRole::source);
}

// Emptying the destination must not empty a file that the run reads: the name is
// checked before anything is opened for writing, and the open file again before it is
// emptied, so that a link switched in between changes nothing.
bool names_another_file(FileIdentity destination) {
  if (same_file(destination, source_identity(run_state.source))) {
    return report_same_file(run_state.source_name);
  }
  if (same_file(destination, script_identity(run_state.script))) {
    return report_same_file(run_state.script_path);
  }
  return true;
}

// Where the destination goes: the file its links lead to, replaced whole or written in
// place; a path that cannot be written is refused here, before anything is opened.
bool place_destination() {
  DestinationPlace &place = run_state.place;
  OpenFailure refusal{};
  if (!destination_place(run_state.destination_name, run_state.options.in_place,
                         run_state.options.patch, permission_bits_at(run_state.source_name), &place,
                         &refusal)) {
    if (run_state.options.patch && !place.facts.exists && means_not_found(refusal.system_error)) {
      report("Can't open file %s\n", run_state.destination_name);
      explain_patch_without_file(refusal.system_error);
      return false;
    }
    return report_open_failure(FileRole::destination, refusal, run_state.destination_name);
  }
  if (!warn_of_odd_name(FileRole::destination)) {
    return false;
  }
  run_state.backup_name[0] = '\0';
  if (run_state.options.backup && place.facts.exists && !place.facts.null_device) {
    snprintf(run_state.backup_name, sizeof run_state.backup_name, "%s~", place.target);
  }
  return true;
}

bool open_destination() {
  if (!names_another_file(identity_of_path(run_state.destination_name)) || !place_destination()) {
    return false;
  }
  OpenFailure failure{};
  const char *backup = run_state.backup_name[0] != '\0' ? run_state.backup_name : nullptr;
  run_state.destination = destination_open_at(run_state.place, run_state.limits, backup, &failure);
  if (run_state.destination == nullptr) {
    return report_open_failure(FileRole::destination, failure, run_state.destination_name);
  }
  // A file written in place is checked again as opened, so that a link switched in
  // between cannot have a file that the run reads emptied. A new file is no other.
  if (!destination_replaces(run_state.destination) &&
      !names_another_file(destination_identity(run_state.destination))) {
    return false;
  }
  destination_set_ticker(run_state.destination, redraw_status_when_due);
  return true;
}

// One mapping: both indices checked, the block copied. A failed write shows on the
// destination's error flag; it is reported when the destination is closed. Inlined in
// the batch's loop, which then makes no call a line while the copy is only recorded.
[[gnu::always_inline]] inline bool apply_mapping(int32_t source_index, int32_t destination_index) {
  if (source_index < 0 || destination_index < 0) [[unlikely]] {
    return report_line_fault("negative block index");
  }
  if (source_index >= run_state.messages.past_end_from) [[unlikely]] {
    if (!warn_past_source_end(source_index, destination_index)) {
      return false;
    }
  }
  copy_block(source_index, destination_index);
  run_state.lines_applied++;
  if (source_error(run_state.source)) [[unlikely]] {
    return report_source_read_failure();
  }
  return !destination_error(run_state.destination);
}

// A line that the format reads but a person rarely means is warned of, with the indices
// the run takes from it. A negative index is refused next; that is the message then.
// False when the warning ends a strict run.
bool warn_of_odd_line(int32_t source_index, int32_t destination_index) {
  if (source_index < 0 || destination_index < 0) {
    return true;
  }
  LineCheck check = check_mapping_line(run_state.line);
  if (check.oddity != LineOddity::none) {
    char what[160];
    describe_oddity(check, what, sizeof what);
    return warn(script_line_number(&run_state.reader), what, true, source_index, destination_index);
  }
  return true;
}

// A line read as text: split at ">" by the helpers, each field read as a number.
bool read_line_indices(int32_t *source_index, int32_t *destination_index) {
  copy_text(run_state.source_field, field_at(run_state.line, DELIMITER, 1));
  copy_text(run_state.destination_field, field_at(run_state.line, DELIMITER, 2));
  if (temp_ring.allocation_failed) {
    return report_out_of_memory();
  }
  *source_index = read_number(run_state.source_field);
  *destination_index = read_number(run_state.destination_field);
  return true;
}

bool apply_mapping_line() {
  int32_t source_index = 0;
  int32_t destination_index = 0;
  if (!read_line_indices(&source_index, &destination_index)) {
    return false;
  }
  return warn_of_odd_line(source_index, destination_index) &&
         apply_mapping(source_index, destination_index);
}

bool apply_mappings() {
  // A stopping signal and the clock are looked at once a step, that is once a batch of
  // plain lines, or once a line read as text.
  int32_t lines_until_clock = LINES_PER_CLOCK_READ;
  while (!at_end_of_input(run_state.script)) {
    int64_t lines_before = run_state.reader.line_number;
    if (interrupt_requested() || !apply_next_line()) {
      return false;
    }
    lines_until_clock -= static_cast<int32_t>(run_state.reader.line_number - lines_before);
    if (lines_until_clock <= 0) {
      lines_until_clock = LINES_PER_CLOCK_READ;
      show_progress_when_due(run_state.lines_applied, run_state.script);
    }
  }
  if (interrupt_requested()) {
    return false;  // the read that ended the loop may have been cut short by the signal
  }
  return !script_error(run_state.script) || report_script_read_failure();
}

// Makes the copies the destination has only recorded and writes out what it gathered,
// while the source is still open to be read; the status line is redrawn as it goes, and
// a stopping signal cuts it short. True when every write went through.
bool finish_destination() {
  run_state.read_failed_before = source_error(run_state.source);  // already reported
  begin_write_out_progress(run_state.destination);
  return destination_finish(run_state.destination);
}

// Closes the script and the source, then puts the destination in place: a new file is
// renamed over the old one, a file written in place is closed. That is the last chance
// to learn that its bytes did not all land; a destination whose write-out failed is
// not put in place, and its old file stays.
bool close_files(bool finished) {
  bool source_read_cleanly = run_state.read_failed_before || !source_error(run_state.source);
  int source_reason = source_system_error(run_state.source);
  script_close(run_state.script);
  source_close(run_state.source);
  run_state.script = nullptr;
  run_state.source = nullptr;
  DestinationFile *destination = run_state.destination;
  bool written = finished && destination_commit(destination);
  bool reported = false;
  if (!source_read_cleanly) {
    report_read_failure(FileRole::source, run_state.source_name, source_reason);
    if (destination_changed(destination)) {
      report_incomplete();
    }
    report_destination_kept(0);
    reported = true;
  } else if (!written && destination_out_of_memory(destination)) {
    report_out_of_memory();
    reported = true;
  } else if (!written) {
    int reason = destination_system_error(destination);
    report_destination_failure(destination_claim_failed(destination),
                               reason != 0 ? reason : system_error_now());
    reported = true;
  }
  destination_abandon(destination);  // committed or not, the record goes
  run_state.destination = nullptr;
  return written && !reported;
}

bool run_steps() {
  // No tail, or --help, -h or --version: an answer in place of a run.
  if (!names_a_map_script(run_state.script_path)) {
    return answer_command_tail(run_state.script_path);
  }
  if (!open_script() || !read_header()) {
    return false;
  }
  write_announcement();
  return open_source() && !interrupt_requested() && open_destination() && apply_mappings();
}

// ---- A stopping signal ----

// Closes the script and the source, and lets the destination go without writing what
// it gathered: one that has not changed stays as the run found it.
void let_files_go() {
  destination_abandon(run_state.destination);
  script_close(run_state.script);
  source_close(run_state.source);
  run_state.script = nullptr;
  run_state.source = nullptr;
  run_state.destination = nullptr;
}

// Ends a run that a stopping signal cut short: the status line goes, one message says
// where the run stands, what is open is closed, and the process dies by that signal.
// A new destination goes, so no file has changed, unless one written in place has
// had its first write.
int end_interrupted_run() {
  report_warnings_left_out();
  erase_status_line();
  if (destination_changed(run_state.destination)) {
    report("Interrupted: %s is incomplete\n", run_state.destination_name);
  } else {
    fputs("Interrupted: no file changed\n", stderr);
  }
  // What the destination has gathered is not written: it is incomplete either way, and
  // the user asked for the run to stop now.
  let_files_go();
  die_of_interrupting_signal();
  return EXIT_FAILED;
}

// Ends a run that stopped at a fault before the destination went out. Nothing more is
// written: a new destination goes, and the old one stays; written in place, one the run
// has not yet emptied keeps its old bytes, and one it made goes again. The fault's message has been
// written, but for a failure of the destination's own, which is reported here.
int end_failed_run() {
  report_warnings_left_out();
  DestinationFile *destination = run_state.destination;
  bool claim_failed = destination_claim_failed(destination);
  if (destination_out_of_memory(destination)) {
    report_out_of_memory();
    if (destination_changed(destination)) {
      report_incomplete();
    }
  } else if (claim_failed || destination_error(destination)) {
    report_destination_failure(claim_failed, destination_system_error(destination));
  } else {
    if (destination_changed(destination)) {
      report_incomplete();
    }
    if (source_error(run_state.source)) {
      report_destination_kept(0);  // the read's failure has been reported
    }
  }
  let_files_go();
  fflush(stdout);
  return EXIT_FAILED;
}

// The mappings of the reader's batch, in order. Where the copy of the mapping
// PREFETCH_DISTANCE ahead is recorded is asked for as each one is applied, so that it
// has come from memory when its turn comes.
bool apply_batch() {
  return take_batch_ahead<PREFETCH_DISTANCE>(
      &run_state.reader,
      [](int32_t, int32_t destination_index) { prefetch_block(destination_index); },
      [](int32_t source_index, int32_t destination_index) {
        return apply_mapping(source_index, destination_index);
      });
}

}  // namespace

bool apply_next_line() {
  if (read_plain_batch(&run_state.reader, run_state.script) > 0) {
    return apply_batch();
  }
  read_script_line(run_state.line);
  if (!line_read_cleanly()) {
    return false;
  }
  return compare_text(run_state.line, EMPTY_TEXT) == 0 || apply_mapping_line();
}

int run_remap() {
  // The handlers first, so that a stopping signal that comes at once is noted and the
  // run ends by it with its message, not silently.
  catch_signals();
  keep_standard_streams_open();
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  run_state.limits = DEFAULT_FILE_LIMITS;  // for the script; set_budget replaces them
  begin_messages(RUN_WARNING_CAP);
  if (!take_script_path()) {
    return EXIT_FAILED;
  }
  const char *path = take_options(run_state.script_path, &run_state.options);
  if (!options_combine(run_state.options)) {
    return answer_command_tail("") ? EXIT_OK : EXIT_FAILED;
  }
  if (run_state.options.check) {
    return check_script(path) ? EXIT_OK : EXIT_FAILED;
  }
  run_state.messages.strict = run_state.options.strict;
  if (run_state.options.invert) {
    return invert_script(path) ? EXIT_OK : EXIT_FAILED;
  }
  if (run_state.options.derive) {
    return derive_script(path) ? EXIT_OK : EXIT_FAILED;
  }
  if (lacks_a_path(run_state.script_path, path)) {
    return answer_command_tail("") ? EXIT_OK : EXIT_FAILED;
  }
  memmove(run_state.script_path, path, strlen(path) + 1);
  run_state.messages.strict = run_state.options.strict;
  begin_progress();
  bool completed = run_steps();
  if (!completed && interrupt_requested()) {
    return end_interrupted_run();
  }
  if (!completed) {
    return end_failed_run();
  }
  bool finished = finish_destination();
  if (interrupt_requested()) {
    return end_interrupted_run();
  }
  int64_t destination_size = destination_length(run_state.destination);
  report_warnings_left_out();
  bool closed = close_files(finished);
  if (closed) {
    show_last_status_line(run_state.lines_applied, destination_size);
  }
  fflush(stdout);
  // A signal that came while the finished destination was being closed still ends the
  // process by that signal, so that a shell loop around the tool stops.
  die_of_interrupting_signal();
  return closed ? EXIT_OK : EXIT_FAILED;
}

// ---- The steps a check shares with the run ----

bool run_open_script() { return open_script(); }
bool run_read_header() { return read_header(); }
bool run_open_source() { return open_source(); }
bool run_report_line_fault(const char *what) { return report_line_fault(what); }
bool run_report_open_failure(FileRole role, const OpenFailure &failure, const char *path) {
  return report_open_failure(role, failure, path);
}
bool run_report_same_file(const char *other_path) { return report_same_file(other_path); }
bool run_report_script_read_failure() { return report_script_read_failure(); }
bool run_warn_of_odd_line(int32_t source_index, int32_t destination_index) {
  return warn_of_odd_line(source_index, destination_index);
}
bool run_read_line_indices(int32_t *source_index, int32_t *destination_index) {
  return read_line_indices(source_index, destination_index);
}
