// The plan a job takes: what plan_choose answers for the shapes of the jobs that reach
// each plan, that the destination takes the plan it answers, and that what it says a plan
// costs stays within the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "files/destination_file.h"
#include "files/plans.h"
#include "tests/destination_support.h"
#include "tests/plan.h"
#include "tests/temp_folder.h"

namespace {

constexpr int64_t MIB = int64_t{1} << 20;
constexpr int64_t GIB = int64_t{1} << 30;

JobShape shape_of(int64_t mappings, int64_t destination_blocks, int64_t source_size) {
  return {.mappings = mappings,
          .destination_blocks = destination_blocks,
          .source_size = source_size,
          .in_table = false,
          .spilled = false,
          .source_held = false,
          .written = false};
}

// With a run's default limits: the plan, how the source is read, and the spans' sizes.
TEST(PlanChoice, FollowsTheShapeOfTheJob) {
  struct ShapeCase {
    const char *name;
    JobShape shape;
    CopyPlan plan;
    SourceRead source;
    bool spilled;
    int64_t span_bytes;       // 0: no spans
    int64_t near_span_bytes;  // for copies that keep near their sources
    int64_t spans;
    int64_t rounds;
  };
  JobShape patched = shape_of(2097152, 2097152, MIB);
  patched.written = true;
  // clang-format off
  const ShapeCase cases[] = {
      {"dense, a source of one chunk in memory", shape_of(2097152, 2097152, MIB), CopyPlan::table,
       SourceRead::whole, false, 8 * MIB, 8 * MIB, 8, 0},
      {"dense, a source past one chunk read in chunks", shape_of(8388608, 8388608, 64 * MIB),
       CopyPlan::table, SourceRead::chunks, false, 43921408, 8 * MIB, 7, 0},
      {"dense, a large source", shape_of(8388608, 8388608, GIB), CopyPlan::table,
       SourceRead::chunks, false, 175693824, 8 * MIB, 2, 0},
      {"dense into a file that holds bytes: a list", patched, CopyPlan::list_spans,
       SourceRead::whole, false, 64 * MIB, 64 * MIB, 1, 0},
      {"too few copies to fill the list", shape_of(4096, 4096, MIB), CopyPlan::list_spans,
       SourceRead::whole, false, int64_t{128} * 1024, int64_t{128} * 1024, 1, 0},
      {"one copy more fills it", shape_of(4097, 4097, MIB), CopyPlan::table, SourceRead::whole,
       false, 131072 + 4096, 131072 + 4096, 1, 0},
      {"sparse", shape_of(100000, 33554432, MIB), CopyPlan::sparse_list, SourceRead::whole, false,
       0, 0, 0, 1},
      {"dense past the table: spilled", shape_of(67108864, 67108864, 2 * GIB), CopyPlan::list_spans,
       SourceRead::chunks, true, 189382656, 189382656, 12, 0},
      {"sparse past the list: rounds", shape_of(67108864, INT32_MAX, 2 * GIB),
       CopyPlan::sparse_list, SourceRead::pages, false, 0, 0, 0, 4},
      {"no copies", shape_of(0, 0, 0), CopyPlan::none, SourceRead::whole, false, 0, 0, 0, 0},
  };
  // clang-format on
  for (const ShapeCase &c : cases) {
    SCOPED_TRACE(c.name);
    PlanChoice choice = plan_choose(c.shape, DEFAULT_FILE_LIMITS);
    EXPECT_EQ(choice.plan, c.plan);
    EXPECT_EQ(choice.source, c.source);
    EXPECT_EQ(choice.spilled, c.spilled);
    EXPECT_EQ(choice.span_blocks * BLOCK_SIZE, c.span_bytes);
    EXPECT_EQ(choice.near_span_blocks * BLOCK_SIZE, c.near_span_bytes);
    EXPECT_EQ(choice.spans, c.spans);
    EXPECT_EQ(choice.rounds, c.rounds);
  }
}

// On 15 processors, a job of 55 ms or more takes a thread for each 14 ms the model gives
// it up to four, then one for each 55 ms, and a large one takes
// them all; a shorter job stays on one, where threads cost more than they save. A source
// read page by page is never split.
TEST(PlanChoice, TakesFewThreadsFrom55MillisecondsAndMoreForLargerJobs) {
  FileLimits limits = DEFAULT_FILE_LIMITS;
  limits.threads = 15;
  limits.destination_memory = 4 * GIB;
  struct ThreadCase {
    const char *name;
    JobShape shape;
    int32_t least;  // threads at the least
    int32_t most;   // and at the most
  };
  const ThreadCase cases[] = {
      {"a small job", shape_of(4097, 4097, MIB), 1, 1},
      {"1 M lines into 32 MiB, under 55 ms", shape_of(1048576, 1048576, 32 * MIB), 1, 1},
      {"2 M lines into 64 MiB", shape_of(2097152, 2097152, 64 * MIB), 4, 4},
      {"8 M lines into 256 MiB", shape_of(8388608, 8388608, 256 * MIB), 4, 6},
      {"32 M lines into 1 GiB", shape_of(33554432, 33554432, GIB), 15, 15},
      {"sparse, read by page", shape_of(67108864, INT32_MAX, 2 * GIB), 1, 1},
  };
  for (const ThreadCase &c : cases) {
    SCOPED_TRACE(c.name);
    PlanChoice choice = plan_choose(c.shape, limits);
    double seconds = std::min(choice.seconds, choice.near_seconds);
    EXPECT_GE(choice.threads, c.least) << seconds << " s";
    EXPECT_LE(choice.threads, c.most) << seconds << " s";
  }
}

// Whatever the shape, the memory and the threads, the plan keeps within what the limits
// give the destination, the source and the script, the disk what the destination's pages
// hold, a spill is counted on disk, and the spans cover the destination in whole pages.
TEST(PlanChoice, CostsStayWithinTheLimits) {
  for (int64_t memory : {int64_t{1} << 20, int64_t{16} << 20, int64_t{256} << 20}) {
    for (int32_t threads : {1, 8}) {
      for (int64_t source_size : {int64_t{-1}, int64_t{4096}, 64 * MIB, 4 * GIB}) {
        for (int64_t mappings : {int64_t{1}, int64_t{5000}, int64_t{1} << 22, int64_t{1} << 28}) {
          for (int64_t extent : {mappings, mappings * 20, int64_t{INT32_MAX}}) {
            SCOPED_TRACE(std::to_string(memory) + " bytes, " + std::to_string(threads) +
                         " threads, source " + std::to_string(source_size) + ", " +
                         std::to_string(mappings) + " copies into " + std::to_string(extent) +
                         " blocks");
            FileLimits limits = DEFAULT_FILE_LIMITS;
            limits.destination_memory = memory;
            limits.threads = threads;
            PlanChoice choice = plan_choose(shape_of(mappings, extent, source_size), limits);
            int64_t source_most =
                std::max({limits.source_whole_limit,
                          int64_t{limits.source_cache_pages} * limits.source_page_size});
            EXPECT_LE(choice.memory, memory + source_most + limits.script_chunk);
            EXPECT_GT(choice.seconds, 0);
            EXPECT_LE(choice.disk, (extent * BLOCK_SIZE + PAGE - 1) / PAGE * PAGE);
            EXPECT_EQ(choice.spill_disk > 0, choice.spilled);
            if (choice.plan == CopyPlan::table || choice.plan == CopyPlan::list_spans) {
              // Spans take the destination's memory beside the script's buffer and the
              // source's own, which spans reading it in chunks take from the destination's.
              int64_t source_own =
                  choice.source == SourceRead::whole ? std::max<int64_t>(source_size, 0)
                  : choice.source == SourceRead::pages
                      ? int64_t{limits.source_cache_pages} * limits.source_page_size
                      : 0;
              EXPECT_LE(choice.memory, memory + source_own + limits.script_chunk);
              EXPECT_EQ(choice.span_blocks % BLOCKS_PER_PAGE, 0);
              EXPECT_LE(choice.span_blocks * choice.spans, extent + choice.span_blocks);
            }
          }
        }
      }
    }
  }
}

// The budget is a ceiling: once a job's spans have the size that pays, more memory changes
// neither the plan nor its spans, so the large jobs take no more with a larger budget.
TEST(PlanChoice, MoreMemoryThanPaysIsLeft) {
  struct CeilingCase {
    const char *name;
    JobShape shape;
  };
  const CeilingCase cases[] = {
      {"1 GiB to random places", shape_of(33554432, 33554432, GIB)},
      {"2 GiB to random places", shape_of(67108864, 67108864, 2 * GIB)},
      {"4 GiB to random places", shape_of(134217728, 134217728, 4 * GIB)},
      {"a dense list into a file that holds bytes",
       [] {
         JobShape patched = shape_of(33554432, 33554432, GIB);
         patched.written = true;
         return patched;
       }()},
  };
  for (const CeilingCase &c : cases) {
    SCOPED_TRACE(c.name);
    FileLimits limits = DEFAULT_FILE_LIMITS;
    limits.destination_memory = 4 * GIB;
    PlanChoice some = plan_choose(c.shape, limits);
    limits.destination_memory = 64 * GIB;
    PlanChoice more = plan_choose(c.shape, limits);
    EXPECT_EQ(more.plan, some.plan);
    EXPECT_EQ(more.span_blocks, some.span_blocks);
    // But for the table's marks, a byte for every 1024 blocks that it may reach.
    EXPECT_LE(more.memory - some.memory, (int64_t{INT32_MAX} + 1) / TABLE_MARK_BLOCKS + 1);
    EXPECT_LT(some.memory, 4 * GIB);
  }
}

using PlanAgreement = TempFolderTest;

// The destination takes the plan that plan_choose answers for its job, in every plan the
// chooser has: a small source held whole, one read in chunks, a list where no table
// reaches, its spill, a sparse list in one round and in more, and a file that holds
// bytes already (a patch), which takes no table.
TEST_F(PlanAgreement, TheRunTakesThePlanChosen) {
  constexpr int64_t SOURCE_SIZE = int64_t{64} * 1024;
  std::string source_path = write_file("source.bin", std::string(size_t{SOURCE_SIZE}, 'x'));
  struct AgreementCase {
    const char *name;
    FileLimits limits;
    int32_t copies;
    int32_t spread;  // destination blocks the copies spread over
    bool patch;
    unsigned plans;  // the plans taken, which plan_choose is to answer
  };
  // A source of one chunk is read whole for the spans; one past a chunk, in chunks.
  FileLimits one_chunk = SMALL_LIMITS;
  one_chunk.source_chunk = SOURCE_SIZE;
  FileLimits chunks = SMALL_LIMITS;
  chunks.source_whole_limit = 0;
  FileLimits no_table = chunks;
  no_table.table_blocks = 0;
  FileLimits small_list = no_table;
  small_list.list_pairs = 3000;
  // clang-format off
  const AgreementCase cases[] = {
      {"dense, a table", one_chunk, 20000, 20000, false, PLAN_TABLE},
      {"dense, a table from a source held whole for lists", SMALL_LIMITS, 20000, 20000, false,
       PLAN_TABLE | PLAN_SOURCE_CHUNKS},
      {"dense, a table read in chunks", chunks, 20000, 20000, false, PLAN_TABLE | PLAN_SOURCE_CHUNKS},
      {"dense, too few copies to fill the list", one_chunk, 4000, 4000, false, PLAN_LIST_SPANS},
      {"dense into a file that holds bytes", one_chunk, 20000, 20000, true,
       PLAN_LIST_SPANS | PLAN_READ_BACK},
      {"sparse", SMALL_LIMITS, 5000, 4000000, false, PLAN_SPARSE_LIST},
      {"sparse, in rounds", small_list, 5000, 4000000, false, PLAN_SPARSE_LIST | PLAN_MID_RUN_ROUND},
      {"dense past the table", no_table, 20000, 20000, false, PLAN_LIST_SPANS | PLAN_SOURCE_CHUNKS},
      {"dense past the table and the list: spilled", small_list, 20000, 20000, false,
       PLAN_LIST_SPANS | PLAN_SOURCE_CHUNKS | PLAN_SPILL},
  };
  // clang-format on
  for (const AgreementCase &c : cases) {
    SCOPED_TRACE(c.name);
    SourceFile *source = source_open(source_path.c_str(), c.limits);
    ASSERT_NE(source, nullptr);
    std::string destination_path = path("destination.bin");
    DestinationPlace place{};
    OpenFailure refusal{};
    if (c.patch) {
      write_bytes_to(destination_path, std::string(size_t{1000}, 'o'));
    }
    ASSERT_TRUE(destination_place(destination_path.c_str(), false, c.patch, UNKNOWN_READERS, &place,
                                  &refusal));
    DestinationFile *destination = destination_open_at(place, c.limits, nullptr);
    ASSERT_NE(destination, nullptr);
    int32_t largest = 0;
    for (int32_t i = 0; i < c.copies; ++i) {
      auto block = static_cast<int32_t>((int64_t{i} * 7919) % c.spread);
      largest = std::max(largest, block);
      destination_copy_block(destination, block, source, i % 2048);
    }
    JobShape shape = shape_of(c.copies, int64_t{largest} + 1, SOURCE_SIZE);
    shape.written = c.patch;
    EXPECT_TRUE(destination_finish(destination));
    EXPECT_EQ(destination_plans_taken(destination), c.plans);
    EXPECT_EQ(plan_bits(plan_choose(shape, c.limits)), c.plans);
    source_close(source);
    EXPECT_EQ(destination_close(destination), 0);
  }
}

}  // namespace
