// The run's memory budget: what it takes from the machine and the limits, that a larger
// limit never leaves less, and that the plan told beforehand is the plan the destination
// takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "files/budget.h"
#include "files/destination_file.h"
#include "tests/plan.h"
#include "tests/temp_folder.h"

namespace {

constexpr int64_t MIB = int64_t{1} << 20;
constexpr int64_t GIB = int64_t{1} << 30;

constexpr MemoryFacts MACHINE_OF_16_GIB = {.physical = 16 * GIB,
                                           .address_space = NO_LIMIT,
                                           .address_space_used = 0,
                                           .group_limit = NO_LIMIT,
                                           .group_used = 0};

MemoryFacts with_address_space(int64_t limit, int64_t used) {
  MemoryFacts facts = MACHINE_OF_16_GIB;
  facts.address_space = limit;
  facts.address_space_used = used;
  return facts;
}

MemoryFacts with_group(int64_t limit, int64_t used) {
  MemoryFacts facts = MACHINE_OF_16_GIB;
  facts.group_limit = limit;
  facts.group_used = used;
  return facts;
}

TEST(Budget, TakesTheTightestOfTheMachineAndItsLimits) {
  struct BudgetCase {
    const char *name;
    MemoryFacts memory;
    int64_t source_size;
    int64_t total;      // expected
    bool source_whole;  // expected: the source held whole
  };
  // clang-format off
  const BudgetCase cases[] = {
      {"a quarter of the machine", MACHINE_OF_16_GIB, 64 * MIB, 4 * GIB, true},
      {"a source past what its page cache takes is read in pages", MACHINE_OF_16_GIB, 64 * MIB + 4096,
       4 * GIB, false},
      {"an address space limit, less what is mapped", with_address_space(600 * MIB, 8 * MIB), 16 * MIB,
       592 * MIB - 8 * MIB - 37 * MIB, true},
      {"a sixteenth of a small budget for the source", with_address_space(600 * MIB, 8 * MIB), 64 * MIB,
       592 * MIB - 8 * MIB - 37 * MIB, false},
      {"a control group: half of what it has left", with_group(2 * GIB, 1 * GIB), 16 * MIB, 512 * MIB, true},
      {"a control group full already", with_group(GIB, 2 * GIB), 64 * MIB, 0, false},
      {"a machine that does not tell", {.physical = 0, .address_space = NO_LIMIT, .address_space_used = 0,
       .group_limit = NO_LIMIT, .group_used = 0}, 16 * MIB, 512 * MIB, true},
  };
  // clang-format on
  for (const BudgetCase &c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget =
        budget_decide({.memory = c.memory, .source_size = c.source_size, .script_size = -1});
    EXPECT_EQ(budget.total, c.total);
    EXPECT_EQ(budget.source_whole > 0, c.source_whole);
    EXPECT_LE(budget.source_whole + budget.source_cache + budget.destination, budget.total);
    FileLimits limits = limits_within(budget);
    EXPECT_EQ(limits.destination_memory, std::max<int64_t>(budget.destination, 0));
  }
}

// From the least address space that leaves enough, every larger one does too, and gives
// the destination no less, whether or not the source is held whole.
TEST(Budget, LargerLimitsNeverLeaveTooLittle) {
  for (int64_t source_size : {int64_t{-1}, 10 * MIB, 300 * MIB}) {
    SCOPED_TRACE("source of " + std::to_string(source_size) + " bytes");
    bool enough_before = false;
    for (int64_t limit = 8 * MIB; limit < 2 * GIB; limit += 3 * MIB) {
      Budget budget = budget_decide({.memory = with_address_space(limit, 6 * MIB),
                                     .source_size = source_size,
                                     .script_size = 1000});
      EXPECT_TRUE(!enough_before || budget_enough(budget)) << limit / MIB << " MiB";
      enough_before = enough_before || budget_enough(budget);
    }
    EXPECT_TRUE(enough_before);
  }
}

TEST(Budget, DescribesThePlanOfAShape) {
  FileLimits limits = DEFAULT_FILE_LIMITS;
  struct ShapeCase {
    const char *name;
    JobShape shape;
    const char *text;
  };
  // clang-format off
  const ShapeCase cases[] = {
      {"a dense job, a source of one chunk in memory", {.mappings = 2097152, .destination_blocks = 2097152,
       .highest_source_block = 32767, .source_size = MIB}, "table in 8 spans of 8 MiB, source in memory"},
      {"a dense job, a source held whole for lists read in chunks", {.mappings = 8388608,
       .destination_blocks = 8388608, .highest_source_block = 2097151, .source_size = 64 * MIB},
       "table in 32 spans of 8 MiB or 6 of 51.2 MiB, source read in chunks"},
      {"a dense job, source in chunks", {.mappings = 8388608, .destination_blocks = 8388608,
       .highest_source_block = 8388607, .source_size = GIB}, "table in 32 spans of 8 MiB or 2 of 174.0 MiB, source read in chunks"},
      {"a sparse job", {.mappings = 100000, .destination_blocks = 33554432,
       .highest_source_block = 32767, .source_size = MIB}, "sparse list, sorted, in 1 round, source in memory"},
      {"a dense job past the table", {.mappings = 67108864, .destination_blocks = 67108864,
       .highest_source_block = 67108863, .source_size = 2 * GIB},
       "list spilled beside the destination in 12 spans of 180.6 MiB, source read in chunks"},
      {"no copies", {.mappings = 0, .destination_blocks = 0, .highest_source_block = -1, .source_size = 0},
       "no copies"},
  };
  // clang-format on
  for (const ShapeCase &c : cases) {
    SCOPED_TRACE(c.name);
    char text[128];
    describe_plan_within(c.shape, limits, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

using PlanAgreement = TempFolderTest;

// The destination takes the plan that describe_plan tells for the job's shape.
TEST_F(PlanAgreement, TheRunTakesThePlanDescribed) {
  std::string source_path = write_file("source.bin", std::string(size_t{64} * 1024, 'x'));
  struct AgreementCase {
    const char *name;
    FileLimits limits;
    int32_t copies;
    int32_t spread;      // destination blocks the copies spread over
    const char *starts;  // what the description starts with
    unsigned plans;
  };
  // A source of one chunk is read whole for the spans; one past a chunk, in chunks.
  FileLimits one_chunk = SMALL_LIMITS;
  one_chunk.source_chunk = int64_t{64} * 1024;
  FileLimits chunks = SMALL_LIMITS;
  chunks.source_whole_limit = 0;
  FileLimits no_table = chunks;
  no_table.table_blocks = 0;
  // clang-format off
  const AgreementCase cases[] = {
      {"dense, a table", one_chunk, 20000, 20000, "table", PLAN_TABLE},
      {"dense, a table from a source held whole for lists", SMALL_LIMITS, 20000, 20000, "table",
       PLAN_TABLE | PLAN_SOURCE_CHUNKS},
      {"dense, a table read in chunks", chunks, 20000, 20000, "table", PLAN_TABLE | PLAN_SOURCE_CHUNKS},
      {"sparse", SMALL_LIMITS, 5000, 4000000, "sparse list", PLAN_SPARSE_LIST},
      {"dense past the table", no_table, 20000, 20000, "list in", PLAN_LIST_SPANS | PLAN_SOURCE_CHUNKS},
  };
  // clang-format on
  for (const AgreementCase &c : cases) {
    SCOPED_TRACE(c.name);
    SourceFile *source = source_open(source_path.c_str(), c.limits);
    ASSERT_NE(source, nullptr);
    DestinationFile *destination = destination_open(path("destination.bin").c_str(), c.limits);
    ASSERT_NE(destination, nullptr);
    int32_t largest = 0;
    for (int32_t i = 0; i < c.copies; ++i) {
      auto block = static_cast<int32_t>((int64_t{i} * 7919) % c.spread);
      largest = std::max(largest, block);
      destination_copy_block(destination, block, source, i % 2048);
    }
    JobShape shape = {.mappings = c.copies,
                      .destination_blocks = int64_t{largest} + 1,
                      .highest_source_block = 2047,
                      .source_size = int64_t{64} * 1024};
    char text[128];
    describe_plan_within(shape, c.limits, text, sizeof text);
    EXPECT_TRUE(destination_finish(destination));
    EXPECT_EQ(std::string(text).rfind(c.starts, 0), 0U) << text;
    EXPECT_EQ(destination_plans_taken(destination), c.plans) << text;
    source_close(source);
    EXPECT_EQ(destination_close(destination), 0);
  }
}

}  // namespace
