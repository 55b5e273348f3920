// The end-to-end tests against the Windows build: when BLOCKREMAP_WINDOWS_EXE names
// blockremap.exe, a run of the tool under test becomes a run of that program under Wine,
// started by launch.exe with the command line the arguments make when typed, byte for
// byte. Cases that need what only Linux has are skipped, with the reason.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef BLOCKREMAP_WINDOWS_EXE
inline constexpr bool TESTING_WINDOWS_BUILD = true;
#else
inline constexpr bool TESTING_WINDOWS_BUILD = false;
#endif

// When program is the tool under test and the Windows build is tested, makes the run one
// of Wine's loader with launch.exe, which starts blockremap.exe with the program name
// "blockremap" and the arguments joined by a space each. The command line goes into a
// file in base; *launcher holds the loader's path for *program.
void route_to_windows_build(const std::string &base, const char **program,
                            std::vector<std::string> *argv, std::string *launcher);

// A run routed to the Windows build whose Wine failed at its own ending, after the
// program's (the loader's assertion at exit, exit code 127, its line last on standard
// error), takes the exit code launch.exe recorded for the program, and that line is
// dropped. Any other outcome is left as it is.
void settle_wine_ending(const std::string &base, int *exit_code, std::string *err);

// Ends the test as skipped when the Windows build is under test, saying why.
#define SKIP_FOR_WINDOWS_BUILD(reason)                           \
  do {                                                           \
    if (TESTING_WINDOWS_BUILD)                                   \
      GTEST_SKIP() << "not for the Windows build: " << (reason); \
  } while (false)

inline constexpr char NEEDS_STRACE[] = "strace injects the failures, a Linux tool";
inline constexpr char NEEDS_SIZE_LIMIT[] = "RLIMIT_FSIZE, a file size limit, is Linux's";
inline constexpr char NEEDS_FIFO[] = "FIFOs are Linux's; Windows pipes have tests of their own";
inline constexpr char NEEDS_DEV_FULL[] = "/dev/full is a Linux device";
