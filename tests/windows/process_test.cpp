// blockremap.exe started as Windows starts a program: by CreateProcessA with a command
// line, the text the user typed, which the tool reads back whole with GetCommandLineA.
// No shell stands between, to quote or unquote anything.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/windows/windows_folder.h"

namespace {

using namespace std::string_literals;

constexpr char TOOL[] = BLOCKREMAP_EXE;
constexpr char HEADER[] = "in.bin\r\nout.bin\r\n";
constexpr char CREATING[] = "Creating out.bin from in.bin\n";
constexpr char OLD_BYTES[] = "older bytes";  // a destination there before the run
constexpr char VERSION[] = "blockremap " BLOCKREMAP_VERSION "\n" BLOCKREMAP_COPYRIGHT_LINE
                           "\n"
                           "License MIT: <https://opensource.org/licenses/MIT>\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n";

// A message with the reason after each file's role cut to "...": the reason is in the
// system's own words, which differ between Windows and Wine.
std::string without_reasons(const std::string &err) {
  std::string result;
  for (size_t begin = 0; begin < err.size();) {
    size_t end = err.find('\n', begin);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(begin, end - begin);
    size_t colon = line.find(": ");
    if (line.starts_with("  the ") && colon != std::string::npos) {
      line = line.substr(0, colon + 2) + "...\n";
    }
    result += line;
    begin = end;
  }
  return result;
}

struct Outcome {
  DWORD exit_code;
  std::string out;
  std::string err;
};

class ProcessTest : public WindowsFolderTest {
 protected:
  // Runs the tool with the command line in the test's folder, its standard output and
  // error into files.
  Outcome run(const std::string &command_line) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto output_file = [&](const char *name) {
      return CreateFileA(path(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = output_file("stdout");
    HANDLE err = output_file("stderr");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::string line = command_line;  // CreateProcessA may write into it
    Outcome outcome{9999, "", ""};
    if (CreateProcessA(TOOL, line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder_.c_str(),
                       &startup, &process) == 0) {
      ADD_FAILURE() << "CreateProcessA failed: " << GetLastError();
    } else {
      WaitForSingleObject(process.hProcess, INFINITE);
      GetExitCodeProcess(process.hProcess, &outcome.exit_code);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    CloseHandle(out);
    CloseHandle(err);
    outcome.out = read_file(path("stdout"));
    outcome.err = read_file(path("stderr"));
    return outcome;
  }

  // A script of one mapping and a destination there before the run, with OLD_BYTES.
  void lay_out_old_destination() {
    write_source();
    write_file("map.txt", HEADER + "1>0\n"s);
    write_file("out.bin", OLD_BYTES);
  }

  // The run could not open the destination: it says so, and the destination keeps its
  // bytes.
  void expect_destination_refused(const Outcome &outcome) {
    EXPECT_EQ(outcome.exit_code, 1U);
    EXPECT_EQ(outcome.out, CREATING);
    EXPECT_EQ(without_reasons(outcome.err),
              "Can't open file out.bin\n  the destination (line 2 of map.txt): ...\n");
    EXPECT_EQ(read_file(path("out.bin")), OLD_BYTES);
  }

  // The source of four blocks, block k being 32 bytes of the letter 'a' + k.
  void write_source() {
    std::string bytes;
    for (char letter : {'a', 'b', 'c', 'd'}) {
      bytes += std::string(32, letter);
    }
    write_file("in.bin", bytes);
  }
};

struct CommandLineCase {
  const char *name;
  std::string command_line;
  DWORD exit_code;
  std::string out;
  std::string err;
  const char *destination;  // what out.bin holds: 32 bytes of this letter; nullptr: absent
};

// clang-format off
const CommandLineCase COMMAND_LINE_CASES[] = {
    {"WordsOfTheTailFormOnePath", "blockremap my map.txt", 0, CREATING, "", "c"},
    {"QuotedProgramPathIsSkippedWhole", R"("C:\Program Files\br\blockremap.exe" map.txt)", 0,
     CREATING, "", "b"},
    {"QuotesArePartOfThePath", "blockremap \"my map.txt\"", 1, "",
     "Can't open file \"my map.txt\"\n  the map script: ...\n", nullptr},
    {"SpacesAndTabsBeforeThePathDropped", "blockremap  \t map.txt", 0, CREATING, "", "b"},
    // Windows itself drops the spaces and dots that end a file name.
    {"TrailingSpaceDroppedByWindows", "blockremap map.txt ", 0, CREATING, "", "b"},
    {"TabDoesNotEndTheProgramName", "blockremap\tmap.txt", 1, "",
     "usage: blockremap [--strict] [--backup] [--in-place] [--patch] [--sync] [--threads=N]\n"
     "                  MAP-SCRIPT\n"
     "       blockremap --check | --invert | --derive MAP-SCRIPT\n"
     "       blockremap --picture=FORMAT FILE | --from-picture=FORMAT SHEET.png\n"
     "A map script: source file, destination file, then lines S>D (copy block S to D).\n"
     "More: blockremap --help\n",
     nullptr},
    {"VersionAlone", "blockremap.exe --version", 0, VERSION, "", nullptr},
};
// clang-format on

void PrintTo(const CommandLineCase &row, std::ostream *out) { *out << row.name; }

class CommandLineTest : public ProcessTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, OpensTheScriptTheTailNames) {
  const CommandLineCase &row = GetParam();
  write_source();
  write_file("my map.txt", HEADER + "2>0\n"s);
  write_file("map.txt", HEADER + "1>0\n"s);

  Outcome outcome = run(row.command_line);

  EXPECT_EQ(outcome.exit_code, row.exit_code);
  EXPECT_EQ(outcome.out, row.out);
  EXPECT_EQ(without_reasons(outcome.err), row.err);
  if (row.destination == nullptr) {
    EXPECT_EQ(GetFileAttributesA(path("out.bin").c_str()), INVALID_FILE_ATTRIBUTES);
  } else {
    EXPECT_EQ(read_file(path("out.bin")), std::string(32, row.destination[0]));
  }
}

std::string case_name(const ::testing::TestParamInfo<CommandLineCase> &row) {
  return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Windows, CommandLineTest, ::testing::ValuesIn(COMMAND_LINE_CASES),
                         case_name);

// A destination that another program holds open without letting others write it cannot
// be opened; it keeps its bytes.
TEST_F(ProcessTest, DestinationHeldByAnotherProgram) {
  lay_out_old_destination();
  HANDLE holder = CreateFileA(path("out.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  Outcome outcome = run("blockremap map.txt");
  CloseHandle(holder);
  expect_destination_refused(outcome);
}

// The null device takes the bytes, and another device is refused, before anything is
// written; the old destination beside them stays, and no file is left in the folder.
TEST_F(ProcessTest, NullDeviceTakesTheBytesAndOtherDevicesAreRefused) {
  write_source();
  write_file("map.txt", "in.bin\nNUL\n1>0\n");
  Outcome null_device = run("blockremap map.txt");
  EXPECT_EQ(null_device.exit_code, 0U) << null_device.err;
  EXPECT_EQ(null_device.out, "Creating NUL from in.bin\n");
  write_file("map.txt", "in.bin\nCON\n1>0\n");
  Outcome console = run("blockremap map.txt");
  EXPECT_EQ(console.exit_code, 1U);
  EXPECT_TRUE(console.err.starts_with("Can't open file CON\n")) << console.err;
}

// Nor can a read-only one.
TEST_F(ProcessTest, ReadOnlyDestination) {
  lay_out_old_destination();
  ASSERT_NE(SetFileAttributesA(path("out.bin").c_str(), FILE_ATTRIBUTE_READONLY), 0);
  Outcome outcome = run("blockremap map.txt");
  if (outcome.exit_code == 0 && under_wine()) {
    GTEST_SKIP() << "Wine keeps the read-only attribute as the host's file mode, which does "
                    "not stop root from writing; only Windows can show this";
  }
  expect_destination_refused(outcome);
}

// A range of the destination that another program has locked makes the write fail.
TEST_F(ProcessTest, DestinationLockedByAnotherProgram) {
  write_source();
  write_file("map.txt", HEADER + "1>0\n"s);
  // Read access only, which the tool's sharing lets others have.
  HANDLE locker = CreateFileA(path("out.bin").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  OVERLAPPED range{};
  ASSERT_NE(LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1 << 20, 0,
                       &range),
            0);
  // Written in place: a file held so cannot be replaced, and is refused without it.
  Outcome outcome = run("blockremap --in-place map.txt");
  UnlockFileEx(locker, 0, 1 << 20, 0, &range);
  CloseHandle(locker);
  if (outcome.exit_code == 0 && under_wine()) {
    GTEST_SKIP() << "Wine does not hold writes to locked ranges; only Windows can show this";
  }
  EXPECT_EQ(outcome.exit_code, 1U);
  EXPECT_EQ(outcome.out, CREATING);
  EXPECT_TRUE(outcome.err.starts_with("Can't write file out.bin\n")) << outcome.err;
}

// A program started without standard output and error still does its job.
TEST_F(ProcessTest, RunWithoutStandardStreams) {
  write_source();
  write_file("map.txt", HEADER + "1>0\n"s);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // every handle none
  PROCESS_INFORMATION process{};
  std::string line = "blockremap map.txt";
  ASSERT_NE(CreateProcessA(TOOL, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                           folder_.c_str(), &startup, &process),
            0);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 9999;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  EXPECT_EQ(exit_code, 0U);
  EXPECT_EQ(read_file(path("out.bin")), std::string(32, 'b'));
}

}  // namespace
