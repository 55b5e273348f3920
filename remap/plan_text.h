// The plan's cost in --check's words: the memory, the disk and the time a run would take,
// as plan_choose tells them, with nothing of the plan's inner workings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/destination_file.h"
#include "files/plans.h"

// A number with its thousands grouped by commas, as --check writes its figures:
// 1,234,567; cut to what text (size bytes) holds.
void grouped(int64_t value, char *text, size_t size);

// Room for the lines of plan_text.
inline constexpr size_t PLAN_TEXT_SIZE = 512;

// The lines `memory: ...`, `disk: ...` and `time: ...`, each ending in a line feed, into
// text (at least PLAN_TEXT_SIZE bytes): what a run of choice takes of a budget of
// budget_total bytes, on disk where place says the destination goes (nullptr when it
// cannot go anywhere, the disk then counted alone), with backup_bytes more for a backup
// that is a copy (0: none), and how long it is likely to take, written_back bytes of it
// waited for on the disk (bytes_written_back). False when free_bytes, the
// bytes free where the destination goes (-1: not known), is short of what the run would
// add there, which the disk line then says.
bool plan_text(const PlanChoice &choice, int64_t budget_total, const DestinationPlace *place,
               int64_t backup_bytes, int64_t free_bytes, int64_t written_back, char *text,
               size_t size);

// The bytes of the destination that a run of choice waits for the disk to take, where
// place says it goes (nullptr: a new file), on a machine of physical_memory bytes: the
// whole file with --sync (sync), and where it is renamed over an old file, which the file
// system writes back first (ext4 does, so that a crash cannot leave the name on a file not
// yet written); else what passes the share of memory that the page cache holds back for
// the disk. The time line gives a range for them, as the disk's speed is not known.
int64_t bytes_written_back(const PlanChoice &choice, const DestinationPlace *place,
                           int64_t physical_memory, bool sync);
