// Checking a script without running it: every line read as a run reads it, nothing
// copied, nothing opened for writing.
#include "remap/check.h"

#include <cstdio>
#include <cstring>

#include "platform/path.h"
#include "platform/signals.h"
#include "remap/plan_text.h"
#include "remap/remap.h"
#include "text/text.h"

namespace {

constexpr char CHECK_USAGE[] = "usage: blockremap --check MAP-SCRIPT\n";

// What the check has seen of the mapping lines.
struct CheckTally {
  int64_t mappings;             // mapping lines with indices a run takes
  int64_t highest_source;       // the highest source block named; -1 when none
  int64_t highest_destination;  // the highest destination block named; -1 when none
};

// A number with its thousands grouped by commas: 1,234,567.
void grouped(int64_t value, char *buffer, size_t size) {
  char digits[32];
  snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  size_t length = strlen(digits);
  size_t at = 0;
  for (size_t i = 0; i < length && at + 2 < size; ++i) {
    if (i > 0 && digits[i - 1] != '-' && (length - i) % 3 == 0) {
      buffer[at++] = ',';
    }
    buffer[at++] = digits[i];
  }
  buffer[at] = '\0';
}

void note_mapping(int32_t source_index, int32_t destination_index, CheckTally *tally) {
  if (source_index < 0 || destination_index < 0) {
    run_report_line_fault("negative block index");
    run_state.messages.faults++;
    return;
  }
  if (source_index >= run_state.messages.past_end_from) {
    warn_past_source_end(source_index, destination_index);
  }
  tally->mappings++;
  if (source_index > tally->highest_source) {
    tally->highest_source = source_index;
  }
  if (destination_index > tally->highest_destination) {
    tally->highest_destination = destination_index;
  }
}

// The rest of a line too long for a buffer, read and dropped, so that the check goes on
// at the next line.
void skip_rest_of_line() {
  int64_t number = run_state.reader.line_number;
  while (run_state.reader.line_too_long) {
    read_script_line(run_state.line);
  }
  run_state.reader.line_number = number;
}

// Every line after the header, as the run reads it. False when reading stopped early:
// a failed read or a stopping signal.
bool check_mapping_lines(CheckTally *tally) {
  ScriptReader &reader = run_state.reader;
  while (!at_end_of_input(run_state.script)) {
    if (interrupt_requested()) {
      return false;
    }
    if (read_plain_batch(&reader, run_state.script) > 0) {
      take_batch(&reader, [tally](int32_t source_index, int32_t destination_index) {
        note_mapping(source_index, destination_index, tally);
        return true;
      });
      continue;
    }
    int32_t source_index = 0;
    int32_t destination_index = 0;
    read_script_line(run_state.line);
    if (reader.line_too_long) {
      run_report_line_fault("line too long");
      run_state.messages.faults++;
      skip_rest_of_line();
      continue;
    }
    if (script_error(run_state.script)) {
      break;
    }
    if (run_state.line[0] == '\0') {
      continue;
    }
    if (!run_read_line_indices(&source_index, &destination_index)) {
      return false;
    }
    run_warn_of_odd_line(source_index, destination_index);
    note_mapping(source_index, destination_index, tally);
  }
  if (script_error(run_state.script)) {
    run_report_script_read_failure();
    return false;
  }
  return !interrupt_requested();
}

// Where a run would put the destination, told without opening it: what is at the path,
// whether a run could write it, whether it is a file the run reads, and how a run would
// write it. Returns the words of the summary; a fault is reported and counted.
const char *check_destination() {
  const char *path = run_state.destination_name;
  bool exists = path_is_taken(path);
  if (path[0] != '\0' && exists) {
    if (same_file(identity_of_path(path), script_identity(run_state.script))) {
      run_report_same_file(run_state.script_path);
      run_state.messages.faults++;
      return "exists, is the map script";
    }
    if (run_state.source != nullptr &&
        same_file(identity_of_path(path), source_identity(run_state.source))) {
      run_report_same_file(run_state.source_name);
      run_state.messages.faults++;
      return "exists, is the source";
    }
  }
  OpenFailure refusal{};
  if (!destination_place(path, run_state.options.in_place, run_state.options.patch,
                         permission_bits_at(run_state.source_name), &run_state.place, &refusal)) {
    run_report_open_failure(FileRole::destination, refusal, path);
    run_state.messages.faults++;
    if (path[0] == '\0') {
      return "cannot be made";
    }
    return run_state.place.facts.exists ? "exists, cannot be written"
                                        : "does not exist, cannot be made";
  }
  warn_of_odd_name(FileRole::destination);
  return run_state.place.facts.exists ? "exists, can be written" : "does not exist, can be made";
}

// How a run would write the destination, and what it would keep of the old one.
void print_writing(const char *destination_state) {
  const DestinationPlace &place = run_state.place;
  if (strcmp(destination_state, "exists, can be written") != 0 &&
      strcmp(destination_state, "does not exist, can be made") != 0) {
    return;
  }
  if (place.links_followed) {
    printf("destination link: %s leads to %s\n", run_state.destination_name, place.target);
  }
  char size[32];
  grouped(place.facts.size, size, sizeof size);
  if (place.patch && place.in_place == InPlaceReason::none) {
    printf(
        "written: as a copy of the old file (%s bytes; a clone that shares its extents where"
        " the file system can, else copied) with the blocks written into it, renamed over it"
        " once complete\n",
        size);
  } else if (place.patch) {
    printf(
        "written: in place, the blocks into the old file (%s bytes), since %s; a run that"
        " stops early leaves it part written\n",
        size, in_place_text(place.in_place));
  } else if (place.in_place == InPlaceReason::none && place.facts.exists) {
    printf(
        "written: as a new file beside it, renamed over the old one (%s bytes) once"
        " complete; until then the old one stays\n",
        size);
  } else if (place.in_place == InPlaceReason::none) {
    printf("written: as a new file, which takes its name once complete\n");
  } else if (place.facts.exists && place.facts.kind == FileKind::regular) {
    printf(
        "written: in place, into the old file (%s bytes), since %s; a run that stops early"
        " leaves it part written\n",
        size, in_place_text(place.in_place));
  } else {
    printf("written: in place, since %s\n", in_place_text(place.in_place));
  }
  if (run_state.options.backup) {
    if (!place.facts.exists || place.facts.kind != FileKind::regular) {
      printf("backup: none, as there is no old file\n");
    } else if (place.in_place == InPlaceReason::none) {
      printf("backup: the old file stays as %s~, a hard link made before the rename\n",
             place.target);
    } else {
      printf("backup: the old file is copied to %s~ before it is written (%s bytes)\n",
             place.target, size);
    }
  }
}

void print_summary(const CheckTally &tally, const char *destination_state) {
  char number[32];
  grouped(tally.mappings, number, sizeof number);
  printf("mappings: %s\n", number);
  grouped(run_state.messages.warnings, number, sizeof number);
  printf("warnings: %s\n", number);
  grouped(run_state.messages.faults, number, sizeof number);
  printf("faults: %s\n", number);
  grouped((tally.highest_destination + 1) * BLOCK_SIZE, number, sizeof number);
  printf("destination size: %s bytes\n", number);
  if (tally.highest_source < 0) {
    printf("highest source block: none\n");
  } else {
    grouped(tally.highest_source, number, sizeof number);
    printf("highest source block: %s\n", number);
  }
  int64_t size = run_state.source != nullptr ? source_size(run_state.source) : -1;
  if (size >= 0) {
    char blocks[32];
    grouped(size, number, sizeof number);
    grouped((size + BLOCK_SIZE - 1) / BLOCK_SIZE, blocks, sizeof blocks);
    printf("source size: %s bytes, %s blocks%s\n", number, blocks,
           size % BLOCK_SIZE != 0 ? " (the last one partial)" : "");
  } else {
    const char *why = run_state.source == nullptr ? "it cannot be opened"
                      : source_size_unreported(run_state.source)
                          ? "it tells a size of 0 but has bytes, as a file of /proc or /sys"
                          : "not a regular file";
    printf("source size: unknown (%s)\n", why);
  }
  printf("destination: %s\n", destination_state);
  print_writing(destination_state);
  // How the destination would go out, with the budget a run would have now.
  Budget budget = budget_decide(
      budget_facts_now(readable_size_at(run_state.source_name), script_size(run_state.script)));
  JobShape shape = {.mappings = tally.mappings,
                    .destination_blocks = tally.highest_destination + 1,
                    .source_size = size,
                    .in_table = false,
                    .spilled = false,
                    .source_held = false,
                    .written = run_state.place.patch};
  char plan[PLAN_TEXT_SIZE];
  bool placed = strcmp(destination_state, "exists, can be written") == 0 ||
                strcmp(destination_state, "does not exist, can be made") == 0;
  plan_text(plan_choose(shape, limits_within(budget)), budget.total,
            placed ? &run_state.place : nullptr, plan, sizeof plan);
  fputs(plan, stdout);
}

}  // namespace

bool check_script(const char *path) {
  memmove(run_state.script_path, path, strlen(path) + 1);
  run_state.messages.warning_cap = INT64_MAX;
  if (run_state.script_path[0] == '\0') {
    fputs(CHECK_USAGE, stderr);
    return false;
  }
  if (!run_open_script() || !run_read_header()) {
    script_close(run_state.script);
    run_state.script = nullptr;
    return false;
  }
  if (!run_open_source()) {
    run_state.messages.faults++;
  }
  CheckTally tally{.mappings = 0, .highest_source = -1, .highest_destination = -1};
  bool read_whole = check_mapping_lines(&tally);
  const char *destination_state = check_destination();
  if (read_whole) {
    print_summary(tally, destination_state);
  }
  script_close(run_state.script);
  source_close(run_state.source);
  run_state.script = nullptr;
  run_state.source = nullptr;
  fflush(stdout);
  return read_whole && run_state.messages.warnings == 0 && run_state.messages.faults == 0;
}
