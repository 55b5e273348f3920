// Files and runs of a program for the end-to-end tests.
#include "tests/tool_run.h"
#include "tests/windows_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "tests/needs.h"

using namespace std::string_literals;

namespace {

// A descriptor for an output stream of the child, closed on exec; -1 for a closed stream.
int output_end(StreamEnd end, const std::string &path, bool *failed) {
  int fd = -1;
  int pipe_ends[2] = {-1, -1};
  switch (end) {
    case StreamEnd::captured:
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      break;
    case StreamEnd::pipe_without_reader:
      if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
        close(pipe_ends[0]);
        fd = pipe_ends[1];
      }
      break;
    case StreamEnd::full_device:
      fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case StreamEnd::closed:
      return -1;
  }
  *failed = *failed || fd < 0;
  return fd;
}

// Puts fd at target, or closes target when fd is -1.
bool place(int fd, int target) { return fd < 0 ? close(target) == 0 : dup2(fd, target) == target; }

// Points standard input at /dev/null and standard output and error where the setup says:
// every end is opened first, then put in place, so that none takes another's number.
bool redirect_streams(const ChildSetup &setup, const std::string &out_path,
                      const std::string &err_path) {
  bool failed = false;
  int in = setup.input_closed ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  failed = !setup.input_closed && in < 0;
  int out = output_end(setup.out, out_path, &failed);
  int err = output_end(setup.err, err_path, &failed);
  return !failed && place(in, 0) && place(out, 1) && place(err, 2);
}

// In the child, before exec: its own process group, so that a hung run can be killed
// whole (strace and the tool under it), then the limits the setup asks for.
bool prepare_child(const ChildSetup &setup) {
  if (setpgid(0, 0) != 0) {
    return false;
  }
  if (!setup.leak_check) {
    const char *options = getenv("ASAN_OPTIONS");
    std::string joined = options != nullptr && *options != '\0' ? options + std::string(":") : "";
    setenv("ASAN_OPTIONS", (joined + "detect_leaks=0").c_str(), 1);
  }
  // A disposition set here would outlive exec: the tool meets every signal as a shell
  // hands it over, at its default action, and must deal with SIGXFSZ and SIGPIPE itself.
  for (int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) {
    signal(signal_number, SIG_DFL);
  }
  if (setup.file_size_limit >= 0) {
    auto limit = static_cast<rlim_t>(setup.file_size_limit);
    struct rlimit file_size = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
      return false;
    }
  }
  for (const std::string &entry : setup.environment) {
    size_t equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  if (setup.address_space_limit >= 0) {
    auto limit = static_cast<rlim_t>(setup.address_space_limit);
    struct rlimit address_space = {limit, limit};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) {
      return false;
    }
  }
  if (setup.data_limit >= 0) {
    auto limit = static_cast<rlim_t>(setup.data_limit);
    struct rlimit data = {limit, limit};
    if (setrlimit(RLIMIT_DATA, &data) != 0) {
      return false;
    }
  }
  // Set before exec, the limit is the new program's stack size.
  if (setup.stack_limit >= 0) {
    auto limit = static_cast<rlim_t>(setup.stack_limit);
    struct rlimit stack = {limit, limit};
    if (setrlimit(RLIMIT_STACK, &stack) != 0) {
      return false;
    }
  }
  return true;
}

// In the child, once its streams are in place: the user the setup asks for, its
// supplementary groups dropped, the group first, as only root may change it.
bool become_user(const ChildSetup &setup) {
  if (setup.user < 0) {
    return true;
  }
  auto id = static_cast<uid_t>(setup.user);
  return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(id)) == 0 && setuid(id) == 0;
}

void pause_briefly(long milliseconds) {
  struct timespec pause = {0, milliseconds * 1000000};
  nanosleep(&pause, nullptr);
}

// Waits for the child, polling, and kills its process group once the deadline passes.
int wait_for(pid_t child) {
  int status = 0;
  long waited_ms = 0;
  long step_ms = 1;
  for (;;) {
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      break;
    }
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << strerror(errno);
      return -1;
    }
    if (waited_ms >= RUN_DEADLINE_SECONDS * 1000L) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the run had not ended after " << RUN_DEADLINE_SECONDS
                    << " s and was killed: it hangs";
      return -1;
    }
    pause_briefly(step_ms);
    waited_ms += step_ms;
    step_ms = step_ms < 20 ? step_ms * 2 : step_ms;
  }
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the tool was killed by signal " << WTERMSIG(status) << " ("
                  << strsignal(WTERMSIG(status)) << ")";
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

bool write_bytes(const std::string &path, const std::string &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && written;
}

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The whole content of a small file, or a description of why it has none.
std::string read_bytes(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return "<missing " + path + ">";
  }
  if (info.st_size > LARGEST_READ) {
    return "<" + path + " has " + std::to_string(info.st_size) + " bytes>";
  }
  std::string bytes;
  FILE *file = fopen(path.c_str(), "rb");
  char chunk[4096];
  size_t count = 0;
  while (file != nullptr && (count = fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.append(chunk, count);
  }
  if (file != nullptr) {
    fclose(file);
  }
  return bytes;
}

// count bytes at offset, read without touching the rest of a large file.
std::string read_at(const std::string &path, int64_t offset, int64_t count) {
  std::string bytes(static_cast<size_t>(count), '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), bytes.size(), offset);
  if (fd >= 0) {
    close(fd);
  }
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

bool write_at(int fd, const std::string &bytes, int64_t offset) {
  return pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

// Empty when both are equal; otherwise where they first differ.
std::string byte_difference(const std::string &expected, const std::string &actual) {
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
    at++;
  }
  if (at == expected.size() && at == actual.size()) {
    return "";
  }
  return "expected " + std::to_string(expected.size()) + " bytes, got " +
         std::to_string(actual.size()) + "; first difference at byte " + std::to_string(at) +
         " (block " + std::to_string(static_cast<int64_t>(at) / BLOCK) + ")";
}

std::string find_on_path(const char *name) {
  const char *path = getenv("PATH");
  std::string folders = path == nullptr ? "" : path;
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    end = end == std::string::npos ? folders.size() : end;
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::vector<std::string> failing_calls(const std::string &calls, const std::string &error,
                                       const std::string &when, const std::string &file,
                                       const std::string &log) {
  static const std::map<std::string, int> ERRORS = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EFBIG", EFBIG}, {"EDQUOT", EDQUOT}};
  auto error_number = ERRORS.find(error);
  EXPECT_NE(error_number, ERRORS.end()) << "no such error here: " << error;
  std::vector<std::string> environment = {
      "LD_PRELOAD="s + FAIL_CALLS_LIBRARY, "FAIL_CALLS=" + calls,
      "FAIL_ERROR=" + std::to_string(error_number != ERRORS.end() ? error_number->second : EIO),
      "FAIL_WHEN=" + when, "FAIL_FILE=" + file};
  if (!log.empty()) {
    environment.push_back("FAIL_LOG=" + log);
  }
  return environment;
}

bool strace_usable() {
  static int usable = -1;
  if (usable < 0) {
    std::string strace = find_on_path("strace");
    int status = -1;
    pid_t child = strace.empty() ? -1 : fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 1);
      dup2(null, 2);
      execl(strace.c_str(), "strace", "-o", "/dev/null", "/bin/true", static_cast<char *>(nullptr));
      _exit(127);
    }
    usable = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
  }
  return usable == 1;
}

Outcome run_program(const std::string &base, const std::string &work, const char *program,
                    std::vector<std::string> argv, const ChildSetup &setup) {
  std::string launcher;
  route_to_windows_build(base, &program, &argv, &launcher);  // the Windows build, under Wine
  std::string out_path = base + "/stdout";
  std::string err_path = base + "/stderr";
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string &argument : argv) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (prepare_child(setup) && redirect_streams(setup, out_path, err_path) && become_user(setup) &&
        chdir(work.c_str()) == 0) {
      execv(program, pointers.data());
    }
    _exit(127);
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed: " << strerror(errno);
    return {-1, "", ""};
  }
  int exit_code = wait_for(child);
  std::string err = setup.err == StreamEnd::captured ? read_bytes(err_path) : "";
  settle_wine_ending(base, &exit_code, &err);
  return {exit_code, setup.out == StreamEnd::captured ? read_bytes(out_path) : "", err};
}

void EndToEnd::SetUp() {
  ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
  work_ = path("work");
  ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
}

// ---- The source, and the destination a script makes of it ----

const std::string &source_bytes() {
  static const std::string bytes = [] {
    std::string made(static_cast<size_t>(SOURCE_BLOCKS * BLOCK + 4), '\0');
    for (size_t at = 0; at < made.size(); at++) {
      made[at] = static_cast<char>(1 + ((at * 2654435761U) >> 13) % 254);
    }
    // The first two bytes of a block name it, so that no two blocks are alike.
    for (int64_t k = 0; k <= SOURCE_BLOCKS; k++) {
      made[static_cast<size_t>(k * BLOCK)] = static_cast<char>(1 + k % 254);
      made[static_cast<size_t>(k * BLOCK + 1)] = static_cast<char>(1 + k / 254);
    }
    return made;
  }();
  return bytes;
}

std::string block_of(const std::string &source, int64_t k) {
  std::string bytes;
  for (int64_t at = k * BLOCK; at < (k + 1) * BLOCK; at++) {
    bytes += at < static_cast<int64_t>(source.size()) ? source[static_cast<size_t>(at)] : '\xFF';
  }
  return bytes;
}

std::string destination_of(const std::vector<Mapping> &mappings, const std::string &source) {
  std::string bytes;
  for (const Mapping &mapping : mappings) {
    auto at = static_cast<size_t>(mapping.to * BLOCK);
    if (bytes.size() < at + BLOCK) {
      bytes.resize(at + BLOCK, '\0');
    }
    bytes.replace(at, BLOCK, block_of(source, mapping.from));
  }
  return bytes;
}

std::string lines_of(const std::vector<Mapping> &mappings) {
  std::string lines;
  for (const Mapping &mapping : mappings) {
    lines += std::to_string(mapping.from) + ">" + std::to_string(mapping.to) + "\n";
  }
  return lines;
}

std::string blocks_of(const std::string &list) {
  std::string bytes;
  for (const char *at = list.c_str(); *at != '\0';) {
    char *end = nullptr;
    if (*at == '-') {
      bytes += std::string(BLOCK, '\0');
      end = const_cast<char *>(at + 1);
    } else {
      bytes += block_of(source_bytes(), strtoll(at, &end, 10));
    }
    at = end + strspn(end, " ");
  }
  return bytes;
}

std::vector<Mapping> in_order(int64_t count) {
  std::vector<Mapping> mappings;
  for (int64_t k = 0; k < count; k++) {
    mappings.push_back({k % SOURCE_BLOCKS, k});
  }
  return mappings;
}

std::string list_of(const std::vector<Mapping> &mappings) {
  std::vector<std::string> places;
  for (const Mapping &mapping : mappings) {
    auto at = static_cast<size_t>(mapping.to);
    if (places.size() <= at) {
      places.resize(at + 1, "-");
    }
    places[at] = std::to_string(mapping.from);
  }
  std::string list;
  for (const std::string &place : places) {
    list += (list.empty() ? "" : " ") + place;
  }
  return list;
}

// ---- The folder around a run ----

std::map<std::string, std::string> folder_contents(const std::string &folder) {
  std::map<std::string, std::string> contents;
  DIR *listing = opendir(folder.c_str());
  while (listing != nullptr) {
    dirent *entry = readdir(listing);
    if (entry == nullptr) {
      break;
    }
    std::string name = entry->d_name;
    std::string path = folder;
    path += "/";
    path += name;
    struct stat info;
    if (name == "." || name == ".." || lstat(path.c_str(), &info) != 0) {
      continue;
    }
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    size_t target_length = length > 0 ? static_cast<size_t>(length) : 0;
    if (S_ISLNK(info.st_mode)) {
      contents[name] = "link to " + std::string(target, target_length);
    } else if (S_ISREG(info.st_mode)) {
      contents[name] = read_bytes(path);
    } else {
      contents[name] = "mode " + std::to_string(info.st_mode);
    }
  }
  if (listing != nullptr) {
    closedir(listing);
  }
  return contents;
}

std::string changes_besides(const std::map<std::string, std::string> &before,
                            const std::map<std::string, std::string> &after,
                            const std::string &allowed) {
  std::string changes;
  std::map<std::string, std::string> all = before;
  all.insert(after.begin(), after.end());
  for (const auto &[name, unused] : all) {
    auto was = before.find(name);
    auto is = after.find(name);
    bool same = was != before.end() && is != after.end() && was->second == is->second;
    if (name != allowed && !same) {
      changes += (changes.empty() ? "" : ", ") + name;
    }
  }
  return changes;
}

std::vector<std::string> under_strace(const std::string &option, const std::string &file,
                                      const std::string &log,
                                      const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"strace", "-f", "-o", log, "-e", option, "-P", file, TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// ---- Whole runs, one row each ----

void PrintTo(const ToolRow &row, std::ostream *out) { *out << row.name; }

std::string row_name(const ::testing::TestParamInfo<ToolRow> &row) { return row.param.name; }

namespace {

constexpr mode_t OLD_DESTINATION_MODE = 0604;

// Writes the script, the source and the row's old destination and FIFO, with links to
// the files read for the same-file rows and a link to the tool by a name with a space.
void lay_out_files(const ToolRow &row, const EndToEnd &folder) {
  ASSERT_TRUE(write_bytes(folder.in_work(row.script_name), row.script));
  if (row.source_name != nullptr) {
    ASSERT_TRUE(write_bytes(folder.in_work(row.source_name), source_bytes()));
  }
  if (!row.old_destination.empty()) {
    ASSERT_TRUE(write_bytes(folder.in_work(row.destination_name), row.old_destination));
    // A mode no file is made with, so that a destination made again in its place shows.
    ASSERT_EQ(chmod(folder.in_work(row.destination_name).c_str(), OLD_DESTINATION_MODE), 0);
  }
  if (row.fifo != nullptr) {
    ASSERT_EQ(mkfifo(folder.in_work(row.fifo).c_str(), 0600), 0);
  }
  ASSERT_EQ(symlink("in.bin", folder.in_work("link.bin").c_str()), 0);
  ASSERT_EQ(symlink("link.bin", folder.in_work("link2.bin").c_str()), 0);
  ASSERT_EQ(symlink("map.txt", folder.in_work("link.txt").c_str()), 0);
  if (exists(folder.in_work("in.bin"))) {
    ASSERT_EQ(link(folder.in_work("in.bin").c_str(), folder.in_work("hard.bin").c_str()), 0);
  }
  if (exists(folder.in_work("map.txt"))) {
    ASSERT_EQ(link(folder.in_work("map.txt").c_str(), folder.in_work("hard.txt").c_str()), 0);
  }
  ASSERT_EQ(symlink(TOOL, folder.in_work(LINKED_TOOL).c_str()), 0);
}

// True when the row's calls fail on the destination, which failing_calls sees through.
bool injects_into_destination(const ToolRow &row) {
  return row.inject != nullptr && strcmp(row.inject_into, row.destination_name) == 0;
}

// The row's inject text, "calls:error=NAME[:when=N]", as failing_calls takes it.
std::vector<std::string> environment_for(const ToolRow &row, const EndToEnd &folder) {
  if (!injects_into_destination(row)) {
    return {};
  }
  std::string inject = row.inject;
  size_t colon = inject.find(':');
  std::string calls = inject.substr(0, colon);
  std::string error;
  std::string when;
  for (size_t at = colon; at != std::string::npos;) {
    size_t next = inject.find(':', at + 1);
    std::string part = inject.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    if (part.starts_with("error=")) {
      error = part.substr(6);
    } else if (part.starts_with("when=")) {
      when = part.substr(5);
    }
    at = next;
  }
  return failing_calls(calls, error, when, folder.in_work(row.inject_into));
}

// The program and its argv for the row: the tool itself, through its link, or under
// strace with the row's calls on one file failing.
std::vector<std::string> command_for(const ToolRow &row, const EndToEnd &folder,
                                     std::string *program) {
  if (row.inject != nullptr && !injects_into_destination(row)) {
    *program = find_on_path("strace");
    return under_strace("inject="s + row.inject, folder.in_work(row.inject_into), "/dev/null",
                        row.args);
  }
  std::vector<std::string> argv = {"blockremap"};
  *program = TOOL;
  if (row.through_link) {
    argv = {"./"s + LINKED_TOOL};
    *program = argv[0];
  }
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  return argv;
}

// The mode of the file at path, or -1 when there is none.
int64_t mode_of(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? int64_t{info.st_mode} : -1;
}

// old_mode: the destination's mode before the run, which one left as it was still has.
void expect_destination(const ToolRow &row, const EndToEnd &folder, int64_t old_mode) {
  std::string destination = folder.in_work(row.destination_name);
  if (row.blocks == "?") {
    return;
  }
  if (!row.made.empty()) {
    EXPECT_EQ(byte_difference(row.made, read_bytes(destination)), "");
  } else if (row.blocks == "!") {
    EXPECT_FALSE(exists(destination)) << "the destination was created";
  } else if (row.blocks == "=") {
    EXPECT_EQ(byte_difference(row.old_destination, read_bytes(destination)), "");
    EXPECT_EQ(mode_of(destination), old_mode) << "the destination's mode changed";
  } else {
    EXPECT_EQ(byte_difference(blocks_of(row.blocks), read_bytes(destination)), "");
  }
}

}  // namespace

namespace {

// Why a row cannot run against the Windows build, or nullptr when it can.
const char *not_for_windows(const ToolRow &row) {
  if (row.inject != nullptr) {
    return NEEDS_STRACE;
  }
  if (row.file_size_limit >= 0) {
    return NEEDS_SIZE_LIMIT;
  }
  if (row.fifo != nullptr) {
    return NEEDS_FIFO;
  }
  if (row.through_link) {
    return "the program name is part of the typed command line there";
  }
  if (row.as_nobody) {
    return "the tool runs as another user by the setuid of POSIX";
  }
  if (row.input_closed) {
    return "Wine, started with no standard input, gives that descriptor to files of its own";
  }
  if (row.script.find("/dev/full") != std::string::npos || row.out_to == StreamEnd::full_device ||
      row.err_to == StreamEnd::full_device) {
    return NEEDS_DEV_FULL;
  }
  if (row.script.find("/dev/null") != std::string::npos) {
    return "/dev/null is a Linux device; NUL is Windows' own, with tests of its own";
  }
  if (row.script.find("/proc/") != std::string::npos) {
    return "a file of /proc, which is Linux's";
  }
  std::string names = std::string(row.script_name) + "\n" + row.destination_name + "\n" +
                      (row.source_name != nullptr ? row.source_name : "") + "\n";
  if (names.find(" \n") != std::string::npos || names.find('\r') != std::string::npos) {
    return "Windows drops the spaces that end a file name and refuses a CR in one";
  }
  if (names.find('>') != std::string::npos) {
    return "Windows refuses a '>' in a file name";
  }
  return nullptr;
}

}  // namespace

namespace {

// A check's summary with the machine's memory budget, which the tool takes from the
// machine it runs on, as BUDGET: "memory: about 1.1 MiB of the BUDGET budget".
std::string with_budget_masked(const std::string &out) {
  const std::string from = " of the ";
  const std::string to = " budget";
  size_t line = out.find("\nmemory: ");
  size_t begin = line == std::string::npos ? line : out.find(from, line);
  size_t end = begin == std::string::npos ? begin : out.find(to, begin);
  if (end == std::string::npos || out.find('\n', line + 1) < end) {
    return out;
  }
  return out.substr(0, begin + from.size()) + "BUDGET" + out.substr(end);
}

// A check's lines of whole paths, "NAME file: PATH", as the build shows them: under Wine
// the paths are of its drives, so that only the line's name is compared there.
std::string paths_for_this_build(const std::string &out) {
  if (!TESTING_WINDOWS_BUILD) {
    return out;
  }
  std::string result;
  for (size_t begin = 0; begin < out.size();) {
    size_t end = out.find('\n', begin);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(begin, end - begin);
    size_t key = line.find(" file: ");
    if (key != std::string::npos && line.find(':') == key + 5) {
      line = line.substr(0, key + 7) + "...\n";
    }
    result += line;
    begin = end;
  }
  return result;
}

}  // namespace

std::string for_this_build(const std::string &err) {
  if (!TESTING_WINDOWS_BUILD) {
    return err;
  }
  std::string result;
  for (size_t begin = 0; begin < err.size();) {
    size_t end = err.find('\n', begin);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(begin, end - begin);
    // The role, of a script of any name ("  the source (line 1 of proj/map.txt): "), and
    // "..." for the reason.
    size_t reason = std::string::npos;
    if (line.starts_with(AS_SCRIPT)) {
      reason = strlen(AS_SCRIPT);
    } else if (line.starts_with("  the source (line 1 of ") ||
               line.starts_with("  the destination (line 2 of ")) {
      size_t closing = line.find("): ");
      reason = closing == std::string::npos ? closing : closing + 3;
    }
    if (reason != std::string::npos) {
      line = line.substr(0, reason) + "...\n";
    }
    result += line;
    begin = end;
  }
  return result;
}

std::string with_work_folder(const std::string &text, const EndToEnd &folder) {
  std::string path = real_path(folder.work_);
  std::string result = text;
  for (size_t at = result.find(WORK_FOLDER); at != std::string::npos;
       at = result.find(WORK_FOLDER, at + path.size())) {
    result.replace(at, strlen(WORK_FOLDER), path);
  }
  return result;
}

void run_row(const ToolRow &row, const EndToEnd &folder) {
  if (const char *reason = not_for_windows(row)) {
    SKIP_FOR_WINDOWS_BUILD(reason);
  }
  if (row.inject != nullptr && !injects_into_destination(row)) {
    NEEDS(strace_usable(), STRACE_NEEDED);
  }
  if (row.as_nobody) {
    NEEDS(geteuid() == 0, "root, to run the tool as another user");
    // The folders are open to nobody, to be searched and read but not written; the files
    // laid out in them can be read by anyone.
    ASSERT_EQ(chmod(folder.folder_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.work_.c_str(), 0755), 0);
  }
  ASSERT_NO_FATAL_FAILURE(lay_out_files(row, folder));
  std::map<std::string, std::string> before = folder_contents(folder.work_);
  int64_t old_mode = mode_of(folder.in_work(row.destination_name));
  std::string program;
  std::vector<std::string> argv = command_for(row, folder, &program);
  if (row.as_nobody) {
    // The build tree may lie in a folder that only its owner can enter (a clone in a
    // mktemp folder): nobody runs a copy of the tool beside the work folder instead.
    std::string copy = folder.folder_ + "/blockremap";
    std::filesystem::copy_file(program, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    program = copy;
  }
  ChildSetup setup;
  setup.file_size_limit = row.file_size_limit;
  // LeakSanitizer cannot run under ptrace
  setup.leak_check = row.inject == nullptr || injects_into_destination(row);
  setup.environment = environment_for(row, folder);
  setup.out = row.out_to;
  setup.err = row.err_to;
  setup.input_closed = row.input_closed;
  setup.user = row.as_nobody ? NOBODY : -1;

  Outcome outcome = run_program(folder.folder_, folder.work_, program.c_str(), argv, setup);

  EXPECT_EQ(outcome.exit_code, row.exit_code);
  EXPECT_EQ(paths_for_this_build(with_budget_masked(outcome.out)),
            paths_for_this_build(with_work_folder(row.out, folder)));
  EXPECT_EQ(for_this_build(outcome.err), for_this_build(with_work_folder(row.err, folder)));
  expect_destination(row, folder, old_mode);
  // Read by offset, one byte past its length, so that a large script is compared whole.
  std::string script =
      read_at(folder.in_work(row.script_name), 0, static_cast<int64_t>(row.script.size()) + 1);
  EXPECT_EQ(byte_difference(row.script, script), "") << "the script changed";
  if (row.source_name != nullptr) {
    EXPECT_EQ(byte_difference(source_bytes(), read_bytes(folder.in_work(row.source_name))), "")
        << "the source changed";
  }
  std::map<std::string, std::string> after = folder_contents(folder.work_);
  if (row.old_kept) {
    std::string kept = row.destination_name + "~"s;
    EXPECT_EQ(byte_difference(row.old_destination, read_bytes(folder.in_work(kept))), "")
        << "the old destination was not kept as " << kept;
    after.erase(kept);
  }
  EXPECT_EQ(changes_besides(before, after, row.destination_name), "")
      << "files other than the destination changed";
}

std::string real_path(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

std::string without_warnings(const std::string &err) {
  std::string rest;
  for (size_t begin = 0; begin < err.size();) {
    size_t end = err.find('\n', begin);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(begin, end - begin);
    if (line.find(": warning: ") == std::string::npos && !line.ends_with(" more warnings\n") &&
        !line.ends_with(" more warning\n")) {
      rest += line;
    }
    begin = end;
  }
  return rest;
}

std::string run_on_terminal(const std::string &work, const std::vector<std::string> &args,
                            int *exit_code) {
  std::vector<char *> argv = {const_cast<char *>(TOOL)};
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    if (chdir(work.c_str()) == 0) {
      execv(TOOL, argv.data());
    }
    _exit(127);
  }
  *exit_code = -1;
  if (child < 0) {
    ADD_FAILURE() << "forkpty failed: " << strerror(errno);
    return "";
  }
  std::string terminal;
  char chunk[4096];
  struct pollfd wait_for = {master, POLLIN, 0};
  time_t give_up = time(nullptr) + 30;
  while (time(nullptr) < give_up && poll(&wait_for, 1, 1000) > 0) {
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) {
      break;  // EIO: the tool has closed its side
    }
    terminal.append(chunk, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return terminal;
}
