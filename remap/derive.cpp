// A map script learnt from two files: for every block of line 2's file that equals a
// block of line 1's, the mapping that copies it there, so that a run of the script makes
// line 2's file again (or the same rearrangement of another version of line 1's).
#include "remap/derive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/block_match.h"
#include "platform/signals.h"
#include "remap/check.h"
#include "remap/remap.h"
#include "remap/script_output.h"

namespace {

// The ranges of blocks found nowhere that a warning names before "...".
constexpr int RANGES_NAMED = 8;

// Lines after the header are no part of what --derive reads; a mapping there most
// likely means the wrong script was named.
bool warn_of_lines_after_header() {
  while (!at_end_of_input(run_state.script)) {
    read_script_line(run_state.line);
    while (run_state.reader.line_too_long) {
      read_script_line(run_state.line);
    }
    if (script_error(run_state.script)) {
      return run_report_script_read_failure();
    }
    if (run_state.line[0] != '\0') {
      return warn(script_line_number(&run_state.reader),
                  "--derive reads the two header lines only; the lines after them are left alone",
                  false, 0, 0);
    }
  }
  return true;
}

// Opens a file of the header for reading: a regular file, whose blocks can be read by
// offset and whose size is known. NO_FILE when it cannot be, reported.
NativeFile open_header_file(FileRole role, const char *path, int64_t *size) {
  OpenFailure failure{};
  NativeFile file = open_checked(path, OpenMode::read_now, kind_bit(FileKind::regular), &failure);
  if (file == NO_FILE) {
    run_report_open_failure(role, failure, path);
    return NO_FILE;
  }
  *size = regular_file_size(file);
  return file;
}

// The blocks found nowhere, counted, and their first ranges, as "12-15, 40, ...".
void warn_of_blocks_not_found(const BlockMatches &matches) {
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
  char target[QUOTED_NAME_SIZE];
  char source[QUOTED_NAME_SIZE];
  char script[QUOTED_NAME_SIZE];
  fprintf(stderr, "%s: warning: %lld block%s of %s %s in no block of %s: %s\n",
          shown_on_error(run_state.script_path, script), static_cast<long long>(missing),
          missing == 1 ? "" : "s", shown_on_error(run_state.destination_name, target),
          missing == 1 ? "is" : "are", shown_on_error(run_state.source_name, source), ranges);
}

bool report_match_fault(const BlockMatches &matches) {
  switch (matches.fault) {
    case MatchFault::source_read:
    case MatchFault::target_read: {
      bool source = matches.fault == MatchFault::source_read;
      char name[QUOTED_NAME_SIZE];
      fprintf(stderr, "Can't read file %s\n",
              shown_on_error(source ? run_state.source_name : run_state.destination_name, name));
      explain_failure(source ? FileRole::source : FileRole::destination, matches.system_error,
                      "a read failed");
      return false;
    }
    case MatchFault::out_of_memory:
      fputs("Out of memory\n", stderr);
      return false;
    case MatchFault::interrupted:
    case MatchFault::none:
      break;
  }
  return false;
}

// The script of the matches: S>D in increasing order of D, none for a zero block.
bool write_derived(const BlockMatches &matches) {
  ScriptOutput *output = script_output_begin(run_state.source_name, run_state.destination_name);
  if (output == nullptr) {
    fputs("Out of memory\n", stderr);
    return false;
  }
  for (int64_t block = 0; block < matches.target_blocks; ++block) {
    uint32_t found = matches.source_of[block];
    if (found != NOT_FOUND && found != ZERO_BLOCK) {
      script_output_mapping(output, found - 1, static_cast<uint32_t>(block));
    }
  }
  if (!script_output_end(output)) {
    report_output_failure(system_error_now());
    return false;
  }
  return true;
}

}  // namespace

bool derive_script(const char *path) {
  memmove(run_state.script_path, path, strlen(path) + 1);
  if (run_state.script_path[0] == '\0') {
    fputs("usage: blockremap --derive MAP-SCRIPT\n", stderr);
    return false;
  }
  if (!run_open_script() || !run_read_header() || !warn_of_lines_after_header()) {
    script_close(run_state.script);
    run_state.script = nullptr;
    return false;
  }
  int64_t source_size = 0;
  int64_t target_size = 0;
  NativeFile source = open_header_file(FileRole::source, run_state.source_name, &source_size);
  NativeFile target =
      source == NO_FILE
          ? NO_FILE
          : open_header_file(FileRole::destination, run_state.destination_name, &target_size);
  bool derived = false;
  if (target != NO_FILE) {
    Budget budget = budget_decide(budget_facts_now(source_size, script_size(run_state.script)));
    BlockMatches matches{};
    if (!match_blocks(source, source_size, target, target_size, budget.total, &matches)) {
      report_match_fault(matches);
    } else {
      bool whole = true;
      for (int64_t block = 0; block < matches.target_blocks && whole; ++block) {
        whole = matches.source_of[block] != NOT_FOUND;
      }
      bool written = write_derived(matches);
      if (!whole) {
        warn_of_blocks_not_found(matches);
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
  script_close(run_state.script);
  run_state.script = nullptr;
  if (interrupt_requested()) {
    fputs("Interrupted: no file changed\n", stderr);
    die_of_interrupting_signal();
  }
  return derived;
}
