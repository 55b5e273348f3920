// The size and position of a script read from a regular file, as every platform's file
// layer must give them: one check shared by the tests of each.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "files/script_file.h"

// 20 bytes in three lines; the CR LF reads as one LF, yet counts as the two bytes taken.
inline constexpr char POSITION_SCRIPT[] = "in.bin\r\nout.bin\n1>0\n";

// Opens file, which holds POSITION_SCRIPT, and checks its size and the bytes taken before
// the first line, after it and after the last.
inline void expect_size_and_position(const std::string &file, int64_t chunk) {
  ScriptFile *script = script_open(file.c_str(), chunk);
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script_size(script), 20);
  EXPECT_EQ(script_bytes_taken(script), 0);
  char line[64];
  script_read_line(line, sizeof line, script);
  EXPECT_EQ(script_bytes_taken(script), 8);
  script_read_line(line, sizeof line, script);
  script_read_line(line, sizeof line, script);
  EXPECT_EQ(script_bytes_taken(script), 20);
  script_close(script);
}
