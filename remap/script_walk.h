// The one walk of a map script's lines after its header: the plain lines at the script's
// place as one batch, read in place, every other line read as text, each turned into
// events pushed to a sink. The run, the check, --invert, --derive and the tests are sinks.
#pragma once

#include <cstdint>
#include <cstring>

#include "remap/line_check.h"
#include "remap/run_state.h"
#include "remap/script_reader.h"
#include "text/text.h"

// How a walk, or one step of it, ended.
enum class WalkEnd {
  going,          // a step went through, or the walk reached the script's end
  stopped,        // the sink asked to stop (its message, if any, is its own)
  read_failed,    // a read of the script failed: script_error tells why
  out_of_memory,  // the fields of a line read as text found no memory
};

// A sink is a type with these members, called in the script's order; each but ahead
// returns whether to go on:
//   static constexpr int32_t DISTANCE;  how many mappings of a batch it is told of ahead
//                                       of their turn, so that their memory can be
//                                       fetched in time; 0 for none
//   void ahead(int32_t source_index, int32_t destination_index);
//   bool going();  asked before each step: once a batch, or once a line read as text
//   bool mapping(int32_t source_index, int32_t destination_index);  both indices >= 0
//   bool warning(int64_t line_number, const LineCheck &check, int32_t source_index,
//                int32_t destination_index);  a line the format reads but a person
//                rarely means, before its mapping
//   bool fault(int64_t line_number, const char *what);  "line too long" (the walk goes
//                on at the next line) or "negative block index" (no mapping follows)
// The line of a mapping is script_line_number(reader) while it is handed out, worked out
// only when a sink asks. A template parameter, so that the sink's members inline into
// the loop over a batch, which runs once a mapping line.

// The fault of a line whose index is negative, which no mapping follows.
inline constexpr char NEGATIVE_INDEX[] = "negative block index";

namespace walk_detail {

// The rest of a line too long for a buffer, read and dropped; the line keeps its number.
inline void skip_rest_of_line(ScriptReader *reader, ScriptFile *script, char *line) {
  int64_t number = reader->line_number;
  while (reader->line_too_long) {
    read_script_line(reader, script, line);
  }
  reader->line_number = number;
}

// A field, a temporary of the ring, copied into one of the run's buffers (no field is
// longer than its line, which fits one).
inline void copy_field(char *buffer, const char *field) {
  size_t length = strnlen(field, TEXT_BUFFER_SIZE - 1);
  memcpy(buffer, field, length);
  buffer[length] = '\0';
}

// The plain lines of the batch in run->reader, each handed to the sink in turn.
template <typename Sink>
WalkEnd take_batch(RunState *run, Sink &sink) {
  bool taken = take_batch_ahead<Sink::DISTANCE>(
      &run->reader,
      [&sink](int32_t source_index, int32_t destination_index) {
        sink.ahead(source_index, destination_index);
      },
      [&sink](int32_t source_index, int32_t destination_index) {
        return sink.mapping(source_index, destination_index);
      });
  return taken ? WalkEnd::going : WalkEnd::stopped;
}

}  // namespace walk_detail

// The line read as text into run->line, run->reader standing at it: split at '>' once,
// by field_at, into the run's field buffers, each field read once, then its events.
template <typename Sink>
WalkEnd take_text_line(RunState *run, Sink &sink) {
  const char *line = run->line;
  if (compare_text(line, EMPTY_TEXT) == 0) {
    return WalkEnd::going;
  }
  walk_detail::copy_field(run->source_field, field_at(line, ">", 1));
  walk_detail::copy_field(run->destination_field, field_at(line, ">", 2));
  if (temp_ring.allocation_failed) {
    return WalkEnd::out_of_memory;
  }
  FieldReading source = read_field(run->source_field);
  FieldReading destination = read_field(run->destination_field);
  int64_t line_number = run->reader.line_number;
  if (source.index < 0 || destination.index < 0) {
    return sink.fault(line_number, NEGATIVE_INDEX) ? WalkEnd::going : WalkEnd::stopped;
  }
  LineCheck check =
      check_fields(line, run->source_field, source, run->destination_field, destination);
  if (check.oddity != LineOddity::none &&
      !sink.warning(line_number, check, source.index, destination.index)) {
    return WalkEnd::stopped;
  }
  return sink.mapping(source.index, destination.index) ? WalkEnd::going : WalkEnd::stopped;
}

// One line read as text into run->line, then its events; a line too long is a fault, its
// rest read and dropped.
template <typename Sink>
WalkEnd walk_text_line(RunState *run, Sink &sink) {
  ScriptReader *reader = &run->reader;
  read_script_line(reader, run->script, run->line);
  if (reader->line_too_long) {
    if (!sink.fault(reader->line_number, "line too long")) {
      return WalkEnd::stopped;
    }
    walk_detail::skip_rest_of_line(reader, run->script, run->line);
    return script_error(run->script) ? WalkEnd::read_failed : WalkEnd::going;
  }
  if (script_error(run->script)) {
    return WalkEnd::read_failed;
  }
  return take_text_line(run, sink);
}

// One step at the script's place: the plain lines there as one batch, or else one line
// read as text.
template <typename Sink>
WalkEnd walk_step(RunState *run, Sink &sink) {
  ScriptReader *reader = &run->reader;
  if (read_plain_batch(reader, run->script) > 0) {
    return walk_detail::take_batch(run, sink);
  }
  return walk_text_line(run, sink);
}

// Every step to the script's end; going when it was reached, though a read that failed
// may have ended the script early (script_error tells).
template <typename Sink>
WalkEnd walk_script(RunState *run, Sink &sink) {
  while (!at_end_of_input(run->script)) {
    if (!sink.going()) {
      return WalkEnd::stopped;
    }
    WalkEnd end = walk_step(run, sink);
    if (end != WalkEnd::going) {
      return end;
    }
  }
  return script_error(run->script) ? WalkEnd::read_failed : WalkEnd::going;
}
