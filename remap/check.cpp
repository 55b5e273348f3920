// Checking a script without running it: every line read as a run reads it, nothing
// copied, nothing opened for writing.
#include "remap/check.h"

#include <cstdio>
#include <cstring>

#include "platform/path.h"
#include "platform/signals.h"
#include "remap/remap.h"
#include "text/text.h"

namespace {

constexpr char CHECK_OPTION[] = "--check";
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

// A destination that a run could not open, told without opening it: what is at the
// path, whether it may be written, whether it is a file the run reads. Returns the words
// of the summary; a fault is reported and counted.
const char *check_destination() {
  const char *path = run_state.destination_name;
  FileKind kind = FileKind::other;
  int system_error = 0;
  bool exists = kind_at_path(path, &kind, &system_error);
  OpenFailure failure{
      .fault = OpenFault::cannot_open, .system_error = 0, .kind = kind, .created = false};
  if (path[0] == '\0') {
    run_report_open_failure(FileRole::destination, failure, path);
    run_state.messages.faults++;
    return "cannot be made";
  }
  if (exists) {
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
    if (kind != FileKind::regular && kind != FileKind::character_device) {
      run_report_open_failure(FileRole::destination, failure, path);
      run_state.messages.faults++;
      return "exists, cannot be written";
    }
  }
  int refusal = write_refusal(path);
  if (refusal != 0) {
    failure.system_error = refusal;
    run_report_open_failure(FileRole::destination, failure, path);
    run_state.messages.faults++;
    return exists ? "exists, cannot be written" : "does not exist, cannot be made";
  }
  return exists ? "exists, can be written" : "does not exist, can be made";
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
  // How the destination would go out, with the budget a run would have now.
  Budget budget = budget_decide(
      budget_facts_now(readable_size_at(run_state.source_name), script_size(run_state.script)));
  JobShape shape = {.mappings = tally.mappings,
                    .destination_blocks = tally.highest_destination + 1,
                    .highest_source_block = tally.highest_source,
                    .source_size = size};
  char plan[160];
  describe_plan(shape, budget, plan, sizeof plan);
  printf("plan: %s\n", plan);
}

}  // namespace

bool asks_for_check(const char *tail) {
  size_t length = strlen(CHECK_OPTION);
  bool option = strncmp(tail, CHECK_OPTION, length) == 0 &&
                (tail[length] == '\0' || is_white_space(tail[length]));
  return option && !path_is_taken(tail);
}

const char *check_path(const char *tail) {
  const char *path = tail + strlen(CHECK_OPTION);
  while (is_white_space(*path)) {
    ++path;
  }
  return path;
}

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
