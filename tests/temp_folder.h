// A fresh folder for each test, removed afterwards, with small file helpers: the one
// fixture of every test that makes files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempFolderTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "blockremap.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }

  // Links in the folder are removed, never followed.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const std::string &name) const { return folder_ + "/" + name; }

  std::string write_file(const std::string &name, const std::string &bytes) const {
    std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    return file;
  }

  static void write_bytes_to(const std::string &file, const std::string &bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  static std::string read_file(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // True when the file system of the folder leaves a stretch that no write touched as a
  // hole: a byte written 16 MiB in must leave less than 1 MiB allocated.
  bool folder_keeps_holes() const {
    std::string probe = path("hole-probe");
    int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    struct stat status;
    bool sparse = pwrite(fd, "x", 1, off_t{1} << 24) == 1 && fstat(fd, &status) == 0 &&
                  status.st_blocks * 512 < (1 << 20);
    close(fd);
    unlink(probe.c_str());
    return sparse;
  }

  std::string folder_;
};

inline constexpr char HOLES_NEEDED[] = "a file system that keeps holes in the temporary folder";
