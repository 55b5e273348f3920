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
#include "remap/plan_text.h"
#include "remap/progress.h"
#include "remap/script_output.h"
#include "remap/status_line.h"
#include "remap/steps.h"
#include "script/reader.h"

namespace {

// Lines after the header are no part of what --derive reads; a mapping there most
// likely means the wrong script was named. The walk's sink warns of the first line that
// is more than an empty one, whatever it holds, and stops there.
struct LinesAfterHeader {
  RunState *run;

  bool mapping(int32_t, int32_t) const {
    return warn_of_line(script_line_number(&run->walk.reader));
  }
  bool warning(int64_t line_number, const LineCheck &, int32_t, int32_t) const {
    return warn_of_line(line_number);
  }
  bool fault(int64_t line_number, const char *) const { return warn_of_line(line_number); }
  bool warn_of_line(int64_t line_number) const {
    warn(&run->messages, line_number,
         "--derive reads the header lines only (two, or three with the copy's name); the lines"
         " after them are left alone",
         false, 0, 0);
    return false;
  }
};

bool warn_of_lines_after_header(RunState *run) {
  LinesAfterHeader sink = {.run = run};
  WalkEnd end = walk_script(&run->walk, sink);
  return end == WalkEnd::stopped || report_walk_end(run, end);
}

// A third header line that is a name, not a mapping: the name the derived script's line 2
// carries, so that the script can remake the copy elsewhere, into run->derived_name. A
// mapping there is warned of as any line after the header; an empty line 3 is none.
// False when the line could not be read, reported; *warned when it was warned of, which
// is then the one warning of the lines after the header.
bool read_derived_name(RunState *run, bool *warned) {
  run->derived_name[0] = '\0';
  *warned = false;
  if (at_end_of_input(run->walk.script)) {
    return true;
  }
  read_script_line(&run->walk.reader, run->walk.script, run->derived_name);
  if (run->walk.reader.line_too_long) {
    return report_line_fault(&run->messages, run->walk, "line too long");
  }
  int32_t source_index = 0;
  int32_t destination_index = 0;
  const char *line = run->derived_name;
  if (line[0] != '\0' && (parse_plain_line(line, static_cast<int32_t>(strlen(line)), &source_index,
                                           &destination_index) ||
                          strchr(line, '>') != nullptr)) {
    LinesAfterHeader sink = {.run = run};
    run->derived_name[0] = '\0';
    sink.warn_of_line(run->walk.reader.line_number);
    *warned = true;
  }
  return true;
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
    report_open_failure(&run->messages, role, failure, path);
    return NO_FILE;
  }
  NativeFile file = open_checked(path, OpenMode::read_now, kind_bit(FileKind::regular), &failure);
  if (file == NO_FILE) {
    report_open_failure(&run->messages, role, failure, path);
    return NO_FILE;
  }
  *size = regular_file_size(file);
  return file;
}

// The zero blocks at the end of the file of size bytes: how many there are of its whole
// blocks, read back from its end. 0 when its last block is short or not all zeros, or a
// read fails.
int64_t trailing_zero_blocks(NativeFile file, int64_t size) {
  constexpr int64_t PIECE_BLOCKS = 2048;  // 64 KiB read at a time
  unsigned char piece[PIECE_BLOCKS * BLOCK_SIZE];
  if (size % BLOCK_SIZE != 0) {
    return 0;
  }
  int64_t blocks = size / BLOCK_SIZE;
  int64_t zero = 0;
  while (zero < blocks) {
    int64_t count = std::min(PIECE_BLOCKS, blocks - zero);
    int64_t first = blocks - zero - count;
    if (pread_full(file, piece, count * BLOCK_SIZE, first * BLOCK_SIZE) != count * BLOCK_SIZE) {
      return 0;
    }
    for (int64_t k = count - 1; k >= 0; --k) {
      if (block_has_data(piece + k * BLOCK_SIZE)) {
        return zero;
      }
      zero++;
    }
  }
  return zero;
}

// What a person would want to know of the files' ends, which a run makes otherwise than
// they are: a short last block of the copy, or of the source where blocks were found
// nowhere, and zero blocks at the end of the copy that the source has none of, so that
// the remade file ends before them.
void warn_of_file_ends(RunState *run, NativeFile target, int64_t source_size, int64_t target_size,
                       const MissingBlocks &missing) {
  for (bool source : {true, false}) {
    int64_t size = source ? source_size : target_size;
    int64_t short_by = size % BLOCK_SIZE == 0 ? 0 : BLOCK_SIZE - size % BLOCK_SIZE;
    // The source's is said only where blocks were found nowhere, which it may explain.
    if (short_by == 0 || (source && missing.count == 0)) {
      continue;
    }
    warn_of_short_last_block(&run->messages, source, BLOCK_SIZE - short_by, short_by);
  }
  int64_t target_blocks = target_size / BLOCK_SIZE;
  bool last_missing = missing.count > 0 && missing.latest == target_blocks - 1;
  int64_t zeros = last_missing ? trailing_zero_blocks(target, target_size) : 0;
  if (zeros > 0) {
    warn_of_trailing_zero_blocks(&run->messages, zeros);
  }
}

bool report_match_fault(RunState *run, const MatchReport &report) {
  switch (report.fault) {
    case MatchFault::source_read:
    case MatchFault::target_read: {
      bool source = report.fault == MatchFault::source_read;
      return report_read_failure(&run->messages, source ? FileRole::source : FileRole::destination,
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

void show_progress(void *context, const MatchProgress &progress) {
  auto *lines = static_cast<DerivedLines *>(context);
  ProgressPhase shown = progress.phase == MatchPhase::indexing   ? ProgressPhase::indexing
                        : progress.phase == MatchPhase::matching ? ProgressPhase::matching
                                                                 : ProgressPhase::listing;
  show_derive_progress_when_due(lines->status, shown, progress);
}

// Matches the blocks of the two files and writes the script of them: S>D in increasing
// order of D, none for a zero block. False on a fault, reported.
bool write_derived(RunState *run, NativeFile source, int64_t source_size, NativeFile target,
                   int64_t target_size, MatchReport *report) {
  decide_budget(run, source_size);
  ScriptOutput *output = script_output_begin(
      run->source_name, run->derived_name[0] != '\0' ? run->derived_name : run->destination_name);
  if (output == nullptr) {
    return report_out_of_memory(&run->messages);
  }
  DerivedLines lines = {.output = output, .begun = false, .status = &run->status, .bytes = 0};
  MatchSink sink = {.context = &lines,
                    .format = script_mapping_lines,
                    .write = write_lines,
                    .progress = show_progress};
  MatchLimits match_limits = {.memory = run->budget.total,
                              .address_room = budget_address_room(run->budget_facts),
                              .threads = run->limits.threads,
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

bool derive_script(RunState *run, const char *) {
  bool warned = false;
  if (!read_derived_name(run, &warned) || (!warned && !warn_of_lines_after_header(run))) {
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
        warn_of_blocks_not_found(&run->messages, report.missing);
      }
      warn_of_file_ends(run, target, source_size, target_size, report.missing);
      derived = report.missing.count == 0;
    }
  }
  if (source != NO_FILE) {
    close_file(source);
  }
  if (target != NO_FILE) {
    close_file(target);
  }
  return derived;
}
