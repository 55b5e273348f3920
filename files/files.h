// The run's files: the map script read as text, the source by block, the destination by copy.
//
// What every part of them counts in, the unit of the job and of the file system: a block of
// the map script, a 4 KiB page, and what a block reads past the source's end.
#pragma once

#include <cstdint>

inline constexpr int32_t BLOCK_SIZE = 32;  // bytes of one block: what a mapping line moves
inline constexpr int32_t BLOCK_SHIFT = 5;
static_assert(BLOCK_SIZE == 1 << BLOCK_SHIFT);

inline constexpr int64_t PAGE_SHIFT = 12;  // pages of 4 KiB: the unit of a hole
inline constexpr int64_t PAGE = int64_t{1} << PAGE_SHIFT;
inline constexpr int64_t BLOCKS_PER_PAGE = PAGE / BLOCK_SIZE;

inline constexpr unsigned char PAST_THE_END_BYTE = 0xFF;  // every byte at or past the source's end
