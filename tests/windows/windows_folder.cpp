// Folders and files for the tests of the Windows build.
#include "tests/windows/windows_folder.h"

#include <cstdio>

// Gives each test its own directory under the system's temporary path, with helpers that fill,
// read and delete it. SetUp stores folder_ only once CreateDirectoryA has succeeded, so a
// non-empty folder_ tells TearDown there is a directory to remove. Names join the process id to a
// counter kept across tests, so a name already taken costs one more attempt, up to 100.
void WindowsFolderTest::SetUp() {
  char temp[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof temp, temp);
  ASSERT_GT(length, 0U);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, "blockremap-%lu-%u", GetCurrentProcessId(), ++counter);
    std::string folder = std::string(temp) + name;
    if (CreateDirectoryA(folder.c_str(), nullptr) != 0) {
      folder_ = folder;
      return;
    }
  }
  FAIL() << "no fresh folder in " << temp;
}

void WindowsFolderTest::TearDown() {
  if (!folder_.empty()) {
    remove_folder(folder_);
  }
}

bool under_wine() {
  // ntdll.dll is already loaded in a Windows process, so no reference is taken or released; Wine's
  // copy exports this extra function.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Through the W function, which takes paths longer than 260 characters where the A
// function may not.
bool make_folder(const std::string &folder) {
  // The length -1 converts the terminating null too, hence the extra element; a failed conversion
  // returns 0 and yields false.
  std::wstring wide(folder.size() + 1, L'\0');
  int length = MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, wide.data(),
                                   static_cast<int>(wide.size()));
  return length > 0 && CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

void remove_folder(const std::string &folder) {
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((folder + "\\*").c_str(), &entry);
  while (listing != INVALID_HANDLE_VALUE) {
    std::string name = entry.cFileName;
    std::string path = folder;
    path.append("\\").append(name);
    // Following these two entries would recurse into the same folder or climb to its parent.
    if (name != "." && name != "..") {
      // DeleteFileA refuses a read-only file, such as the one ReadOnlyDestination leaves.
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_folder(path);
      } else {
        DeleteFileA(path.c_str());
      }
    }
    if (FindNextFileA(listing, &entry) == 0) {
      FindClose(listing);
      break;
    }
  }
  RemoveDirectoryA(folder.c_str());
}

std::string WindowsFolderTest::write_file(const std::string &name, const std::string &bytes) const {
  std::string file = path(name);
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << file;
  DWORD written = 0;
  // Empty content skips the write, and written stays 0, which still equals the size.
  EXPECT_TRUE(bytes.empty() || WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                                         &written, nullptr) != 0);
  EXPECT_EQ(written, bytes.size());
  CloseHandle(handle);
  return file;
}

std::string WindowsFolderTest::read_file(const std::string &file) {
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // The marker makes a comparison with expected bytes fail and show the path.
    return "<missing " + file + ">";
  }
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(handle, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) {
    bytes.append(chunk, got);
  }
  CloseHandle(handle);
  return bytes;
}

std::string read_file_at(const std::string &file, int64_t offset, int64_t count) {
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return "";
  }
  std::string bytes(static_cast<size_t>(count), '\0');
  OVERLAPPED at{};
  // The 64-bit offset is split into halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFU);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (ReadFile(handle, bytes.data(), static_cast<DWORD>(count), &got, &at) == 0) {
    got = 0;
  }
  CloseHandle(handle);
  // Cuts the buffer to what was read: offset 8 and count 4 in a 10-byte file give 2 bytes.
  bytes.resize(got);
  return bytes;
}
