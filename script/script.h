// The map script: reading it, and the one walk of its lines that every mode takes.
//
// The walk of the lines after the header: the plain lines at the script's place as one
// batch, read in place, every other line read as text, each turned into events pushed
// to a sink. The run, the check, --invert, --derive and the tests are sinks.
#pragma once

#include <cstdint>
#include <cstring>

#include "files/script_file.h"
#include "script/line_check.h"
#include "script/reader.h"
#include "text/text.h"

// What a walk of the script needs, made by whoever walks it: the script, where the
// reader stands in it, and the buffers of a line read as text.
struct ScriptWalk {
  ScriptFile *script;                        // the map script, read as text
  ScriptReader reader;                       // where the walk stands, and its batch
  char line[TEXT_BUFFER_SIZE];               // the current mapping line, when read as text
  char source_field[TEXT_BUFFER_SIZE];       // field 1 of that line, as field_at gives it
  char destination_field[TEXT_BUFFER_SIZE];  // field 2
};

// How a walk, or one step of it, ended.
enum class WalkEnd {
  going,          // a step went through, or the walk reached the script's end
  stopped,        // the sink asked to stop (its message, if any, is its own)
  read_failed,    // a read of the script failed: script_error tells why
  out_of_memory,  // the fields of a line read as text found no memory
};

// A sink is a type with the members below, called in the script's order; each but ahead
// returns whether to go on. It defines mapping, and of the rest only those it needs: the
// walk finds at compile time which it has, and takes the default for the others.
//   bool mapping(int32_t source_index, int32_t destination_index);  both indices >= 0
//   static constexpr int32_t DISTANCE;  how many mappings of a batch it is told of ahead
//                                       of their turn, so that their memory can be
//                                       fetched in time; by default 0, none
//   void ahead(int32_t source_index, int32_t destination_index);  by default nothing
//   bool going();  asked before each step: once a batch, or once a line read as text;
//                  by default true
//   bool warning(int64_t line_number, const LineCheck &check, int32_t source_index,
//                int32_t destination_index);  a line the format reads but a person
//                rarely means, before its mapping; by default the walk goes on
//   bool fault(int64_t line_number, const char *what);  "line too long" (the walk goes
//                on at the next line) or "negative block index" (no mapping follows);
//                by default the walk goes on
// The line of a mapping is script_line_number(&walk->reader) while it is handed out,
// worked out only when a sink asks. A template parameter, so that the sink's members
// inline into the loop over a batch, which runs once a mapping line.

// The fault of a line whose index is negative, which no mapping follows.
inline constexpr char NEGATIVE_INDEX[] = "negative block index";

namespace walk_detail {

// The sink's members where it has them, else the defaults above.
template <typename Sink>
constexpr int32_t distance_of() {
  if constexpr (requires { Sink::DISTANCE; }) {
    return Sink::DISTANCE;
  } else {
    return 0;
  }
}

template <typename Sink>
inline void ahead(Sink &sink, int32_t source_index, int32_t destination_index) {
  if constexpr (requires { sink.ahead(source_index, destination_index); }) {
    sink.ahead(source_index, destination_index);
  }
}

template <typename Sink>
inline bool going(Sink &sink) {
  if constexpr (requires { sink.going(); }) {
    return sink.going();
  } else {
    return true;
  }
}

template <typename Sink>
inline bool warning(Sink &sink, int64_t line_number, const LineCheck &check, int32_t source_index,
                    int32_t destination_index) {
  if constexpr (requires { sink.warning(line_number, check, source_index, destination_index); }) {
    return sink.warning(line_number, check, source_index, destination_index);
  } else {
    return true;
  }
}

template <typename Sink>
inline bool fault(Sink &sink, int64_t line_number, const char *what) {
  if constexpr (requires { sink.fault(line_number, what); }) {
    return sink.fault(line_number, what);
  } else {
    return true;
  }
}

// The rest of a line too long for a buffer, read and dropped; the line keeps its number.
inline void skip_rest_of_line(ScriptReader *reader, ScriptFile *script, char *line) {
  int64_t number = reader->line_number;
  while (reader->line_too_long) {
    read_script_line(reader, script, line);
  }
  reader->line_number = number;
}

// A field, a temporary of the ring, copied into one of the walk's buffers (no field is
// longer than its line, which fits one).
inline void copy_field(char *buffer, const char *field) {
  size_t length = strnlen(field, TEXT_BUFFER_SIZE - 1);
  memcpy(buffer, field, length);
  buffer[length] = '\0';
}

// The plain lines of the batch in walk->reader, each handed to the sink in turn.
template <typename Sink>
WalkEnd take_batch(ScriptWalk *walk, Sink &sink) {
  bool taken = take_batch_ahead<distance_of<Sink>()>(
      &walk->reader,
      [&sink](int32_t source_index, int32_t destination_index) {
        ahead(sink, source_index, destination_index);
      },
      [&sink](int32_t source_index, int32_t destination_index) {
        return sink.mapping(source_index, destination_index);
      });
  return taken ? WalkEnd::going : WalkEnd::stopped;
}

}  // namespace walk_detail

// The line read as text into walk->line, walk->reader standing at it: split at '>' once,
// by field_at, into the walk's field buffers, each field read once, then its events.
template <typename Sink>
WalkEnd take_text_line(ScriptWalk *walk, Sink &sink) {
  const char *line = walk->line;
  if (compare_text(line, EMPTY_TEXT) == 0) {
    return WalkEnd::going;
  }
  walk_detail::copy_field(walk->source_field, field_at(line, ">", 1));
  walk_detail::copy_field(walk->destination_field, field_at(line, ">", 2));
  if (temp_ring.allocation_failed) {
    return WalkEnd::out_of_memory;
  }
  FieldReading source = read_field(walk->source_field);
  FieldReading destination = read_field(walk->destination_field);
  int64_t line_number = walk->reader.line_number;
  if (source.index < 0 || destination.index < 0) {
    return walk_detail::fault(sink, line_number, NEGATIVE_INDEX) ? WalkEnd::going
                                                                 : WalkEnd::stopped;
  }
  LineCheck check =
      check_fields(line, walk->source_field, source, walk->destination_field, destination);
  if (check.oddity != LineOddity::none &&
      !walk_detail::warning(sink, line_number, check, source.index, destination.index)) {
    return WalkEnd::stopped;
  }
  return sink.mapping(source.index, destination.index) ? WalkEnd::going : WalkEnd::stopped;
}

// One line read as text into walk->line, then its events; a line too long is a fault, its
// rest read and dropped.
template <typename Sink>
WalkEnd walk_text_line(ScriptWalk *walk, Sink &sink) {
  ScriptReader *reader = &walk->reader;
  read_script_line(reader, walk->script, walk->line);
  if (reader->line_too_long) {
    if (!walk_detail::fault(sink, reader->line_number, "line too long")) {
      return WalkEnd::stopped;
    }
    walk_detail::skip_rest_of_line(reader, walk->script, walk->line);
    return script_error(walk->script) ? WalkEnd::read_failed : WalkEnd::going;
  }
  if (script_error(walk->script)) {
    return WalkEnd::read_failed;
  }
  return take_text_line(walk, sink);
}

// One step at the script's place: the plain lines there as one batch, or else one line
// read as text.
template <typename Sink>
WalkEnd walk_step(ScriptWalk *walk, Sink &sink) {
  ScriptReader *reader = &walk->reader;
  if (read_plain_batch(reader, walk->script) > 0) {
    return walk_detail::take_batch(walk, sink);
  }
  return walk_text_line(walk, sink);
}

// Every step to the script's end; going when it was reached, though a read that failed
// may have ended the script early (script_error tells).
template <typename Sink>
WalkEnd walk_script(ScriptWalk *walk, Sink &sink) {
  while (!at_end_of_input(walk->script)) {
    if (!walk_detail::going(sink)) {
      return WalkEnd::stopped;
    }
    WalkEnd end = walk_step(walk, sink);
    if (end != WalkEnd::going) {
      return end;
    }
  }
  return script_error(walk->script) ? WalkEnd::read_failed : WalkEnd::going;
}
