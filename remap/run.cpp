// The run: from the command tail to the exit code. Every failure is reported here,
// once, and decides the exit code; the layers below only record what went wrong.

#include <cstdio>
#include <cstring>

#include "platform/signals.h"
#include "platform/standard_streams.h"
#include "platform/terminal.h"
#include "remap/remap.h"
#include "remap/status_line.h"
#include "remap/usage.h"
#include "text/text.h"

RunState run_state;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr char DELIMITER[] = ">";

// Copies a helper's result into one of the run's buffers, cut to what a buffer holds:
// the one way a temporary becomes the run's own.
void copy_text(char *buffer, const char *text) {
  size_t length = strnlen(text, TEXT_BUFFER_SIZE - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// ---- Messages; each one first clears away a status line ----

bool report(const char *format, const char *text) {
  erase_status_line();
  fprintf(stderr, format, text);
  return false;
}

bool report_same_file(const char *other_path) {
  erase_status_line();
  fprintf(stderr, "Destination %s is the same file as %s\n", run_state.destination_name,
          other_path);
  return false;
}

bool report_line_fault(const char *what) {
  erase_status_line();
  fprintf(stderr, "%s:%lld: %s\n", run_state.script_path,
          static_cast<long long>(run_state.line_number), what);
  return false;
}

bool report_out_of_memory() {
  erase_status_line();
  fputs("Out of memory\n", stderr);
  return false;
}

bool report_open_failure(const OpenFailure &failure, const char *path) {
  return failure.fault == OpenFault::out_of_memory ? report_out_of_memory()
                                                   : report("Can't open file %s\n", path);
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
  return run_state.script != nullptr ||
         (!interrupt_requested() && report_open_failure(failure, run_state.script_path));
}

// A line that did not fit its buffer, or a read that failed, ends the run. So does a
// stopping signal, checked here once a line; the run reports it as it ends.
bool line_read_cleanly() {
  if (interrupt_requested()) {
    return false;
  }
  if (run_state.line_too_long) {
    return report_line_fault("line too long");
  }
  return !script_error(run_state.script) || report("Can't read file %s\n", run_state.script_path);
}

bool read_header() {
  read_script_line(run_state.source_name);
  if (!line_read_cleanly()) {
    return false;
  }
  read_script_line(run_state.destination_name);
  return line_read_cleanly();
}

// The line is formed whole and goes out in one write, so that runs sharing a standard
// output do not mix their lines. It is information, not the job: when standard output
// cannot take it (a pipe without a reader, a full device) the run goes on without it.
void write_announcement() {
  char text[2 * TEXT_BUFFER_SIZE + 32];
  snprintf(text, sizeof text, "Creating %s from %s\n", run_state.destination_name,
           run_state.source_name);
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
  return run_state.source != nullptr || report_open_failure(failure, run_state.source_name);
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

bool open_destination() {
  if (!names_another_file(identity_of_path(run_state.destination_name))) {
    return false;
  }
  OpenFailure failure{};
  run_state.destination = destination_open(run_state.destination_name, run_state.limits, &failure);
  if (run_state.destination == nullptr) {
    return report_open_failure(failure, run_state.destination_name);
  }
  if (!names_another_file(destination_identity(run_state.destination))) {
    return false;
  }
  destination_set_ticker(run_state.destination, redraw_status_when_due);
  return true;
}

// One mapping: both indices checked, the block copied. A failed write shows on the
// destination's error flag; it is reported when the destination is closed.
bool apply_mapping(int32_t source_index, int32_t destination_index) {
  if (source_index < 0 || destination_index < 0) {
    return report_line_fault("negative block index");
  }
  copy_block(source_index, destination_index);
  run_state.lines_applied++;
  if (source_error(run_state.source)) {
    return report("Can't read file %s\n", run_state.source_name);
  }
  return !destination_error(run_state.destination);
}

// A line read as text: split at ">" by the helpers, each field read as a number.
bool apply_mapping_line() {
  copy_text(run_state.source_field, field_at(run_state.line, DELIMITER, 1));
  copy_text(run_state.destination_field, field_at(run_state.line, DELIMITER, 2));
  if (temp_ring.allocation_failed) {
    return report_out_of_memory();
  }
  return apply_mapping(read_number(run_state.source_field),
                       read_number(run_state.destination_field));
}

bool apply_mappings() {
  if (run_state.progress_wanted) {
    run_state.script_size = script_size(run_state.script);
  }
  while (lines_ahead() || !at_end_of_input(run_state.script)) {
    if (interrupt_requested() || !apply_next_line()) {
      return false;
    }
    if (--run_state.lines_until_clock == 0) {
      show_progress_when_due();
    }
  }
  if (interrupt_requested()) {
    return false;  // the read that ended the loop may have been cut short by the signal
  }
  return !script_error(run_state.script) || report("Can't read file %s\n", run_state.script_path);
}

// Makes the copies the destination has only recorded and writes out what it gathered,
// while the source is still open to be read; the status line is redrawn as it goes, and
// a stopping signal cuts it short. True when every write went through.
bool finish_destination() {
  run_state.read_failed_before = source_error(run_state.source);  // already reported
  return destination_finish(run_state.destination);
}

// Closes the script, the source and the destination, in that order, each only if open.
// The destination's close is the last chance to learn that its bytes did not all land.
bool close_files(bool finished) {
  bool source_read_cleanly = run_state.read_failed_before || !source_error(run_state.source);
  bool out_of_memory = destination_out_of_memory(run_state.destination);
  bool claim_failed = destination_claim_failed(run_state.destination);
  script_close(run_state.script);
  source_close(run_state.source);
  bool written = destination_close(run_state.destination) == 0 && finished;
  run_state.script = nullptr;
  run_state.source = nullptr;
  run_state.destination = nullptr;
  if (!source_read_cleanly) {
    return report("Can't read file %s\n", run_state.source_name);
  }
  if (written) {
    return true;
  }
  if (claim_failed) {
    return report("Can't open file %s\n", run_state.destination_name);
  }
  return out_of_memory ? report_out_of_memory()
                       : report("Can't write file %s\n", run_state.destination_name);
}

bool run_steps() {
  if (!take_script_path()) {
    return false;
  }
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
// Until the first write to the destination no file has been changed.
int end_interrupted_run() {
  erase_status_line();
  if (destination_changed(run_state.destination)) {
    fprintf(stderr, "Interrupted: %s is incomplete\n", run_state.destination_name);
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
// written: a destination the run has not yet emptied keeps its old bytes, and one it
// made goes again. The fault's message has been written, but for a failure of the
// destination's own, which is reported here.
int end_failed_run() {
  DestinationFile *destination = run_state.destination;
  if (destination_claim_failed(destination)) {
    report("Can't open file %s\n", run_state.destination_name);
  } else if (destination_out_of_memory(destination)) {
    report_out_of_memory();
  } else if (destination_error(destination)) {
    report("Can't write file %s\n", run_state.destination_name);
  } else if (destination_changed(destination)) {
    erase_status_line();
    fprintf(stderr, "  %s is incomplete: part of it was written before the run stopped\n",
            run_state.destination_name);
  }
  let_files_go();
  fflush(stdout);
  return EXIT_FAILED;
}

}  // namespace

bool apply_next_line() {
  int32_t source_index = 0;
  int32_t destination_index = 0;
  switch (read_plain_line(&source_index, &destination_index)) {
    case PlainLine::mapping:
      return apply_mapping(source_index, destination_index);
    case PlainLine::empty:
      return true;
    case PlainLine::other:
      break;
  }
  read_script_line(run_state.line);
  if (!line_read_cleanly()) {
    return false;
  }
  return compare_text(run_state.line, EMPTY_TEXT) == 0 || apply_mapping_line();
}

int run_remap() {
  keep_standard_streams_open();
  catch_signals();
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  run_state.limits = DEFAULT_FILE_LIMITS;  // for the script; set_budget replaces them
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
  erase_status_line();
  bool closed = close_files(finished);
  fflush(stdout);
  // A signal that came while the finished destination was being closed still ends the
  // process by that signal, so that a shell loop around the tool stops.
  die_of_interrupting_signal();
  return closed ? EXIT_OK : EXIT_FAILED;
}
