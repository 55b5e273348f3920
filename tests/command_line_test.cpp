// The command line as one text, formed from the argument list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "text/text.h"

namespace {

// Sets the command line through set_command_line or set_command_line_text, then reads it back
// through command_line or command_text. The text persists between calls with no handle to it, so
// each check must follow its own set call, and the last two tests end by emptying it.
struct ArgvCase {
  const char *name;
  std::vector<const char *> argv;
  const char *text;
};

// The program name goes in quotes, less any quotes of its own; each argument follows one space,
// unquoted. So {"br", "", "x", ""} gives "br", two spaces, x and one space.
const ArgvCase kArgvCases[] = {
    {"program only", {"blockremap"}, "\"blockremap\""},
    {"arguments after one space",
     {"/usr/bin/blockremap", "my", "map.txt"},
     "\"/usr/bin/blockremap\" my map.txt"},
    {"program name with a space",
     {"/opt/my tools/blockremap", "map.txt"},
     "\"/opt/my tools/blockremap\" map.txt"},
    {"program name with a tab", {"my\ttool", "x"}, "\"my\ttool\" x"},
    {"program name with a leading space", {" br"}, "\" br\""},
    {"quote of the program name left out", {"x\"y", "m"}, "\"xy\" m"},
    {"argument with spaces kept unchanged", {"br", "my map.txt"}, "\"br\" my map.txt"},
    {"argument with quotes kept unchanged", {"br", "\"map.txt\"", "a\"b"}, R"("br" "map.txt" a"b)"},
    {"argument with leading and trailing spaces", {"br", "  map.txt "}, "\"br\"   map.txt "},
    {"empty arguments", {"br", "", "x", ""}, "\"br\"  x "},
    {"empty program name", {""}, "\"\""},
    {"no argv at all", {}, ""},
};

TEST(CommandLineTest, FormsOneTextFromArgv) {
  for (const ArgvCase &c : kArgvCases) {
    SCOPED_TRACE(c.name);
    // Without this, the row with no argv could pass on text that was already empty.
    set_command_line_text("left over from an earlier call");
    set_command_line(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_STREQ(command_line(), c.text);
  }
}

// Whatever bytes the program name holds, the command tail is the rest of argv.
TEST(CommandLineTest, TailRuleSkipsExactlyTheProgramName) {
  // A quote kept inside the name would close the quoted part early: x" y would leave y" at the
  // head of the tail.
  const char *const names[] = {
      "x\"y", "x\"\"y", "\"", "x\" y", "\"a b\"", "", " ", "\t", "./q\"d/blockremap", R"(a" "b" c)",
  };
  for (const char *name : names) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    const char *argv[] = {name, "my", "map.txt"};
    set_command_line(3, argv);
    EXPECT_STREQ(command_text(-1), "my map.txt");
    const char *alone[] = {name};
    set_command_line(1, alone);
    EXPECT_STREQ(command_text(-1), "");
  }
  set_command_line_text("");
}

TEST(CommandLineTest, StoresACopyOfTheGivenText) {
  char typed[] = "blockremap  my map.txt";
  set_command_line_text(typed);
  // Had only the pointer been stored, the text would now begin with X.
  typed[0] = 'X';
  EXPECT_STREQ(command_line(), "blockremap  my map.txt");
  set_command_line_text("");
  EXPECT_STREQ(command_line(), "");
}

}  // namespace
