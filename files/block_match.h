// Blocks of one file found in another: for every 32-byte block of a target file, the
// lowest block of a source file with the same bytes, as a run reads the source (bytes
// past its end as 0xFF), handed on in the target's order as the lines of a map script.
//
// Where the memory allows, both files are mapped and the source's blocks go into one
// table of their numbers, filled and looked up on every thread. Where it does not, the
// source's blocks are kept in tables of their bytes, a part of them at a time, one pass
// of both files a part, and each target block's match kept until the last pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_io.h"
#include "platform/platform.h"

// What a target block was matched with, in the matches handed to a sink's format.
inline constexpr uint32_t NOT_FOUND = 0;     // in no block of the source
inline constexpr uint32_t ZERO_BLOCK = ~0U;  // all zero bytes, which a run makes anyway
                                             // (never so for the last block)

// The most bytes a target block's line takes: "4294967295>4294967295\n"; and the bytes past
// them that a format may store into, a whole word at a time.
inline constexpr int64_t MATCH_LINE_MOST = 22;
inline constexpr int64_t MATCH_TEXT_SLACK = 16;

enum class MatchFault {
  none,
  source_read,    // a read of the source failed
  target_read,    // a read of the target failed
  out_of_memory,  // not even the least part fits
  output,         // the sink could not write what it was handed
  interrupted,    // a stopping signal came
};

// What the match is doing, for the status line.
enum class MatchPhase : uint8_t {
  indexing,  // the source's blocks are read into the table
  matching,  // the target's blocks are looked up, and their lines written as they are found
  writing,   // after passes, the lines of the matches kept
};

// How far a phase has come: blocks done of the phase's total, over every pass; in
// passes, which pass it is in (from 1) of how many are likely, each reading the whole file.
struct MatchProgress {
  MatchPhase phase;
  int64_t done;
  int64_t total;
  int64_t pass;    // 0 when the job takes no passes
  int64_t passes;  // 0 when the job takes no passes
};

// Where the matches go. format runs on any of the match's threads, write and progress
// on the thread that called match_blocks, write in the target's order.
struct MatchSink {
  void *context;
  // The lines of count target blocks from block first, matched with matches[0..count),
  // into text (room for count * MATCH_LINE_MOST + MATCH_TEXT_SLACK bytes); returns their
  // length.
  size_t (*format)(const uint32_t *matches, int64_t first, int64_t count, char *text);
  // Takes the next pieces of the lines, in order, and uses them up; false when they
  // could not be written.
  bool (*write)(void *context, struct iovec *pieces, int count);
  // How far the phase has come, called every so often.
  void (*progress)(void *context, const MatchProgress &progress);
};

// The target's blocks found nowhere: how many, and the first ranges of them.
inline constexpr int32_t MISSING_RANGES_KEPT = 9;
struct MissingBlocks {
  int64_t count;
  int64_t ranges;  // ranges in all, kept or not
  int64_t first[MISSING_RANGES_KEPT];
  int64_t last[MISSING_RANGES_KEPT];
  int64_t latest;  // the last block of the last range, kept or not, which the next may join
};

// What the match may take, and how.
struct MatchLimits {
  int64_t memory;        // bytes of private memory: tables, kept matches, buffers
  int64_t address_room;  // bytes of address space for those and the files mapped
  int32_t threads;       // threads that may work at once, at least 1
  // The files stay mapped once matched, for the process's end to take down: its exit
  // does that for a fraction of an unmap's cost (two files of 64 MiB: a derive took
  // 40 ms with the unmap, 31.5 ms without; derive_limit 24.6 ms).
  bool leave_mapped;
};

struct MatchReport {
  bool mapped;          // both files mapped, one table of all the source's blocks
  int64_t passes;       // passes of both files, each over a part of the source's blocks
  int64_t memory_peak;  // bytes of private memory the match took at most
  int64_t lines;        // target blocks handed on with a match, a zero block's not counted
  MissingBlocks missing;
  MatchFault fault;
  int system_error;  // the system's code for a failed read or write; 0 otherwise
};

// Matches the blocks of target (target_size bytes) with those of source (source_size
// bytes), within limits, and hands every target block's match to sink. A last target
// block shorter than 32 bytes is found nowhere: a run writes whole blocks. False on a
// fault, which report says; the lines handed to sink before it stand.
bool match_blocks(NativeFile source, int64_t source_size, NativeFile target, int64_t target_size,
                  const MatchLimits &limits, const MatchSink &sink, MatchReport *report);

// The least memory a match of a target of target_size bytes takes, in passes.
int64_t least_match_memory(int64_t target_size);
