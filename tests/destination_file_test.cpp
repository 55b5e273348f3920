// The destination file: block copies land at their blocks whichever plan gathers them
// (a list in one round or many, a table, spans), later copies win, gaps are zero bytes
// and holes, failures show at the close, and only what can be emptied opens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "files/budget.h"
#include "files/destination_file.h"
#include "tests/destination_support.h"
#include "tests/needs.h"
#include "tests/plan.h"
#include "tests/temp_folder.h"

namespace {

using namespace std::string_literals;

using DestinationFileTest = TempFolderTest;

std::string pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  }
  return bytes;
}

DestinationFile *open_empty(const std::string &file, const FileLimits &limits) {
  return destination_open(file.c_str(), limits);
}

// A destination beside a model of what it must hold: each copy goes to both, and at the
// close the file must hold the model's bytes.
struct Modelled {
  std::string file;              // the destination's path
  DestinationFile *destination;  // open on it; nullptr when the open failed
  std::string model;             // the bytes the file must end with
};

Modelled open_modelled(const std::string &file, const FileLimits &limits) {
  return {.file = file, .destination = open_empty(file, limits), .model = ""};
}

// The ways a destination that holds bytes already is written: anew, or patched (its
// bytes kept where no write lands) as a copy or in place.
enum class Patch { none, copy, in_place };

// A destination of old bytes opened as the way says, beside the model of what it must
// end with: nothing of the old bytes, or all of them but where writes land.
Modelled open_over(const std::string &file, const std::string &old, Patch patch,
                   const FileLimits &limits) {
  TempFolderTest::write_bytes_to(file, old);
  DestinationPlace place{};
  OpenFailure refusal{};
  if (!destination_place(file.c_str(), patch == Patch::in_place, patch != Patch::none,
                         UNKNOWN_READERS, &place, &refusal)) {
    return {.file = file, .destination = nullptr, .model = ""};
  }
  return {.file = file,
          .destination = destination_open_at(place, limits, nullptr),
          .model = patch == Patch::none ? "" : old};
}

// The close succeeds and leaves the model's bytes in the file.
void expect_model_at_close(const Modelled &modelled) {
  EXPECT_EQ(destination_close(modelled.destination), 0);
  // Large: compared without a dump of both.
  EXPECT_TRUE(TempFolderTest::read_file(modelled.file) == modelled.model);
}

// ---- Block copies: the table and what takes over from it ----

// SMALL_LIMITS with some caps lowered; UNCAPPED leaves one as it is.
FileLimits copy_limits(int64_t whole_limit, int64_t list_pairs, int64_t table_blocks,
                       int64_t span_blocks = UNCAPPED) {
  FileLimits limits = SMALL_LIMITS;
  limits.source_whole_limit = whole_limit;
  limits.list_pairs = list_pairs;
  limits.table_blocks = table_blocks;
  limits.span_blocks = span_blocks;
  return limits;
}

constexpr int64_t NEVER = int64_t{1} << 40;
constexpr int64_t NO_TABLE = 0;
constexpr unsigned CHUNKS = PLAN_SOURCE_CHUNKS;

// clang-format off
const Plan COPY_PLANS[] = {
    {"as a real run", DEFAULT_FILE_LIMITS, PLAN_LIST_SPANS},
    {"a list", copy_limits(NEVER, UNCAPPED, NO_TABLE), PLAN_LIST_SPANS},
    {"a list spilled every 7 copies", copy_limits(NEVER, 7, NO_TABLE), PLAN_LIST_SPANS | PLAN_SPILL},
    {"a table from the 10th copy, source in memory", copy_limits(NEVER, 10, UNCAPPED), PLAN_TABLE},
    {"a table in spans of a page, source in memory", copy_limits(NEVER, 10, UNCAPPED, 128), PLAN_TABLE},
    {"a table from the 10th copy, source in chunks", copy_limits(0, 10, UNCAPPED), PLAN_TABLE | CHUNKS},
    {"a table in spans of a page, source in chunks", copy_limits(0, 10, UNCAPPED, 128), PLAN_TABLE | CHUNKS},
    {"a table up to block 200, then a list in rounds and spilled", copy_limits(0, 10, 200),
     PLAN_TABLE | CHUNKS | PLAN_MID_RUN_ROUND | PLAN_SPARSE_LIST | PLAN_SPILL | PLAN_LIST_SPANS | PLAN_READ_BACK},
    {"a dense list in spans, source in chunks", copy_limits(0, UNCAPPED, NO_TABLE), PLAN_LIST_SPANS | CHUNKS},
    {"a dense list in spans of a page", copy_limits(0, UNCAPPED, NO_TABLE, 128), PLAN_LIST_SPANS | CHUNKS},
    {"a dense list spilled, in spans of a page", copy_limits(0, 600, NO_TABLE, 128),
     PLAN_LIST_SPANS | CHUNKS | PLAN_SPILL},
    {"a list spilled every 600 copies, source in memory", copy_limits(NEVER, 600, NO_TABLE),
     PLAN_LIST_SPANS | PLAN_SPILL},
};
// clang-format on

// Block copies in every order a job gives them land at their blocks in every plan: later
// copies win, gaps read as zero bytes, and the file is as long as its furthest block.
TEST_F(DestinationFileTest, CopiesLandAtTheirBlocksInEveryPlan) {
  struct Copy {
    int32_t destination_block;
    int32_t source_block;
  };
  struct CopyCase {
    const char *name;
    std::vector<Copy> copies;
  };
  std::vector<Copy> long_run;  // 70 KB, across pages and chunks, then some blocks again
  long_run.reserve(2203);
  for (int32_t d = 0; d < 2200; ++d) {
    long_run.push_back({d, d % 100});
  }
  for (Copy again : {Copy{2047, 3}, Copy{2199, 100}, Copy{3, 99}}) {
    long_run.push_back(again);
  }
  const std::string source_bytes = pattern(100 * 32 + 7);  // a short last block
  std::string source_path = write_file("source.bin", source_bytes);
  const CopyCase cases[] = {
      {"in order", {{0, 1}, {1, 2}}},
      {"out of order", {{10, 4}, {0, 5}, {5, 6}}},
      {"the same block twice", {{1, 7}, {0, 8}, {1, 9}}},
      {"back and forth", {{100, 1}, {0, 2}, {100, 3}, {1, 4}}},
      {"ending before an earlier copy", {{20, 1}, {0, 2}}},
      {"across a page's end", {{127, 5}, {128, 6}, {126, 7}}},
      {"past the source's end", {{0, 100}, {1, 101}, {2, 5000}}},
      {"long, then copied over", long_run},
      {"nothing", {}},
  };
  for (const Plan &plan : COPY_PLANS) {
    for (const CopyCase &c : cases) {
      SCOPED_TRACE(std::string(plan.name) + ": " + c.name);
      SourceFile *source = source_open(source_path.c_str(), plan.limits);
      ASSERT_NE(source, nullptr);
      Modelled modelled = open_modelled(write_file("destination.bin", "old contents"), plan.limits);
      ASSERT_NE(modelled.destination, nullptr);
      for (const Copy &copy : c.copies) {
        copy_both(modelled.destination, &modelled.model, copy.destination_block, source,
                  source_bytes, copy.source_block);
      }
      EXPECT_EQ(destination_length(modelled.destination),
                static_cast<int64_t>(modelled.model.size()));
      EXPECT_FALSE(destination_error(modelled.destination));
      EXPECT_TRUE(destination_finish(modelled.destination));
      source_close(source);
      expect_model_at_close(modelled);
    }
  }
}

// Copies at random blocks of a wide extent, against a model of the file: later copies
// win, whatever went out in between.
TEST_F(DestinationFileTest, RandomCopiesOverAWideExtentMatchAModelInEveryPlan) {
  constexpr uint64_t EXTENT = 300000 / 32;
  const std::string source_bytes = pattern(700 * 32 + 9);
  std::string source_path = write_file("source.bin", source_bytes);
  for (const Plan &plan : COPY_PLANS) {
    SCOPED_TRACE(plan.name);
    SourceFile *source = source_open(source_path.c_str(), plan.limits);
    ASSERT_NE(source, nullptr);
    Modelled modelled = open_modelled(path("destination.bin"), plan.limits);
    ASSERT_NE(modelled.destination, nullptr);
    std::mt19937_64 random(11);
    for (int step = 0; step < 20000; ++step) {
      copy_both(modelled.destination, &modelled.model, static_cast<int32_t>(random() % EXTENT),
                source, source_bytes, static_cast<int32_t>(random() % 720));
    }
    EXPECT_TRUE(destination_finish(modelled.destination));
    EXPECT_LE(destination_memory_peak(modelled.destination), plan.limits.destination_memory);
    source_close(source);
    expect_model_at_close(modelled);
  }
}

// A source of one block that holds bytes, at path; the copies from it must be made
// before it is closed.
SourceFile *one_block_source(const std::string &path, const std::string &bytes) {
  TempFolderTest::write_bytes_to(path, bytes);
  return source_open(path.c_str(), DEFAULT_FILE_LIMITS);
}

// Opening leaves the file as it is, so that it can be checked before it is emptied.
// The old file is emptied only by the first write, or by the close of a run that wrote
// nothing; one abandoned before either stays as it was, and a file the open made goes.
TEST_F(DestinationFileTest, OpenKeepsTheFileUntilItIsWritten) {
  std::string file = write_file("destination.bin", "old contents");
  SourceFile *source = one_block_source(path("source.bin"), "new");
  ASSERT_NE(source, nullptr);
  DestinationFile *destination = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_copy_block(destination, 0, source, 0);
  EXPECT_EQ(read_file(file), "old contents");
  EXPECT_FALSE(destination_changed(destination));
  destination_abandon(destination);
  EXPECT_EQ(read_file(file), "old contents");

  destination = destination_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  EXPECT_EQ(destination_close(destination), 0);
  EXPECT_EQ(read_file(file), "");

  std::string made = path("made.bin");
  destination = destination_open(made.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_copy_block(destination, 0, source, 0);
  destination_abandon(destination);
  EXPECT_FALSE(std::filesystem::exists(made));
  source_close(source);
}

TEST_F(DestinationFileTest, GapsReadAsZeros) {
  SourceFile *source = one_block_source(path("source.bin"), std::string(32, 'a'));
  ASSERT_NE(source, nullptr);
  for (const Plan &plan : COPY_PLANS) {
    SCOPED_TRACE(plan.name);
    std::string file = path("destination.bin");
    DestinationFile *destination = open_empty(file, plan.limits);
    ASSERT_NE(destination, nullptr);
    destination_copy_block(destination, 3125, source, 0);
    destination_copy_block(destination, 3, source, 0);
    EXPECT_EQ(destination_close(destination), 0);
    std::string expected(size_t{3126} * 32, '\0');
    expected.replace(size_t{3} * 32, 32, 32, 'a');
    expected.replace(size_t{3125} * 32, 32, 32, 'a');
    EXPECT_EQ(read_file(file), expected);
  }
  source_close(source);
}

// Pages that no copy touched are never written, in one round or many.
TEST_F(DestinationFileTest, UntouchedPagesStayHoles) {
  NEEDS(folder_keeps_holes(), HOLES_NEEDED);
  struct HoleCase {
    const char *name;
    FileLimits limits;
    int32_t far;  // the furthest block
  };
  const HoleCase cases[] = {
      {"one round", DEFAULT_FILE_LIMITS, 100000000},
      {"rounds of 2 copies", copy_limits(0, 2, UNCAPPED), (int32_t{1} << 30) / 32},
  };
  SourceFile *source = one_block_source(path("source.bin"), "first");
  ASSERT_NE(source, nullptr);
  for (const HoleCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("destination.bin");
    DestinationFile *destination = open_empty(file, c.limits);
    ASSERT_NE(destination, nullptr);
    destination_copy_block(destination, 0, source, 0);
    destination_copy_block(destination, c.far / 2, source, 0);
    destination_copy_block(destination, c.far, source, 0);
    EXPECT_EQ(destination_close(destination), 0);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, (int64_t{c.far} + 1) * 32);
    EXPECT_LE(status.st_blocks * 512, 64 * 1024);
  }
  source_close(source);
}

// A device written in place as the file layer takes one, past the run's refusal of every
// device but the null device: /dev/full fails every write.
DestinationFile *open_device(const char *path, const FileLimits &limits) {
  DestinationPlace place{};
  snprintf(place.target, sizeof place.target, "%s", path);
  place.in_place = InPlaceReason::device;
  return destination_open_at(place, limits, nullptr);
}

TEST_F(DestinationFileTest, FailedWriteShowsAtTheClose) {
  std::string source_path = write_file("source.bin", pattern(4096));
  for (const Plan &plan : COPY_PLANS) {
    SCOPED_TRACE(plan.name);
    SourceFile *source = source_open(source_path.c_str(), plan.limits);
    ASSERT_NE(source, nullptr);
    DestinationFile *destination = open_device("/dev/full", plan.limits);
    NEEDS(destination != nullptr, "/dev/full");
    for (int32_t d = 0; d < 30; ++d) {
      destination_copy_block(destination, d, source, d);
    }
    EXPECT_FALSE(destination_out_of_memory(destination));
    EXPECT_EQ(destination_close(destination), -1);
    source_close(source);
  }
}

// A round of copies that goes out while the run goes on: its failure shows at once.
TEST_F(DestinationFileTest, FailedRoundShowsOnTheErrorFlag) {
  FileLimits limits = copy_limits(0, 2, UNCAPPED);
  SourceFile *source = one_block_source(path("source.bin"), "ab");
  ASSERT_NE(source, nullptr);
  DestinationFile *destination = open_device("/dev/full", limits);
  NEEDS(destination != nullptr, "/dev/full");
  destination_copy_block(destination, 0, source, 0);
  destination_copy_block(destination, 50000, source, 0);
  EXPECT_FALSE(destination_error(destination));
  destination_copy_block(destination, 1000000, source, 0);  // the list is full: a round goes out
  EXPECT_TRUE(destination_error(destination));
  EXPECT_EQ(destination_close(destination), -1);
  source_close(source);
}

TEST_F(DestinationFileTest, DevNullTakesEverything) {
  SourceFile *source = one_block_source(path("source.bin"), "abc");
  ASSERT_NE(source, nullptr);
  DestinationFile *destination = destination_open("/dev/null", DEFAULT_FILE_LIMITS);
  ASSERT_NE(destination, nullptr);
  destination_copy_block(destination, 0, source, 0);
  destination_copy_block(destination, int32_t{1} << 27, source, 0);  // 4 GiB on
  EXPECT_EQ(destination_close(destination), 0);
  source_close(source);
}

TEST_F(DestinationFileTest, OpenFailures) {
  std::string file = write_file("existing.txt", "keep me");
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  // Nobody holds the FIFO's other end: an open that waited for it would never return.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string &name : {path("folder"), path("folder") + "/", path("fifo"),
                                  path("no_folder/file.bin"), file + "/file.bin", std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(destination_open(name.c_str(), DEFAULT_FILE_LIMITS), nullptr);
  }
  EXPECT_EQ(destination_open(nullptr, DEFAULT_FILE_LIMITS), nullptr);
  EXPECT_EQ(read_file(file), "keep me");
  EXPECT_EQ(access(path("no_folder").c_str(), F_OK), -1);
  EXPECT_EQ(destination_close(nullptr), 0);
}

// Copies of random blocks, some past the source's end, some repeated, a few from another
// source between them (which sends out the copies before them), against a model: later
// copies win whatever the plan.
TEST_F(DestinationFileTest, BlockCopiesMatchAModelInEveryPlan) {
  const std::string source_bytes = pattern(100 * 32 + 7);  // a short last block
  std::string source_path = write_file("source.bin", source_bytes);
  const std::string other_bytes(size_t{8} * 32, 'o');
  std::string other_path = write_file("other.bin", other_bytes);
  const std::string old_bytes = pattern(300 * 32 + 5).substr(3);  // no block as the source's
  for (const Plan &plan : COPY_PLANS) {
    for (auto [with_other, patch] : {std::pair{false, Patch::none},
                                     {true, Patch::none},
                                     {false, Patch::copy},
                                     {true, Patch::in_place}}) {
      SCOPED_TRACE(std::string(plan.name) + (with_other ? ", another source between" : "") +
                   (patch == Patch::copy       ? ", patched as a copy"
                    : patch == Patch::in_place ? ", patched in place"
                                               : ""));
      SourceFile *source = source_open(source_path.c_str(), plan.limits);
      SourceFile *other = source_open(other_path.c_str(), plan.limits);
      ASSERT_NE(source, nullptr);
      ASSERT_NE(other, nullptr);
      Modelled modelled = open_over(path("destination.bin"), old_bytes, patch, plan.limits);
      DestinationFile *destination = modelled.destination;
      ASSERT_NE(destination, nullptr);
      std::mt19937_64 random(5);
      for (int step = 0; step < 3000; ++step) {
        // Dense from the start, so that a table can take over; later some far blocks.
        auto s = static_cast<int32_t>(random() % 110);
        int32_t d = step % 7 == 0 && step > 100 ? static_cast<int32_t>(random() % 400)
                                                : static_cast<int32_t>(random() % 120);
        if (with_other && step % 500 == 499) {
          copy_both(destination, &modelled.model, d, other, other_bytes, s % 9);
        } else {
          copy_both(destination, &modelled.model, d, source, source_bytes, s);
        }
      }
      EXPECT_EQ(destination_length(destination), static_cast<int64_t>(modelled.model.size()));
      EXPECT_TRUE(destination_finish(destination));
      EXPECT_FALSE(source_error(source));
      EXPECT_FALSE(source_error(other));
      if (!with_other && patch == Patch::none) {
        EXPECT_EQ(destination_plans_taken(destination), plan.plans);
      }
      EXPECT_LE(destination_memory_peak(destination), plan.limits.destination_memory);
      source_close(source);
      source_close(other);
      expect_model_at_close(modelled);
    }
  }
}

// The spans filled on several threads give the bytes of the run's thread alone, in every
// plan that has spans, on random scripts of copies (some past the source's end, some
// repeated) with and without copies from another source between them, into a new file
// and a patched one. The source spans several chunks, so that each thread reads chunks of
// its own.
TEST_F(DestinationFileTest, ThreadsGiveTheBytesOfOneThread) {
  const std::string source_bytes = pattern(700 * 32 + 9);  // 6 chunks, a short last block
  std::string source_path = write_file("source.bin", source_bytes);
  std::string other_path = write_file("other.bin", std::string(8 * 32 + 5, 'o'));
  const std::string old_bytes = pattern(2000 * 32 + 5).substr(3);
  // Writes one random script through the plan on `threads` threads; the file's bytes.
  auto bytes_of = [&](FileLimits limits, int32_t threads, uint64_t seed, bool with_other,
                      Patch patch) {
    limits.threads = threads;
    limits.seconds_a_thread = 0;  // however small the job
    limits.thread_stack = 0;
    SourceFile *source = source_open(source_path.c_str(), limits);
    SourceFile *other = source_open(other_path.c_str(), limits);
    Modelled modelled = open_over(path("destination.bin"), old_bytes, patch, limits);
    EXPECT_NE(source, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(modelled.destination, nullptr);
    if (source == nullptr || other == nullptr || modelled.destination == nullptr) {
      return std::string();
    }
    std::mt19937_64 random(seed);
    int64_t extent = 200 + static_cast<int64_t>(random() % 1800);
    int steps = 100 + static_cast<int>(random() % 4000);
    for (int step = 0; step < steps; ++step) {
      auto s = static_cast<int32_t>(random() % 760);
      auto d = static_cast<int32_t>(random() % static_cast<uint64_t>(extent));
      bool from_other = with_other && step % 300 == 299;
      destination_copy_block(modelled.destination, d, from_other ? other : source,
                             from_other ? s % 10 : s);
    }
    EXPECT_TRUE(destination_finish(modelled.destination));
    EXPECT_EQ(destination_close(modelled.destination), 0);
    EXPECT_FALSE(source_error(source));
    EXPECT_FALSE(source_error(other));
    source_close(source);
    source_close(other);
    return read_file(modelled.file);
  };
  for (const Plan &plan : COPY_PLANS) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      bool with_other = seed % 3 == 0;
      Patch patch = seed % 2 == 0 ? Patch::none : seed == 5 ? Patch::in_place : Patch::copy;
      SCOPED_TRACE(std::string(plan.name) + ", seed " + std::to_string(seed));
      std::string one = bytes_of(plan.limits, 1, seed, with_other, patch);
      for (int32_t threads : {2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Large: compared without a dump of both.
        EXPECT_TRUE(bytes_of(plan.limits, threads, seed, with_other, patch) == one);
      }
    }
  }
}

// Copies that lie far apart go out as they lie, as a sparse list in one round or many:
// the pages between stay holes.
TEST_F(DestinationFileTest, SparseCopiesLeaveUntouchedPagesAsHoles) {
  NEEDS(folder_keeps_holes(), HOLES_NEEDED);
  std::string source_path = write_file("source.bin", pattern(4096));
  const Plan plans[] = {
      {"one round", DEFAULT_FILE_LIMITS, PLAN_SPARSE_LIST},
      {"rounds of 2 copies", copy_limits(0, 2, UNCAPPED), PLAN_SPARSE_LIST | PLAN_MID_RUN_ROUND},
  };
  for (const Plan &plan : plans) {
    SCOPED_TRACE(plan.name);
    SourceFile *source = source_open(source_path.c_str(), plan.limits);
    ASSERT_NE(source, nullptr);
    std::string file = path("destination.bin");
    DestinationFile *destination = open_empty(file, plan.limits);
    ASSERT_NE(destination, nullptr);
    for (int32_t d : {0, 50000, 1000000}) {
      destination_copy_block(destination, d, source, d % 100);
    }
    EXPECT_TRUE(destination_finish(destination));
    EXPECT_EQ(destination_plans_taken(destination), plan.plans);
    source_close(source);
    EXPECT_EQ(destination_close(destination), 0);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 1000001 * 32);
    EXPECT_LE(status.st_blocks * 512, 64 * 1024);
    std::string bytes = read_file(file);
    for (int32_t d : {0, 50000, 1000000}) {
      EXPECT_EQ(bytes.substr(static_cast<size_t>(d) * 32, 32),
                pattern(4096).substr(static_cast<size_t>(d % 100) * 32, 32));
    }
    EXPECT_EQ(bytes.substr(32, 32), std::string(32, '\0'));
  }
}

// An old file written in place is copied to the guard's name only when it is emptied
// before the run has weighed it (a round that goes out mid-run); kept by name, the copy
// is made before the first write; dropped, no copy is made.
TEST_F(DestinationFileTest, GuardCopiesAnOldFileEmptiedBeforeItIsWeighed) {
  std::string source_path = write_file("source.bin", pattern(4096));
  const std::string old = pattern(3000);
  struct Case {
    const char *name;
    FileLimits limits;
    const char *kept_as;  // destination_keep_old before the finish: nullptr drops the guard
    bool copied;
  };
  const Case cases[] = {
      {"a round mid-run, then the guard dropped", copy_limits(0, 2, UNCAPPED), nullptr, true},
      {"one round at the end, the guard dropped", DEFAULT_FILE_LIMITS, nullptr, false},
      {"one round at the end, the old file kept", DEFAULT_FILE_LIMITS, "kept.bin", true},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.name);
    std::string file = path("destination.bin");
    write_bytes_to(file, old);
    std::filesystem::remove(path("guard.bin"));
    std::filesystem::remove(path("kept.bin"));
    DestinationPlace place{};
    OpenFailure refusal{};
    ASSERT_TRUE(destination_place(file.c_str(), true, false, UNKNOWN_READERS, &place, &refusal));
    SourceFile *source = source_open(source_path.c_str(), one.limits);
    DestinationFile *destination = destination_open_at(place, one.limits, nullptr);
    ASSERT_NE(destination, nullptr);
    destination_guard_old(destination, path("guard.bin").c_str());
    for (int32_t d : {0, 50000, 1000000}) {
      destination_copy_block(destination, d, source, d % 100);
    }
    std::string kept = one.kept_as != nullptr ? path(one.kept_as) : "";
    EXPECT_TRUE(destination_keep_old(destination, one.kept_as != nullptr ? kept.c_str() : nullptr));
    EXPECT_TRUE(destination_finish(destination));
    EXPECT_EQ(destination_guard_taken(destination), one.kept_as == nullptr && one.copied);
    source_close(source);
    EXPECT_EQ(destination_close(destination), 0);
    std::string copy = one.kept_as != nullptr ? kept : path("guard.bin");
    EXPECT_EQ(std::filesystem::exists(copy), one.copied);
    if (one.copied) {
      EXPECT_TRUE(read_file(copy) == old);
    }
  }
}

// Whether an old file holds more than a new one takes in: its length, then its data on
// the disk against the new file's, past a page and a sixty-fourth.
TEST(OldFileWeight, HoldsMoreAtItsEdges) {
  struct Row {
    OldFileLoss loss;
    bool more;
  };
  constexpr int64_t MIB = 1 << 20;
  const Row rows[] = {
      {{.old_size = 0, .old_data = 0, .new_length = 0, .new_data = 0}, false},
      {{.old_size = 4096, .old_data = 0, .new_length = 32, .new_data = 32}, false},  // holes
      {{.old_size = 4096, .old_data = 4096, .new_length = 4064, .new_data = 4064}, true},
      {{.old_size = 4096, .old_data = 4096, .new_length = 4096, .new_data = 0}, false},
      {{.old_size = MIB, .old_data = MIB, .new_length = MIB, .new_data = MIB}, false},
      {{.old_size = MIB, .old_data = MIB, .new_length = 2 * MIB, .new_data = 2 * MIB}, false},
      {{.old_size = MIB, .old_data = MIB, .new_length = MIB, .new_data = MIB - PAGE - MIB / 64},
       false},
      {{.old_size = MIB, .old_data = MIB, .new_length = MIB, .new_data = MIB - PAGE - MIB / 64 - 1},
       true},
      {{.old_size = 64 * MIB, .old_data = 3 * PAGE, .new_length = 64 * MIB, .new_data = 3 * PAGE},
       false},  // a sparse job over its own output
  };
  for (const Row &row : rows) {
    EXPECT_EQ(old_file_holds_more(row.loss), row.more)
        << row.loss.old_size << " " << row.loss.old_data << " " << row.loss.new_length << " "
        << row.loss.new_data;
  }
}

// The progress of the write-out, as the status line reads it between writes: nothing
// before the finish, then bytes done that only grow, up to the whole length, and bytes
// made ready that only grow and are never behind them.
struct ProgressSeen {
  int64_t done;
  int64_t total;
  int64_t made;
};
struct ProgressWatch {
  const DestinationFile *destination;
  std::vector<ProgressSeen> seen;
};

void note_progress(void *context) {
  auto *watch = static_cast<ProgressWatch *>(context);
  int64_t done = 0;
  int64_t total = 0;
  destination_progress(watch->destination, &done, &total);
  watch->seen.push_back({done, total, destination_made(watch->destination)});
}

TEST_F(DestinationFileTest, ProgressCountsTheWriteOut) {
  std::string source_path = write_file("source.bin", pattern(size_t{64} * 1024));
  bool made_ahead = false;  // some plan makes bytes ready before it writes them
  for (const Plan &plan : COPY_PLANS) {
    SCOPED_TRACE(plan.name);
    SourceFile *source = source_open(source_path.c_str(), plan.limits);
    ASSERT_NE(source, nullptr);
    DestinationFile *destination = open_empty(path("destination.bin"), plan.limits);
    ASSERT_NE(destination, nullptr);
    ProgressWatch watch = {.destination = destination, .seen = {}};
    std::vector<ProgressSeen> &progress_seen = watch.seen;
    destination_set_ticker(destination, note_progress, &watch);
    for (int32_t d = 0; d < 5000; ++d) {
      destination_copy_block(destination, (d * 37) % 5000, source, d % 2000);
    }
    int64_t done = -1;
    int64_t total = -1;
    destination_progress(destination, &done, &total);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(total, 0);
    progress_seen.clear();  // mid-run rounds are no write-out
    EXPECT_TRUE(destination_finish(destination));
    ASSERT_FALSE(progress_seen.empty());
    ProgressSeen before{};
    for (const ProgressSeen &seen : progress_seen) {
      EXPECT_EQ(seen.total, 5000 * 32);
      EXPECT_GE(seen.done, before.done);
      EXPECT_GE(seen.made, before.made);
      EXPECT_GE(seen.made, seen.done);
      EXPECT_LE(seen.made, seen.total);
      made_ahead = made_ahead || seen.made > seen.done;
      before = seen;
    }
    destination_progress(destination, &done, &total);
    EXPECT_EQ(done, total);
    EXPECT_EQ(destination_made(destination), total);
    source_close(source);
    EXPECT_EQ(destination_close(destination), 0);
  }
  EXPECT_TRUE(made_ahead);
}

// A source read that fails while the table goes out shows on the source's flag, and the
// finish fails.
TEST_F(DestinationFileTest, TableReadFailureShows) {
  for (const Plan &plan : COPY_PLANS) {
    SCOPED_TRACE(plan.name);
    SourceFile *source = source_open("/proc/self/mem", plan.limits);
    ASSERT_NE(source, nullptr);
    DestinationFile *destination = open_empty(path("destination.bin"), plan.limits);
    ASSERT_NE(destination, nullptr);
    destination_copy_block(destination, 0, source, 0);
    destination_copy_block(destination, 2, source, 1);
    EXPECT_FALSE(destination_finish(destination));
    EXPECT_TRUE(source_error(source));
    source_close(source);
    destination_close(destination);
  }
}

}  // namespace
