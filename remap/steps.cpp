// The steps that the run, the check, --invert and --derive take alike: the script
// opened and its header read, the source opened, a line read as text taken apart.
#include "remap/steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/path.h"
#include "platform/processors.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"
#include "script/ahead.h"
#include "script/line_check.h"
#include "script/reader.h"
#include "text/text.h"

namespace {

// UTF-16 saved without a byte order mark: its first two characters each a zero byte and
// one that is not, the zero in the same half of both. A zero byte ends a line of the
// format, so no script written as 8-bit text starts so.
bool looks_like_utf16(const char *bytes, int32_t count) {
  if (count < 4) {
    return false;
  }
  for (int32_t zero_at = 0; zero_at <= 1; ++zero_at) {
    if (bytes[zero_at] == '\0' && bytes[2 + zero_at] == '\0' && bytes[1 - zero_at] != '\0' &&
        bytes[3 - zero_at] != '\0') {
      return true;
    }
  }
  return false;
}

// Text after the two header lines of the script's first piece, none of it with a '>':
// a file of text that is no map script, most likely the file the script should name.
bool maps_nothing(const char *bytes, int32_t count) {
  if (count <= 0) {
    return false;  // an empty script, or one whose first read failed, shows no bytes
  }
  const char *end = bytes + count;
  const char *rest = bytes;
  for (int header = 0; header < 2; ++header) {
    rest = static_cast<const char *>(memchr(rest, '\n', static_cast<size_t>(end - rest)));
    if (rest == nullptr) {
      return false;
    }
    ++rest;
  }
  bool text = false;
  for (const char *at = rest; at < end; ++at) {
    if (*at == '>') {
      return false;
    }
    text = text || (*at != ' ' && *at != '\t' && *at != '\r' && *at != '\n');
  }
  return text;
}

// A script's first bytes: a UTF-8 byte order mark, which no path begins with, is
// skipped; UTF-16, which the reader cannot read, is refused. Whether a LF comes early
// on tells a script whose lines end in CR alone.
bool take_script_encoding(RunState *run) {
  const char *bytes = nullptr;
  int32_t count = script_buffered(run->walk.script, &bytes);
  // An empty script, or one whose first read failed, shows no bytes at all.
  run->messages.script_has_lf =
      count > 0 && memchr(bytes, '\n', static_cast<size_t>(count)) != nullptr;
  // A pair script for --derive has no mappings to show.
  run->messages.script_maps_nothing = !run->options.derive && maps_nothing(bytes, count);
  if (count >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
    script_take(run->walk.script, 3);
    return true;
  }
  if (count >= 2 && (memcmp(bytes, "\xFF\xFE", 2) == 0 || memcmp(bytes, "\xFE\xFF", 2) == 0)) {
    return report_utf16_script(&run->messages);
  }
  return !looks_like_utf16(bytes, count) || report_utf16_script(&run->messages);
}

}  // namespace

bool open_script(RunState *run) {
  OpenFailure failure{};
  // "-" is standard input, as other tools read it, unless a file of that name is here,
  // which a person may mean as well: it is read then, with a warning.
  bool dash = strcmp(run->script_path, "-") == 0;
  if (dash && path_is_taken("-") && !warn_of_dash_file(&run->messages)) {
    return false;
  }
  run->walk.script = dash && !path_is_taken("-")
                         ? script_of_file(standard_input_file(), run->limits.script_chunk, &failure)
                         : script_open(run->script_path, run->limits.script_chunk, &failure);
  // An open that waits for a FIFO's writer and is cut short by a stopping signal is no
  // fault of the path.
  if (run->walk.script == nullptr) {
    return !interrupt_requested() &&
           report_open_failure(&run->messages, FileRole::script, failure, run->script_path);
  }
  // `blockremap --invert x.map > x.map`: the shell has emptied the script already, or
  // with >> the tool would write into the script it reads.
  if (script_size(run->walk.script) >= 0 &&
      same_file(script_identity(run->walk.script), standard_output_identity())) {
    return report_script_is_output(&run->messages, script_size(run->walk.script) == 0);
  }
  return take_script_encoding(run);
}

namespace {

// A line that did not fit its buffer, or a read that failed, ends the run: false, and
// reported. So does a stopping signal, checked here once a line; the run reports it as
// it ends.
bool line_read_cleanly(RunState *run) {
  if (interrupt_requested()) {
    return false;
  }
  if (run->walk.reader.line_too_long) {
    return report_line_fault(&run->messages, run->walk, "line too long");
  }
  return !script_error(run->walk.script) ||
         report_script_read_failure(&run->messages, script_system_error(run->walk.script));
}

// A header line of the mapping form: most likely a header line was forgotten, and the
// run would take a mapping for a path. False when that ends a strict run.
bool warn_of_mapping_header(RunState *run, const char *line, int64_t number) {
  int32_t source_index = 0;
  int32_t destination_index = 0;
  if (parse_plain_line(line, static_cast<int32_t>(strlen(line)), &source_index,
                       &destination_index)) {
    return warn(&run->messages, number,
                number == 1 ? "line 1 names the source, but reads as a mapping"
                            : "line 2 names the destination, but reads as a mapping",
                false, 0, 0);
  }
  return true;
}

}  // namespace

bool read_header(RunState *run) {
  run->messages.header_missing[0] = at_end_of_input(run->walk.script);
  read_script_line(&run->walk.reader, run->walk.script, run->source_name);
  if (!line_read_cleanly(run)) {
    return false;
  }
  run->messages.header_missing[1] = at_end_of_input(run->walk.script);
  read_script_line(&run->walk.reader, run->walk.script, run->destination_name);
  if (!line_read_cleanly(run)) {
    return false;
  }
  return warn_of_mapping_header(run, run->source_name, 1) &&
         warn_of_mapping_header(run, run->destination_name, 2);
}

void decide_budget(RunState *run, int64_t source_size) {
  int64_t script_bytes = script_size(run->walk.script);
  run->budget_facts = budget_facts_now(source_size, script_bytes);
  run->budget = budget_decide(run->budget_facts);
  run->limits = run_limits(run->budget, run->options, script_bytes, &run->read_ahead);
}

namespace {

// The run's memory budget, decided once the source is named: the limits of every file
// but the script (opened already, in pieces of the default size) come from it. A budget
// below the least plan's need is out of memory before anything is read.
bool set_budget(RunState *run) {
  decide_budget(run, readable_size_at(run->source_name));
  return budget_enough(run->budget) || report_out_of_memory(&run->messages);
}

// The threads a run may take: --threads, else the processors the process may use.
int32_t run_threads(const RunOptions &options) {
  return options.threads > 0 ? options.threads : std::min(processors_usable(), MOST_THREADS);
}

}  // namespace

FileLimits run_limits(const Budget &budget, const RunOptions &options, int64_t script_size,
                      bool *read_ahead) {
  FileLimits limits = limits_within(budget);
  limits.threads = run_threads(options);
  // A large script is read ahead on a thread of its own where the run may take more than
  // one: that thread's stack and ring come out of the destination's memory, and only where
  // they take no more than an eighth of it, so that no plan is made much smaller for them.
  constexpr auto AHEAD_RING = static_cast<int64_t>(sizeof(ScriptAhead));
  int64_t ahead_cost = limits.thread_stack + AHEAD_RING;
  *read_ahead = limits.threads > 1 && script_size >= AHEAD_LEAST_BYTES &&
                ahead_cost <= limits.destination_memory / 8;
  if (*read_ahead) {
    limits.destination_memory -= ahead_cost;
  }
  return limits;
}

SourceOpened open_source(RunState *run) {
  if (!set_budget(run)) {
    return SourceOpened::out_of_memory;
  }
  OpenFailure failure{};
  run->source = source_open(run->source_name, run->limits, &failure);
  if (run->source == nullptr) {
    report_open_failure(&run->messages, FileRole::source, failure, run->source_name);
    return failure.fault == OpenFault::out_of_memory ? SourceOpened::out_of_memory
                                                     : SourceOpened::failed;
  }
  // A block from here on reads past the source's end; a source that is no regular file
  // has no size to tell.
  int64_t size = source_size(run->source);
  run->first_past_end = size >= 0 ? size / BLOCK_SIZE : INT64_MAX;
  run->messages.past_end_from = run->first_past_end;
  // A name read otherwise than it looks is said once the file opened: when it did not,
  // the failure's message says what is odd about it.
  return warn_of_odd_name(&run->messages, FileRole::source) ? SourceOpened::opened
                                                            : SourceOpened::failed;
}

bool warn_of_odd_line(RunState *run, int64_t line_number, const LineCheck &check,
                      int32_t source_index, int32_t destination_index) {
  char what[160];
  describe_oddity(check, what, sizeof what);
  return warn(&run->messages, line_number, what, true, source_index, destination_index);
}

SourceReaders source_readers(const char *path) {
  return {.mode = permission_bits_at(path), .group = group_at(path)};
}

bool warn_of_narrowed_readers(RunState *run) {
  const DestinationPlace &place = run->place;
  if (!place.facts.exists || place.facts.kind != FileKind::regular ||
      place.new_mode == place.facts.mode) {
    return true;
  }
  return warn_narrowed_mode(&run->messages, place.facts.mode, place.new_mode);
}

bool backup_spares_the_files_read(RunState *run) {
  if (!run->options.backup || run->backup_name[0] == '\0') {
    return true;
  }
  if (run->place.facts.incomplete) {
    bool going = warn_incomplete_not_kept(&run->messages);
    run->backup_name[0] = '\0';
    return going;
  }
  int refusal = name_refusal(run->backup_name);
  if (refusal != 0) {
    run->messages.faults++;
    return report_destination_failure(
        &run->messages, run->destination, run->place.facts.exists,
        DestinationFault{.kind = DestinationFaultKind::backup, .system_error = refusal});
  }
  FileIdentity backup = identity_of_path(run->backup_name);
  if (run->source != nullptr && same_file(backup, source_identity(run->source))) {
    return report_backup_is_read(&run->messages, run->source_name);
  }
  if (same_file(backup, script_identity(run->walk.script))) {
    return report_backup_is_read(&run->messages, run->script_path);
  }
  return true;
}

bool report_walk_end(RunState *run, WalkEnd end) {
  switch (end) {
    case WalkEnd::going:
      return true;
    case WalkEnd::stopped:
      return false;
    case WalkEnd::read_failed:
      return report_script_read_failure(&run->messages, script_system_error(run->walk.script));
    case WalkEnd::out_of_memory:
      return report_out_of_memory(&run->messages);
  }
  return false;
}

void choose_kept_name(RunState *run) {
  char *name = run->backup_name;
  size_t size = sizeof run->backup_name;
  // Past this many kept files the last name is taken again: a folder that holds them
  // all is one the user has long stopped reading.
  constexpr int MOST_KEPT = 999;
  snprintf(name, size, "%s~", run->place.target);
  for (int number = 2; number <= MOST_KEPT && name_refusal(name) == 0 && path_is_taken(name);
       ++number) {
    if (snprintf(name, size, "%s~%d", run->place.target, number) >= static_cast<int>(size)) {
      break;  // cannot be: the target leaves room for the number
    }
  }
}

bool kept_name_fits(RunState *run) {
  int refusal = name_refusal(run->backup_name);
  if (refusal == 0) {
    return true;
  }
  run->messages.faults++;
  return report_destination_failure(
      &run->messages, run->destination, run->place.facts.exists,
      DestinationFault{.kind = DestinationFaultKind::backup, .system_error = refusal});
}

void let_files_go(RunState *run) {
  destination_abandon(run->destination);
  script_close(run->walk.script);
  source_close(run->source);
  run->walk.script = nullptr;
  run->source = nullptr;
  run->destination = nullptr;
}

void end_interrupted(RunState *run) {
  report_interrupted(&run->messages, destination_changed(run->destination));
  // What the destination has gathered is not written: it is incomplete either way, and
  // the user asked for the mode to stop now.
  let_files_go(run);
  die_of_interrupting_signal();
}
