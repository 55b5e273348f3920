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
#include "remap/script_output.h"
#include "remap/steps.h"
#include "script/reader.h"

namespace {

// The last mapping to one destination block so far, as the inverse needs it: whence, and
// when. The line order decides which of two places a source block went to the inverse
// takes it from.
struct Last {
  uint32_t source;
  uint32_t order;  // 1 + the mapping's place in the script, with PAST_END set for a
                   // mapping from past the source's end, whose bytes are no source's; 0
                   // for a block no mapping wrote
};

// A destination block the inverse copies back, with the order of its mapping.
struct Taken {
  uint32_t destination;
  uint32_t source;
  uint32_t order;
};

constexpr uint32_t PAST_END = 1U << 31;
constexpr int64_t MOST_MAPPINGS = PAST_END - 2;  // so that an order never reaches the flag

// The last mapping to each block of the destination's extent so far, a slot a block, in
// a buffer that doubles as the extent grows: the memory goes by the destination's
// blocks, not by the script's lines, which may write a few blocks many times over.
struct Inversion {
  Last *last;
  int64_t room;    // slots of the buffer
  int64_t count;   // mappings taken
  int64_t memory;  // bytes the buffer and the inverse's list may take together
  bool out_of_memory;
};

bool make_room(Inversion *inversion, int64_t destination) {
  constexpr auto SLOT = static_cast<int64_t>(sizeof(Last));
  int64_t room = std::max({int64_t{4096}, inversion->room * 2, destination + 1});
  room = std::min(room, inversion->memory / SLOT);
  if (room <= destination) {
    return false;
  }
  void *grown = realloc(inversion->last, static_cast<size_t>(room * SLOT));
  if (grown == nullptr) {
    return false;
  }
  inversion->last = static_cast<Last *>(grown);
  memset(inversion->last + inversion->room, 0,
         static_cast<size_t>((room - inversion->room) * SLOT));
  inversion->room = room;
  return true;
}

bool note_mapping(RunState *run, int32_t source_index, int32_t destination_index,
                  Inversion *inversion) {
  if (source_index >= run->messages.past_end_from &&
      !warn_past_source_end(&run->messages, script_line_number(&run->walk.reader), source_index,
                            destination_index, source_size(run->source), run->options.patch)) {
    return false;
  }
  if (inversion->count == MOST_MAPPINGS ||
      (destination_index >= inversion->room && !make_room(inversion, destination_index))) {
    inversion->out_of_memory = true;  // more mappings than an order can number, or blocks
                                      // than the memory holds
    return false;
  }
  uint32_t past = source_index >= run->first_past_end ? PAST_END : 0U;
  inversion->last[destination_index] = {
      .source = static_cast<uint32_t>(source_index),
      .order = static_cast<uint32_t>(inversion->count + 1) | past};
  inversion->count++;
  return true;
}

// The inverse as the walk's sink: each mapping taken; an odd line warned of, and a fault
// reported, which ends the walk.
struct InvertSink {
  RunState *run;
  Inversion *inversion;

  static bool going() { return !interrupt_requested(); }
  bool mapping(int32_t source_index, int32_t destination_index) const {
    return note_mapping(run, source_index, destination_index, inversion);
  }
  bool warning(int64_t line_number, const LineCheck &check, int32_t source_index,
               int32_t destination_index) const {
    return warn_of_odd_line(run, line_number, check, source_index, destination_index);
  }
  bool fault(int64_t, const char *what) const {
    return report_line_fault(&run->messages, run->walk, what);
  }
};

// Every mapping line as a run reads it, up to the first fault, which is reported.
bool take_mappings(RunState *run, Inversion *inversion) {
  InvertSink sink = {.run = run, .inversion = inversion};
  WalkEnd end = walk_script(&run->walk, sink);
  return report_walk_end(run, end) && !interrupt_requested();
}

// The warnings of the inverse's list (sorted by source block, the last mapping of each
// first), then its lines: each source block back from the last place it went to.
bool warn_and_write(RunState *run, const Taken *taken, const Taken *kept, int64_t past_end) {
  int64_t repeated = 0;
  for (const Taken *at = taken; at < kept; ++at) {
    repeated +=
        at + 1 < kept && at[1].source == at->source && (at == taken || at[-1].source != at->source);
  }
  if (repeated > 0 && !warn_of_repeated_sources(&run->messages, repeated)) {
    return false;
  }
  if (past_end > 0 && !warn_of_blocks_from_past_end(&run->messages, past_end)) {
    return false;
  }
  // The header: the old destination is the new source, and the other way round.
  ScriptOutput *output = script_output_begin(run->destination_name, run->source_name);
  if (output == nullptr) {
    return report_out_of_memory(&run->messages);
  }
  for (const Taken *at = taken; at < kept; ++at) {
    if (at == taken || at[-1].source != at->source) {
      script_output_mapping(output, at->destination, at->source);
    }
  }
  bool written = script_output_end(output);
  if (!written) {
    report_output_failure(&run->messages, system_error_now());
  } else {
    note_inverse_needs_patch(&run->messages);
  }
  return written;
}

// The inverse, from the last mapping to each destination block; of those from one source
// block the last is the one the block comes back from. False when a strict run meets one
// of the warnings, there is no memory for the list, or the output fails.
bool write_inverse(RunState *run, Inversion *inversion) {
  int64_t past_end = 0;
  int64_t copied = 0;
  for (int64_t d = 0; d < inversion->room; ++d) {
    uint32_t order = inversion->last[d].order;
    past_end += (order & PAST_END) != 0;
    copied += order != 0 && (order & PAST_END) == 0;
  }
  int64_t list_bytes = copied * static_cast<int64_t>(sizeof(Taken));
  auto *taken =
      list_bytes + inversion->room * static_cast<int64_t>(sizeof(Last)) <= inversion->memory
          ? static_cast<Taken *>(malloc(static_cast<size_t>(std::max<int64_t>(list_bytes, 1))))
          : nullptr;
  if (taken == nullptr) {
    return report_out_of_memory(&run->messages);
  }
  Taken *kept = taken;
  for (int64_t d = 0; d < inversion->room; ++d) {
    const Last &last = inversion->last[d];
    if (last.order != 0 && (last.order & PAST_END) == 0) {
      *kept++ = {
          .destination = static_cast<uint32_t>(d), .source = last.source, .order = last.order};
    }
  }
  free(inversion->last);
  inversion->last = nullptr;
  std::sort(taken, kept, [](const Taken &a, const Taken &b) {
    return a.source != b.source ? a.source < b.source : a.order > b.order;
  });
  bool written = warn_and_write(run, taken, kept, past_end);
  free(taken);
  return written;
}

}  // namespace

bool invert_script(RunState *run, const char *) {
  Inversion inversion{.last = nullptr, .room = 0, .count = 0, .memory = 0, .out_of_memory = false};
  // No destination is written: its share of the budget holds the inverse.
  inversion.memory = run->limits.destination_memory;
  bool inverted = take_mappings(run, &inversion);
  if (inversion.out_of_memory) {
    report_out_of_memory(&run->messages);
  }
  report_warnings_left_out(&run->messages);
  if (inverted) {
    inverted = write_inverse(run, &inversion);
  }
  free(inversion.last);
  return inverted;
}
