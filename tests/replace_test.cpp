// The destination replaced whole or not at all, end to end: which destinations are
// replaced by a new file and which are written in place, what a new file takes of the
// old one (its mode, its owner) and of the source (no more readable), links, backups,
// a kill at any moment, runs that meet each other, and a FIFO's peer left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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
constexpr char OLD[] = "old bytes of the destination";
constexpr char POSIX_ONLY[] = "modes, links and inodes of POSIX";

struct stat status_of(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The names in the folder, for a check that nothing was left beside the destination.
std::string names_in(const std::string &folder) {
  std::string names;
  for (const auto &[name, bytes] : folder_contents(folder)) {
    names += name + " ";
  }
  return names;
}

// Every byte of a file however large, which read_bytes stops short of; "" when missing.
std::string whole_file(const std::string &path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return "";
  }
  return read_at(path, 0, status.st_size);
}

class Replace : public EndToEnd {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EndToEnd::SetUp());
    ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  }

  Outcome run(const std::vector<std::string> &args, const std::string &script,
              const ChildSetup &setup = {}) {
    EXPECT_TRUE(write_bytes(in_work("map.txt"), script));
    std::vector<std::string> argv = {"blockremap"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(folder_, work_, TOOL, argv, setup);
  }
};

// ---- Replaced whole, or written in place, and why ----

enum class Way { replaced, in_place };

struct WayCase {
  const char *name;
  std::vector<std::string> args;             // before map.txt
  void (*prepare)(const std::string &work);  // the old destination and what is around it
  Way way;
  const char *check_line;  // the line a check says it with
  const char *disk_line;   // and the disk it says the run takes
};

void plain_old(const std::string &work) {
  ASSERT_TRUE(write_bytes(work + "/out.bin", OLD));
  ASSERT_EQ(chmod((work + "/out.bin").c_str(), 0640), 0);
}

void hard_linked(const std::string &work) {
  plain_old(work);
  ASSERT_EQ(link((work + "/out.bin").c_str(), (work + "/other-name.bin").c_str()), 0);
}

void with_user_attribute(const std::string &work) {
  plain_old(work);
  // Where the file system keeps no user attributes the case cannot be made; the test
  // says so below.
  setxattr((work + "/out.bin").c_str(), "user.origin", "scanner", 7, 0);
}

// An attribute of the trusted space, which only root may set (and read).
void with_trusted_attribute(const std::string &work) {
  plain_old(work);
  setxattr((work + "/out.bin").c_str(), "trusted.origin", "scanner", 7, 0);
}

const WayCase WAY_CASES[] = {
    {"PlainFileIsReplaced",
     {},
     plain_old,
     Way::replaced,
     "written: as a new file beside it, renamed over the old one (28 bytes) once complete; until "
     "then the old one stays\n",
     "disk: up to 4,096 bytes for the new file, beside the old one (28 bytes) until it is "
     "complete\n"},
    {"InPlaceAsked",
     {"--in-place"},
     plain_old,
     Way::in_place,
     "written: in place, into the old file (28 bytes), since --in-place asks for it; a run that "
     "stops early leaves it part written\n",
     "disk: up to 4,096 bytes, in the old file's place\n"},
    {"HardLinkedFileIsWrittenInPlace",
     {},
     hard_linked,
     Way::in_place,
     "written: in place, into the old file (28 bytes), since it has more than one hard link, "
     "which a rename would split; a run that stops early leaves it part written\n",
     "disk: up to 4,096 bytes, in the old file's place\n"},
    {"FileWithAttributesIsWrittenInPlace",
     {},
     with_user_attribute,
     Way::in_place,
     "written: in place, into the old file (28 bytes), since it carries ACLs or extended "
     "attributes, which a new file would not have; a run that stops early leaves it part "
     "written\n",
     "disk: up to 4,096 bytes, in the old file's place\n"},
    {"FileWithATrustedAttributeIsWrittenInPlace",
     {},
     with_trusted_attribute,
     Way::in_place,
     "written: in place, into the old file (28 bytes), since it carries ACLs or extended "
     "attributes, which a new file would not have; a run that stops early leaves it part "
     "written\n",
     "disk: up to 4,096 bytes, in the old file's place\n"},
};

class DestinationWay : public Replace, public ::testing::WithParamInterface<WayCase> {};

TEST_P(DestinationWay, IsChosenSaidAndKept) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  const WayCase &way_case = GetParam();
  ASSERT_NO_FATAL_FAILURE(way_case.prepare(work_));
  if (way_case.prepare == with_user_attribute) {
    char value[16];
    NEEDS(getxattr(in_work("out.bin").c_str(), "user.origin", value, sizeof value) == 7,
          "a file system that keeps user attributes");
  }
  if (way_case.prepare == with_trusted_attribute) {
    char value[16];
    NEEDS(getxattr(in_work("out.bin").c_str(), "trusted.origin", value, sizeof value) == 7,
          "root, and a file system that keeps trusted attributes");
  }
  std::string script = HEADER + lines_of(THREE);
  std::vector<std::string> args = way_case.args;
  args.insert(args.begin(), "--check");
  args.emplace_back("map.txt");
  Outcome check = run(args, script);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find(way_case.check_line), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(way_case.disk_line), std::string::npos) << check.out;

  struct stat before = status_of(in_work("out.bin"));
  args.erase(args.begin());
  Outcome outcome = run(args, script);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(in_work("out.bin"))), "");
  struct stat after = status_of(in_work("out.bin"));
  EXPECT_EQ(after.st_ino == before.st_ino, way_case.way == Way::in_place);
  EXPECT_EQ(after.st_mode & 07777, 0640U) << "the mode of the old file";
  if (way_case.prepare == hard_linked) {
    EXPECT_EQ(read_bytes(in_work("other-name.bin")), destination_of(THREE)) << "the link split";
  }
  EXPECT_EQ(names_in(work_), way_case.prepare == hard_linked
                                 ? "in.bin map.txt other-name.bin out.bin "
                                 : "in.bin map.txt out.bin ");
}

std::string way_name(const ::testing::TestParamInfo<WayCase> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Ways, DestinationWay, ::testing::ValuesIn(WAY_CASES), way_name);

// A link whose target holds a line feed and a terminal's control sequence cannot forge a
// line of --check's summary or clear the screen: the target and the backup's name are
// escaped, as every name the tool shows.
TEST_F(Replace, CheckShowsTheLinkAndTheBackupEscaped) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  const std::string odd = "x\n\x1B[2Jwritten: forged";
  ASSERT_TRUE(write_bytes(in_work(odd), OLD));
  ASSERT_EQ(symlink(odd.c_str(), in_work("link.bin").c_str()), 0);
  Outcome check = run({"--check", "--backup", "map.txt"}, "in.bin\nlink.bin\n1>0\n");
  EXPECT_NE(check.out.find("destination link: link.bin leads to \"x\\n\\x1B[2Jwritten: forged\"\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("backup: the old file stays as \"x\\n\\x1B[2Jwritten: forged~\""),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find('\x1B'), std::string::npos) << check.out;
}

// A folder the user may not write, holding a file the user may: the file is written in
// place, as no new file can be made beside it. Made as nobody, as root may write anything.
TEST_F(Replace, FolderNotWritableWritesInPlace) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  NEEDS(geteuid() == 0, "root, to run the tool as another user");
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + lines_of(THREE)));
  ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
  ASSERT_EQ(chown(in_work("out.bin").c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
  std::string copy = folder_ + "/blockremap";
  std::filesystem::copy_file(TOOL, copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  ChildSetup setup;
  setup.user = NOBODY;
  struct stat before = status_of(in_work("out.bin"));

  Outcome check =
      run_program(folder_, work_, copy.c_str(), {"blockremap", "--check", "map.txt"}, setup);
  Outcome outcome = run_program(folder_, work_, copy.c_str(), {"blockremap", "map.txt"}, setup);

  EXPECT_NE(check.out.find("since its folder does not take a new file beside it"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(status_of(in_work("out.bin")).st_ino, before.st_ino);
  EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(in_work("out.bin"))), "");
}

// ---- What a new file takes ----

// An old destination's mode and, as root, its owner and group are kept.
TEST_F(Replace, NewFileTakesTheOldModeAndOwner) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
  ASSERT_EQ(chmod(in_work("out.bin").c_str(), 0654), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(in_work("out.bin").c_str(), NOBODY, NOBODY), 0);
  }
  Outcome again = run({"map.txt"}, HEADER + "3>0\n"s);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  struct stat after = status_of(in_work("out.bin"));
  EXPECT_EQ(after.st_mode & 07777, 0654U);
  if (root) {
    EXPECT_EQ(after.st_uid, static_cast<uid_t>(NOBODY));
    EXPECT_EQ(after.st_gid, static_cast<gid_t>(NOBODY));
  }
  EXPECT_EQ(read_bytes(in_work("out.bin")), blocks_of("3"));
}

// No one who may not read the source can read the destination afterwards: a new file
// gets no read permission that the source denies, nor group read where its group is not
// the source's; an old file's mode is narrowed as far, in place or replaced, with a
// warning.
struct ReadersCase {
  const char *name;
  unsigned source_mode;
  bool source_of_nobodys_group;  // the source's group is NOBODY, not the tester's (root only)
  int old_mode;                  // the old destination's mode; -1 for none
  bool in_place;
  unsigned readable;  // the read bits the destination ends with
};

const ReadersCase READERS_CASES[] = {
    {"NewFileOfAPrivateSource", 0600, false, -1, false, 0400},
    {"NewFileOfAGroupsSourceInItsGroup", 0640, false, -1, false, 0440},
    {"NewFileOfAnotherGroupsSource", 0640, true, -1, false, 0400},
    {"NewFileOfAnotherGroupsSourceOthersMayRead", 0644, true, -1, false, 0444},
    {"OldModeKeptWhereTheSourceAllows", 0644, false, 0654, false, 0444},
    {"OldModeNarrowed", 0600, false, 0654, false, 0400},
    {"OldModeNarrowedInPlace", 0600, false, 0644, true, 0400},
    {"OldModeNarrowedForAnotherGroupsSource", 0640, true, 0644, false, 0400},
};

class Readers : public Replace, public ::testing::WithParamInterface<ReadersCase> {};

TEST_P(Readers, AreNoMoreThanTheSourcesAfterwards) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  const ReadersCase &c = GetParam();
  if (c.source_of_nobodys_group) {
    NEEDS(geteuid() == 0, "root, to give the source another group");
    ASSERT_EQ(chown(in_work("in.bin").c_str(), static_cast<uid_t>(-1), NOBODY), 0);
  }
  ASSERT_EQ(chmod(in_work("in.bin").c_str(), c.source_mode), 0);
  if (c.old_mode >= 0) {
    ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
    ASSERT_EQ(chmod(in_work("out.bin").c_str(), static_cast<mode_t>(c.old_mode)), 0);
  }
  std::vector<std::string> args = {"map.txt"};
  if (c.in_place) {
    args.insert(args.begin(), "--in-place");
  }
  mode_t mask = umask(022);  // the usual mask, which leaves a new file's read bits alone
  Outcome outcome = run(args, HEADER + lines_of(THREE));
  umask(mask);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  struct stat after = status_of(in_work("out.bin"));
  EXPECT_EQ(after.st_mode & 0444, c.readable);
  EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(in_work("out.bin"))), "");
  std::string warning;
  if (c.old_mode >= 0 && (after.st_mode & 07777) != static_cast<unsigned>(c.old_mode)) {
    char modes[64];
    snprintf(modes, sizeof modes, "%04o to %04o", static_cast<unsigned>(c.old_mode),
             after.st_mode & 07777);
    warning =
        "map.txt:2: warning: the destination \"out.bin\" is readable by more than the "
        "source: its mode goes from "s +
        modes + "\n";
  }
  EXPECT_EQ(outcome.err, warning);
}

std::string readers_name(const ::testing::TestParamInfo<ReadersCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Readers, ::testing::ValuesIn(READERS_CASES), readers_name);

// ---- A sparse image ----

// A patch's copy keeps the holes of a sparse image: a block patched into 1 GiB that holds
// 4 KiB of data leaves a file of a few KiB, its data where it was; --check counts the data
// alone for the room the copy takes.
TEST_F(Replace, PatchKeepsTheHolesOfASparseImage) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  NEEDS(folder_keeps_holes(), "a file system that keeps holes");
  constexpr int64_t IMAGE = int64_t{1} << 30;
  constexpr int64_t DATA_AT = 500000000;
  int fd = open(in_work("out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_at(fd, "data of the image", DATA_AT));
  ASSERT_EQ(ftruncate(fd, IMAGE), 0);
  close(fd);
  Outcome check = run({"--check", "--patch", "map.txt"}, HEADER + "1>0\n"s);
  EXPECT_NE(check.out.find("of them data, its holes kept"), std::string::npos) << check.out;
  Outcome outcome = run({"--patch", "map.txt"}, HEADER + "1>0\n"s);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  struct stat after = status_of(in_work("out.bin"));
  EXPECT_EQ(after.st_size, IMAGE);
  EXPECT_LT(after.st_blocks * 512, 1 << 20) << "the holes were filled";
  EXPECT_EQ(read_at(in_work("out.bin"), 0, BLOCK), block_of(source_bytes(), 1));
  EXPECT_EQ(read_at(in_work("out.bin"), DATA_AT, 17), "data of the image");
}

// ---- --sync ----

// With --sync the new file's bytes reach the disk before it is named or renamed, and the
// folder's names after; written in place, the file's bytes before its close. Without it,
// neither is waited for.
TEST_F(Replace, SyncPutsTheBytesThenTheNameOnTheDisk) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_STRACE);
  NEEDS(strace_usable(), STRACE_NEEDED);
  struct SyncCase {
    std::vector<std::string> options;
    bool old_file;
    const char *calls;  // the calls traced, in their order
  };
  const SyncCase cases[] = {
      {{"--sync"}, false, "fdatasync linkat fsync "},
      // The unnamed file is first linked at the name, which an old file holds.
      {{"--sync"}, true, "fdatasync linkat linkat renameat fsync "},
      {{"--sync", "--backup"}, true, "fdatasync linkat renameat2 renameat fsync "},
      {{"--sync", "--in-place"}, true, "fdatasync "},
      {{}, true, "linkat linkat renameat "},
  };
  for (const SyncCase &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no option" : c.options.back());
    remove(in_work("out.bin").c_str());
    remove(in_work("out.bin~").c_str());
    if (c.old_file) {
      ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
    }
    ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + lines_of(THREE)));
    std::string log = folder_ + "/sync.log";
    std::vector<std::string> argv = {
        "strace", "-f", "-qq", "-o", log, "-e", "trace=fdatasync,fsync,linkat,renameat,renameat2",
        TOOL};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.emplace_back("map.txt");
    ChildSetup setup;
    setup.leak_check = false;  // LeakSanitizer cannot run under strace
    Outcome outcome = run_program(folder_, work_, find_on_path("strace").c_str(), argv, setup);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(in_work("out.bin"))), "");
    std::string calls;
    std::istringstream lines(read_bytes(log));
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find_first_not_of(' ', line.find(' '));  // past the process's id
      std::string call = line.substr(at, line.find('(') - at);
      calls += call + " ";
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// ---- Links ----

// A link as the destination: the file it leads to is replaced and the link stays; a link
// that leads nowhere yet makes its file, and leaves none when the run ends early.
TEST_F(Replace, LinkedDestinationReplacesWhatTheLinkNames) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  ASSERT_EQ(mkdir(in_work("data").c_str(), 0700), 0);
  ASSERT_TRUE(write_bytes(in_work("data/image.bin"), OLD));
  ASSERT_EQ(symlink("data/image.bin", in_work("out.bin").c_str()), 0);
  Outcome check = run({"--check", "map.txt"}, HEADER + lines_of(THREE));
  EXPECT_NE(check.out.find("destination link: out.bin leads to data/image.bin\n"),
            std::string::npos)
      << check.out;
  Outcome outcome = run({"map.txt"}, HEADER + lines_of(THREE));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(S_ISLNK(status_of(in_work("out.bin")).st_mode));
  EXPECT_EQ(read_bytes(in_work("data/image.bin")), destination_of(THREE));

  ASSERT_EQ(symlink("data/new.bin", in_work("dangling.bin").c_str()), 0);
  Outcome early = run({"map.txt"}, "in.bin\ndangling.bin\n1>0\n-1>0\n");
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_FALSE(exists(in_work("data/new.bin")));
  Outcome made = run({"map.txt"}, "in.bin\ndangling.bin\n1>0\n");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(read_bytes(in_work("data/new.bin")), blocks_of("1"));
  EXPECT_EQ(names_in(work_), "dangling.bin data in.bin map.txt out.bin ");
  EXPECT_EQ(names_in(in_work("data")), "image.bin new.bin ");
}

// ---- Backups ----

struct BackupCase {
  const char *name;
  std::vector<std::string> args;
  bool old_backup;  // a DEST~ is there before the run
  bool old_file;    // a destination is there before the run
};

const BackupCase BACKUP_CASES[] = {
    {"LinkOfTheOldFile", {"--backup", "map.txt"}, false, true},
    {"ShortOption", {"-b", "map.txt"}, false, true},
    {"OldBackupReplaced", {"--backup", "map.txt"}, true, true},
    {"CopyWhenWrittenInPlace", {"--backup", "--in-place", "map.txt"}, true, true},
    {"NoneWithoutAnOldFile", {"--backup", "map.txt"}, false, false},
};

class Backup : public Replace, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(Backup, KeepsTheOldFileAsDestTilde) {
  const BackupCase &backup = GetParam();
  if (backup.old_file) {
    ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
  }
  if (backup.old_backup) {
    ASSERT_TRUE(write_bytes(in_work("out.bin~"), "an older backup"));
  }
  Outcome outcome = run(backup.args, HEADER + lines_of(THREE));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(in_work("out.bin"))), "");
  if (backup.old_file) {
    EXPECT_EQ(read_bytes(in_work("out.bin~")), OLD);
  } else {
    EXPECT_FALSE(exists(in_work("out.bin~")));
  }
  std::string names = names_in(work_);
  EXPECT_EQ(names,
            backup.old_file ? "in.bin map.txt out.bin out.bin~ " : "in.bin map.txt out.bin ");
}

std::string backup_name(const ::testing::TestParamInfo<BackupCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Backup, ::testing::ValuesIn(BACKUP_CASES), backup_name);

// ---- A kill at any moment ----

// A large job killed with SIGKILL at many moments, from the first read to the rename:
// each time the path holds the old file or the whole new one. Nothing is left beside it
// but, killed in the moment between the complete new file's naming and its rename, that
// file under its hidden name. The moments are spread over the time an undisturbed run
// takes.
TEST_F(Replace, KillAtAnyMomentLeavesTheOldFileOrTheWholeNewOne) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  constexpr int64_t BLOCKS = 1 << 19;  // 16 MiB of destination, 512 Ki lines
  std::string script = HEADER;
  for (int64_t k = 0; k < BLOCKS; k++) {
    script +=
        std::to_string((k * 7919) % SOURCE_BLOCKS) + ">" + std::to_string(BLOCKS - 1 - k) + "\n";
  }
  ASSERT_TRUE(write_bytes(in_work("map.txt"), script));
  ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
  auto started = std::chrono::steady_clock::now();
  Outcome whole = run_program(folder_, work_, TOOL, {"blockremap", "map.txt"});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  std::string finished = whole_file(in_work("out.bin"));
  ASSERT_EQ(finished.size(), static_cast<size_t>(BLOCKS * BLOCK));

  constexpr int MOMENTS = 24;
  int old_seen = 0;
  int new_seen = 0;
  for (int moment = 0; moment < MOMENTS; moment++) {
    ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(work_.c_str()) == 0) {
        execl(TOOL, "blockremap", "map.txt", static_cast<char *>(nullptr));
      }
      _exit(127);
    }
    ASSERT_GT(child, 0);
    // The last two moments come long after a run's time, so that even a machine slowed
    // since the run that was timed has finished and put the new file in place by then.
    std::this_thread::sleep_for(moment < MOMENTS - 2 ? took * moment / (MOMENTS - 4) : took * 4);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string now = whole_file(in_work("out.bin"));
    SCOPED_TRACE("killed after " + std::to_string(moment) + "/" + std::to_string(MOMENTS - 4) +
                 " of a run's time");
    EXPECT_TRUE(now == OLD || now == finished) << now.size() << " bytes";
    old_seen += now == OLD ? 1 : 0;
    new_seen += now == finished ? 1 : 0;
    for (const auto &[name, bytes] : folder_contents(work_)) {
      if (name.starts_with(".out.bin.")) {
        EXPECT_TRUE(whole_file(in_work(name)) == finished) << name << " is no complete new file";
        remove(in_work(name).c_str());
      } else {
        EXPECT_TRUE(name == "in.bin" || name == "map.txt" || name == "out.bin") << name;
      }
    }
  }
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

// The same in every mode that keeps a backup or writes in place, SIGKILL and SIGTERM at
// many moments: the path holds the old file, the whole new one, or (in place) a file
// marked incomplete; a backup is the old file or not there; an old file beside the path
// is there only alone under its hidden name (killed between the trade of names and the
// backup's rename), and no file has a second link.
struct KillMode {
  const char *name;
  std::vector<std::string> options;
  bool in_place;
  bool backup;
};

class KillSweep : public Replace, public ::testing::WithParamInterface<KillMode> {};

TEST_P(KillSweep, LeavesNoFileLostAndNoSecondLink) {
  SKIP_FOR_WINDOWS_BUILD(POSIX_ONLY);
  const KillMode &mode = GetParam();
  constexpr int64_t BLOCKS = 1 << 19;  // 16 MiB of destination, 512 Ki lines
  std::string script = HEADER;
  for (int64_t k = 0; k < BLOCKS; k++) {
    script +=
        std::to_string((k * 7919) % SOURCE_BLOCKS) + ">" + std::to_string(BLOCKS - 1 - k) + "\n";
  }
  ASSERT_TRUE(write_bytes(in_work("map.txt"), script));
  std::vector<std::string> argv = {"blockremap"};
  argv.insert(argv.end(), mode.options.begin(), mode.options.end());
  argv.emplace_back("map.txt");
  ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
  auto started = std::chrono::steady_clock::now();
  Outcome whole = run_program(folder_, work_, TOOL, argv);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  std::string finished = whole_file(in_work("out.bin"));
  constexpr int MOMENTS = 16;
  int hidden_seen = 0;
  for (int signal_number : {SIGKILL, SIGTERM}) {
    for (int moment = 0; moment < MOMENTS; moment++) {
      remove(in_work("out.bin").c_str());
      remove(in_work("out.bin~").c_str());
      ASSERT_TRUE(write_bytes(in_work("out.bin"), OLD));
      pid_t child = fork();
      if (child == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> pointers;
        pointers.reserve(argv.size() + 1);
        for (std::string &word : argv) {
          pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
        if (chdir(work_.c_str()) == 0) {
          execv(TOOL, pointers.data());
        }
        _exit(127);
      }
      ASSERT_GT(child, 0);
      std::this_thread::sleep_for(took * (moment + 1) / (MOMENTS - 2));
      kill(child, signal_number);
      int status = 0;
      waitpid(child, &status, 0);
      SCOPED_TRACE(std::string(strsignal(signal_number)) + " after " + std::to_string(moment + 1) +
                   "/" + std::to_string(MOMENTS - 2) + " of a run's time");
      std::string now = whole_file(in_work("out.bin"));
      bool marked =
          getxattr(in_work("out.bin").c_str(), "user.blockremap.incomplete", nullptr, 0) >= 0;
      EXPECT_TRUE(now == OLD || now == finished || (mode.in_place && marked))
          << now.size() << " bytes";
      for (const auto &[name, bytes] : folder_contents(work_)) {
        EXPECT_EQ(status_of(in_work(name)).st_nlink, 1U) << name;
        if (name == "out.bin~") {
          EXPECT_TRUE(mode.backup && bytes == OLD) << "a backup that is not the old file";
        } else if (name.starts_with(".out.bin.")) {
          // The new file before the trade; the old one after it, before the backup's rename.
          EXPECT_TRUE(whole_file(in_work(name)) == finished || (mode.backup && bytes == OLD))
              << name;
          ++hidden_seen;
          remove(in_work(name).c_str());
        } else {
          EXPECT_TRUE(name == "in.bin" || name == "map.txt" || name == "out.bin") << name;
        }
      }
    }
  }
  RecordProperty("hidden_names_left", hidden_seen);
}

const KillMode KILL_MODES[] = {
    {"Backup", {"--backup"}, false, true},
    {"InPlace", {"--in-place"}, true, false},
    {"BackupInPlace", {"--backup", "--in-place"}, true, true},
    {"PatchBackupInPlace", {"--patch", "--backup", "--in-place"}, true, true},
};

std::string kill_mode_name(const ::testing::TestParamInfo<KillMode> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, KillSweep, ::testing::ValuesIn(KILL_MODES), kill_mode_name);

// ---- Runs that meet ----

// A run that is fed its script slowly, through a FIFO, and the end of that script.
struct SlowRun {
  pid_t pid;
  int script;  // the FIFO's writing end
};

SlowRun start_slow_run(const std::string &base, const std::string &work, const std::string &fifo) {
  EXPECT_EQ(mkfifo((work + "/" + fifo).c_str(), 0600), 0);
  pid_t child = fork();
  if (child == 0) {
    int out = open((base + "/slow.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((base + "/slow.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(work.c_str()) == 0) {
      execl(TOOL, "blockremap", fifo.c_str(), static_cast<char *>(nullptr));
    }
    _exit(127);
  }
  int script = open((work + "/" + fifo).c_str(), O_WRONLY | O_CLOEXEC);
  return {child, script};
}

// Waits, at most 10 s, until the run holds a file open in folder that has no name there
// yet: its new destination. True when it does.
bool holds_new_file_in(pid_t run, const std::string &folder) {
  std::string fds = "/proc/" + std::to_string(run) + "/fd";
  for (int tries = 0; tries < 1000; ++tries) {
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
      std::error_code error;
      std::string link = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && link.starts_with(real_path(folder) + "/") &&
          (link.ends_with(" (deleted)") || link.find("/.") != std::string::npos)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes bytes to the FIFO, as a stream.
bool feed(int fd, const std::string &bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int end_slow_run(SlowRun run, const std::string &rest) {
  EXPECT_TRUE(feed(run.script, rest));
  close(run.script);
  int status = 0;
  waitpid(run.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run A has begun its destination and waits on its script; run B makes the same
// destination and ends. A then meets a refused line: B's file stays.
TEST_F(Replace, FailingRunLeavesAnotherRunsFinishedOutput) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  SlowRun slow = start_slow_run(folder_, work_, "slow.fifo");
  ASSERT_GE(slow.script, 0);
  ASSERT_TRUE(feed(slow.script, HEADER + "1>0\n"s));
  ASSERT_TRUE(holds_new_file_in(slow.pid, work_));  // A has begun its destination
  Outcome other = run({"map.txt"}, HEADER + "7>0\n"s);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(end_slow_run(slow, "-1>0\n"), 1);
  EXPECT_EQ(read_bytes(in_work("out.bin")), blocks_of("7"));
  EXPECT_EQ(names_in(work_), "in.bin map.txt out.bin slow.fifo ");
}

// The destination's folder goes while the run reads its script: the new file has no
// folder to be named in, and the run fails instead of reporting success.
TEST_F(Replace, FolderRemovedDuringTheRunFailsIt) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  ASSERT_EQ(mkdir(in_work("sub").c_str(), 0700), 0);
  SlowRun slow = start_slow_run(folder_, work_, "slow.fifo");
  ASSERT_GE(slow.script, 0);
  ASSERT_TRUE(feed(slow.script, "in.bin\nsub/out.bin\n1>0\n"));
  ASSERT_TRUE(holds_new_file_in(slow.pid, in_work("sub")));
  ASSERT_EQ(rmdir(in_work("sub").c_str()), 0);
  EXPECT_EQ(end_slow_run(slow, "2>1\n"), 1);
  EXPECT_EQ(read_bytes(folder_ + "/slow.err"),
            "Can't write file sub/out.bin\n"
            "  the destination (line 2 of slow.fifo): No such file or directory\n"
            "  sub/out.bin was not made\n");
}

// Two runs on one destination at once: each ends with exit code 0, and the file is the
// whole output of one of them.
TEST_F(Replace, TwoRunsAtOnceLeaveOneWholeOutput) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  SlowRun slow = start_slow_run(folder_, work_, "slow.fifo");
  ASSERT_GE(slow.script, 0);
  ASSERT_TRUE(feed(slow.script, HEADER + "1>0\n"s));
  ASSERT_TRUE(holds_new_file_in(slow.pid, work_));
  Outcome other = run({"map.txt"}, HEADER + "7>0\n7>1\n"s);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(end_slow_run(slow, "2>2\n"), 0);
  EXPECT_EQ(read_bytes(in_work("out.bin")), blocks_of("1 - 2")) << "the last to finish wins";
}

// ---- A FIFO's peer ----

// A FIFO named as the source or the destination is refused without being opened: the
// writer or reader waiting at its other end is not woken, so it neither dies of SIGPIPE
// nor reads an empty stream; the same for a check.
TEST_F(Replace, FifoRefusedWithoutWakingItsPeer) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  ASSERT_EQ(mkfifo(in_work("pipe").c_str(), 0600), 0);
  for (const char *script : {"pipe\nout.bin\n1>0\n", "in.bin\npipe\n1>0\n"}) {
    for (const char *check : {"", "--check"}) {
      SCOPED_TRACE(std::string(script) + check);
      bool source = script[0] == 'p';
      pid_t peer = fork();
      if (peer == 0) {
        int fd = open(in_work("pipe").c_str(), (source ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        char byte = 'x';
        _exit(fd >= 0 && (source ? write(fd, &byte, 1) == 1 : read(fd, &byte, 1) == 1) ? 0 : 3);
      }
      std::vector<std::string> args = {"map.txt"};
      if (*check != '\0') {
        args.insert(args.begin(), check);
      }
      Outcome outcome = run(args, script);
      EXPECT_EQ(outcome.exit_code, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int status = 0;
      EXPECT_EQ(waitpid(peer, &status, WNOHANG), 0) << "the peer was woken";
      // Now the other end, so that the peer ends well.
      int fd = open(in_work("pipe").c_str(), (source ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      char byte = 'y';
      if (source) {
        EXPECT_EQ(read(fd, &byte, 1), 1);
      } else {
        EXPECT_EQ(write(fd, &byte, 1), 1);
      }
      close(fd);
      ASSERT_EQ(waitpid(peer, &status, 0), peer);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
}

// ---- Files of the kernel ----

// A file of /proc is no file of bytes to rewrite by offset: refused, with its kind, by a
// run and by a check, and left as it was.
TEST_F(Replace, KernelFileRefused) {
  SKIP_FOR_WINDOWS_BUILD("/proc is Linux's");
  std::string comm = read_bytes("/proc/self/comm");
  Outcome outcome = run({"map.txt"}, "in.bin\n/proc/self/comm\n1>0\n");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err,
            "Can't open file /proc/self/comm\n"s + AS_DESTINATION +
                "a file of the kernel (/proc, /sys), not bytes on a disk: a run rewrites a file by "
                "offset\n");
  Outcome check = run({"--check", "map.txt"}, "in.bin\n/proc/self/comm\n1>0\n");
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("destination: exists, cannot be written\n"), std::string::npos)
      << check.out;
}

}  // namespace
