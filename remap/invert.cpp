// The script that undoes a script: every destination block a mapping wrote is copied
// back to the source block it came from, so that a run of the inverse with --patch puts
// edited blocks back where they were. The script is read as a run reads it, nothing is
// opened for writing, and the inverse goes to standard output.
#include "remap/invert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/signals.h"
#include "remap/check.h"
#include "remap/remap.h"
#include "remap/script_output.h"

namespace {

// One mapping as the inverse needs it: where it went, whence, and when. The line order
// decides which of two mappings to one block wins, and which of two places a source
// block went to the inverse takes it from.
struct Taken {
  uint32_t destination;
  uint32_t source;
  uint32_t order;  // the mapping's place in the script, with PAST_END set for a mapping
                   // from past the source's end, whose bytes are no source's
};

constexpr uint32_t PAST_END = 1U << 31;
constexpr int64_t MOST_MAPPINGS = PAST_END - 1;  // so that an order never reaches the flag

// The mappings taken so far, in a buffer that doubles as it fills.
struct Inversion {
  Taken *taken;
  int64_t count;
  int64_t room;
  int64_t first_past_end;  // the first source block that reads past the source's end
  bool out_of_memory;
};

bool note_mapping(int32_t source_index, int32_t destination_index, Inversion *inversion) {
  if (source_index < 0 || destination_index < 0) {
    return run_report_line_fault("negative block index");
  }
  if (source_index >= run_state.messages.past_end_from &&
      !warn_past_source_end(source_index, destination_index)) {
    return false;
  }
  if (inversion->count == MOST_MAPPINGS) {
    inversion->out_of_memory = true;  // more mappings than an order can number
    return false;
  }
  if (inversion->count == inversion->room) {
    int64_t room = std::max<int64_t>(4096, inversion->room * 2);
    void *grown = realloc(inversion->taken, static_cast<size_t>(room) * sizeof(Taken));
    if (grown == nullptr) {
      inversion->out_of_memory = true;
      return false;
    }
    inversion->taken = static_cast<Taken *>(grown);
    inversion->room = room;
  }
  uint32_t past = source_index >= inversion->first_past_end ? PAST_END : 0U;
  inversion->taken[inversion->count] = {.destination = static_cast<uint32_t>(destination_index),
                                        .source = static_cast<uint32_t>(source_index),
                                        .order = static_cast<uint32_t>(inversion->count) | past};
  inversion->count++;
  return true;
}

// Every mapping line as a run reads it, up to the first fault, which is reported.
bool take_mappings(Inversion *inversion) {
  ScriptReader &reader = run_state.reader;
  while (!at_end_of_input(run_state.script)) {
    if (interrupt_requested()) {
      return false;
    }
    if (read_plain_batch(&reader, run_state.script) > 0) {
      if (!take_batch(&reader, [inversion](int32_t source_index, int32_t destination_index) {
            return note_mapping(source_index, destination_index, inversion);
          })) {
        return false;
      }
      continue;
    }
    read_script_line(run_state.line);
    if (reader.line_too_long) {
      return run_report_line_fault("line too long");
    }
    if (script_error(run_state.script)) {
      break;
    }
    if (run_state.line[0] == '\0') {
      continue;
    }
    int32_t source_index = 0;
    int32_t destination_index = 0;
    if (!run_read_line_indices(&source_index, &destination_index) ||
        !run_warn_of_odd_line(source_index, destination_index) ||
        !note_mapping(source_index, destination_index, inversion)) {
      return false;
    }
  }
  if (script_error(run_state.script)) {
    return run_report_script_read_failure();
  }
  return !interrupt_requested();
}

// A warning of the whole script, "SCRIPT: warning: ...", or its error in a strict run.
bool warn_of_script(const char *what) {
  const char *kind = run_state.messages.strict ? "error" : "warning";
  char script[QUOTED_NAME_SIZE];
  fprintf(stderr, "%s: %s: %s\n", shown_on_error(run_state.script_path, script), kind, what);
  return !run_state.messages.strict;
}

// The inverse, from the mappings in script order: the last mapping to each destination
// block wins; of those from one source block the last is the one the block comes back
// from. False when a strict run meets one of the warnings, or the output fails.
bool write_inverse(Inversion *inversion) {
  Taken *taken = inversion->taken;
  Taken *end = taken + inversion->count;
  std::sort(taken, end, [](const Taken &a, const Taken &b) {
    return a.destination != b.destination ? a.destination < b.destination
                                          : (a.order & ~PAST_END) < (b.order & ~PAST_END);
  });
  // The last of each destination block's run, less those whose bytes are no source's.
  Taken *kept = taken;
  int64_t past_end = 0;
  for (Taken *at = taken; at < end; ++at) {
    if (at + 1 < end && at[1].destination == at->destination) {
      continue;
    }
    if ((at->order & PAST_END) != 0) {
      past_end++;
    } else {
      *kept++ = *at;
    }
  }
  std::sort(taken, kept, [](const Taken &a, const Taken &b) {
    return a.source != b.source ? a.source < b.source : a.order > b.order;
  });
  int64_t repeated = 0;
  for (Taken *at = taken; at < kept; ++at) {
    repeated +=
        at + 1 < kept && at[1].source == at->source && (at == taken || at[-1].source != at->source);
  }
  char what[QUOTED_NAME_SIZE + 200];
  if (repeated > 0) {
    snprintf(what, sizeof what,
             "%lld source block%s copied to more than one place; the inverse takes each from "
             "the last",
             static_cast<long long>(repeated), repeated == 1 ? " was" : "s were");
    if (!warn_of_script(what)) {
      return false;
    }
  }
  if (past_end > 0) {
    char source[QUOTED_NAME_SIZE];
    snprintf(what, sizeof what,
             "%lld destination block%s from past the end of %s, whose bytes are no source's; "
             "the inverse leaves %s out",
             static_cast<long long>(past_end), past_end == 1 ? " comes" : "s come",
             shown_on_error(run_state.source_name, source), past_end == 1 ? "it" : "them");
    if (!warn_of_script(what)) {
      return false;
    }
  }
  // The header: the old destination is the new source, and the other way round.
  ScriptOutput *output = script_output_begin(run_state.destination_name, run_state.source_name);
  if (output == nullptr) {
    fputs("Out of memory\n", stderr);
    return false;
  }
  for (Taken *at = taken; at < kept; ++at) {
    if (at == taken || at[-1].source != at->source) {
      script_output_mapping(output, at->destination, at->source);
    }
  }
  bool written = script_output_end(output);
  if (!written) {
    report_output_failure(system_error_now());
  }
  return written;
}

}  // namespace

bool invert_script(const char *path) {
  memmove(run_state.script_path, path, strlen(path) + 1);
  if (run_state.script_path[0] == '\0') {
    fputs("usage: blockremap --invert [--strict] MAP-SCRIPT\n", stderr);
    return false;
  }
  Inversion inversion{
      .taken = nullptr, .count = 0, .room = 0, .first_past_end = INT64_MAX, .out_of_memory = false};
  bool inverted = run_open_script() && run_read_header() && run_open_source();
  if (inverted) {
    int64_t size = source_size(run_state.source);
    inversion.first_past_end = size >= 0 ? size / BLOCK_SIZE : INT64_MAX;
    inverted = take_mappings(&inversion);
    if (inversion.out_of_memory) {
      fputs("Out of memory\n", stderr);
    }
  }
  report_warnings_left_out();
  if (inverted) {
    inverted = write_inverse(&inversion);
  }
  free(inversion.taken);
  script_close(run_state.script);
  source_close(run_state.source);
  run_state.script = nullptr;
  run_state.source = nullptr;
  if (interrupt_requested()) {
    fputs("Interrupted: no file changed\n", stderr);
    die_of_interrupting_signal();
  }
  return inverted;
}
