// A map script learnt from two files: for every block of line 2's file that equals a
// block of line 1's, the mapping that copies it there, so that a run of the script makes
// line 2's file again (or the same rearrangement of another version of line 1's).
#include "remap/derive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/block_match.h"
#include "platform/signals.h"
#include "remap/progress.h"
#include "remap/script_output.h"
#include "remap/script_reader.h"
#include "remap/status_line.h"
#include "remap/steps.h"

namespace {

// The ranges of blocks found nowhere that a warning names before "...".
constexpr int RANGES_NAMED = 8;

// Lines after the header are no part of what --derive reads; a mapping there most
// likely means the wrong script was named. The walk's sink warns of the first line that
// is more than an empty one, whatever it holds, and stops there.
struct LinesAfterHeader {
  static constexpr int32_t DISTANCE = 0;
  RunState *run;

  static void ahead(int32_t, int32_t) {}
  static bool going() { return true; }
  bool mapping(int32_t, int32_t) const { return warn_of_line(script_line_number(&run->reader)); }
  bool warning(int64_t line_number, const LineCheck &, int32_t, int32_t) const {
    return warn_of_line(line_number);
  }
  bool fault(int64_t line_number, const char *) const { return warn_of_line(line_number); }
  bool warn_of_line(int64_t line_number) const {
    warn(run, line_number,
         "--derive reads the two header lines only; the lines after them are left alone", false, 0,
         0);
    return false;
  }
};

bool warn_of_lines_after_header(RunState *run) {
  LinesAfterHeader sink = {.run = run};
  WalkEnd end = walk_script(run, sink);
  return end == WalkEnd::stopped || report_walk_end(run, end);
}

// Opens a file of the header for reading: a regular file, whose blocks can be read by
// offset and whose size is known. NO_FILE when it cannot be, reported.
NativeFile open_header_file(RunState *run, FileRole role, const char *path, int64_t *size) {
  OpenFailure failure{};
  // A file of /proc or /sys tells a size of 0 whatever it holds: its blocks cannot be told.
  PathFacts facts{};
  facts_of_path(path, &facts);
  if (facts.kernel_file) {
    failure = {.fault = OpenFault::cannot_open,
               .system_error = 0,
               .kind = FileKind::kernel_file,
               .created = false};
    report_open_failure(run, role, failure, path);
    return NO_FILE;
  }
  NativeFile file = open_checked(path, OpenMode::read_now, kind_bit(FileKind::regular), &failure);
  if (file == NO_FILE) {
    report_open_failure(run, role, failure, path);
    return NO_FILE;
  }
  *size = regular_file_size(file);
  return file;
}

// The blocks found nowhere, counted, and their first ranges, as "12-15, 40, ...".
void warn_of_blocks_not_found(RunState *run, const MissingBlocks &missing) {
  char ranges[RANGES_NAMED * 26 + 8] = "";
  size_t used = 0;
  int64_t kept = std::min<int64_t>(missing.ranges, MISSING_RANGES_KEPT);
  for (int64_t r = 0; r < kept && r < RANGES_NAMED; ++r) {
    long long first = missing.first[r];
    long long last = missing.last[r];
    const char *comma = r > 0 ? ", " : "";
    int n = first == last
                ? snprintf(ranges + used, sizeof ranges - used, "%s%lld", comma, first)
                : snprintf(ranges + used, sizeof ranges - used, "%s%lld-%lld", comma, first, last);
    used += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (missing.ranges > RANGES_NAMED) {
    snprintf(ranges + used, sizeof ranges - used, ", ...");
  }
  MessageState &messages = run->messages;
  snprintf(messages.what, sizeof messages.what, "%lld block%s of %s %s in no block of %s: %s",
           static_cast<long long>(missing.count), missing.count == 1 ? "" : "s",
           shown_on_error(&messages, run->destination_name, messages.names[1]),
           missing.count == 1 ? "is" : "are",
           shown_on_error(&messages, run->source_name, messages.names[2]), ranges);
  warn(run, 0, messages.what, false, 0, 0);
}

bool report_match_fault(RunState *run, const MatchReport &report) {
  switch (report.fault) {
    case MatchFault::source_read:
    case MatchFault::target_read: {
      bool source = report.fault == MatchFault::source_read;
      return report_read_failure(run, source ? FileRole::source : FileRole::destination,
                                 source ? run->source_name : run->destination_name,
                                 report.system_error);
    }
    case MatchFault::out_of_memory:
      return report_out_of_memory(&run->messages);
    case MatchFault::output:
      report_output_failure(&run->messages, report.system_error);
      return false;
    case MatchFault::interrupted:
    case MatchFault::none:
      break;
  }
  return false;
}

static_assert(SCRIPT_LINES_SLACK <= MATCH_TEXT_SLACK, "the lines' stores stay in the chunk's room");

// The derive's side of the match: its lines go out through the script's output.
struct DerivedLines {
  ScriptOutput *output;
  bool begun;  // some went out, after the header
  StatusLine *status;
  int64_t bytes;  // of the lines written
};

bool write_lines(void *context, struct iovec *pieces, int count) {
  auto *lines = static_cast<DerivedLines *>(context);
  lines->begun = true;
  for (int i = 0; i < count; ++i) {
    lines->bytes += static_cast<int64_t>(pieces[i].iov_len);
  }
  return script_output_pieces(lines->output, pieces, count);
}

void show_progress(void *context, MatchPhase phase, int64_t done, int64_t total) {
  auto *lines = static_cast<DerivedLines *>(context);
  ProgressPhase shown = phase == MatchPhase::indexing   ? ProgressPhase::indexing
                        : phase == MatchPhase::matching ? ProgressPhase::matching
                                                        : ProgressPhase::listing;
  show_derive_progress_when_due(lines->status, shown, done, total);
}

// Matches the blocks of the two files and writes the script of them: S>D in increasing
// order of D, none for a zero block. False on a fault, reported.
bool write_derived(RunState *run, NativeFile source, int64_t source_size, NativeFile target,
                   int64_t target_size, MatchReport *report) {
  BudgetFacts facts = budget_facts_now(source_size, script_size(run->script));
  Budget budget = budget_decide(facts);
  bool read_ahead = false;
  FileLimits limits = run_limits(budget, run->options, 0, &read_ahead);
  ScriptOutput *output = script_output_begin(run->source_name, run->destination_name);
  if (output == nullptr) {
    return report_out_of_memory(&run->messages);
  }
  DerivedLines lines = {.output = output, .begun = false, .status = &run->status, .bytes = 0};
  MatchSink sink = {.context = &lines,
                    .format = script_mapping_lines,
                    .write = write_lines,
                    .progress = show_progress};
  MatchLimits match_limits = {.memory = budget.total,
                              .address_room = budget_address_room(facts),
                              .threads = limits.threads,
                              .leave_mapped = true};  // the process ends after the derive
  bool matched = match_blocks(source, source_size, target, target_size, match_limits, sink, report);
  if (!matched && !lines.begun) {
    // Given up before a line was found (no memory, a failed read): no script at all.
    script_output_abandon(output);
    return report_match_fault(run, *report);
  }
  bool written = script_output_end(output);
  show_last_status_line(&run->status, report->lines, lines.bytes);
  if (!matched) {
    return report_match_fault(run, *report);
  }
  if (!written) {
    report_output_failure(&run->messages, system_error_now());
    return false;
  }
  return true;
}

}  // namespace

bool derive_script(RunState *run, const char *path) {
  memmove(run->script_path, path, strlen(path) + 1);
  if (run->script_path[0] == '\0') {
    fputs("usage: blockremap --derive MAP-SCRIPT\n", stderr);
    return false;
  }
  begin_progress(&run->status);
  if (!open_script(run) || !read_header(run) || !warn_of_lines_after_header(run)) {
    script_close(run->script);
    run->script = nullptr;
    return false;
  }
  int64_t source_size = 0;
  int64_t target_size = 0;
  NativeFile source = open_header_file(run, FileRole::source, run->source_name, &source_size);
  NativeFile target = source == NO_FILE ? NO_FILE
                                        : open_header_file(run, FileRole::destination,
                                                           run->destination_name, &target_size);
  bool derived = false;
  if (target != NO_FILE) {
    MatchReport report{};
    if (write_derived(run, source, source_size, target, target_size, &report)) {
      if (report.missing.count > 0) {
        warn_of_blocks_not_found(run, report.missing);
      }
      derived = report.missing.count == 0;
    }
  }
  if (source != NO_FILE) {
    close_file(source);
  }
  if (target != NO_FILE) {
    close_file(target);
  }
  script_close(run->script);
  run->script = nullptr;
  if (interrupt_requested()) {
    fputs("Interrupted: no file changed\n", stderr);
    die_of_interrupting_signal();
  }
  return derived;
}
