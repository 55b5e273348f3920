// Plain lines read in place against the exact path they stand in for, over arbitrary
// bytes. First, the bytes as one line's text: when the plain reader takes them, by
// whichever of its scans, its two indices are those of the field split and the number
// read. Second, the bytes as a script after a header, read in small pieces so that lines
// straddle them: read the way the run reads it (plain lines in place a batch at a time,
// each mapping's line number worked out from its batch as a message would, every other
// line as text) and with every line read as text, both give the same mappings with the
// same line numbers, and stop at the same line that is too long.
// Input: the bytes of one line, and of a script's body.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "remap/remap.h"
#include "text/text.h"

namespace {

constexpr int64_t SMALL_CHUNK = 4096;

void check_one_line(std::string_view bytes) {
  int32_t source = 0;
  int32_t destination = 0;
  if (!parse_plain_line(bytes.data(), static_cast<int32_t>(bytes.size()), &source, &destination)) {
    return;
  }
  std::unique_ptr<char[]> text = exact_text(bytes);
  require(std::strlen(text.get()) == bytes.size(), "a plain line holds no zero byte",
          printable(bytes));
  require(read_number(field_at(text.get(), ">", 1)) == source,
          "the source index is the helpers' one", printable(bytes));
  require(read_number(field_at(text.get(), ">", 2)) == destination,
          "the destination index is the helpers' one", printable(bytes));
}

// The line number is the one a message would give: for a mapping of a batch, worked out
// from the batch.
std::string mapping_event(int32_t source, int32_t destination) {
  return std::to_string(script_line_number(&run_state.reader)) + ":" + std::to_string(source) +
         ">" + std::to_string(destination);
}

// Reads the line as text and gives its event; false at a line too long or an empty line.
bool text_line_event(std::vector<std::string> *events) {
  read_script_line(run_state.line);
  if (run_state.reader.line_too_long) {
    events->push_back("too long at " + std::to_string(run_state.reader.line_number));
    return false;
  }
  if (compare_text(run_state.line, "") != 0) {
    events->push_back(mapping_event(read_number(field_at(run_state.line, ">", 1)),
                                    read_number(field_at(run_state.line, ">", 2))));
  }
  return true;
}

std::vector<std::string> events_of(const std::string &path, bool in_place) {
  run_state = RunState{};
  run_state.script = script_open(path.c_str(), SMALL_CHUNK);
  require(run_state.script != nullptr, "the script opens");
  read_script_line(run_state.source_name);
  read_script_line(run_state.destination_name);
  std::vector<std::string> events;
  ScriptReader &reader = run_state.reader;
  while (!at_end_of_input(run_state.script)) {
    if (in_place && read_plain_batch(&reader, run_state.script) > 0) {
      take_batch(&reader, [&events](int32_t source_index, int32_t destination_index) {
        events.push_back(mapping_event(source_index, destination_index));
        return true;
      });
    } else if (!text_line_event(&events)) {
      break;
    }
  }
  events.push_back("last line " + std::to_string(reader.line_number));
  script_close(run_state.script);
  run_state.script = nullptr;
  return events;
}

void check_script(std::string_view body) {
  // Repeated so that the body's lines meet the pieces' boundaries at many places.
  std::string script = "in.bin\nout.bin\n";
  while (script.size() < 3 * SMALL_CHUNK && !body.empty()) {
    script += body;
  }
  std::string path = write_script_file(script);
  std::vector<std::string> in_place = events_of(path, true);
  std::vector<std::string> as_text = events_of(path, false);
  require(in_place.size() == as_text.size(), "as many mappings in place as read as text",
          printable(body));
  for (size_t i = 0; i < in_place.size(); ++i) {
    require(in_place[i] == as_text[i], "the same mapping in place as read as text",
            in_place[i] + " against " + as_text[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  check_one_line(bytes);
  check_script(bytes);
  return 0;
}
