// Plain lines read in place against the exact path they stand in for, over arbitrary
// bytes. First, the bytes as one line's text: when the plain reader takes them, by
// whichever of its scans, its two indices are those of the field split and the number
// read, and the line check finds nothing odd in the line, so that taking it in place
// leaves out no warning. Second, the bytes as a script after a header, read in small
// pieces so that lines straddle them: read the way the run reads it (plain lines in place
// a batch at a time, each mapping's line number worked out from its batch as a message
// would, every other line as text), the same with the script read ahead on a thread of
// its own, and with every line read as text, all give the same mappings with the same
// line numbers and the same warnings, and stop at the same line that is too long. Then
// the same again for lines shaped from the bytes as mapping lines are written (blanks, 0x
// or 0X, leading zeros, digits of either case, numbers at the edges of 32 bits, CR LF),
// so that every form of the plain reader is met often. Input: the bytes of one line, and
// of a script's body; read again as the choices of shaped lines.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "script/ahead.h"
#include "script/line_check.h"
#include "script/script.h"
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
  require(check_mapping_line(text.get()).oddity == LineOddity::none,
          "a plain line is nothing the line check warns of", printable(bytes));
}

// The line number is the one a message would give: for a mapping of a batch, worked out
// from the batch.
std::string mapping_event(const ScriptWalk *walk, int32_t source, int32_t destination) {
  return std::to_string(script_line_number(&walk->reader)) + ":" + std::to_string(source) + ">" +
         std::to_string(destination);
}

// Reads the line as text and gives its event, marked when the run would warn of the
// line; false at a line too long.
bool text_line_event(ScriptWalk *walk, std::vector<std::string> *events) {
  read_script_line(&walk->reader, walk->script, walk->line);
  if (walk->reader.line_too_long) {
    events->push_back("too long at " + std::to_string(walk->reader.line_number));
    return false;
  }
  if (compare_text(walk->line, "") != 0) {
    int32_t source = read_number(field_at(walk->line, ">", 1));
    int32_t destination = read_number(field_at(walk->line, ">", 2));
    bool odd = check_mapping_line(walk->line).oddity != LineOddity::none;
    events->push_back(source < 0 || destination < 0
                          ? std::to_string(walk->reader.line_number) + ": negative block index"
                          : mapping_event(walk, source, destination) + (odd ? " warned of" : ""));
  }
  return true;
}

// The walk's events in the same words: a warning marks the mapping that follows it.
struct EventSink {
  ScriptWalk *walk;
  std::vector<std::string> *events;
  bool warned;  // a warning came, of the line whose mapping comes next

  bool mapping(int32_t source, int32_t destination) {
    events->push_back(mapping_event(walk, source, destination) + (warned ? " warned of" : ""));
    warned = false;
    return true;
  }
  bool warning(int64_t, const LineCheck &, int32_t, int32_t) {
    warned = true;
    return true;
  }
  bool fault(int64_t line_number, const std::string &what) const {
    if (what == "line too long") {
      events->push_back("too long at " + std::to_string(line_number));
      return false;
    }
    events->push_back(std::to_string(line_number) + ": " + what);
    return true;
  }
};

// How the script's lines are read.
enum class Reading { in_place, read_ahead, as_text };

// The events of the script's lines: by the walk, plain lines in place, on one thread or
// with the script read ahead on a thread of its own; or with every line read as text.
std::vector<std::string> events_of(const std::string &path, Reading reading) {
  auto walk = std::make_unique<ScriptWalk>();
  walk->script = script_open(path.c_str(), SMALL_CHUNK);
  require(walk->script != nullptr, "the script opens");
  read_script_line(&walk->reader, walk->script, walk->line);
  read_script_line(&walk->reader, walk->script, walk->line);
  std::vector<std::string> events;
  EventSink sink = {.walk = walk.get(), .events = &events, .warned = false};
  if (reading == Reading::in_place) {
    walk_script(walk.get(), sink);
  } else if (reading == Reading::read_ahead) {
    auto ahead = std::make_unique<ScriptAhead>();
    require(start_reading_ahead(ahead.get(), walk->script, walk->reader), "a thread reads ahead");
    walk_script_ahead(walk.get(), sink, ahead.get());
    stop_reading_ahead(ahead.get());
  } else {
    while (!at_end_of_input(walk->script) && text_line_event(walk.get(), &events)) {
    }
  }
  events.push_back("last line " + std::to_string(walk->reader.line_number));
  script_close(walk->script);
  walk->script = nullptr;
  return events;
}

void check_script(std::string_view body) {
  // Repeated so that the body's lines meet the pieces' boundaries at many places.
  std::string script = "in.bin\nout.bin\n";
  while (script.size() < 3 * SMALL_CHUNK && !body.empty()) {
    script += body;
  }
  std::string path = write_script_file(script);
  std::vector<std::string> in_place = events_of(path, Reading::in_place);
  std::vector<std::string> as_text = events_of(path, Reading::as_text);
  require(events_of(path, Reading::read_ahead) == in_place,
          "the same events with the script read ahead", printable(body));
  require(in_place.size() == as_text.size(), "as many mappings in place as read as text",
          printable(body));
  for (size_t i = 0; i < in_place.size(); ++i) {
    require(in_place[i] == as_text[i], "the same mapping in place as read as text",
            in_place[i] + " against " + as_text[i]);
  }
}

// The input read as choices, one byte at a time; 0 once it is used up.
struct Choices {
  std::string_view bytes;
  size_t at = 0;

  unsigned next() { return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : 0U; }
  bool left() const { return at < bytes.size(); }
};

// Digits at the edges of what fits 32 bits, and one past them, in both forms.
constexpr const char *EDGE_DIGITS[] = {"7FFFFFFF",  "7fffffff",   "80000000",   "FFFFFFFF",
                                       "100000000", "2147483647", "2147483648", "4294967295",
                                       "12345678",  "0"};
constexpr const char *BLANKS[] = {"", "", " ", "\t", " \t ", "\r", "\v"};
constexpr const char *PREFIXES[] = {"", "", "0x", "0X", "0x", "+", "-", "+0x", "00x", "0x0x"};
constexpr const char DIGITS[] = "0123456789abcdefABCDEF";
constexpr const char ODD_DIGITS[] = ".pPgxXe +-\r\x80\xFF";

template <typename T, size_t N>
const T &pick(const T (&table)[N], unsigned choice) {
  return table[choice % N];
}

// One field of a mapping line: blanks, a prefix, leading zeros, digits (some of them at
// the edges of 32 bits, some no digits at all), blanks.
std::string shaped_field(Choices *choices) {
  unsigned shape = choices->next();
  std::string field = pick(BLANKS, shape);
  field += pick(PREFIXES, shape >> 3);
  field += std::string(choices->next() % 16 < 12 ? 0 : choices->next() % 14, '0');
  unsigned digits = choices->next();
  if (digits >= 0xE0) {
    field += pick(EDGE_DIGITS, digits);
  } else {
    for (unsigned count = digits % 11; count > 0; --count) {
      unsigned digit = choices->next();
      field += digit >= 0xF0 ? ODD_DIGITS[digit % (sizeof ODD_DIGITS - 1)]
                             : DIGITS[digit % (sizeof DIGITS - 1)];
    }
  }
  field += pick(BLANKS, choices->next());
  return field;
}

constexpr const char *LINE_ENDS[] = {"\n", "\n", "\n", "\r\n", "\r\r\n"};

// Lines shaped from the choices, each checked as one line, then together as a script.
void check_shaped_lines(std::string_view bytes) {
  Choices choices{bytes};
  std::string body;
  for (int32_t lines = 0; lines < 64 && choices.left(); ++lines) {
    unsigned shape = choices.next();
    std::string line = shaped_field(&choices);
    if (shape % 16 != 0) {
      line += ">" + shaped_field(&choices);
    }
    if (shape % 32 == 1) {
      line += ">" + shaped_field(&choices);
    }
    check_one_line(line);
    body += line + pick(LINE_ENDS, shape >> 5);
  }
  check_script(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  check_one_line(bytes);
  check_script(bytes);
  check_shaped_lines(bytes);
  return 0;
}
