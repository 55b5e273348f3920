// The processors a CPU quota allows: from a list of the process's groups and a tree of
// group folders, each made in the test's folder, cgroup v2's cpu.max or cgroup v1's
// cpu.cfs_quota_us over cpu.cfs_period_us, rounded up, the tightest from the group up to
// the root; and what the process may use now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/processors.h"
#include "tests/group_tree.h"
#include "tests/temp_folder.h"

namespace {

using GroupQuota = TempFolderTest;

TEST_F(GroupQuota, TheTightestOnTheWayToTheRootRoundedUp) {
  struct QuotaCase {
    const char *name;
    const char *list;  // /proc/self/cgroup
    std::vector<GroupFile> files;
    int processors;  // 0: no quota
  };
  // clang-format off
  const QuotaCase cases[] = {
      {"v2, no quota", "0::/a\n", {{"a/cpu.max", "max 100000\n"}}, 0},
      {"v2, whole processors", "0::/a\n", {{"a/cpu.max", "400000 100000\n"}}, 4},
      {"v2, a part rounded up", "0::/a\n", {{"a/cpu.max", "150000 100000\n"}}, 2},
      {"v2, less than one processor", "0::/a\n", {{"a/cpu.max", "1000 100000\n"}}, 1},
      {"v2, the tighter one above the group", "0::/a/b\n",
       {{"a/b/cpu.max", "800000 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, 3},
      {"v2, the tighter one in the group", "0::/a/b\n",
       {{"a/b/cpu.max", "200000 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, 2},
      {"v2, a file that holds no quota", "0::/a\n", {{"a/cpu.max", "none\n"}}, 0},
      {"v1 under cpu,cpuacct's link", "4:cpu,cpuacct:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "250000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1, no quota", "4:cpu,cpuacct:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "-1\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1, a quota without its period", "4:cpu:/a\n", {{"cpu/a/cpu.cfs_quota_us", "250000\n"}}, 0},
      {"a controller of another name is not read", "4:cpuset:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "100000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}}, 0},
      {"a hybrid host: the tighter of v2 and v1", "5:cpu,cpuacct:/u\n0::/u\n",
       {{"u/cpu.max", "600000 100000\n"}, {"cpu/u/cpu.cfs_quota_us", "200000\n"},
        {"cpu/u/cpu.cfs_period_us", "100000\n"}}, 2},
      {"no group folder", "0::/gone\n", {}, 0},
  };
  // clang-format on
  for (const QuotaCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = path(c.name);
    lay_out_groups(root, c.files);
    std::string list = write_file(std::string(c.name) + ".list", c.list);
    EXPECT_EQ(quota_processors(list.c_str(), root.c_str()), c.processors);
  }
  EXPECT_EQ(quota_processors(path("no list").c_str(), path("").c_str()), 0);
}

TEST(Processors, AtLeastOne) { EXPECT_GE(processors_usable(), 1); }

}  // namespace
