// The plan's cost in --check's words.
#include "remap/plan_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t MIB = int64_t{1} << 20;
constexpr int64_t GIB = int64_t{1} << 30;

// Of the machine's memory, the share that writes may fill in the page cache before the
// writer waits for the disk: Linux lets them, unthrottled, up to halfway between its
// background and its hard dirty ratios (10 % and 20 % by default).
constexpr double HELD_BACK_SHARE = 0.15;

// A size in the largest binary unit it reaches, whole from 10 up, else with a decimal.
void size_text(int64_t bytes, char *text, size_t size) {
  struct Unit {
    int64_t bytes;
    const char *name;
  };
  const Unit units[] = {{GIB, "GiB"}, {MIB, "MiB"}, {1024, "KiB"}};
  for (const Unit &unit : units) {
    if (bytes >= unit.bytes) {
      double value = static_cast<double>(bytes) / static_cast<double>(unit.bytes);
      snprintf(text, size, value >= 10 || bytes % unit.bytes == 0 ? "%.0f %s" : "%.1f %s", value,
               unit.name);
      return;
    }
  }
  snprintf(text, size, "%lld bytes", static_cast<long long>(bytes));
}

// A time as a person reads it: "under 0.1 s", "about 0.07 s", "about 0.4 s", "about 2.5 s",
// "about 12 s", "about 3 min": below a second two figures, so that a job of 60 ms does not
// read as one of 100.
void seconds_text(double seconds, char *text, size_t size) {
  if (seconds < 0.05) {
    snprintf(text, size, "under 0.1 s");
  } else if (seconds < 0.995) {
    snprintf(text, size, "about %.2g s", seconds);
  } else if (seconds < 10) {
    snprintf(text, size, "about %.1f s", seconds);
  } else if (seconds < 120) {
    snprintf(text, size, "about %.0f s", seconds);
  } else {
    snprintf(text, size, "about %.0f min", seconds / 60);
  }
}

void memory_line(const PlanChoice &choice, int64_t budget_total, char *text, size_t size) {
  char budget[32];
  size_text(budget_total, budget, sizeof budget);
  bool spans = choice.plan == CopyPlan::table || choice.plan == CopyPlan::list_spans;
  if (spans && choice.span_blocks == 0) {
    snprintf(text, size,
             "memory: more than the %s budget leaves for writing the copies: the run would"
             " stop, out of memory\n",
             budget);
    return;
  }
  char memory[32];
  size_text(choice.memory, memory, sizeof memory);
  snprintf(text, size, "memory: about %s of the %s budget\n", memory, budget);
}

// The bytes a run would add on the destination's file system at its peak: the new file
// (beside the old one, or the part past the old one's size when written in place, a patch
// in place too, or for a patch the copy of the old file), a backup's copy, and the spill.
int64_t disk_needed(const PlanChoice &choice, const DestinationPlace *place, int64_t backup_bytes) {
  int64_t file = choice.disk;
  if (place != nullptr && place->facts.exists) {
    bool in_place = place->in_place != InPlaceReason::none;
    if (in_place && place->facts.kind != FileKind::regular) {
      file = 0;
    } else if (place->patch && !in_place) {
      // The holes of a sparse file stay holes in the copy.
      file = place->facts.data >= 0 ? place->facts.data : place->facts.size;
    } else if (in_place) {
      file = std::max<int64_t>(0, choice.disk - place->facts.size);
    }
  }
  return file + backup_bytes + choice.spill_disk;
}

// The disk line; false when free_bytes (-1: not known) is short of what the run needs,
// which the line then says.
bool disk_line(const PlanChoice &choice, const DestinationPlace *place, int64_t backup_bytes,
               int64_t free_bytes, char *text, size_t size) {
  char disk[32];
  grouped(choice.disk, disk, sizeof disk);
  char old_size[32];
  grouped(place != nullptr ? place->facts.size : 0, old_size, sizeof old_size);
  int at = 0;
  if (place != nullptr && place->in_place != InPlaceReason::none &&
      place->facts.kind != FileKind::regular && place->facts.exists) {
    at = snprintf(text, size, "disk: none, as the destination is a device");
  } else if (place != nullptr && place->patch && place->in_place == InPlaceReason::none) {
    char data[32];
    grouped(place->facts.data, data, sizeof data);
    at = place->facts.data >= 0 && place->facts.data < place->facts.size
             ? snprintf(text, size,
                        "disk: a copy of the old file (%s bytes, %s of them data, its holes"
                        " kept; shared where the file system clones), beside it until it is"
                        " complete",
                        old_size, data)
             : snprintf(text, size,
                        "disk: a copy of the old file (%s bytes, shared where the file system"
                        " clones), beside it until it is complete",
                        old_size);
  } else if (place != nullptr && place->patch) {
    char growth[32];
    grouped(std::max<int64_t>(0, choice.disk - place->facts.size), growth, sizeof growth);
    at = snprintf(text, size, "disk: up to %s bytes more, in the old file itself", growth);
  } else if (place != nullptr && place->in_place != InPlaceReason::none && place->facts.exists) {
    at = snprintf(text, size, "disk: up to %s bytes, in the old file's place", disk);
  } else if (place != nullptr && place->facts.exists) {
    at = snprintf(text, size,
                  "disk: up to %s bytes for the new file, beside the old one (%s bytes) until it"
                  " is complete",
                  disk, old_size);
  } else {
    at = snprintf(text, size, "disk: up to %s bytes for the new file", disk);
  }
  size_t used = at > 0 ? static_cast<size_t>(at) : 0;
  if (backup_bytes > 0 && used < size) {
    char backup[32];
    grouped(backup_bytes, backup, sizeof backup);
    used += static_cast<size_t>(
        snprintf(text + used, size - used, ", and %s bytes for the backup's copy", backup));
  }
  if (choice.spill_disk > 0 && used < size) {
    char spill[32];
    grouped(choice.spill_disk, spill, sizeof spill);
    used += static_cast<size_t>(snprintf(text + used, size - used,
                                         ", and %s bytes beside it for the copies that do not"
                                         " fit in memory, while the run goes on",
                                         spill));
  }
  bool room = free_bytes < 0 || disk_needed(choice, place, backup_bytes) <= free_bytes;
  if (!room && used < size) {
    char free_text[32];
    grouped(free_bytes, free_text, sizeof free_text);
    used += static_cast<size_t>(
        snprintf(text + used, size - used, "; only %s bytes are free there", free_text));
  }
  if (used < size) {
    snprintf(text + used, size - used, "\n");
  }
  return room;
}

// The disk's speed, which the check cannot know, as the two ends of the time it gives
// where the run waits for the disk: this machine's virtual disk took 4 GiB past what the
// page cache holds back in 1.2 s, and W4r of bench/run over an old file spent 0.35 s
// more on the 1 GiB written back before its rename;
constexpr double FAST_DISK_BYTES_PER_SECOND = 3.0 * GIB;
// and a 6 GiB job over an old file, right after its input files were made, took 12.2 to
// 23.2 s where the rest of it takes about 8 s: 256 MiB/s at the slowest (a SATA disk's
// pace; a spinning disk or a memory stick is slower still).
constexpr double SLOW_DISK_BYTES_PER_SECOND = 256.0 * MIB;

void time_line(const PlanChoice &choice, int64_t written_back, char *text, size_t size) {
  char time[32];
  seconds_text(choice.seconds, time, sizeof time);
  char near[32];
  seconds_text(choice.near_seconds, near, sizeof near);
  if (written_back > 0) {
    auto back = static_cast<double>(written_back);
    seconds_text(std::min(choice.seconds, choice.near_seconds) + back / FAST_DISK_BYTES_PER_SECOND,
                 time, sizeof time);
    seconds_text(std::max(choice.seconds, choice.near_seconds) + back / SLOW_DISK_BYTES_PER_SECOND,
                 near, sizeof near);
    char bytes[32];
    size_text(written_back, bytes, sizeof bytes);
    if (strcmp(near, time) != 0) {
      snprintf(text, size, "time: %s to %s, by how fast the disk takes the %s the run waits for\n",
               time, near + strlen("about "), bytes);
      return;
    }
  }
  if (strcmp(near, time) == 0) {
    snprintf(text, size, "time: %s\n", time);
  } else {
    // Which of the two a run takes it sees only from the copies themselves.
    snprintf(text, size, "time: %s, or %s where the copies keep near their sources\n", time, near);
  }
}

}  // namespace

void grouped(int64_t value, char *text, size_t size) {
  char digits[32];
  snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  size_t length = strlen(digits);
  size_t at = 0;
  for (size_t i = 0; i < length && at + 2 < size; ++i) {
    if (i > 0 && digits[i - 1] != '-' && (length - i) % 3 == 0) {
      text[at++] = ',';
    }
    text[at++] = digits[i];
  }
  text[at] = '\0';
}

int64_t bytes_written_back(const PlanChoice &choice, const DestinationPlace *place,
                           int64_t physical_memory, bool sync) {
  if (choice.plan == CopyPlan::none ||
      (place != nullptr && place->facts.exists && place->facts.kind != FileKind::regular)) {
    return 0;
  }
  bool in_place = place != nullptr && place->in_place != InPlaceReason::none;
  bool patch_copy = place != nullptr && place->patch && !in_place && place->facts.exists;
  int64_t file =
      patch_copy
          ? std::max(place->facts.data >= 0 ? place->facts.data : place->facts.size, choice.disk)
          : choice.disk;
  bool renamed_over = place != nullptr && place->facts.exists && !in_place;
  if (sync || renamed_over) {
    return file;
  }
  return std::max<int64_t>(
      0, file - static_cast<int64_t>(static_cast<double>(physical_memory) * HELD_BACK_SHARE));
}

bool plan_text(const PlanChoice &choice, int64_t budget_total, const DestinationPlace *place,
               int64_t backup_bytes, int64_t free_bytes, int64_t written_back, char *text,
               size_t size) {
  size_t used = 0;
  memory_line(choice, budget_total, text, size);
  used = strlen(text);
  bool room = disk_line(choice, place, backup_bytes, free_bytes, text + used, size - used);
  used = strlen(text);
  time_line(choice, written_back, text + used, size - used);
  return room;
}
