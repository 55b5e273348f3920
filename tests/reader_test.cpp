// The map script reader: number forms, the field split of mapping lines, and how
// lines come out of a script file.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remap/remap.h"
#include "text/text.h"

namespace {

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
  void TearDown() override { close_script(); }

  void close_script() {
    stream_close(run_state.script);
    run_state.script = nullptr;
    if (!path_.empty()) {
      unlink(path_.c_str());
      path_.clear();
    }
  }

  void open_script(const std::string &bytes) {
    char name[] = "/tmp/reader_test_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    run_state = RunState{};
    run_state.script = stream_open(name, "r");
    ASSERT_NE(run_state.script, nullptr);
  }

  // Every line up to the end of the script, or up to the first that was too long,
  // marked with a leading '!'.
  static std::vector<std::string> read_all() {
    std::vector<std::string> lines;
    while (!at_end_of_input(run_state.script)) {
      read_script_line(run_state.line);
      if (run_state.line_too_long) {
        lines.push_back("!" + std::to_string(run_state.line_number));
        break;
      }
      lines.emplace_back(run_state.line);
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
  ASSERT_FALSE(at_end_of_input(run_state.script));
  ASSERT_FALSE(at_end_of_input(run_state.script));
  read_script_line(run_state.line);
  EXPECT_STREQ(run_state.line, "first");
  read_script_line(run_state.line);
  EXPECT_STREQ(run_state.line, "second");
  EXPECT_TRUE(at_end_of_input(run_state.script));
  read_script_line(run_state.line);
  EXPECT_STREQ(run_state.line, "");
  EXPECT_EQ(run_state.line_number, 3);
}

}  // namespace
