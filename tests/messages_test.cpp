// The words that follow a message: names shown so that a script cannot drive the user's
// terminal, names quoted so that bytes that do not show can be seen, and the check of the
// lines that the general reader takes. The whole runs are rows of e2e_test.cpp and
// fault_test.cpp; here are the pieces, and the one run that needs a terminal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "remap/messages.h"
#include "script/line_check.h"
#include "tests/tool_run.h"
#include "tests/windows_tool.h"

namespace {

using namespace std::string_literals;

std::string escaped(const std::string &text) {
  char buffer[QUOTED_NAME_SIZE];
  escape_controls(text.c_str(), buffer, sizeof buffer);
  return buffer;
}

std::string quoted(const std::string &text) {
  char buffer[QUOTED_NAME_SIZE];
  quote_name(text.c_str(), buffer, sizeof buffer);
  return buffer;
}

// Control characters go, as escapes; bytes from 0x80 up stay, so that UTF-8 and code
// page names show as written. Only a quoted name escapes its quotes and backslashes, and
// shows a byte order mark.
TEST(Names, ControlCharactersAreEscapedAndHighBytesKept) {
  EXPECT_EQ(escaped("in.bin"), "in.bin");
  EXPECT_EQ(escaped("a\x1B[31mred\x07"), "a\\x1B[31mred\\x07");
  EXPECT_EQ(escaped("tab\there\r\n"), "tab\\there\\r\\n");
  EXPECT_EQ(escaped("del\x7F"), "del\\x7F");
  EXPECT_EQ(escaped("gr\xC3\xBC\xC3\x9F \xE4"), "gr\xC3\xBC\xC3\x9F \xE4");
  EXPECT_EQ(escaped("\"q\\\""), "\"q\\\"");
  EXPECT_EQ(quoted("\"q\\\""), "\"\\\"q\\\\\\\"\"");
  EXPECT_EQ(quoted("\xEF\xBB\xBFin.bin "), "\"\\xEF\\xBB\\xBFin.bin \"");
  EXPECT_EQ(quoted(""), "\"\"");
}

TEST(Names, EscapesAreCutToTheBuffer) {
  char buffer[8];
  escape_controls("\x01\x02\x03", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "\\x01");  // a whole escape or none
  quote_name("abcdefghij", buffer, sizeof buffer);
  EXPECT_EQ(strlen(buffer), 7U);
}

TEST(Names, BytesThatDoNotShowAreFound) {
  for (const char *name : {"in.bin ", " in.bin", "in.bin\r", "in\tbin", "\xEF\xBB\xBFin.bin",
                           "in\xC2\xA0"
                           "bin",
                           "in\x1B"
                           "bin"}) {
    EXPECT_TRUE(has_invisible_bytes(name)) << quoted(name);
  }
  for (const char *name : {"in.bin", "my map.txt", "gr\xC3\xBC\xC3\x9F.bin", ""}) {
    EXPECT_FALSE(has_invisible_bytes(name)) << quoted(name);
  }
}

struct LineCase {
  const char *line;
  LineOddity oddity;
  int32_t field;
};

// clang-format off
const LineCase LINE_CASES[] = {
    {"1>2", LineOddity::none, 0},
    {" 0 > 5 ", LineOddity::none, 0},
    {"0x10>1e2", LineOddity::none, 0},
    {"5.>3", LineOddity::none, 0},
    {"+1>-0", LineOddity::none, 0},
    {".5e1>0X1p2", LineOddity::none, 0},
    {"2147483647>0", LineOddity::none, 0},
    {"-2147483648>0", LineOddity::none, 0},  // refused as negative, not warned of
    {"", LineOddity::no_delimiter, 0},
    {" \t", LineOddity::no_delimiter, 0},
    {"# tiles", LineOddity::no_delimiter, 0},
    {">5", LineOddity::empty_field, 1},
    {"5> ", LineOddity::empty_field, 2},
    {"2>S", LineOddity::not_a_number, 2},
    {"O>7", LineOddity::not_a_number, 1},
    {"inf>1", LineOddity::not_a_number, 1},
    {"- 2>1", LineOddity::not_a_number, 1},
    {"++2>1", LineOddity::not_a_number, 1},
    {"7abc>1", LineOddity::text_after_number, 1},
    {"1 2>3", LineOddity::text_after_number, 1},
    {"0x>1", LineOddity::text_after_number, 1},
    {"1e>1", LineOddity::text_after_number, 1},
    {"0x1p>1", LineOddity::text_after_number, 1},
    {"7.9>1", LineOddity::fraction_dropped, 1},
    {"1>-0.5", LineOddity::fraction_dropped, 2},
    {"0>99999999999", LineOddity::too_large, 2},
    {"4294967297>0", LineOddity::too_large, 1},
    {"1e30>0", LineOddity::too_large, 1},
    {"1e999>0", LineOddity::too_large, 1},
    {"1>2>3", LineOddity::third_field, 0},
    {"1>2>", LineOddity::third_field, 0},
    {"x>2>3", LineOddity::not_a_number, 1},  // the first oddity is the one told
};
// clang-format on

TEST(LineCheck, FindsTheFirstOddity) {
  for (const LineCase &c : LINE_CASES) {
    SCOPED_TRACE(c.line);
    LineCheck check = check_mapping_line(c.line);
    EXPECT_EQ(check.oddity, c.oddity);
    if (c.oddity != LineOddity::none) {
      EXPECT_EQ(check.field, c.field);
    }
  }
}

TEST(LineCheck, DescribesTheFieldQuotedAndCut) {
  char what[200];
  describe_oddity(check_mapping_line("7abc>1"), what, sizeof what);
  EXPECT_STREQ(what, "source field \"7abc\" has text after its number");
  std::string long_field = "1>" + std::string(50, '9') + "x";
  describe_oddity(check_mapping_line(long_field.c_str()), what, sizeof what);
  EXPECT_EQ(std::string(what),
            "destination field \"" + std::string(40, '9') + "\"... has text after its number");
  describe_oddity(check_mapping_line("a\x1B>1"), what, sizeof what);
  EXPECT_STREQ(what, "source field \"a\\x1B\" is not a number");
}

// Where the line tells what was meant, the warning says it after the oddity: a remark, two
// numbers without the '>', a range, hexadecimal without its 0x, thousands grouped. Lines
// that only look alike get the oddity alone.
TEST(LineCheck, SaysWhatTheLineWasLikelyMeantAs) {
  struct MeantCase {
    const char *line;
    const char *what;
  };
  const MeantCase cases[] = {
      {"# tiles",
       "no '>' in the line, and a map script has no comments: each line after the "
       "header is S>D"},
      {"// tiles",
       "no '>' in the line, and a map script has no comments: each line after the "
       "header is S>D"},
      {"2, 3", "no '>' in the line, which holds two numbers: a mapping is S>D, as 2>3"},
      {"2:3", "no '>' in the line, which holds two numbers: a mapping is S>D, as 2>3"},
      {"2 3 4", "no '>' in the line"},
      {"0-15>100",
       "source field \"0-15\" has text after its number: it looks like a range, but "
       "each line maps one block"},
      {"1A>0", "source field \"1A\" has text after its number: hexadecimal numbers start with 0x"},
      {"7abc>1", "source field \"7abc\" has text after its number"},
      {"1,000>0",
       "source field \"1,000\" has text after its number: numbers take no thousands "
       "separators"},
      {"1,00>0", "source field \"1,00\" has text after its number"},
      {"0>1 # swap",
       "destination field \"1 # swap\" has text after its number: a map script has "
       "no comments"},
      {"1>2,048,000",
       "destination field \"2,048,000\" has text after its number: numbers take no "
       "thousands separators"},
  };
  char what[300];
  for (const MeantCase &c : cases) {
    SCOPED_TRACE(c.line);
    describe_oddity(check_mapping_line(c.line), what, sizeof what);
    EXPECT_STREQ(what, c.what);
  }
}

// On a terminal, a name from the script comes out quoted with its control characters
// escaped, C1 controls among them, on standard output (the Creating line) as on standard
// error (the message); no escape sequence it holds reaches the terminal.
TEST_F(EndToEnd, NamesOnATerminalAreEscaped) {
  SKIP_FOR_WINDOWS_BUILD("a pseudo-terminal is Linux's; the console escapes alike");
  ASSERT_TRUE(write_bytes(in_work("map.txt"),
                          "\x1B[2Jin.bin\nout\xC2\x9B"
                          "2J\x9B.bin\n1>0\n"));
  int exit_code = 0;
  std::string terminal = run_on_terminal(work_, {"map.txt"}, &exit_code);
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(terminal.find('\x1B'), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find('\x9B'), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(R"(Creating "out\xC2\x9B2J\x9B.bin" from "\x1B[2Jin.bin")"
                          "\r\n"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("Can't open file \"\\x1B[2Jin.bin\"\r\n"), std::string::npos) << terminal;
}

// Through a pipe or into a file, a name with a control character is quoted with it
// escaped too, so that a line feed in a name cannot make a line that passes for a
// message; a name without one, UTF-8 and C1 bytes included, is the exact bytes.
TEST_F(EndToEnd, NamesThroughAPipeAreExactOrQuoted) {
  Outcome forged =
      run_program(folder_, work_, TOOL,
                  {"blockremap", "nosuch\nDestination /etc/passwd is the same file as x"});
  EXPECT_EQ(forged.exit_code, 1);
  EXPECT_TRUE(forged.err.starts_with(
      "Can't open file \"nosuch\\nDestination /etc/passwd is the same file as x\"\n"))
      << forged.err;
  EXPECT_EQ(forged.err.find("\nDestination"), std::string::npos) << forged.err;
  ASSERT_TRUE(write_bytes(in_work("map.txt"), "\x1B[2Jin\n.bin\nout\xC2\x9B.bin\n1>0\n"));
  ASSERT_TRUE(write_bytes(in_work("tail.txt"), "in.bin\nout\xC2\x9B.bin\n1>0\n"));
  Outcome quoted = run_program(folder_, work_, TOOL, {"blockremap", "map.txt"});
  EXPECT_EQ(quoted.out, "Creating .bin from \"\\x1B[2Jin\"\n");
  EXPECT_TRUE(quoted.err.starts_with("Can't open file \"\\x1B[2Jin\"\n")) << quoted.err;
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  Outcome exact = run_program(folder_, work_, TOOL, {"blockremap", "tail.txt"});
  EXPECT_EQ(exact.out, "Creating out\xC2\x9B.bin from in.bin\n");
}

}  // namespace
