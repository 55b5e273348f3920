// Nothing of the user's lost, case by case: a stop before the first write, a backup that
// meets a stop, a kill or a name of a file the run reads, a run killed between the
// renames of its end, folders renamed, swapped or removed while the run waits on its
// script. Each row is deterministic: a signal or a kill injected at a named system call
// by strace, or a script read from a FIFO that holds the run at a line while the folder
// changes or a signal comes. Afterwards every entry of the folder is checked, all the way
// down: its bytes, its inode (the file it was before the run, or a new one) and its link
// count.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/needs.h"
#include "tests/tool_run.h"
#include "tests/windows_tool.h"

namespace {

using namespace std::string_literals;

const std::vector<Mapping> THREE = {{1, 0}, {7, 2}, {1279, 1}};
constexpr char INCOMPLETE_MARK[] = "user.blockremap.incomplete";

// ---- The folder, all the way down ----

struct Entry {
  ino_t inode;
  nlink_t links;
  std::string what;  // a file's bytes, "folder", "fifo", or "link to TARGET"
};

void list_tree(const std::string &root, const std::string &prefix,
               std::map<std::string, Entry> *tree) {
  DIR *listing = opendir((root + "/" + prefix).c_str());
  while (listing != nullptr) {
    dirent *item = readdir(listing);
    if (item == nullptr) {
      break;
    }
    std::string name = item->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string relative = prefix + name;
    std::string path = root;
    path += "/";
    path += relative;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      continue;
    }
    Entry entry{.inode = status.st_ino, .links = status.st_nlink, .what = ""};
    if (S_ISDIR(status.st_mode)) {
      entry.what = "folder";
      (*tree)[relative + "/"] = entry;
      list_tree(root, relative + "/", tree);
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      entry.what = "link to " + std::filesystem::read_symlink(path).string();
    } else if (S_ISFIFO(status.st_mode)) {
      entry.what = "fifo";
    } else {
      entry.what = read_at(path, 0, status.st_size);
    }
    (*tree)[relative] = entry;
  }
  if (listing != nullptr) {
    closedir(listing);
  }
}

std::map<std::string, Entry> tree_of(const std::string &root) {
  std::map<std::string, Entry> tree;
  list_tree(root, "", &tree);
  return tree;
}

std::vector<std::string> words_of(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// ---- A row ----

// The bytes a row's files are laid out with and checked against, by key.
std::string content_of(const std::string &key, const std::string &made, const std::string &script) {
  if (key == "old") {
    return "old bytes of the destination, which must not be lost";
  }
  if (key == "older") {
    return "an older backup, kept by an earlier run";
  }
  if (key == "precious") {
    return "a file the run never examined";
  }
  if (key == "in") {
    return source_bytes();
  }
  if (key == "map") {
    return script;
  }
  if (key == "made") {
    return made;
  }
  ADD_FAILURE() << "no content is called " << key;
  return "";
}

struct LossRow {
  const char *name;
  std::vector<std::string> args;  // after the program's name
  // The folder before the run, a word an entry: "NAME=KEY" a file with the bytes
  // content_of(KEY) ("+mark" after it: marked incomplete), "NAME/" a folder,
  // "NAME->TARGET" a symbolic link. The script's own file is "map.txt=map".
  std::string before;
  std::string header = HEADER;   // the script's two header lines
  std::string lines{};           // its mapping lines, when not those of THREE
  const char *inject = nullptr;  // run under strace with -e inject=this
  // A FIFO row: the script is read from map.fifo, fed its header and first mapping; once
  // the run holds its destination, change() is made to the folder and signal (if any)
  // sent to the run, then the rest of the script is fed.
  bool fifo = false;
  void (*change)(const std::string &work) = nullptr;
  int signal = 0;
  int exit_code = 0;  // 128 + N: ended by signal N
  std::string err{};
  // The folder after the run, as before, each file with "@NAME" after it: the inode that
  // NAME had before the run, or "@new" for one that was not there. "KEY" may be "?" for
  // any bytes; a name ending in ".*" stands for one hidden name of that beginning. Every
  // regular file has one link.
  std::string after;
  bool marked_after = false;  // the destination carries the mark of an incomplete file
  const char *destination = "out.bin";
};

void PrintTo(const LossRow &row, std::ostream *out) { *out << row.name; }

std::string loss_row_name(const ::testing::TestParamInfo<LossRow> &info) { return info.param.name; }

class LossRun : public EndToEnd, public ::testing::WithParamInterface<LossRow> {
 public:
  // Lays out the row's folder; the script goes to map.txt, or is fed through map.fifo.
  void lay_out(const LossRow &row, const std::string &made, const std::string &script) {
    for (const std::string &word : words_of(row.before)) {
      if (word.ends_with("/")) {
        ASSERT_EQ(mkdir(in_work(word).c_str(), 0700), 0) << word;
      } else if (size_t arrow = word.find("->"); arrow != std::string::npos) {
        ASSERT_EQ(symlink(word.substr(arrow + 2).c_str(), in_work(word.substr(0, arrow)).c_str()),
                  0);
      } else {
        size_t equals = word.find('=');
        ASSERT_NE(equals, std::string::npos) << word;
        std::string key = word.substr(equals + 1);
        bool mark = key.ends_with("+mark");
        key = mark ? key.substr(0, key.size() - 5) : key;
        std::string path = in_work(word.substr(0, equals));
        ASSERT_TRUE(write_bytes(path, content_of(key, made, script))) << word;
        if (mark) {
          ASSERT_EQ(setxattr(path.c_str(), INCOMPLETE_MARK, "", 0, 0), 0) << strerror(errno);
        }
      }
    }
    if (row.fifo) {
      ASSERT_EQ(mkfifo(in_work("map.fifo").c_str(), 0600), 0);
    }
  }

  // Runs the tool as the row says; the wait status as an exit code, 128 + N for signal N.
  int run_tool(const LossRow &row, const std::string &script) {
    std::vector<std::string> argv = {TOOL};
    if (row.inject != nullptr) {
      argv = {find_on_path("strace"),  "-f", "-qq", "-o", "/dev/null", "-e",
              "inject="s + row.inject, TOOL};
    }
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    pid_t child = fork();
    if (child == 0) {
      int out = open((folder_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int err = open((folder_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null, 0);
      dup2(out, 1);
      dup2(err, 2);
      signal(SIGINT, SIG_DFL);
      std::vector<char *> pointers;
      pointers.reserve(argv.size() + 1);
      for (std::string &word : argv) {
        pointers.push_back(word.data());
      }
      pointers.push_back(nullptr);
      if (chdir(work_.c_str()) == 0) {
        execv(pointers[0], pointers.data());
      }
      _exit(127);
    }
    EXPECT_GT(child, 0);
    if (row.fifo) {
      feed_through_fifo(row, child, script);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

  // Feeds the header and the first mapping, waits until the run holds its destination
  // (the new file, or the old one opened in place), makes the row's change, then the rest.
  void feed_through_fifo(const LossRow &row, pid_t run, const std::string &script) {
    int fifo = open(in_work("map.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    size_t first = row.header.size() + lines_of({THREE[0]}).size();
    EXPECT_EQ(write(fifo, script.data(), first), static_cast<ssize_t>(first));
    EXPECT_TRUE(holds_destination(run, real_path(work_) + "/" + row.destination)) << row.name;
    if (row.change != nullptr) {
      row.change(work_);
    }
    if (row.signal != 0) {
      kill(run, row.signal);
    }
    // A run stopped by the signal may have gone before the rest: the FIFO then has no
    // reader, which must not end the test by SIGPIPE.
    std::string rest = script.substr(first);
    auto previous = signal(SIGPIPE, SIG_IGN);
    ssize_t written = write(fifo, rest.data(), rest.size());
    signal(SIGPIPE, previous);
    if (row.signal == 0) {
      EXPECT_EQ(written, static_cast<ssize_t>(rest.size()));
    }
    close(fifo);
  }

  // Waits, at most 10 s, until the run holds the destination open: the file at path, or
  // a file with no name yet in its folder.
  static bool holds_destination(pid_t run, const std::string &path) {
    std::string folder = path.substr(0, path.rfind('/') + 1);
    std::string fds = "/proc/" + std::to_string(run) + "/fd";
    for (int tries = 0; tries < 1000; ++tries) {
      std::error_code error;
      for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
        std::string link = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error &&
            (link == path || (link.starts_with(folder) && link.ends_with(" (deleted)")))) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Checks every entry of the folder after the run against the row's words.
void check_after(const LossRow &row, const std::map<std::string, Entry> &before,
                 std::map<std::string, Entry> after, const std::string &made,
                 const std::string &script) {
  for (const std::string &word : words_of(row.after)) {
    std::string name = word.substr(0, word.find("->"));
    std::string key;
    std::string inode;
    if (size_t equals = word.find('='); equals != std::string::npos) {
      name = word.substr(0, equals);
      size_t at = word.find('@', equals);
      key = word.substr(equals + 1, at - equals - 1);
      inode = at == std::string::npos ? "" : word.substr(at + 1);
    }
    if (name.ends_with(".*")) {
      std::string beginning = name.substr(0, name.size() - 1);
      std::string found;
      for (const auto &[entry_name, entry] : after) {
        if (entry_name.starts_with(beginning) && found.empty()) {
          found = entry_name;
        }
      }
      EXPECT_FALSE(found.empty()) << "no " << name;
      name = found;
    }
    auto entry = after.find(name);
    if (entry == after.end()) {
      ADD_FAILURE() << name << " is missing";
      continue;
    }
    std::string expected = word.ends_with("/") ? "folder"
                           : word.find("->") != std::string::npos
                               ? "link to " + word.substr(word.find("->") + 2)
                           : key == "fifo" ? "fifo"
                                           : "";
    if (!expected.empty()) {
      EXPECT_EQ(entry->second.what, expected) << name;
    } else if (key != "?") {
      EXPECT_EQ(byte_difference(content_of(key, made, script), entry->second.what), "") << name;
    }
    if (expected.empty() || key == "fifo") {
      EXPECT_EQ(entry->second.links, 1U) << name << " has more than one link";
      if (inode == "new") {
        for (const auto &[old_name, old_entry] : before) {
          EXPECT_NE(entry->second.inode, old_entry.inode) << name << " is " << old_name;
        }
      } else if (!inode.empty()) {
        ASSERT_TRUE(before.contains(inode)) << inode;
        EXPECT_EQ(entry->second.inode, before.at(inode).inode) << name << " is not " << inode;
      }
    }
    after.erase(entry);
  }
  for (const auto &[name, entry] : after) {
    ADD_FAILURE() << name << " is there, unexpected";
  }
}

TEST_P(LossRun, EveryFileAfterwardsIsAsPromised) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  const LossRow &row = GetParam();
  if (row.inject != nullptr) {
    NEEDS(strace_usable(), STRACE_NEEDED);
  }
  std::string script = row.header + (row.lines.empty() ? lines_of(THREE) : row.lines);
  std::string made = destination_of(THREE);
  ASSERT_NO_FATAL_FAILURE(lay_out(row, made, script));
  std::map<std::string, Entry> before = tree_of(work_);
  int exit_code = run_tool(row, script);
  std::string err = read_bytes(folder_ + "/stderr");
  EXPECT_EQ(exit_code, row.exit_code) << err;
  EXPECT_EQ(err, row.err);
  check_after(row, before, tree_of(work_), made, script);
  std::string destination = in_work(row.destination);
  bool marked = getxattr(destination.c_str(), INCOMPLETE_MARK, nullptr, 0) >= 0;
  EXPECT_EQ(marked, row.marked_after);
}

// The files read, unchanged.
#define READ "in.bin=in@in.bin map.txt=map@map.txt "
#define READ_FROM_FIFO "in.bin=in@in.bin map.fifo=fifo@map.fifo "

constexpr int BY_SIGINT = 128 + SIGINT;
constexpr int BY_SIGKILL = 128 + SIGKILL;
constexpr char NO_FILE_CHANGED[] = "Interrupted: no file changed\n";
constexpr char BACKUP_IS_READ[] =
    "  --backup would put the old destination in its place; no file changed\n";

void rename_folder_and_put_another(const std::string &work) {
  ASSERT_EQ(rename((work + "/dd").c_str(), (work + "/dd2").c_str()), 0);
  ASSERT_EQ(mkdir((work + "/dd").c_str(), 0700), 0);
  ASSERT_TRUE(write_bytes(work + "/dd/out.bin", content_of("precious", "", "")));
}

void swap_folder_link(const std::string &work) {
  ASSERT_EQ(symlink("other", (work + "/swapped").c_str()), 0);
  ASSERT_EQ(rename((work + "/swapped").c_str(), (work + "/dd").c_str()), 0);
}

void remove_folder(const std::string &work) { std::filesystem::remove_all(work + "/dd"); }

// clang-format off
const LossRow LOSS_ROWS[] = {
    // A stop before the first write changes nothing, in every mode: the run is held at
    // its second line, its destination open, when Ctrl-C comes.
    {.name = "StopBeforeTheFirstWrite", .args = {"map.fifo"}, .before = "in.bin=in out.bin=old",
     .fifo = true, .signal = SIGINT, .exit_code = BY_SIGINT, .err = NO_FILE_CHANGED,
     .after = READ_FROM_FIFO "out.bin=old@out.bin"},
    {.name = "StopBeforeTheFirstWriteInPlace", .args = {"--in-place", "map.fifo"},
     .before = "in.bin=in out.bin=old", .fifo = true, .signal = SIGINT, .exit_code = BY_SIGINT,
     .err = NO_FILE_CHANGED, .after = READ_FROM_FIFO "out.bin=old@out.bin"},
    {.name = "StopBeforeTheFirstWriteBackupInPlace", .args = {"--backup", "--in-place", "map.fifo"},
     .before = "in.bin=in out.bin=old out.bin~=older", .fifo = true, .signal = SIGINT,
     .exit_code = BY_SIGINT, .err = NO_FILE_CHANGED,
     .after = READ_FROM_FIFO "out.bin=old@out.bin out.bin~=older@out.bin~"},
    {.name = "StopBeforeTheFirstWritePatchInPlace", .args = {"--patch", "--in-place", "map.fifo"},
     .before = "in.bin=in out.bin=old", .fifo = true, .signal = SIGINT, .exit_code = BY_SIGINT,
     .err = NO_FILE_CHANGED, .after = READ_FROM_FIFO "out.bin=old@out.bin"},
    {.name = "StopBeforeTheFirstWritePatchBackupInPlace",
     .args = {"--patch", "--backup", "--in-place", "map.fifo"}, .before = "in.bin=in out.bin=old",
     .fifo = true, .signal = SIGINT, .exit_code = BY_SIGINT, .err = NO_FILE_CHANGED,
     .after = READ_FROM_FIFO "out.bin=old@out.bin"},

    // A line that ends the run before the first write says that no file changed: nothing
    // of the file, nor of its backup, was touched.
    {.name = "PatchInPlaceStoppedByANegativeIndex", .args = {"--patch", "--in-place", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old", .lines = "1>0\n-1>1\n", .exit_code = 1,
     .err = "map.txt:4: negative block index\n", .after = READ "out.bin=old@out.bin"},
    {.name = "PatchBackupInPlaceStoppedByAStrictRun",
     .args = {"--strict", "--patch", "--backup", "--in-place", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old out.bin~=older", .lines = "1>0\n7abc>1\n",
     .exit_code = 1,
     .err = "map.txt:4: error: source field \"7abc\" has text after its number; read as 7>1\n",
     .after = READ "out.bin=old@out.bin out.bin~=older@out.bin~"},

    // --backup --in-place: a stop during the backup's copy (the copy's mode is set just
    // before it) leaves the destination and the old backup as they were; a stop at the
    // first write leaves the backup whole, the destination marked incomplete.
    {.name = "BackupInPlaceStoppedDuringTheCopy", .args = {"--backup", "--in-place", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old out.bin~=older", .inject = "fchmod:signal=INT:when=1",
     .exit_code = BY_SIGINT, .err = NO_FILE_CHANGED,
     .after = READ "out.bin=old@out.bin out.bin~=older@out.bin~"},
    {.name = "BackupInPlaceStoppedAtTheFirstWrite", .args = {"--backup", "--in-place", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old out.bin~=older",
     .inject = "pwritev,pwrite64:signal=INT:when=1", .exit_code = BY_SIGINT,
     .err = "Interrupted: out.bin is incomplete\n",
     .after = READ "out.bin=?@out.bin out.bin~=old@new", .marked_after = true},
    // A stop that comes as the file is emptied: its first write still goes out, here the
    // whole of it, and the file is marked and said incomplete.
    {.name = "InPlaceStoppedAtTheEmptying", .args = {"--in-place", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old", .inject = "ftruncate:signal=INT:when=1",
     .exit_code = BY_SIGINT, .err = "Interrupted: out.bin is incomplete\n",
     .after = READ "out.bin=made@out.bin", .marked_after = true},
    // Run again over the incomplete file, the backup stays: it holds the old bytes.
    {.name = "BackupInPlaceOverAnIncompleteFileKeepsTheBackup", .args = {"--backup", "--in-place", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old+mark out.bin~=older",
     .err = "map.txt:2: warning: the destination \"out.bin\" is incomplete, left so by a run in place"
            " that stopped: it is not kept as \"out.bin~\", which stays as it was\n",
     .after = READ "out.bin=made@out.bin out.bin~=older@out.bin~"},
    {.name = "BackupOverAnIncompleteFileKeepsTheBackup", .args = {"--backup", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old+mark out.bin~=older",
     .err = "map.txt:2: warning: the destination \"out.bin\" is incomplete, left so by a run in place"
            " that stopped: it is not kept as \"out.bin~\", which stays as it was\n",
     .after = READ "out.bin=made@new out.bin~=older@out.bin~"},

    // The backup never takes the place of a file the run reads.
    {.name = "BackupNamedAsTheSource", .args = {"--backup", "map.txt"},
     .before = "out.bin~=in map.txt=map out.bin=old", .header = "out.bin~\nout.bin\n",
     .exit_code = 1, .err = "Backup out.bin~ is the same file as out.bin~\n"s + BACKUP_IS_READ,
     .after = "out.bin~=in@out.bin~ map.txt=map@map.txt out.bin=old@out.bin"},
    {.name = "BackupNamedAsTheScript", .args = {"--backup", "--in-place", "out.bin~"},
     .before = "in.bin=in out.bin~=map out.bin=old", .exit_code = 1,
     .err = "Backup out.bin~ is the same file as out.bin~\n"s + BACKUP_IS_READ,
     .after = "in.bin=in@in.bin out.bin~=map@out.bin~ out.bin=old@out.bin"},

    // Killed between the steps of the end of a --backup run: no moment leaves a second
    // link to the old file. Before the trade of names the new file waits under its hidden
    // name; between the trade and the backup's rename the old file does, alone.
    {.name = "BackupKilledBeforeTheTrade", .args = {"--backup", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old out.bin~=older", .inject = "renameat2:signal=KILL:when=1",
     .exit_code = BY_SIGKILL, .after = READ "out.bin=old@out.bin out.bin~=older@out.bin~ .out.bin.*=made@new"},
    {.name = "BackupKilledAfterTheTrade", .args = {"--backup", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old out.bin~=older", .inject = "renameat:signal=KILL:when=1",
     .exit_code = BY_SIGKILL, .after = READ "out.bin=made@new out.bin~=older@out.bin~ .out.bin.*=old@out.bin"},
    {.name = "BackupInPlaceKilledBeforeTheCopyIsNamed", .args = {"--backup", "--in-place", "map.txt"},
     .before = "in.bin=in map.txt=map out.bin=old out.bin~=older", .inject = "renameat:signal=KILL:when=1",
     .exit_code = BY_SIGKILL, .after = READ "out.bin=old@out.bin out.bin~=older@out.bin~ .out.bin~.*=old@new"},

    // The destination's folder renamed, or its link swapped, while the run waits: the run
    // ends in the folder it examined, and the file put at the old path is not touched.
    {.name = "FolderRenamedDuringTheRun", .args = {"map.fifo"}, .before = "in.bin=in dd/ dd/out.bin=old",
     .header = "in.bin\ndd/out.bin\n", .fifo = true, .change = rename_folder_and_put_another,
     .after = READ_FROM_FIFO "dd/ dd/out.bin=precious@new dd2/ dd2/out.bin=made@new",
     .destination = "dd/out.bin"},
    {.name = "FolderRenamedDuringABackupRun", .args = {"--backup", "map.fifo"},
     .before = "in.bin=in dd/ dd/out.bin=old", .header = "in.bin\ndd/out.bin\n", .fifo = true,
     .change = rename_folder_and_put_another,
     .after = READ_FROM_FIFO "dd/ dd/out.bin=precious@new dd2/ dd2/out.bin=made@new dd2/out.bin~=old@dd/out.bin",
     .destination = "dd/out.bin"},
    {.name = "FolderRenamedDuringARunInPlace", .args = {"--in-place", "map.fifo"},
     .before = "in.bin=in dd/ dd/out.bin=old", .header = "in.bin\ndd/out.bin\n", .fifo = true,
     .change = rename_folder_and_put_another,
     .after = READ_FROM_FIFO "dd/ dd/out.bin=precious@new dd2/ dd2/out.bin=made@dd/out.bin",
     .destination = "dd/out.bin"},
    {.name = "FolderLinkSwappedDuringTheRun", .args = {"map.fifo"},
     .before = "in.bin=in real/ real/out.bin=old other/ other/out.bin=precious dd->real",
     .header = "in.bin\ndd/out.bin\n", .fifo = true, .change = swap_folder_link,
     .after = READ_FROM_FIFO "real/ real/out.bin=made@new other/ other/out.bin=precious@other/out.bin dd->other",
     .destination = "real/out.bin"},
    // A folder removed under a run in place: the file went with it, and the run says so.
    {.name = "FolderRemovedDuringARunInPlace", .args = {"--in-place", "map.fifo"},
     .before = "in.bin=in dd/ dd/out.bin=old", .header = "in.bin\ndd/out.bin\n", .fifo = true,
     .change = remove_folder, .exit_code = 1,
     .err = "Can't write file dd/out.bin\n"
            "  the destination (line 2 of map.fifo): No such file or directory\n"
            "  dd/out.bin is no longer at its name: its folder was removed or replaced during the run\n",
     .after = READ_FROM_FIFO, .destination = "dd/out.bin"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, LossRun, ::testing::ValuesIn(LOSS_ROWS), loss_row_name);

}  // namespace

namespace {

// ---- A check that foretells the run ----

// A row: the folder made, then --check and the run with the same options. Where the check
// counts no fault, the run goes through; where it counts one, the run fails, and says
// what the check said.
struct ForetoldRow {
  const char *name;
  std::vector<std::string> options;  // before map.txt, for both
  std::string script;                // map.txt's bytes
  void (*prepare)(const std::string &work);
  bool fails;  // what both must agree on
};

void old_destination(const std::string &work) {
  ASSERT_TRUE(write_bytes(work + "/out.bin", content_of("old", "", "")));
}

void append_only_destination(const std::string &work) {
  old_destination(work);
  int fd = open((work + "/out.bin").c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool marked = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_APPEND_FL;
  marked = marked && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  if (!marked) {
    GTEST_SKIP() << "needs root and a file system that marks files append-only";
  }
}

const std::string LONGEST_NAME(255, 'n');

void destination_of_the_longest_name(const std::string &work) {
  ASSERT_TRUE(write_bytes(work + "/" + LONGEST_NAME, content_of("old", "", "")));
}

void source_as_the_backup(const std::string &work) {
  old_destination(work);
  ASSERT_TRUE(write_bytes(work + "/out.bin~", source_bytes()));
}

void narrower_source(const std::string &work) {
  old_destination(work);
  ASSERT_EQ(chmod((work + "/in.bin").c_str(), 0600), 0);
  ASSERT_EQ(chmod((work + "/out.bin").c_str(), 0644), 0);
}

const ForetoldRow FORETOLD_ROWS[] = {
    {"AppendOnlyDestination", {}, HEADER + lines_of(THREE), append_only_destination, true},
    {"AppendOnlyDestinationInPlace",
     {"--in-place"},
     HEADER + lines_of(THREE),
     append_only_destination,
     true},
    // Two blocks, more than the old file holds, which is then not kept but for --backup.
    {"BackupOfTheLongestName",
     {"--backup"},
     "in.bin\n" + LONGEST_NAME + "\n1>0\n2>1\n",
     destination_of_the_longest_name,
     true},
    {"LongestNameWithoutBackup",
     {},
     "in.bin\n" + LONGEST_NAME + "\n1>0\n2>1\n",
     destination_of_the_longest_name,
     false},
    {"BackupNamedAsTheSource",
     {"--backup"},
     "out.bin~\nout.bin\n1>0\n",
     source_as_the_backup,
     true},
    {"NarrowedMode", {}, HEADER + lines_of(THREE), narrower_source, false},
    {"PatchInPlace", {"--patch", "--in-place"}, HEADER + lines_of(THREE), old_destination, false},
    {"BackupInPlace", {"--backup", "--in-place"}, HEADER + lines_of(THREE), old_destination, false},
};

void PrintTo(const ForetoldRow &row, std::ostream *out) { *out << row.name; }

class Foretold : public EndToEnd, public ::testing::WithParamInterface<ForetoldRow> {};

TEST_P(Foretold, CheckAndRunAgree) {
  SKIP_FOR_WINDOWS_BUILD("modes, names and flags of Linux file systems");
  const ForetoldRow &row = GetParam();
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  ASSERT_TRUE(write_bytes(in_work("map.txt"), row.script));
  ASSERT_NO_FATAL_FAILURE(row.prepare(work_));
  if (IsSkipped()) {
    return;
  }
  std::vector<std::string> check = {"blockremap", "--check"};
  check.insert(check.end(), row.options.begin(), row.options.end());
  check.emplace_back("map.txt");
  std::vector<std::string> run = {"blockremap"};
  run.insert(run.end(), row.options.begin(), row.options.end());
  run.emplace_back("map.txt");
  Outcome foretold = run_program(folder_, work_, TOOL, check);
  Outcome outcome = run_program(folder_, work_, TOOL, run);
  // An append-only mark is taken away again, so that the folder can be removed.
  int fd = open(in_work("out.bin").c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0) {
    flags &= ~FS_APPEND_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  close(fd);
  bool faults = foretold.out.find("faults: 0\n") == std::string::npos;
  EXPECT_EQ(faults, row.fails) << foretold.out << foretold.err;
  EXPECT_EQ(outcome.exit_code != 0, row.fails) << outcome.err;
  // The run says what the check said: each line of its messages is among the check's.
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(foretold.err.find(line + "\n"), std::string::npos)
        << "the check did not say: " << line << "\n"
        << foretold.err;
  }
}

std::string foretold_name(const ::testing::TestParamInfo<ForetoldRow> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Foretold, ::testing::ValuesIn(FORETOLD_ROWS), foretold_name);

}  // namespace
