// How much memory the script, source and destination files may use, in one record, so
// that tests can reach every plan with small files and tiny budgets. A run derives its
// limits from its memory budget (files/budget.h).
#pragma once

#include <cstdint>

struct FileLimits {
  int64_t script_chunk;        // bytes asked of one read of the map script
  int64_t source_whole_limit;  // a source up to this size is read whole
  int64_t source_page_size;    // a larger source's blocks, read one at a time, come in
  int32_t source_cache_pages;  // aligned pages of this size, of which this many are kept
  int64_t source_chunk;        // bytes of a large source read at once by a pass over a span
  int64_t destination_memory;  // bytes the destination's plans may reserve in all
  int64_t largest_write;       // bytes of one write at most: a stopping signal is looked for
                               // between two writes, so this bounds how late it is seen
  // Caps below what the memory allows, which only tests set, to reach every plan with
  // small files; a run leaves them at UNCAPPED.
  int64_t list_pairs;       // copies the list holds at most before it goes out
  int64_t table_blocks;     // destination blocks a table covers at most; 0: no table
  int64_t span_blocks;      // destination blocks one span of the write-out covers at most
  int32_t threads;          // threads that may fill a span of the write-out at once, the
                            // run's own among them: the processors the process may use, or
                            // --threads; at most MOST_THREADS. More than one also lets a
                            // large script be read ahead on a thread of its own
  double seconds_a_thread;  // seconds of a job's modelled time each thread of its fill past
                            // FEW_THREADS needs
  int64_t thread_stack;     // bytes counted for the stack of each thread beside the run's
};

// A job of 55 ms or more of modelled time takes a thread for each 14 ms of it up to
// FEW_THREADS, and past them one for each 55 ms, up to the processors it may use; a
// shorter job stays on one thread: threads that read one source contend in the kernel's
// page cache (docs/plans.md has the measurements). Tests give seconds_a_thread 0, to
// split small jobs.
inline constexpr double LEAST_THREADED_SECONDS = 0.055;
inline constexpr int32_t FEW_THREADS = 4;
inline constexpr double SECONDS_A_FEW_THREAD = 0.014;
inline constexpr double SECONDS_A_THREAD = 0.055;

// The stack of each thread of a fill beside the run's, counted against the destination's
// memory: glibc gives a new thread a stack of the stack limit's size, commonly 8 MiB.
inline constexpr int64_t THREAD_STACK = int64_t{8} << 20;

// Threads of a fill at most, the bound of the fixed table of their parts: writes into one
// file do not scale with threads, and 64 leave room for machines larger than 15 cores.
inline constexpr int32_t MOST_THREADS = 64;

inline constexpr int64_t UNCAPPED = INT64_MAX;

// Writes of 1 MiB: a stopping signal is seen within one, which already runs at the disk's
// speed; not 2 MiB, which has the kernel take huge pages for the file's cache (docs/plans.md).
inline constexpr int64_t LARGEST_WRITE = int64_t{1} << 20;

// The limits of a run with 512 MiB of memory whatever the machine: for tests and tools
// that need no budget of their own.
inline constexpr FileLimits DEFAULT_FILE_LIMITS = {
    .script_chunk = int64_t{1} << 20,
    .source_whole_limit = int64_t{256} << 20,
    .source_page_size = int64_t{4} << 10,
    .source_cache_pages = 4096,
    .source_chunk = int64_t{1} << 20,
    .destination_memory = int64_t{256} << 20,
    .largest_write = LARGEST_WRITE,
    .list_pairs = UNCAPPED,
    .table_blocks = UNCAPPED,
    .span_blocks = UNCAPPED,
    .threads = 1,
    .seconds_a_thread = SECONDS_A_THREAD,
    .thread_stack = THREAD_STACK,
};
