// A map script learnt from two files: for every block of line 2's file that equals a
// block of line 1's, the mapping that copies it there, so that a run of the script makes
// line 2's file again (or the same rearrangement of another version of line 1's).
#include "remap/derive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/block_match.h"
#include "platform/signals.h"
#include "remap/script_output.h"
#include "remap/script_reader.h"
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
void warn_of_blocks_not_found(RunState *run, const BlockMatches &matches) {
  int64_t missing = 0;
  char ranges[RANGES_NAMED * 26 + 8] = "";
  size_t used = 0;
  int named = 0;
  for (int64_t block = 0; block < matches.target_blocks; ++block) {
    if (matches.source_of[block] != NOT_FOUND) {
      continue;
    }
    int64_t last = block;
    while (last + 1 < matches.target_blocks && matches.source_of[last + 1] == NOT_FOUND) {
      ++last;
    }
    missing += last - block + 1;
    if (named < RANGES_NAMED) {
      int n = last == block ? snprintf(ranges + used, sizeof ranges - used, "%s%lld",
                                       named > 0 ? ", " : "", static_cast<long long>(block))
                            : snprintf(ranges + used, sizeof ranges - used, "%s%lld-%lld",
                                       named > 0 ? ", " : "", static_cast<long long>(block),
                                       static_cast<long long>(last));
      used += n > 0 ? static_cast<size_t>(n) : 0;
    } else if (named == RANGES_NAMED) {
      snprintf(ranges + used, sizeof ranges - used, ", ...");
    }
    ++named;
    block = last;
  }
  MessageState &messages = run->messages;
  snprintf(messages.what, sizeof messages.what, "%lld block%s of %s %s in no block of %s: %s",
           static_cast<long long>(missing), missing == 1 ? "" : "s",
           shown_on_error(&messages, run->destination_name, messages.names[1]),
           missing == 1 ? "is" : "are",
           shown_on_error(&messages, run->source_name, messages.names[2]), ranges);
  warn(run, 0, messages.what, false, 0, 0);
}

bool report_match_fault(RunState *run, const BlockMatches &matches) {
  switch (matches.fault) {
    case MatchFault::source_read:
    case MatchFault::target_read: {
      bool source = matches.fault == MatchFault::source_read;
      return report_read_failure(run, source ? FileRole::source : FileRole::destination,
                                 source ? run->source_name : run->destination_name,
                                 matches.system_error);
    }
    case MatchFault::out_of_memory:
      return report_out_of_memory(&run->messages);
    case MatchFault::interrupted:
    case MatchFault::none:
      break;
  }
  return false;
}

// The script of the matches: S>D in increasing order of D, none for a zero block.
bool write_derived(RunState *run, const BlockMatches &matches) {
  ScriptOutput *output = script_output_begin(run->source_name, run->destination_name);
  if (output == nullptr) {
    return report_out_of_memory(&run->messages);
  }
  for (int64_t block = 0; block < matches.target_blocks; ++block) {
    uint32_t found = matches.source_of[block];
    if (found != NOT_FOUND && found != ZERO_BLOCK) {
      script_output_mapping(output, found - 1, static_cast<uint32_t>(block));
    }
  }
  if (!script_output_end(output)) {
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
    Budget budget = budget_decide(budget_facts_now(source_size, script_size(run->script)));
    BlockMatches matches{};
    if (!match_blocks(source, source_size, target, target_size, budget.total, &matches)) {
      report_match_fault(run, matches);
    } else {
      bool whole = true;
      for (int64_t block = 0; block < matches.target_blocks && whole; ++block) {
        whole = matches.source_of[block] != NOT_FOUND;
      }
      bool written = write_derived(run, matches);
      if (!whole) {
        warn_of_blocks_not_found(run, matches);
      }
      derived = written && whole;
      block_matches_free(&matches);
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
