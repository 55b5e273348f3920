// Blocks of one file found in another: for every 32-byte block of a target file, the
// lowest block of a source file with the same bytes, as a run reads the source (bytes
// past its end as 0xFF). The source's blocks are indexed by content in pieces that fit
// the memory given, each piece's index looked up by every target block not found yet.
#pragma once

#include <cstdint>

#include "platform/file_io.h"

// What a target block was matched with.
inline constexpr uint32_t NOT_FOUND = 0;     // in no block of the source
inline constexpr uint32_t ZERO_BLOCK = ~0U;  // all zero bytes, which a run makes anyway
                                             // (never so for the last block)

enum class MatchFault {
  none,
  source_read,    // a read of the source failed
  target_read,    // a read of the target failed
  out_of_memory,  // not even the least piece fits
  interrupted,    // a stopping signal came
};

struct BlockMatches {
  int64_t target_blocks;  // blocks of the target, a short last one included
  uint32_t *source_of;    // for each: 1 + the source block, or NOT_FOUND or ZERO_BLOCK
  int64_t passes;         // pieces of the source indexed, one pass over the target each
  int64_t memory_peak;    // bytes the index and its piece of the source took
  MatchFault fault;
  int system_error;  // the system's code for a failed read; 0 otherwise
};

// Matches the blocks of target (target_size bytes) with those of source (source_size
// bytes), within memory bytes. A last target block shorter than 32 bytes is found
// nowhere: a run writes whole blocks. False on a fault, which matches says; otherwise
// matches->source_of is the caller's to free with block_matches_free.
bool match_blocks(NativeFile source, int64_t source_size, NativeFile target, int64_t target_size,
                  int64_t memory, BlockMatches *matches);

void block_matches_free(BlockMatches *matches);
