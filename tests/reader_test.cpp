// The map script reader: number forms, the field split of mapping lines, and how
// lines come out of a script file.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/file_limits.h"
#include "script/ahead.h"
#include "script/line_check.h"
#include "script/script.h"
#include "text/text.h"

namespace {

using namespace std::string_literals;

struct NumberCase {
  const char *field;
  int32_t index;
};

const NumberCase NUMBER_CASES[] = {
    {"7", 7},
    {"   7", 7},
    {"\t7", 7},
    {"\n\v\f\r 7", 7},
    {"+7", 7},
    {"7abc", 7},
    {"7.9", 7},
    {"0x7", 7},
    {"0X1.Cp2", 7},
    {"5.", 5},
    {"0x1.8p1", 3},
    {"-2.9", -2},
    {"1e2", 100},
    {"1E+2", 100},
    {"1e", 1},
    {"1e+", 1},
    {"1e+-3", 1},  // an exponent letter without an exponent is text after the number
    {"0x1p+-3", 1},
    {"0x1p--3", 1},
    {"0x1P+3", 8},
    {"0x1.8p+1", 3},
    {"1.2.3", 1},
    {"0x10", 16},
    {"0xfF", 255},
    {"0x1p", 1},
    {"-0x10", -16},
    {".5", 0},
    {"", 0},
    {"abc", 0},
    {"- 12", 0},
    {"+ 12", 0},
    {"--5", 0},
    {"+-5", 0},
    {"0x", 0},
    {"0x-1", 0},
    {"0x 1", 0},
    {"\xA0"
     "7",
     0},  // only ASCII white space is skipped
    {"inf", 0},
    {"-inf", 0},
    {"infinite", 0},
    {"infinity", 0},
    {"nan", 0},
    {"nan(123)", 0},
    {"1e30", 0},
    {"1e400", 0},
    {"67108863", 67108863},
    {"67108864", 67108864},
    {"2147483647", 2147483647},
    {"2147483648", INT32_MIN},
    {"4294967295", -1},
    {"4294967297", 1},
    {"-2147483649", 2147483647},
    {"12345678901", -539222987},
    {"99999999999999999999", 0},
};

TEST(ReadNumber, ReadsEachFormToItsBlockIndex) {
  for (const NumberCase &c : NUMBER_CASES) {
    EXPECT_EQ(read_number(c.field), c.index) << "field \"" << c.field << "\"";
  }
}

struct SplitCase {
  const char *line;
  const char *source_field;
  const char *destination_field;
  int32_t source_index;
  int32_t destination_index;
};

const SplitCase SPLIT_CASES[] = {
    {"3>5", "3", "5", 3, 5},
    {" 3 > 5 ", " 3 ", " 5 ", 3, 5},
    {"3>5>7", "3", "5", 3, 5},
    {"12>34>56", "12", "34", 12, 34},
    {"3>", "3", "", 3, 0},
    {">5", "", "5", 0, 5},
    {"3>>5", "3", "", 3, 0},
    {"3", "", "", 0, 0},
    {"   ", "", "", 0, 0},
    {"remark without the sign", "", "", 0, 0},
    {"\t0x10 >\t3\r", "\t0x10 ", "\t3\r", 16, 3},
};

TEST(MappingLine, SplitsIntoSourceAndDestinationIndex) {
  for (const SplitCase &c : SPLIT_CASES) {
    std::string source = field_at(c.line, ">", 1);
    std::string destination = field_at(c.line, ">", 2);
    EXPECT_EQ(source, c.source_field) << "line \"" << c.line << "\"";
    EXPECT_EQ(destination, c.destination_field) << "line \"" << c.line << "\"";
    EXPECT_EQ(read_number(source.c_str()), c.source_index) << "line \"" << c.line << "\"";
    EXPECT_EQ(read_number(destination.c_str()), c.destination_index) << "line \"" << c.line << "\"";
  }
}

// Writes a script to a temporary file and reads it back the way the run does.
class ScriptLines : public ::testing::Test {
 protected:
  // The walk's record, which a test reads its script with.
  std::unique_ptr<ScriptWalk> under_test_ = std::make_unique<ScriptWalk>();
  ScriptWalk *t = under_test_.get();

  void TearDown() override { close_script(); }

  void close_script() {
    script_close(t->script);
    t->script = nullptr;
    if (!path_.empty()) {
      unlink(path_.c_str());
      path_.clear();
    }
  }

  void open_script(const std::string &bytes, int64_t chunk = DEFAULT_FILE_LIMITS.script_chunk) {
    char name[] = "/tmp/reader_test_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    ASSERT_EQ(write(fd, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
    under_test_ = std::make_unique<ScriptWalk>();
    t = under_test_.get();
    t->script = script_open(name, chunk);
    ASSERT_NE(t->script, nullptr);
  }

  // Every line up to the end of the script, or up to the first that was too long,
  // marked with a leading '!'.
  std::vector<std::string> read_all() {
    std::vector<std::string> lines;
    while (!at_end_of_input(t->script)) {
      read_script_line(&t->reader, t->script, t->line);
      if (t->reader.line_too_long) {
        lines.push_back("!" + std::to_string(t->reader.line_number));
        break;
      }
      lines.emplace_back(t->line);
    }
    return lines;
  }

  std::string path_;
};

using Lines = std::vector<std::string>;

struct LinesCase {
  std::string bytes;
  Lines lines;
};

const std::string LONGEST(2046, 'x');  // the most a line holds before its LF

TEST_F(ScriptLines, FollowTheLineEndAndEndOfScriptRules) {
  const LinesCase cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\n\n1>2\n", {"", "", "1>2"}},
      {"ab\x1A"
       "cd\nef\n",
       {"ab"}},
      {"ab\n\x1A"
       "cd\n",
       {"ab"}},
      {std::string("a\0b\nc", 5), {"a", "c"}},
      {std::string("\0b\nc", 4), {"", "c"}},
      {LONGEST + "\nnext", {LONGEST, "next"}},
      {LONGEST + "y", {LONGEST + "y"}},
      {LONGEST + "y\x1A", {LONGEST + "y"}},
      {LONGEST + "\r\n", {LONGEST}},
      {"h\n" + LONGEST + "y\n", {"h", "!2"}},
      {"h\nh\n" + LONGEST + "yz", {"h", "h", "!3"}},
      {std::string(3000, 'x'), {"!1"}},
  };
  for (const LinesCase &c : cases) {
    open_script(c.bytes);
    EXPECT_EQ(read_all(), c.lines) << "script of " << c.bytes.size() << " bytes";
    close_script();
  }
}

TEST_F(ScriptLines, EndTestLeavesTheNextLineWhole) {
  open_script("first\nsecond\n");
  ASSERT_FALSE(at_end_of_input(t->script));
  ASSERT_FALSE(at_end_of_input(t->script));
  read_script_line(&t->reader, t->script, t->line);
  EXPECT_STREQ(t->line, "first");
  read_script_line(&t->reader, t->script, t->line);
  EXPECT_STREQ(t->line, "second");
  EXPECT_TRUE(at_end_of_input(t->script));
  read_script_line(&t->reader, t->script, t->line);
  EXPECT_STREQ(t->line, "");
  EXPECT_EQ(t->reader.line_number, 3);
}

// ---- Plain lines, read in place ----

struct PlainCase {
  const char *line;  // without its LF
  bool plain;
  int32_t source_index;
  int32_t destination_index;
};

// clang-format off
const PlainCase PLAIN_CASES[] = {
    {"3>5", true, 3, 5},
    {" \t12 >\t 34 \t", true, 12, 34},
    {"0>0", true, 0, 0},
    {"007>010", true, 7, 10},
    {"2147483647>0000000001", true, INT32_MAX, 1},
    // Numbers that wrap at 32 bits are for the general reader, which warns of them.
    {"999999999999999>1", false, 0, 0},
    {"4294967297>4294967295", false, 0, 0},
    {"2147483648>0", false, 0, 0},
    // Leading zeros count against no limit: the digits after them do.
    {"00000000001>0", true, 1, 0},
    {"000000000002147483647>0", true, INT32_MAX, 0},
    {"000000000002147483648>0", false, 0, 0},
    {"00000000000>000", true, 0, 0},
    // Around the lengths that the fast scans of short lines take: 16 bytes with the LF,
    // 17, 18, and numbers of 9 digits.
    {"1234567>1234567", true, 1234567, 1234567},
    {"1234567>12345678", true, 1234567, 12345678},
    {"12345678>1234567", true, 12345678, 1234567},
    {"12345678>12345678", true, 12345678, 12345678},
    {"123456789>1", true, 123456789, 1},
    {"1>123456789", true, 1, 123456789},
    {"12345678>", false, 0, 0},
    {">12345678", false, 0, 0},
    {"1>2>3", false, 0, 0},
    {"1>2 x", false, 0, 0},
    {"1>2\r", false, 0, 0},  // a CR left in a line's text: the line reads as text
    {"1000000000000000>1", false, 0, 0},  // 16 digits: the general reader decides
    {"+3>5", false, 0, 0},
    {"-3>5", false, 0, 0},
    {"3>5>7", false, 0, 0},
    {"3>", false, 0, 0},
    {">5", false, 0, 0},
    {"3", false, 0, 0},
    {"   ", false, 0, 0},
    // Hexadecimal after 0x or 0X, digits of either case, up to 7FFFFFFF; a larger number
    // wraps to a negative index, which the general reader warns of and refuses.
    {"0x10>3", true, 16, 3},
    {"0x7FFFFFFF>0x0", true, INT32_MAX, 0},
    {"0x80000000>0", false, 0, 0},
    {"0>0xFFFFFFFF", false, 0, 0},
    {"0x100000001>0", false, 0, 0},
    {"0X1a>0XbC", true, 26, 188},
    {"0xaBcDeF>0XAbCdEf", true, 0xABCDEF, 0xABCDEF},
    {"0x0000000001A>0x00000000000", true, 26, 0},  // 11 digits, the first ones zeros
    {"0x00000007fffffff>1", true, INT32_MAX, 1},
    {"0x000000080000000>1", false, 0, 0},
    {"\t 0x10 >\t0X3 \t", true, 16, 3},
    {"12>0x1F", true, 12, 31},
    {"0x1F>12", true, 31, 12},
    // Around the lengths that the fast scans of hexadecimal lines take: numbers of 12
    // digits together, 13, and of 8 digits each.
    {"0x123456>0x123456", true, 0x123456, 0x123456},
    {"0x1234567>0x123456", true, 0x1234567, 0x123456},
    {"0x123456>0x1234567", true, 0x123456, 0x1234567},
    {"0x12345678>0x7FFFFFFF", true, 0x12345678, INT32_MAX},
    {"0x7FFFFFFF>0x12345678", true, INT32_MAX, 0x12345678},
    {"0x1>0x80000000", false, 0, 0},
    // Forms the general reader takes, or warns of: a hexadecimal point or exponent, text
    // after the digits, no digits, signs, a second x.
    {"0x>5", false, 0, 0},
    {"5>0X", false, 0, 0},
    {"0x1p3>1", false, 0, 0},
    {"0x1.8>1", false, 0, 0},
    {"0x1g>1", false, 0, 0},
    {"0x 1>1", false, 0, 0},
    {"0x-1>1", false, 0, 0},
    {"-0x1>1", false, 0, 0},
    {"+0x1>1", false, 0, 0},
    {"00x1>1", false, 0, 0},
    {"0xx1>1", false, 0, 0},
    {"0x0x1>1", false, 0, 0},
    {"x1>1", false, 0, 0},
    {"1>0x1>2", false, 0, 0},
    {"7.9>1", false, 0, 0},
    {"1e2>1", false, 0, 0},
    {"7abc>1", false, 0, 0},
    {"1>2\r\r", false, 0, 0},
    {"1>2\v", false, 0, 0},
    {"1 2>3", false, 0, 0},
};
// clang-format on

// A plain line gives what the field split and the number read give the same line, and is
// one that the line check finds nothing odd in; any other line is left to them.
TEST(PlainLine, AgreesWithTheHelpersOrDeclines) {
  for (const PlainCase &c : PLAIN_CASES) {
    SCOPED_TRACE(c.line);
    int32_t source = -7;
    int32_t destination = -7;
    ASSERT_EQ(parse_plain_line(c.line, static_cast<int32_t>(strlen(c.line)), &source, &destination),
              c.plain);
    if (!c.plain) {
      continue;
    }
    EXPECT_EQ(source, c.source_index);
    EXPECT_EQ(destination, c.destination_index);
    EXPECT_EQ(read_number(field_at(c.line, ">", 1)), source);
    EXPECT_EQ(read_number(field_at(c.line, ">", 2)), destination);
    EXPECT_EQ(check_mapping_line(c.line).oddity, LineOddity::none);
  }
}

// The line number is the one a message would give: for a mapping of a batch, worked out
// from the batch.
std::string mapping_event(const ScriptWalk *t, int32_t s, int32_t d) {
  return std::to_string(script_line_number(&t->reader)) + ": " + std::to_string(s) + ">" +
         std::to_string(d);
}

// Reads the next line as text and adds its event, as the run takes such a line: false
// once a line is too long, which ends the reading.
bool add_text_line_event(ScriptWalk *t, std::vector<std::string> *events) {
  read_script_line(&t->reader, t->script, t->line);
  if (t->reader.line_too_long) {
    events->push_back("!" + std::to_string(t->reader.line_number));
    return false;
  }
  if (t->line[0] != '\0') {
    int32_t source_index = read_number(field_at(t->line, ">", 1));
    int32_t destination_index = read_number(field_at(t->line, ">", 2));
    events->push_back(source_index < 0 || destination_index < 0
                          ? std::to_string(t->reader.line_number) + ": negative block index"
                          : mapping_event(t, source_index, destination_index));
  }
  return true;
}

// The walk's events as the run loop meets them: a mapping with its line, a fault with
// its line; a line too long ends the walk. It defines only those two, and takes the
// walk's defaults for the rest.
struct EventSink {
  ScriptWalk *t;
  std::vector<std::string> *events;

  bool mapping(int32_t source_index, int32_t destination_index) const {
    events->push_back(mapping_event(t, source_index, destination_index));
    return true;
  }
  bool fault(int64_t line_number, const std::string &what) const {
    if (what == "line too long") {
      events->push_back("!" + std::to_string(line_number));
      return false;
    }
    events->push_back(std::to_string(line_number) + ": " + what);
    return true;
  }
};

// The run's way through a script, the walk: plain lines in place a batch at a time,
// every other line read as text.
std::vector<std::string> events_of_run_loop(ScriptWalk *t) {
  std::vector<std::string> events;
  EventSink sink = {.t = t, .events = &events};
  walk_script(t, sink);
  events.push_back("last " + std::to_string(t->reader.line_number));
  return events;
}

// The same, with every line read as text.
std::vector<std::string> events_of_text_reads(ScriptWalk *t) {
  std::vector<std::string> events;
  while (!at_end_of_input(t->script) && add_text_line_event(t, &events)) {
  }
  events.push_back("last " + std::to_string(t->reader.line_number));
  return events;
}

TEST_F(ScriptLines, PlainLinesInPlaceCountAndMapAsLinesReadAsText) {
  const std::string pad(2043, ' ');
  const std::string scripts[] = {
      "in\nout\n1>2\n\n 3 > 4 \r\n0x5>6\n7>8>9\n\r\n10>11",
      "in\nout\n1>2\n " + pad + "3>4\n5>6\n",   // a plain line of 2047 characters
      "in\nout\n1>2\n" + pad + "1>2\r\n5>6\n",  // and one of 2046, the most a line holds
      "in\nout\n1>2\n3>4\x1A"s + "5>6\n",
      "in\nout\n1>2\n3\0>4\n5>6\n"s,
      "in\nout\n1>2\r\r\n-3>4\n5>6",
      // Numbers of 8 digits, the longest short lines; one of 9 digits.
      "in\nout\n12345678>87654321\n1>2\n\n123456789>1\n99999999>0\n",
      // More empty lines than a batch holds, and indices that wrap to negative ones.
      "in\nout\n" + std::string(70, '\n') + "1>2\n\n4294967295>1\n3>2147483648\n",
      // Hexadecimal lines, the shortest and the longest of the short ones among them, with
      // blanks and CR LF, among decimal ones and lines of the general forms.
      "in\nout\n0x1>0x2\n0x1A>0x3F\n0X7fffffff>0x0\r\n \t0x10\t>\t0x00000000000001 \r\n"s +
          "0x12345678>0x7FFFFFFF\n0x1234567>0x1234567\n0x80000000>1\n0x>2\n12>0xC\n0xC>12\n" +
          "0x1p4>0x1\n\n0xFF>0xFF\r\r\n",
  };
  for (const std::string &script : scripts) {
    for (int64_t chunk : {int64_t{4096}, DEFAULT_FILE_LIMITS.script_chunk}) {
      SCOPED_TRACE("script of " + std::to_string(script.size()) + " bytes, pieces of " +
                   std::to_string(chunk));
      // Long enough that lines straddle the pieces.
      std::string bytes = script.substr(0, script.find("out\n") + 4);
      std::string body = script.substr(bytes.size());
      while (bytes.size() < 20000) {
        bytes += body + "\n";
      }
      open_script(bytes, chunk);
      read_script_line(&t->reader, t->script, t->line);
      read_script_line(&t->reader, t->script, t->line);
      std::vector<std::string> in_place = events_of_run_loop(t);
      close_script();
      open_script(bytes, chunk);
      read_script_line(&t->reader, t->script, t->line);
      read_script_line(&t->reader, t->script, t->line);
      EXPECT_EQ(in_place, events_of_text_reads(t));
      close_script();
    }
  }
}

// The walk of a batch: each mapping is asked for DISTANCE ahead of its turn (the first
// DISTANCE before any is taken), then taken, in order; a refusal stops the walk there and
// leaves the batch, so that the refused mapping's line can still be named.
TEST_F(ScriptLines, BatchWalkAsksAheadAndStopsAtTheFirstRefusal) {
  constexpr int32_t DISTANCE = 2;
  struct WalkCase {
    const char *name;
    const char *body;    // the plain lines after the header
    int32_t refused;     // the mapping that take refuses; -1 for none
    bool walked;         // what the walk returns
    const char *events;  // what it asked for and took (with the line), in order
    int64_t line;        // script_line_number after it
  };
  // clang-format off
  const WalkCase cases[] = {
      {"every mapping taken", "0>10\n1>11\n2>12\n3>13\n", -1, true,
       "ask 0>10 ask 1>11 ask 2>12 take 3: 0>10 ask 3>13 take 4: 1>11 take 5: 2>12 take 6: 3>13 ", 6},
      {"fewer mappings than the distance", "0>10\n", -1, true, "ask 0>10 take 3: 0>10 ", 3},
      {"the third refused, after an empty line", "0>10\n1>11\n\n2>12\n3>13\n", 2, false,
       "ask 0>10 ask 1>11 ask 2>12 take 3: 0>10 ask 3>13 take 4: 1>11 take 6: 2>12 ", 6},
  };
  // clang-format on
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.name);
    open_script("in\nout\n"s + c.body);
    read_script_line(&t->reader, t->script, t->line);
    read_script_line(&t->reader, t->script, t->line);
    ScriptReader &reader = t->reader;
    ASSERT_GT(read_plain_batch(&reader, t->script), 0);
    std::string events;
    int32_t taken = 0;
    bool walked = take_batch_ahead<DISTANCE>(
        &reader,
        [&events](int32_t source_index, int32_t destination_index) {
          events +=
              "ask " + std::to_string(source_index) + ">" + std::to_string(destination_index) + " ";
        },
        [&](int32_t source_index, int32_t destination_index) {
          events += "take " + mapping_event(t, source_index, destination_index) + " ";
          return taken++ != c.refused;
        });
    EXPECT_EQ(walked, c.walked);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(script_line_number(&reader), c.line);
    close_script();
  }
}

// Every call the walk makes of its sink, with the line a message would name and what the
// run reads of the reader and the line then; it refuses the call numbered `refuse`.
struct RecordingSink {
  static constexpr int32_t DISTANCE = 3;
  ScriptWalk *t;
  std::vector<std::string> *events;
  int64_t refuse;  // -1: none
  int64_t calls = 0;

  bool answer(std::string event) {
    events->push_back(std::move(event));
    return calls++ != refuse;
  }
  void ahead(int32_t s, int32_t d) const {
    events->push_back("ahead " + std::to_string(s) + ">" + std::to_string(d));
  }
  bool going() {
    return answer("going at " + std::to_string(t->reader.line_number) + ", byte " +
                  std::to_string(t->reader.bytes_taken));
  }
  bool mapping(int32_t s, int32_t d) { return answer(mapping_event(t, s, d)); }
  bool warning(int64_t line_number, const LineCheck &check, int32_t s, int32_t d) {
    return answer(std::to_string(line_number) + ": odd (" +
                  std::to_string(static_cast<int>(check.oddity)) + ") " + std::to_string(s) + ">" +
                  std::to_string(d) + " in \"" + t->line + "\"");
  }
  bool fault(int64_t line_number, const std::string &what) {
    return answer(std::to_string(line_number) + ": " + what + " (line " +
                  std::to_string(script_line_number(&t->reader)) + ")");
  }
};

// The walk's sink calls on one thread, or with the script read ahead on another; its end
// and where the reader stood after it.
std::vector<std::string> walk_events(ScriptWalk *t, bool read_ahead, int64_t refuse) {
  std::vector<std::string> events;
  RecordingSink sink = {.t = t, .events = &events, .refuse = refuse};
  WalkEnd end = WalkEnd::going;
  if (read_ahead) {
    auto ahead = std::make_unique<ScriptAhead>();
    EXPECT_TRUE(start_reading_ahead(ahead.get(), t->script, t->reader));
    end = walk_script_ahead(t, sink, ahead.get());
    stop_reading_ahead(ahead.get());
  } else {
    end = walk_script(t, sink);
  }
  events.push_back("end " + std::to_string(static_cast<int>(end)) + " at line " +
                   std::to_string(script_line_number(&t->reader)));
  return events;
}

// Read ahead on a thread of its own, the script gives the walk the very calls it gives on
// one thread, in the same order, and the same end: plain batches, lines read as text,
// warnings, faults, lines too long, CR LF and the end byte, in pieces small and large; and
// a sink that refuses a call at the start, in a batch, at a line read as text or at the
// last, with hand-overs still in flight.
TEST_F(ScriptLines, ReadAheadGivesTheWalkOfOneThread) {
  const std::string too_long = std::string(3000, '7') + "\n";
  std::string body;
  for (int i = 0; i < 3000; ++i) {
    body += std::to_string(i * 7919 % 4096) + ">" + std::to_string(i) + "\n";
    if (i % 500 == 17) {
      body += "\n 12 > 0x1F \r\n1.5>2\n+3>4\n5>6>7\n-8>1\nx>y\n" + std::string("3\0>4\n", 5) +
              too_long + "9 > 10\n\n";
    }
  }
  const std::string scripts[] = {
      "in\nout\n" + body,
      "in\nout\n" + body + "11>12",             // no LF at the end
      "in\nout\n" + body + "\x1A" + "13>14\n",  // the end byte before the last line
      "in\nout\n" + too_long,                   // nothing but a line too long
      "in\nout\n",                              // no mappings
  };
  for (const std::string &script : scripts) {
    for (int64_t chunk : {int64_t{4096}, DEFAULT_FILE_LIMITS.script_chunk}) {
      for (int64_t refuse : {int64_t{-1}, int64_t{0}, int64_t{5}, int64_t{2600}, int64_t{4000}}) {
        SCOPED_TRACE("script of " + std::to_string(script.size()) + " bytes, pieces of " +
                     std::to_string(chunk) + ", refusing call " + std::to_string(refuse));
        std::vector<std::string> walks[2];
        for (bool read_ahead : {false, true}) {
          open_script(script, chunk);
          read_script_line(&t->reader, t->script, t->line);
          read_script_line(&t->reader, t->script, t->line);
          walks[read_ahead ? 1 : 0] = walk_events(t, read_ahead, refuse);
          close_script();
        }
        ASSERT_EQ(walks[0], walks[1]);
      }
    }
  }
}

}  // namespace
