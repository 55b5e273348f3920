// The command tail and the single arguments, taken from command lines as typed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/command_line.h"
#include "text/text.h"

namespace {

struct CommandLineCase {
  const char *line;
  const char *tail;          // command_text(-1)
  const char *arguments[3];  // command_text(0), (1), (2)
};

const CommandLineCase kCommandLineCases[] = {
    {"prog.exe  map.txt ", "map.txt ", {"prog.exe", "map.txt", ""}},
    {R"("My Tools\prog.exe" map.txt)", "map.txt", {"My Tools\\prog.exe", "map.txt", ""}},
    {"prog.exe", "", {"prog.exe", "", ""}},
    {"prog.exe\tmap.txt", "", {"prog.exe\tmap.txt", "", ""}},
    {"pr\"o g\"x.exe  a b", "a b", {"pr\"o", "g\"x.exe", "a"}},
    {"prog.exe \"a b\" c", "\"a b\" c", {"prog.exe", "a b", "c"}},
    {"p \"ab\"cd ef", "\"ab\"cd ef", {"p", "ab", "cd"}},
    {"prog.exe x\x14", "", {"prog.exe", "x\x14", ""}},
    {"\"unclosed prog", "", {"unclosed prog", "", ""}},
    {"p \"", "\"", {"p", "", ""}},
    // Every white-space byte is skipped before the tail and before an argument.
    {"prog \t\r\n\v\f x", "x", {"prog", "x", ""}},
    // Only a last byte 0x14 empties the tail.
    {"p a\x14-b", "a\x14-b", {"p", "a\x14-b", ""}},
    // Bytes of 0x80 and above are not white space.
    {"p \xa0x", "\xa0x", {"p", "\xa0x", ""}},
    {"p \"\" x", "\"\" x", {"p", "", "x"}},
    {"", "", {"", "", ""}},
};

class CommandText : public testing::Test {
 protected:
  void TearDown() override { set_command_line_text(""); }
};

TEST_F(CommandText, SplitsTypedCommandLines) {
  for (const CommandLineCase &c : kCommandLineCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    set_command_line_text(c.line);
    EXPECT_STREQ(command_text(-1), c.tail);
    for (int32_t n = 0; n < 3; ++n) {
      SCOPED_TRACE(n);
      EXPECT_STREQ(command_text(n), c.arguments[n]);
    }
  }
}

TEST_F(CommandText, AnyNegativeNumberGivesTheTailAndAnyLargeOneNothing) {
  set_command_line_text("prog  a b");
  EXPECT_STREQ(command_text(INT32_MIN), "a b");
  EXPECT_STREQ(command_text(INT32_MAX), "");
}

}  // namespace
