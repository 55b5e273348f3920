// The run's memory budget: what it takes from the machine and the limits, and that a
// larger limit never leaves less.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/budget.h"
#include "tests/group_tree.h"
#include "tests/temp_folder.h"

namespace {

constexpr int64_t MIB = int64_t{1} << 20;
constexpr int64_t GIB = int64_t{1} << 30;

constexpr MemoryFacts MACHINE_OF_16_GIB = {.physical = 16 * GIB,
                                           .address_space = NO_LIMIT,
                                           .address_space_used = 0,
                                           .data = NO_LIMIT,
                                           .data_used = 0,
                                           .group_limit = NO_LIMIT,
                                           .group_used = 0};

MemoryFacts with_address_space(int64_t limit, int64_t used) {
  MemoryFacts facts = MACHINE_OF_16_GIB;
  facts.address_space = limit;
  facts.address_space_used = used;
  return facts;
}

// A data limit (RLIMIT_DATA); the address space mapped is far more than the data, as the
// program's text and libraries count there, and the data limit is to leave it aside.
MemoryFacts with_data(int64_t limit, int64_t used) {
  MemoryFacts facts = MACHINE_OF_16_GIB;
  facts.data = limit;
  facts.data_used = used;
  facts.address_space_used = used + 64 * MIB;
  return facts;
}

MemoryFacts with_data_and_address_space(int64_t data, int64_t address_space) {
  MemoryFacts facts = with_data(data, 2 * MIB);
  facts.address_space = address_space;
  facts.address_space_used = 8 * MIB;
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
      {"a data limit, less the data mapped, not the whole address space", with_data(594 * MIB, 2 * MIB),
       16 * MIB, 592 * MIB - 1 * MIB - 37 * MIB, true},
      {"a data limit tighter than the address space", with_data_and_address_space(290 * MIB, 600 * MIB),
       16 * MIB, 288 * MIB - 1 * MIB - 18 * MIB, true},
      {"an address space tighter than the data limit", with_data_and_address_space(1 * GIB, 600 * MIB),
       16 * MIB, 592 * MIB - 8 * MIB - 37 * MIB, true},
      {"a control group: half of what it has left", with_group(2 * GIB, 1 * GIB), 16 * MIB, 512 * MIB, true},
      {"a control group full already", with_group(GIB, 2 * GIB), 64 * MIB, 0, false},
      {"a machine that does not tell", {.physical = 0, .address_space = NO_LIMIT, .address_space_used = 0,
       .data = NO_LIMIT, .data_used = 0, .group_limit = NO_LIMIT, .group_used = 0}, 16 * MIB, 512 * MIB,
       true},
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

// From the least address space or data limit that leaves enough, every larger one does
// too, and gives the destination no less, whether or not the source is held whole.
TEST(Budget, LargerLimitsNeverLeaveTooLittle) {
  for (bool data : {false, true}) {
    for (int64_t source_size : {int64_t{-1}, 10 * MIB, 300 * MIB}) {
      SCOPED_TRACE((data ? "a data limit, " : "an address space limit, ") +
                   std::string("source of ") + std::to_string(source_size) + " bytes");
      bool enough_before = false;
      int64_t destination_before = 0;
      for (int64_t limit = 2 * MIB; limit < 2 * GIB; limit += 3 * MIB) {
        MemoryFacts memory = data ? with_data(limit, 1 * MIB) : with_address_space(limit, 6 * MIB);
        Budget budget =
            budget_decide({.memory = memory, .source_size = source_size, .script_size = 1000});
        EXPECT_TRUE(!enough_before || budget_enough(budget)) << limit / MIB << " MiB";
        EXPECT_GE(budget.destination, destination_before) << limit / MIB << " MiB";
        enough_before = enough_before || budget_enough(budget);
        destination_before = budget.destination;
      }
      EXPECT_TRUE(enough_before);
    }
  }
}

using GroupLimits = TempFolderTest;

// The control group's limit from a list of the process's groups and a tree of group
// folders, each made in the test's folder: cgroup v2's memory.max or cgroup v1's
// memory.limit_in_bytes, the tightest from the group up to the root, and what the group
// of that limit holds.
TEST_F(GroupLimits, TheTightestOnTheWayToTheRootOfEitherVersion) {
  struct GroupCase {
    const char *name;
    const char *list;  // as /proc/self/cgroup
    std::vector<GroupFile> files;
    int64_t limit;  // expected
    int64_t used;   // expected
  };
  const char *NONE_V1 = "9223372036854771712\n";  // cgroup v1's "no limit"
  // clang-format off
  const GroupCase cases[] = {
      {"cgroup v2, the limit above the group", "0::/a/b\n",
       {{"a/b/memory.max", "max\n"}, {"a/b/memory.current", "5\n"}, {"a/memory.max", "1073741824\n"},
        {"a/memory.current", "104857600\n"}}, GIB, 100 * MIB},
      {"cgroup v1, the tighter of two on the way", "4:memory:/a/b\n",
       {{"memory/a/b/memory.limit_in_bytes", "268435456\n"}, {"memory/a/b/memory.usage_in_bytes", "1000\n"},
        {"memory/a/memory.limit_in_bytes", "1073741824\n"}, {"memory/memory.limit_in_bytes", NONE_V1}},
       256 * MIB, 1000},
      {"cgroup v1, no limit in the group, one above it", "4:memory:/a/b\n",
       {{"memory/a/b/memory.limit_in_bytes", NONE_V1}, {"memory/a/memory.limit_in_bytes", "536870912\n"},
        {"memory/a/memory.usage_in_bytes", "7\n"}}, 512 * MIB, 7},
      {"a hybrid host: the v2 group has no memory controller, the v1 group beside it limits",
       "12:pids:/u\n5:cpu,memory,blkio:/u\n1:name=systemd:/u\n0::/u\n",
       {{"u/cgroup.procs", "1\n"}, {"memory/u/memory.limit_in_bytes", "134217728\n"},
        {"memory/u/memory.usage_in_bytes", "1048576\n"}}, 128 * MIB, MIB},
      {"cgroup v1, the group named from the host's root, only the container's mounted",
       "4:memory:/docker/abc\n", {{"memory/memory.limit_in_bytes", "536870912\n"}}, 512 * MIB, 0},
      {"cgroup v1 without a limit anywhere", "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", NONE_V1}, {"memory/memory.limit_in_bytes", NONE_V1}},
       NO_LIMIT, 0},
      {"no memory controller listed: a limit of another's name is not read",
       "3:cpu:/a\n2:memory_x,cpuset:/a\n",
       {{"memory/a/memory.limit_in_bytes", "1048576\n"}, {"a/memory.max", "1048576\n"}}, NO_LIMIT, 0},
  };
  // clang-format on
  for (const GroupCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = path(c.name);
    lay_out_groups(root, c.files);
    std::string list = write_file(std::string(c.name) + ".list", c.list);
    MemoryFacts facts = MACHINE_OF_16_GIB;
    group_limits_from(list.c_str(), root.c_str(), &facts);
    EXPECT_EQ(facts.group_limit, c.limit);
    EXPECT_EQ(facts.group_used, c.used);
  }
}

}  // namespace
