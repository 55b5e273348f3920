// A fresh folder for each test of the Windows build, removed afterwards, with small file
// helpers over Win32.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class WindowsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string &name) const { return folder_ + "\\" + name; }

  // Writes bytes into the file name of the folder; returns its path.
  std::string write_file(const std::string &name, const std::string &bytes) const;

  // The whole content of a file, or a description of why it has none.
  static std::string read_file(const std::string &file);

  std::string folder_;
};

// count bytes at offset of a file, through a handle of its own.
std::string read_file_at(const std::string &file, int64_t offset, int64_t count);

// True when the tests run under Wine, whose files are the host's: some rules of Windows
// (locked ranges, the read-only attribute for root) are the host's there.
bool under_wine();

// Makes a folder at a path of any length. False on failure.
bool make_folder(const std::string &folder);

// Removes a folder and everything in it.
void remove_folder(const std::string &folder);
