// The file layer over Win32: the script, the source and the destination opened by path
// as the tool opens them, read and written through handles, their identity, and the
// sharing a destination allows others.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/destination_file.h"
#include "files/script_file.h"
#include "files/source_file.h"
#include "platform/path.h"
#include "tests/destination_support.h"
#include "tests/script_position.h"
#include "tests/windows/windows_folder.h"

namespace {

using namespace std::string_literals;

struct FileLayerTest : WindowsFolderTest {
  // A source that holds bytes, for the destination's copies; open until source_close.
  SourceFile *source_of(const std::string &bytes) const {
    return source_open(write_file("in.bin", bytes).c_str(), DEFAULT_FILE_LIMITS);
  }
};

constexpr int64_t CHUNK = 4096;

std::vector<std::string> lines_of(ScriptFile *script) {
  std::vector<std::string> lines;
  char line[64];
  while (script_read_line(line, sizeof line, script) > 0) {
    lines.emplace_back(line);
  }
  return lines;
}

// The text rules over a handle, a CR LF pair split between two reads included.
TEST_F(FileLayerTest, ScriptReadsAsText) {
  struct Row {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // clang-format off
  const Row rows[] = {
      {"a\r\nb\r\n",                           {"a\n", "b\n"}},
      {"a\rb\n",                               {"a\rb\n"}},
      {"a\nb\x1a" "c\n",                       {"a\n", "b"}},
  };
  // clang-format on
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes.substr(0, 16)));
    ScriptFile *script = script_open(write_file("map.txt", row.bytes).c_str(), CHUNK);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(lines_of(script), row.lines);
    EXPECT_FALSE(script_error(script));
    script_close(script);
  }
  // Across the piece boundary at 4096: the CR is the last byte of the first read.
  ScriptFile *script =
      script_open(write_file("map.txt", std::string(4095, 'x') + "\r\ny\n").c_str(), CHUNK);
  ASSERT_NE(script, nullptr);
  char line[8192];
  EXPECT_EQ(script_read_line(line, sizeof line, script), 4096);
  EXPECT_EQ(std::string(line + 4090), "xxxxx\n");
  EXPECT_EQ(script_read_line(line, sizeof line, script), 2);
  EXPECT_EQ(std::string(line), "y\n");
  script_close(script);
}

TEST_F(FileLayerTest, ScriptSizeAndPosition) {
  expect_size_and_position(write_file("map.txt", POSITION_SCRIPT), CHUNK);
}

// A named pipe has neither a size nor a position, and its writer's close ends it.
TEST_F(FileLayerTest, ScriptFromANamedPipe) {
  std::string name = R"(\\.\pipe\blockremap-test-)" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  ScriptFile *script = script_open(name.c_str(), CHUNK);
  ASSERT_NE(script, nullptr);
  DWORD written = 0;
  ASSERT_NE(WriteFile(server, "a\r\nb\n", 5, &written, nullptr), 0);
  CloseHandle(server);
  EXPECT_EQ(script_size(script), -1);
  EXPECT_EQ(script_bytes_taken(script), -1);
  EXPECT_EQ(lines_of(script), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_FALSE(script_error(script));
  script_close(script);
}

// Folders, missing files and missing folders open as none of the three files.
TEST_F(FileLayerTest, OpenFailures) {
  ASSERT_NE(CreateDirectoryA(path("folder").c_str(), nullptr), 0);
  for (const std::string &name : {path("folder"), path("absent"), path("no\\file"), ""s}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(script_open(name.c_str(), CHUNK), nullptr);
    EXPECT_EQ(source_open(name.c_str(), DEFAULT_FILE_LIMITS), nullptr);
  }
  // A missing destination is created; only one that cannot be makes no file.
  for (const std::string &name : {path("folder"), path("no\\file"), ""s}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(destination_open(name.c_str(), DEFAULT_FILE_LIMITS), nullptr);
  }
  EXPECT_FALSE(path_is_taken(path("absent").c_str()));
  EXPECT_FALSE(path_is_taken(path("no\\file").c_str()));
  EXPECT_TRUE(path_is_taken(path("folder").c_str()));
}

// Offsets past 4 GiB reach their bytes, in either plan of the source.
TEST_F(FileLayerTest, SourceReadsBeyondFourGibibytes) {
  constexpr int64_t FAR_OFFSET = (int64_t{5} << 30) + 64;
  std::string file = write_file("in.bin", "");
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(FAR_OFFSET & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(FAR_OFFSET >> 32);
  DWORD written = 0;
  BOOL made = WriteFile(handle, "far block", 9, &written, &at);
  CloseHandle(handle);
  ASSERT_NE(made, 0);

  FileLimits paged = DEFAULT_FILE_LIMITS;
  paged.source_page_size = 4096;
  paged.source_cache_pages = 4;
  SourceFile *source = source_open(file.c_str(), paged);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source_size(source), FAR_OFFSET + 9);
  unsigned char bytes[12];
  EXPECT_TRUE(source_read(source, FAR_OFFSET, bytes, 12));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 12), "far block\xFF\xFF\xFF");
  std::vector<unsigned char> direct(16);
  int system_error = 0;
  EXPECT_TRUE(source_read_shared(source, FAR_OFFSET - 4, direct.data(), 16, &system_error));
  EXPECT_EQ(std::string(direct.begin(), direct.end()), "\0\0\0\0far block\xFF\xFF\xFF"s);
  EXPECT_FALSE(source_error(source));
  source_close(source);
}

// The destination opens without being emptied, so that the run can first compare it
// with the files read; its old bytes stay until its first write, at the close here; one
// abandoned before that stays as it was, and one the open made goes again.
TEST_F(FileLayerTest, DestinationOpensKeepsThenEmptiesAndWrites) {
  std::string file = write_file("out.bin", "older bytes, more than the new ones");
  const char block[] = "0123456789abcdef0123456789ABCDEF";
  SourceFile *source = source_of(block);
  ASSERT_NE(source, nullptr);
  DestinationFile *destination = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_copy_block(destination, 2, source, 0);
  EXPECT_EQ(read_file(file), "older bytes, more than the new ones");
  destination_abandon(destination);
  EXPECT_EQ(read_file(file), "older bytes, more than the new ones");

  std::string made = path("made.bin");
  destination = destination_open(made.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_abandon(destination);
  EXPECT_EQ(GetFileAttributesA(made.c_str()), INVALID_FILE_ATTRIBUTES);

  destination = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_copy_block(destination, 2, source, 0);
  EXPECT_EQ(destination_close(destination), 0);
  source_close(source);
  EXPECT_EQ(read_file(file), std::string(64, '\0') + block);
}

// A far block makes a file of its length at once, written at an offset past 4 GiB.
TEST_F(FileLayerTest, FarDestinationBlock) {
  constexpr int64_t BLOCK = 200000000;  // 6.4 GB
  std::string file = path("out.bin");
  const char block[] = "the far block, thirty-two bytes!";
  SourceFile *source = source_of(block);
  ASSERT_NE(source, nullptr);
  DestinationFile *destination = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_copy_block(destination, BLOCK, source, 0);
  EXPECT_EQ(destination_close(destination), 0);
  source_close(source);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_NE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data), 0);
  EXPECT_EQ((int64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, (BLOCK + 1) * 32);
  EXPECT_EQ(read_file_at(file, BLOCK * 32, 32), block);
  EXPECT_EQ(read_file_at(file, BLOCK * 32 - 4096, 4096), std::string(4096, '\0'));
}

// The spill beside the destination is a file of its own, written and read back by
// offset, and gone once closed.
TEST_F(FileLayerTest, TemporaryFileBesideGoesAtItsClose) {
  std::string file = path("out.bin");
  NativeFile spill = temporary_file_beside(file.c_str());
  ASSERT_NE(spill, NO_FILE);
  unsigned char bytes[] = "spilled pairs";
  struct iovec iov = {.iov_base = bytes, .iov_len = sizeof bytes};
  EXPECT_TRUE(pwritev_full(spill, &iov, 1, 4096));
  unsigned char back[sizeof bytes] = {};
  EXPECT_EQ(pread_full(spill, back, sizeof back, 4096), static_cast<int64_t>(sizeof back));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back)), "spilled pairs");
  EXPECT_TRUE(close_file(spill));
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA((folder_ + "\\out.bin*").c_str(), &found);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
  }
}

// Others may read the destination while it is written, but not write it.
// The destination as --in-place opens it: the file itself.
DestinationFile *open_in_place(const std::string &file) {
  DestinationPlace place{};
  OpenFailure refusal{};
  if (!destination_place(file.c_str(), true, false, UNKNOWN_READERS, &place, &refusal)) {
    return nullptr;
  }
  return destination_open_at(place, DEFAULT_FILE_LIMITS, nullptr);
}

// Replaced whole: the new file is written beside the old one, which keeps its bytes
// until the close puts the new one in its place; abandoned, the new file goes and
// nothing is left beside the old one.
TEST_F(FileLayerTest, DestinationReplacedWholeAtTheClose) {
  std::string file = write_file("out.bin", "old bytes");
  const char block[] = "0123456789abcdef0123456789ABCDEF";
  ASSERT_TRUE(make_folder(path("sub")));  // the source's, apart from what is counted below
  SourceFile *source = source_open(write_file("sub\\in.bin", block).c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(source, nullptr);
  DestinationFile *abandoned = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(abandoned, nullptr);
  destination_copy_block(abandoned, 0, source, 0);
  destination_abandon(abandoned);
  EXPECT_EQ(read_file(file), "old bytes");
  DestinationFile *destination = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_copy_block(destination, 0, source, 0);
  EXPECT_TRUE(destination_finish(destination));
  EXPECT_EQ(read_file(file), "old bytes");
  EXPECT_EQ(destination_close(destination), 0);
  source_close(source);
  EXPECT_EQ(read_file(file), block);
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(path("*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  int files = 0;
  do {
    files += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
  } while (FindNextFileA(search, &found) != 0);
  FindClose(search);
  EXPECT_EQ(files, 1) << "a new file was left beside the destination";
}

TEST_F(FileLayerTest, DestinationSharedForReadingOnly) {
  std::string file = write_file("out.bin", "old bytes");
  DestinationFile *destination = open_in_place(file);
  ASSERT_NE(destination, nullptr);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE reader = CreateFileA(file.c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  HANDLE writer = CreateFileA(file.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) {
    CloseHandle(reader);
  }
  if (writer != INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
  }
  EXPECT_EQ(destination_close(destination), 0);
}

// A file that another holds without sharing it for writing, or for its replacing, does
// not open as a destination.
TEST_F(FileLayerTest, DestinationHeldByAnotherDoesNotOpen) {
  std::string held = write_file("held.bin", "held");
  HANDLE holder =
      CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(destination_open(held.c_str(), DEFAULT_FILE_LIMITS), nullptr);
  CloseHandle(holder);
}

// Nor does a read-only file.
TEST_F(FileLayerTest, ReadOnlyDestinationDoesNotOpen) {
  std::string read_only = write_file("read-only.bin", "kept");
  ASSERT_NE(SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  DestinationFile *destination = destination_open(read_only.c_str(), DEFAULT_FILE_LIMITS);
  if (destination != nullptr && under_wine()) {
    destination_abandon(destination);
    GTEST_SKIP() << "Wine keeps the read-only attribute as the host's file mode, which does "
                    "not stop root from writing; only Windows can show this";
  }
  EXPECT_EQ(destination, nullptr);
  EXPECT_EQ(read_file(read_only), "kept");
}

// Another path to the file, a hard link, and the open file all name one file; another
// file does not.
TEST_F(FileLayerTest, IdentityByVolumeAndFileIndex) {
  std::string file = write_file("in.bin", "source");
  std::string other = write_file("other.bin", "other");
  ASSERT_NE(CreateDirectoryA(path("sub").c_str(), nullptr), 0);
  ASSERT_NE(CreateHardLinkA(path("hard.bin").c_str(), file.c_str(), nullptr), 0);
  SourceFile *source = source_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(source, nullptr);
  FileIdentity open = source_identity(source);
  EXPECT_TRUE(open.known);
  EXPECT_TRUE(same_file(open, identity_of_path(file.c_str())));
  EXPECT_TRUE(same_file(open, identity_of_path(path("sub\\..\\in.bin").c_str())));
  EXPECT_TRUE(same_file(open, identity_of_path(path("hard.bin").c_str())));
  EXPECT_FALSE(same_file(open, identity_of_path(other.c_str())));
  EXPECT_FALSE(identity_of_path(path("absent").c_str()).known);
  source_close(source);
}

// A range that another handle has locked makes the write fail, and the close says so.
TEST_F(FileLayerTest, WriteIntoALockedRangeFails) {
  std::string file = write_file("out.bin", "old bytes");
  DestinationFile *destination = open_in_place(file);
  ASSERT_NE(destination, nullptr);
  HANDLE locker = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  OVERLAPPED range{};
  ASSERT_NE(LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1 << 20, 0,
                       &range),
            0);
  SourceFile *source = source_of(std::string(32, '\1'));
  ASSERT_NE(source, nullptr);
  destination_copy_block(destination, 0, source, 0);
  int closed = destination_close(destination);
  source_close(source);
  UnlockFileEx(locker, 0, 1 << 20, 0, &range);
  CloseHandle(locker);
  if (closed == 0 && under_wine()) {
    GTEST_SKIP() << "Wine does not hold writes to locked ranges; only Windows can show this";
  }
  EXPECT_EQ(closed, -1);
}

// Paths longer than 260 characters open, as the manifest of the tool allows on Windows.
TEST_F(FileLayerTest, PathsLongerThan260Characters) {
  std::string folder = folder_;
  while (folder.size() < 300) {
    folder += "\\" + std::string(60, 'd');
    ASSERT_TRUE(make_folder(folder)) << GetLastError();
  }
  std::string file = folder + "\\map.txt";
  SourceFile *source = source_of("in.bin\r\nout.bin\r\n1>2\r\n3>4\r\n5>6\r\n");  // a block
  ASSERT_NE(source, nullptr);
  DestinationFile *destination = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr) << GetLastError();
  destination_copy_block(destination, 0, source, 0);
  EXPECT_EQ(destination_close(destination), 0);
  source_close(source);
  ScriptFile *script = script_open(file.c_str(), CHUNK);
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(lines_of(script),
            (std::vector<std::string>{"in.bin\n", "out.bin\n", "1>2\n", "3>4\n", "5>6\n"}));
  script_close(script);
  EXPECT_TRUE(path_is_taken(file.c_str()));
}

}  // namespace
