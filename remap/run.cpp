// The run, and the skeleton that every mode goes through from the command tail to the
// exit code. Every failure is reported here or in the mode, once, and decides the exit
// code; the layers below only record what went wrong.

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/path.h"
#include "platform/replace.h"
#include "platform/signals.h"
#include "platform/stack.h"
#include "platform/standard_streams.h"
#include "platform/terminal.h"
#include "remap/messages.h"
#include "remap/modes.h"
#include "remap/remap.h"
#include "remap/status_line.h"
#include "remap/steps.h"
#include "remap/usage.h"
#include "script/ahead.h"
#include "script/script.h"
#include "text/text.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
// Warnings written in a run: enough to show what kind of lines are odd, few enough that
// a script of a million odd lines does not bury the run's own messages.
constexpr int64_t RUN_WARNING_CAP = 10;

// Mappings between the one whose blocks are asked for and the one applied: a random read
// from memory takes some 24 mappings' time, and 32 leave room for slower memory while
// still a small part of a batch (docs/plans.md).
constexpr int32_t PREFETCH_DISTANCE = 32;

// ---- Messages; each one first clears away a status line ----

// Copies a helper's result into one of the run's buffers, cut to what a buffer holds:
// the one way a temporary becomes the run's own.
void copy_text(char *buffer, const char *text) {
  size_t length = strnlen(text, TEXT_BUFFER_SIZE - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
}

bool take_command_tail(RunState *run) {
  const char *tail = left_trim(command_text(-1), ' ');
  if (temp_ring.allocation_failed) {
    return report_out_of_memory(&run->messages);
  }
  if (strlen(tail) >= TEXT_BUFFER_SIZE) {
    report_path_too_long();
    return false;
  }
  copy_text(run->command_tail, tail);
  return true;
}

// Emptying the destination must not empty a file that the run reads: the name is
// checked before anything is opened for writing, and the open file again before it is
// emptied, so that a link switched in between changes nothing.
bool names_another_file(RunState *run, FileIdentity destination) {
  if (same_file(destination, source_identity(run->source))) {
    return report_same_file(&run->messages, run->source_name);
  }
  if (same_file(destination, script_identity(run->walk.script))) {
    return report_same_file(&run->messages, run->script_path);
  }
  return true;
}

// Where the destination goes: the file its links lead to, replaced whole or written in
// place; a path that cannot be written is refused here, before anything is opened.
bool place_destination(RunState *run) {
  DestinationPlace &place = run->place;
  OpenFailure refusal{};
  if (!destination_place(run->destination_name, run->options.in_place, run->options.patch,
                         source_readers(run->source_name), &place, &refusal)) {
    if (run->options.patch && !place.facts.exists && means_not_found(refusal.system_error)) {
      return report_patch_without_file(&run->messages, refusal.system_error);
    }
    return report_open_failure(&run->messages, FileRole::destination, refusal,
                               run->destination_name);
  }
  if (!warn_of_odd_name(&run->messages, FileRole::destination) || !warn_of_narrowed_readers(run)) {
    return false;
  }
  // The name a backup of the old file takes: asked for, or kept since it holds more
  // than the run writes.
  run->backup_name[0] = '\0';
  if (place.facts.exists && !place.facts.null_device) {
    snprintf(run->backup_name, sizeof run->backup_name, "%s~", place.target);
  }
  return backup_spares_the_files_read(run);
}

// A run, not a patch, over an old regular file: one whose data the run may throw away.
bool weighs_old_file(const RunState *run) {
  const PathFacts &facts = run->place.facts;
  return !run->options.patch && facts.exists && facts.kind == FileKind::regular &&
         !facts.null_device;
}

// An old destination that holds more than the run writes in its place is kept as DEST~,
// as --backup keeps it, and the run says so; --strict makes that an error, and the run
// stops. Weighed before the first write for a file written in place, and for one
// replaced whole once the new file is written, when the data it holds is known.
bool weigh_old_file(RunState *run) {
  DestinationFile *destination = run->destination;
  if (!weighs_old_file(run)) {
    return true;
  }
  const PathFacts &facts = run->place.facts;
  int64_t length = destination_length(destination);
  int64_t data = destination_data(destination);
  // A file system that tells no data for a new file with copies in it is not believed.
  if (data < 0 || (data == 0 && length > 0 && run->lines_applied > 0)) {
    data = data_of_copies(length, run->lines_applied);
  }
  OldFileLoss loss = {.old_size = facts.size,
                      .old_data = facts.data >= 0 ? facts.data : facts.size,
                      .new_length = length,
                      .new_data = data};
  // A small old file whose data the mappings may leave out is weighed block by block
  // against the new one, once written. An old file copied aside before it could be
  // weighed is kept whatever the weight.
  bool more = old_file_holds_more(loss);
  if (!more && destination_replaces(destination) && weigh_by_blocks(loss, run->lines_applied)) {
    more = destination_bytes_lost(destination, run->place.target, facts.size) > 0;
  }
  if (!more && !destination_guard_taken(destination)) {
    return destination_keep_old(destination, nullptr) || report_out_of_memory(&run->messages);
  }
  bool keep = !run->options.backup && !run->options.strict;
  if (keep && !destination_guard_taken(destination)) {
    choose_kept_name(run);
    if (!kept_name_fits(run)) {
      return false;
    }
  }
  if (keep && !destination_keep_old(destination, run->backup_name)) {
    return report_out_of_memory(&run->messages);
  }
  return warn_of_lost_data(&run->messages, loss, run->lines_applied, run->options);
}

bool open_destination(RunState *run) {
  if (!refuse_stream_name(&run->messages) ||
      !names_another_file(run, identity_of_path(run->destination_name)) ||
      !place_destination(run)) {
    return false;
  }
  OpenFailure failure{};
  const char *backup =
      run->options.backup && run->backup_name[0] != '\0' ? run->backup_name : nullptr;
  run->destination = destination_open_at(run->place, run->limits, backup, &failure);
  if (run->destination == nullptr) {
    return report_open_failure(&run->messages, FileRole::destination, failure,
                               run->destination_name);
  }
  // Written in place, a round that goes out before the script's end empties the old file
  // before the run can weigh it: a copy is kept then.
  if (!destination_replaces(run->destination) && weighs_old_file(run) && backup == nullptr) {
    choose_kept_name(run);
    destination_guard_old(run->destination, run->backup_name);
  }
  // A file written in place is checked again as opened, so that a link switched in
  // between cannot have a file that the run reads emptied. A new file is no other.
  if (!destination_replaces(run->destination) &&
      !names_another_file(run, destination_identity(run->destination))) {
    return false;
  }
  destination_set_ticker(run->destination, redraw_status_when_due, &run->status);
  destination_set_sync(run->destination, run->options.sync);
  return true;
}

// One mapping, its indices not negative: the block copied. A failed write shows on the
// destination's error flag; it is reported when the destination is closed. Inlined in
// the batch's loop, which then makes no call a line while the copy is only recorded.
[[gnu::always_inline]] inline bool apply_mapping(RunState *run, int32_t source_index,
                                                 int32_t destination_index) {
  if (source_index >= run->messages.past_end_from) [[unlikely]] {
    if (!warn_past_source_end(&run->messages, script_line_number(&run->walk.reader), source_index,
                              destination_index, source_size(run->source), run->options.patch)) {
      return false;
    }
  }
  copy_block(run, source_index, destination_index);
  run->lines_applied++;
  if (source_error(run->source)) [[unlikely]] {
    return report_source_read_failure(&run->messages, source_system_error(run->source));
  }
  return !destination_error(run->destination);
}

// The run as the walk's sink: each mapping applied, with the copy of the one
// PREFETCH_DISTANCE ahead asked for, so that it has come from memory when its turn
// comes; an odd line warned of; a fault reported, which ends the run. A stopping signal
// and the clock are looked at once a step, that is once a batch of plain lines, or once
// a line read as text.
struct RunSink {
  static constexpr int32_t DISTANCE = PREFETCH_DISTANCE;
  RunState *run;
  LineClock clock;  // when the status line is next looked at

  void ahead(int32_t, int32_t destination_index) const { prefetch_block(run, destination_index); }
  bool going() {
    if (interrupt_requested()) {
      return false;
    }
    if (line_clock_due(&clock, run->walk.reader.line_number)) {
      show_progress_when_due(&run->status, run->lines_applied, run->walk.script,
                             run->walk.reader.bytes_taken);
    }
    return true;
  }
  [[gnu::always_inline]] bool mapping(int32_t source_index, int32_t destination_index) const {
    return apply_mapping(run, source_index, destination_index);
  }
  bool warning(int64_t line_number, const LineCheck &check, int32_t source_index,
               int32_t destination_index) const {
    return warn_of_odd_line(run, line_number, check, source_index, destination_index);
  }
  bool fault(int64_t, const char *what) const {
    return report_line_fault(&run->messages, run->walk, what);
  }
};

RunSink run_sink(RunState *run) {
  return {.run = run, .clock = line_clock_from(run->walk.reader.line_number)};
}

// The walk, with the script read ahead on a thread of its own where the budget gave it
// one; on the run's own thread where it did not, or no thread or memory can be had.
WalkEnd walk_the_script(RunState *run, RunSink &sink) {
  if (!run->read_ahead) {
    return walk_script(&run->walk, sink);
  }
  auto *ahead = new (std::nothrow) ScriptAhead{};
  if (ahead == nullptr || !start_reading_ahead(ahead, run->walk.script, run->walk.reader)) {
    delete ahead;
    return walk_script(&run->walk, sink);
  }
  WalkEnd end = walk_script_ahead(&run->walk, sink, ahead);
  stop_reading_ahead(ahead);
  delete ahead;
  return end;
}

bool apply_mappings(RunState *run) {
  RunSink sink = run_sink(run);
  WalkEnd end = walk_the_script(run, sink);
  if (interrupt_requested()) {
    return false;  // the read that ended the walk may have been cut short by the signal
  }
  return report_walk_end(run, end);
}

// Makes the copies the destination has only recorded and writes out what it gathered,
// while the source is still open to be read; the status line is redrawn as it goes, and
// a stopping signal cuts it short. True when every write went through.
bool finish_destination(RunState *run) {
  run->read_failed_before = source_error(run->source);  // already reported
  begin_write_out_progress(&run->status, run->destination);
  return destination_finish(run->destination);
}

// Closes the script and the source, then puts the destination in place: a new file is
// renamed over the old one, a file written in place is closed. That is the last chance
// to learn that its bytes did not all land; a destination whose write-out failed is
// not put in place, and its old file stays.
bool close_files(RunState *run, bool finished) {
  bool source_read_cleanly = run->read_failed_before || !source_error(run->source);
  int source_reason = source_system_error(run->source);
  script_close(run->walk.script);
  source_close(run->source);
  run->walk.script = nullptr;
  run->source = nullptr;
  DestinationFile *destination = run->destination;
  // The ticker goes: while the new file is put in place, the line is drawn on a thread
  // of its own.
  if (destination != nullptr) {
    destination_set_ticker(destination, nullptr, nullptr);
  }
  FinishingLine finishing{};
  begin_finishing_line(&finishing, &run->status);
  bool written = finished && destination_commit(destination);
  end_finishing_line(&finishing);
  bool reported = false;
  if (!source_read_cleanly) {
    report_read_failure(&run->messages, FileRole::source, run->source_name, source_reason);
    if (destination_changed(destination)) {
      report_incomplete(&run->messages);
    }
    report_destination_kept(&run->messages, run->destination, run->place.facts.exists, 0);
    reported = true;
  } else if (!written) {
    DestinationFault fault = destination_fault(destination);
    if (fault.kind == DestinationFaultKind::out_of_memory) {
      report_out_of_memory(&run->messages);
    } else {
      // A commit that failed without the system's code for it: the code now, if any.
      fault.system_error = fault.system_error != 0 ? fault.system_error : system_error_now();
      report_destination_failure(&run->messages, run->destination, run->place.facts.exists, fault);
    }
    reported = true;
  }
  destination_abandon(destination);  // committed or not, the record goes
  run->destination = nullptr;
  return written && !reported;
}

bool run_steps(RunState *run) {
  return !interrupt_requested() && open_destination(run) && apply_mappings(run);
}

// Ends a run that stopped at a fault before the destination went out. Nothing more is
// written: a new destination goes, and the old one stays; written in place, one the run
// has not yet emptied keeps its old bytes, and one it made goes again. The fault's message has been
// written, but for a failure of the destination's own, which is reported here.
bool end_failed_run(RunState *run) {
  report_warnings_left_out(&run->messages);
  DestinationFile *destination = run->destination;
  DestinationFault fault = destination_fault(destination);
  if (fault.kind == DestinationFaultKind::out_of_memory) {
    report_out_of_memory(&run->messages);
    if (destination_changed(destination)) {
      report_incomplete(&run->messages);
    }
  } else if (fault.kind != DestinationFaultKind::none) {
    report_destination_failure(&run->messages, run->destination, run->place.facts.exists, fault);
  } else {
    if (destination_changed(destination)) {
      report_incomplete(&run->messages);
    }
    if (source_error(run->source)) {
      report_destination_kept(&run->messages, run->destination, run->place.facts.exists,
                              0);  // the read's failure has been reported
    }
  }
  let_files_go(run);
  fflush(stdout);
  return false;
}

}  // namespace

bool run_script(RunState *run, const char *) {
  bool completed = run_steps(run);
  if (!completed && interrupt_requested()) {
    report_warnings_left_out(&run->messages);
    return false;  // the skeleton ends an interrupted mode
  }
  if (!completed) {
    return end_failed_run(run);
  }
  if (!warn_of_huge_destination(&run->messages,
                                destination_length(run->destination) / BLOCK_SIZE)) {
    return end_failed_run(run);
  }
  bool in_place = !destination_replaces(run->destination);
  if (in_place && !weigh_old_file(run)) {
    return end_failed_run(run);
  }
  bool finished = finish_destination(run);
  if (interrupt_requested()) {
    report_warnings_left_out(&run->messages);
    return false;
  }
  if (finished && !in_place && !weigh_old_file(run)) {
    return end_failed_run(run);
  }
  int64_t destination_size = destination_length(run->destination);
  report_warnings_left_out(&run->messages);
  bool closed = close_files(run, finished);
  if (closed) {
    show_last_status_line(&run->status, run->lines_applied, destination_size);
  }
  fflush(stdout);
  // A signal that came while the finished destination was being closed still ends the
  // process by that signal, so that a shell loop around the tool stops.
  die_of_interrupting_signal();
  return closed;
}

namespace {

// Opens what the mode reads before its body: the script, its header, and the source.
// False when one of them failed (reported), or a warning of the header ended a strict
// mode.
bool open_mode_files(RunState *run, const Mode &mode) {
  if (mode.opens == ModeOpens::nothing) {
    return true;
  }
  if (!open_script(run) || !read_header(run)) {
    return false;
  }
  if (mode.announces) {
    announce(&run->messages, run->options.patch);
  }
  if (mode.opens == ModeOpens::header) {
    return true;
  }
  SourceOpened opened = open_source(run);
  return opened == SourceOpened::opened ||
         (opened == SourceOpened::failed && mode.opens == ModeOpens::source_or_fault);
}

// The one skeleton of every mode, with the run's record, from the command tail on: the
// options taken and checked, the mode they ask for found in the table and given the
// path, and every way out ended here. True when the mode completed.
bool run_with(RunState *run, ModeTable modes) {
  run->limits = DEFAULT_FILE_LIMITS;  // for the script; set_budget replaces them
  begin_messages(&run->messages, RUN_WARNING_CAP, &run->status,
                 {.script_path = run->script_path,
                  .source_name = run->source_name,
                  .destination_name = run->destination_name,
                  .backup_name = run->backup_name});
  if (!take_command_tail(run)) {
    return false;
  }
  const char *path = take_options(run->command_tail, modes, &run->options);
  if (run->options.threads < 0) {
    report_bad_threads();
    write_usage(modes);
    return false;
  }
  char conflict[MESSAGE_LINE_SIZE];
  if (options_conflict(run->options, modes, conflict, sizeof conflict)) {
    report_tail_fault(conflict);
    write_usage(modes);
    return false;
  }
  const Mode &mode = mode_asked(run->options, modes);
  if (*path == '\0') {
    write_mode_usage(mode, modes);
    explain_no_script_path();
    return false;
  }
  // --help, -h or --version: an answer in place of a run.
  if (mode.answers_help && !names_a_map_script(path)) {
    return answer_command_tail(path, modes);
  }
  copy_text(run->script_path, path);
  run->messages.strict = mode.strict_stops_it && run->options.strict;
  if (mode.every_warning) {
    run->messages.warning_cap = INT64_MAX;
  }
  begin_progress(&run->status);
  bool completed = open_mode_files(run, mode);
  if (completed) {
    completed = mode.body(run, run->script_path);
  } else {
    report_warnings_left_out(&run->messages);
  }
  if (interrupt_requested() && !mode.quiet_when_interrupted) {
    end_interrupted(run);
  }
  let_files_go(run);
  return completed;
}

}  // namespace

bool apply_next_line(RunState *run) {
  RunSink sink = run_sink(run);
  return report_walk_end(run, walk_step(&run->walk, sink));
}

namespace {

int run_on_this_stack(void *context) {
  // The handlers first, so that a stopping signal that comes at once is noted and the
  // run ends by it with its message, not silently.
  catch_signals();
  keep_standard_streams_open();
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // The record holds every buffer of the run, some 100 KiB: made here, once, not on the
  // stack, so that the run needs little of that.
  auto *run = new (std::nothrow) RunState{};
  if (run == nullptr) {
    report_out_of_memory(nullptr);  // no record, and so no status line, yet
    return EXIT_FAILED;
  }
  // The one place that turns how the mode ended into the exit code.
  int exit_code = run_with(run, *static_cast<const ModeTable *>(context)) ? EXIT_OK : EXIT_FAILED;
  delete run;
  return exit_code;
}

}  // namespace

int run_remap(ModeTable modes) {
  StackRefusal refused{};
  int exit_code = run_on_a_stack_of_its_own(run_on_this_stack, &modes, &refused);
  if (refused.system_error != 0) {
    report_stack_refused(refused);
    return EXIT_FAILED;
  }
  return exit_code;
}
