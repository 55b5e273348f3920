// The map script reader over arbitrary bytes: the file is opened as the script and
// read the way the run reads it (two header lines, then lines until the end test says
// so), and every line is held against a simple model of the line rules: the script ends
// at 0x1A, CR LF is LF, a line ends at LF, a zero byte ends a line's text, and a line
// holds at most 2046 characters before its LF (2047 as a last line without one).
// Input: the bytes of the script.

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "script/script.h"

namespace {

// Pieces of the least size the script is read in, so that lines straddle them.
constexpr int64_t SMALL_CHUNK = 4096;

struct ModelLine {
  std::string text;  // up to the first zero byte, without the LF
  bool too_long;
};

// The lines as the rules give them, up to and including the first that is too long.
std::vector<ModelLine> model_lines(std::string_view bytes) {
  std::string_view script = bytes.substr(0, bytes.find('\x1A'));
  std::vector<ModelLine> lines;
  std::string line;
  auto finish = [&](bool has_line_end) {
    size_t limit = has_line_end ? TEXT_BUFFER_SIZE - 2 : TEXT_BUFFER_SIZE - 1;
    lines.push_back({line.substr(0, line.find('\0')), line.size() > limit});
    line.clear();
  };
  for (size_t at = 0; at < script.size() && (lines.empty() || !lines.back().too_long); ++at) {
    if (script[at] == '\r' && at + 1 < script.size() && script[at + 1] == '\n') {
      continue;  // the CR of a CR LF pair
    }
    if (script[at] == '\n') {
      finish(true);
    } else {
      line += script[at];
    }
  }
  if (!line.empty() && (lines.empty() || !lines.back().too_long)) {
    finish(false);
  }
  return lines;
}

// Reads the next line as the run does and holds it against the model's line (or against
// the empty line that a header read gives at the end of the script).
bool read_and_check(ScriptWalk *walk, const ModelLine &expected, int64_t number) {
  read_script_line(&walk->reader, walk->script, walk->line);
  std::string detail = "line " + std::to_string(number) + ": got \"" + printable(walk->line) +
                       "\"" + (walk->reader.line_too_long ? " (too long)" : "") + ", expected \"" +
                       printable(expected.text) + "\"" + (expected.too_long ? " (too long)" : "");
  require(walk->reader.line_number == number, "lines are counted from 1", detail);
  require(walk->reader.line_too_long == expected.too_long, "the line length limit", detail);
  require(expected.too_long || walk->line == expected.text, "the line's text", detail);
  require(!script_error(walk->script), "a regular file reads without error", detail);
  return !expected.too_long;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::string path = write_script_file(bytes);
  std::vector<ModelLine> lines = model_lines(bytes);

  auto walk = std::make_unique<ScriptWalk>();
  walk->script = script_open(path.c_str(), SMALL_CHUNK);
  require(walk->script != nullptr, "the script opens");
  bool going = true;
  size_t next = 0;
  for (int64_t header = 1; going && header <= 2; ++header) {
    ModelLine expected = next < lines.size() ? lines[next++] : ModelLine{"", false};
    going = read_and_check(walk.get(), expected, header);
  }
  for (; going && next < lines.size(); ++next) {
    require(!at_end_of_input(walk->script), "the end test sees the next line",
            "line " + std::to_string(next + 1));
    going = read_and_check(walk.get(), lines[next], static_cast<int64_t>(next) + 1);
  }
  if (going) {
    bool at_end = at_end_of_input(walk->script);
    bool still_at_end = at_end_of_input(walk->script);
    require(at_end && still_at_end, "the end test sees the end after the last line, and again");
  }
  script_close(walk->script);
  walk->script = nullptr;
  return 0;
}
