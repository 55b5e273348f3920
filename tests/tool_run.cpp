// Files and runs of a program for the end-to-end tests.
#include "tests/tool_run.h"
#include "tests/windows_tool.h"

#include <fcntl.h>
#include <ftw.h>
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

namespace {

constexpr int64_t BLOCK_SIZE = 32;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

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
  return true;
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

void remove_tree(const std::string &folder) {
  nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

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
         " (block " + std::to_string(static_cast<int64_t>(at) / BLOCK_SIZE) + ")";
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

bool makes_holes(const std::string &folder) {
  std::string probe = folder + "/hole-probe";
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat info;
  bool sparse = fd >= 0 && ftruncate(fd, off_t{64} * 1024 * 1024) == 0 && fstat(fd, &info) == 0 &&
                info.st_blocks * 512 < info.st_size;
  if (fd >= 0) {
    close(fd);
  }
  remove(probe.c_str());
  return sparse;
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
    if (prepare_child(setup) && redirect_streams(setup, out_path, err_path) &&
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
  return {exit_code, setup.out == StreamEnd::captured ? read_bytes(out_path) : "",
          setup.err == StreamEnd::captured ? read_bytes(err_path) : ""};
}

void EndToEnd::SetUp() {
  char folder[] = "/tmp/blockremap-e2e.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  base_ = folder;
  work_ = base_ + "/work";
  ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
}

void EndToEnd::TearDown() { remove_tree(base_); }
