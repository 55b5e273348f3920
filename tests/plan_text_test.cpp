// What --check says a plan takes: the memory of the budget, the disk where the destination
// goes, and the time, in the words for each way of writing it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "remap/plan_text.h"

namespace {

// Builds plan choices and destination places by hand, so that no file is opened and no plan is
// computed, and compares what the text and byte-count functions return with exact expected values.
// The first test covers the whole text and the disk-room answer while no bytes are waited for. The
// second checks first how many bytes a run waits for, then feeds such counts to the text and looks
// at its time line alone. Both walk tables of cases whose places are locals held by pointer.
constexpr int64_t MIB = int64_t{1} << 20;
// The shift starts from a 64-bit one so that products stay 64-bit: 2 * GIB is already 2^31, one
// past what a 32-bit int holds.
constexpr int64_t GIB = int64_t{1} << 30;

// Makes an unspilled table plan with one span; memory and disk are in bytes. Equal times give a
// single time in the text, while a smaller near_seconds adds a second one: 3.04 and 2.2 read
// "about 3.0 s, or about 2.2 s". Tests alter the returned copy for other plans.
PlanChoice table_of(int64_t memory, int64_t disk, double seconds, double near_seconds) {
  PlanChoice choice{};
  choice.plan = CopyPlan::table;
  choice.source = SourceRead::chunks;
  choice.span_blocks = 262144;
  choice.near_span_blocks = 262144;
  choice.spans = 1;
  choice.memory = memory;
  choice.disk = disk;
  choice.seconds = seconds;
  choice.near_seconds = near_seconds;
  return choice;
}

// Makes a destination whose size and data are both 5,000 bytes, so it has no holes. The size is
// set even when exists is false, and the text for a new file must then not mention it.
DestinationPlace place_of(bool exists, InPlaceReason in_place, bool patch,
                          FileKind kind = FileKind::regular) {
  DestinationPlace place{};
  place.facts.exists = exists;
  place.facts.kind = kind;
  // The expected growth in place rests on this size: 8,192 bytes of disk less 5,000 leave 3,192
  // more, and 4,096 bytes stay within the old file, so the growth is 0, not negative.
  place.facts.size = 5000;
  place.facts.data = 5000;
  place.in_place = in_place;
  place.patch = patch;
  return place;
}

TEST(PlanText, SaysTheMemoryTheDiskAndTheTime) {
  PlanChoice spilled = table_of(394 * MIB, 2 * GIB, 4, 4);
  spilled.plan = CopyPlan::list_spans;
  spilled.spilled = true;
  spilled.spill_disk = 536870912;
  PlanChoice no_room = table_of(2 * MIB, 4096, 0.01, 0.01);
  // A table plan without blocks in its span stands for a budget too small to write with. Only the
  // memory line changes; the disk and time lines are still expected.
  no_room.span_blocks = 0;
  const DestinationPlace new_file = place_of(false, InPlaceReason::none, false);
  const DestinationPlace old_file = place_of(true, InPlaceReason::none, false);
  const DestinationPlace in_place = place_of(true, InPlaceReason::asked, false);
  const DestinationPlace patch_copy = place_of(true, InPlaceReason::none, true);
  const DestinationPlace patch_in_place = place_of(true, InPlaceReason::asked, true);
  DestinationPlace sparse_patch = place_of(true, InPlaceReason::none, true);
  // Data below the size makes the file sparse. With 4,999 bytes free, a copy of these 4,096 fits,
  // while the copy of the full 5,000 in patch_copy does not.
  sparse_patch.facts.data = 4096;
  const DestinationPlace device =
      place_of(true, InPlaceReason::device, false, FileKind::character_device);
  // The last two members have defaults, so a row that leaves them out has unknown free space and
  // no backup.
  struct TextCase {
    const char *name;
    PlanChoice choice;
    // Null means that no place is known, and the text then reads as for a new file. The places
    // must outlive the table, as rows keep only their addresses.
    const DestinationPlace *place;
    const char *text;
    // Free space equal to the need is enough: 67,108,864 bytes fit exactly, and 4,096 fewer bring
    // the warning. Zero is a real value, a full disk, unlike -1.
    int64_t free_bytes = -1;   // free where the destination goes; -1: not known
    // Counted on top of the growth in place: 4,096 bytes within the old file add nothing, so the
    // need is 5,000 bytes, one more than the 4,999 free.
    int64_t backup_bytes = 0;  // a backup's copy, for a run in place with --backup
  };
  // clang-format off
  const TextCase cases[] = {
      {"a new file", table_of(43 * MIB, 67108864, 0.12, 0.12), &new_file,
       "memory: about 43 MiB of the 4 GiB budget\ndisk: up to 67,108,864 bytes for the new file\n"
       "time: about 0.12 s\n"},
      {"beside the old file, the time as near as the copies keep", table_of(1536 * MIB, GIB, 3.04, 2.2),
       &old_file,
       "memory: about 1.5 GiB of the 4 GiB budget\ndisk: up to 1,073,741,824 bytes for the new file, "
       "beside the old one (5,000 bytes) until it is complete\n"
       "time: about 3.0 s, or about 2.2 s where the copies keep near their sources\n"},
      {"in place, a spill beside it, a long time", spilled, &in_place,
       "memory: about 394 MiB of the 4 GiB budget\ndisk: up to 2,147,483,648 bytes, in the old file's "
       "place, and 536,870,912 bytes beside it for the copies that do not fit in memory, while the run "
       "goes on\ntime: about 4.0 s\n"},
      {"a patch as a copy", table_of(3 * MIB / 2, 4096, 75, 75), &patch_copy,
       "memory: about 1.5 MiB of the 4 GiB budget\ndisk: a copy of the old file (5,000 bytes, shared "
       "where the file system clones), beside it until it is complete\ntime: about 75 s\n"},
      {"a patch in place", table_of(int64_t{512} * 1024, 8192, 600, 600), &patch_in_place,
       "memory: about 512 KiB of the 4 GiB budget\ndisk: up to 3,192 bytes more, in the old file "
       "itself\ntime: about 10 min\n"},
      {"the null device", table_of(MIB, 4096, 0.04, 0.04), &device,
       "memory: about 1 MiB of the 4 GiB budget\ndisk: none, as the destination is a device\n"
       "time: under 0.1 s\n"},
      {"no room for a span, nowhere to go", no_room, nullptr,
       "memory: more than the 4 GiB budget leaves for writing the copies: the run would stop, out of "
       "memory\ndisk: up to 4,096 bytes for the new file\ntime: under 0.1 s\n"},

      // What the run adds on the disk, against what is free there: the whole new file, only
      // what grows past the old one in place, the old file's copy for a patch.
      {"a new file on a disk too full", table_of(43 * MIB, 67108864, 0.12, 0.12), &new_file,
       "memory: about 43 MiB of the 4 GiB budget\ndisk: up to 67,108,864 bytes for the new file; "
       "only 67,104,768 bytes are free there\ntime: about 0.12 s\n", 67108864 - 4096},
      {"a new file that just fits", table_of(43 * MIB, 67108864, 0.12, 0.12), &new_file,
       "memory: about 43 MiB of the 4 GiB budget\ndisk: up to 67,108,864 bytes for the new file\n"
       "time: about 0.12 s\n", 67108864},
      {"in place, the growth alone counted", table_of(MIB, 8192, 0.04, 0.04), &in_place,
       "memory: about 1 MiB of the 4 GiB budget\ndisk: up to 8,192 bytes, in the old file's place\n"
       "time: under 0.1 s\n", 3192},
      {"a patch in place within the old file, on a full disk", table_of(MIB, 4096, 0.04, 0.04),
       &patch_in_place,
       "memory: about 1 MiB of the 4 GiB budget\ndisk: up to 0 bytes more, in the old file itself\n"
       "time: under 0.1 s\n", 0},
      {"in place with the backup's copy, which does not fit", table_of(MIB, 4096, 0.04, 0.04), &in_place,
       "memory: about 1 MiB of the 4 GiB budget\ndisk: up to 4,096 bytes, in the old file's place, and "
       "5,000 bytes for the backup's copy; only 4,999 bytes are free there\ntime: under 0.1 s\n", 4999, 5000},
      {"a patch's copy of a sparse file, its data alone counted", table_of(MIB, 4096, 0.04, 0.04),
       &sparse_patch,
       "memory: about 1 MiB of the 4 GiB budget\ndisk: a copy of the old file (5,000 bytes, 4,096 of "
       "them data, its holes kept; shared where the file system clones), beside it until it is "
       "complete\ntime: under 0.1 s\n", 4999},
      {"a patch's copy of the old file", table_of(MIB, 4096, 0.04, 0.04), &patch_copy,
       "memory: about 1 MiB of the 4 GiB budget\ndisk: a copy of the old file (5,000 bytes, shared "
       "where the file system clones), beside it until it is complete; only 4,999 bytes are free "
       "there\ntime: under 0.1 s\n", 4999},
  };
  // clang-format on
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.name);
    char text[PLAN_TEXT_SIZE];
    // The backup's bytes go before the free ones, the reverse of their order in the row; both are
    // int64_t, so the compiler would accept a swap. The 0 after them is the bytes waited for,
    // which keeps the time a single figure.
    bool room =
        plan_text(c.choice, 4 * GIB, c.place, c.backup_bytes, c.free_bytes, 0, text, sizeof text);
    EXPECT_EQ(std::string(text), c.text);
    // The result speaks of disk room alone: it is false exactly when the text warns of free bytes,
    // and stays true for the plan that runs out of memory.
    EXPECT_EQ(room, std::string(c.text).find("are free there") == std::string::npos);
  }
}

// The bytes a run waits for the disk to take, and the range of times they make: the whole
// file where it is renamed over an old one or synced, else what passes the share of memory
// the page cache holds back (15 % of 16 GiB here: 2.4 GiB).
TEST(PlanText, GivesARangeWhereTheRunWaitsForTheDisk) {
  const DestinationPlace new_file = place_of(false, InPlaceReason::none, false);
  const DestinationPlace old_file = place_of(true, InPlaceReason::none, false);
  const DestinationPlace in_place = place_of(true, InPlaceReason::asked, false);
  DestinationPlace large_patch = place_of(true, InPlaceReason::none, true);
  // Size and data grow together, so the file stays without holes. Its row gives the plan 4,096
  // bytes of disk yet expects 1 GiB, since the patch's whole copy is what gets renamed.
  large_patch.facts.size = large_patch.facts.data = GIB;
  const DestinationPlace device =
      place_of(true, InPlaceReason::device, false, FileKind::character_device);
  const int64_t memory = 16 * GIB;
  // The cast drops the fraction, 2,576,980,377.6 becoming 2,576,980,377. The comparison is exact,
  // so the function must round the same way.
  const auto held_back = static_cast<int64_t>(16 * GIB * 0.15);
  struct BackCase {
    const char *name;
    int64_t disk;
    const DestinationPlace *place;
    bool sync;
    // Expected bytes waited for; 0 where the page cache takes them all, or for a device even when
    // synced.
    int64_t back;
  };
  const BackCase back_cases[] = {
      {"a new file the page cache holds", 2 * GIB, &new_file, false, 0},
      {"a new file past it", 6 * GIB, &new_file, false, 6 * GIB - held_back},
      {"nowhere known, as a new file", 6 * GIB, nullptr, false, 6 * GIB - held_back},
      {"a new file, synced", 64 * MIB, &new_file, true, 64 * MIB},
      {"renamed over an old file", 64 * MIB, &old_file, false, 64 * MIB},
      {"in place, held", 64 * MIB, &in_place, false, 0},
      {"a patch's copy, renamed over the image", 4096, &large_patch, false, GIB},
      {"a device", 6 * GIB, &device, true, 0},
  };
  for (const BackCase &c : back_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_written_back(table_of(MIB, c.disk, 1, 1), c.place, memory, c.sync), c.back);
  }

  // The low end adds the fast disk's time to near_seconds, the high end the slow disk's to
  // seconds: for 1 GiB, 2.2 + 0.33 gives 2.5 s and 3.04 + 4 gives 7.0 s.
  struct TimeCase {
    const char *name;
    PlanChoice choice;
    int64_t back;
    const char *time;
  };
  // 6 GiB at 3 GiB/s to 256 MiB/s: 2 s to 24 s more; a few MiB, too little to tell apart.
  const TimeCase time_cases[] = {
      {"6 GiB waited for", table_of(MIB, 6 * GIB, 8.4, 8.4), 6 * GIB,
       "time: about 10 s to 32 s, by how fast the disk takes the 6 GiB the run waits for\n"},
      {"the near time at the low end", table_of(MIB, GIB, 3.04, 2.2), GIB,
       "time: about 2.5 s to 7.0 s, by how fast the disk takes the 1 GiB the run waits for\n"},
      {"too few bytes to make a range", table_of(MIB, 4 * MIB, 2, 2), 4 * MIB,
       "time: about 2.0 s\n"},
  };
  for (const TimeCase &c : time_cases) {
    SCOPED_TRACE(c.name);
    char text[PLAN_TEXT_SIZE];
    // Free space is passed as unknown and the returned room is ignored, as only the time matters
    // here.
    plan_text(c.choice, 4 * GIB, &new_file, 0, -1, c.back, text, sizeof text);
    std::string said(text);
    // Taking everything from "time: " to the end also checks that nothing follows that line. Were
    // it absent, substr would throw and the test would fail.
    EXPECT_EQ(said.substr(said.find("time: ")), c.time);
  }
}

}  // namespace
