// The list of block copies: pairs in the order made, growing as the job needs. A sparse
// list goes out sorted by destination block (a stable radix sort, so that of two copies
// to one block the later is kept), its source blocks read and each run of neighbouring
// blocks written at once, or, into a file that holds nothing yet, each run of
// neighbouring pages that copies land in, so that a sparse destination costs one write a
// run and its gaps stay holes.
#include "files/destination_list.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "files/destination_types.h"
#include "platform/platform.h"

namespace {

constexpr int RADIX_BITS = 11;  // three passes sort 32-bit blocks; 16 KiB of counts
constexpr int64_t RADIX_COUNTS = int64_t{1} << RADIX_BITS;

// Sorts pairs by destination block, stably, through the buffer `spare` of as many pairs;
// the sorted pairs end up in *pairs or *spare, swapped so that *pairs holds them. False,
// the pairs unsorted, when a stopping signal came, which is looked for before each pass
// (a pass over the largest list takes under half a second). Each pass done counts as its
// part of the destination made ready, so that a status line moves while it sorts.
bool radix_sort(OpenDestination *out, CopyPair **pairs, CopyPair **spare, int64_t count,
                int64_t blocks_end) {
  auto bits =
      static_cast<int>(std::bit_width(static_cast<uint64_t>(std::max<int64_t>(blocks_end - 1, 1))));
  static int64_t counts[RADIX_COUNTS];
  for (int shift = 0; shift < bits; shift += RADIX_BITS) {
    progress_made_to(out, out->progress.total * shift / bits);
    if (!keep_going(out)) {
      return false;
    }
    std::fill(counts, counts + RADIX_COUNTS, 0);
    const CopyPair *from = *pairs;
    CopyPair *to = *spare;
    for (int64_t i = 0; i < count; ++i) {
      counts[(from[i].destination_block >> shift) & (RADIX_COUNTS - 1)]++;
    }
    int64_t at = 0;
    for (int64_t &slot : counts) {
      int64_t n = slot;
      slot = at;
      at += n;
    }
    for (int64_t i = 0; i < count; ++i) {
      to[counts[(from[i].destination_block >> shift) & (RADIX_COUNTS - 1)]++] = from[i];
    }
    std::swap(*pairs, *spare);
  }
  progress_made_to(out, out->progress.total);
  return true;
}

// The run of pairs from first to neighbouring destination blocks, at most `most` of them:
// their source blocks read into bytes and written in one go. The end of the run's pairs.
const CopyPair *blocks_run_write(SourceFile *source, OpenDestination *out, const CopyPair *first,
                                 const CopyPair *kept, unsigned char *bytes, int64_t most,
                                 bool *written) {
  const CopyPair *last = first + 1;
  while (last < kept && last - first < most &&
         last->destination_block == last[-1].destination_block + 1) {
    ++last;
  }
  int64_t count = last - first;
  for (int64_t i = 0; i < count; ++i) {
    source_read(source, int64_t{first[i].source_block} * BLOCK_SIZE, bytes + i * BLOCK_SIZE,
                BLOCK_SIZE);
  }
  *written =
      write_range(out, bytes, int64_t{first->destination_block} * BLOCK_SIZE, count * BLOCK_SIZE);
  return last;
}

// The pages that pairs[first, ...) land in, as one run of neighbouring pages each holding
// a copy, at most `most_pages` of them, made in bytes (all zero on entry, and left so)
// and written in one go: for a file that holds nothing yet, whose bytes are all zero,
// which gives the same bytes and takes the same pages on disk as writing the blocks
// alone. One write for every run of pages in place of one for every run of blocks, and
// the kernel takes a whole page faster than part of one. The end of the run's pairs.
const CopyPair *pages_run_write(SourceFile *source, OpenDestination *out, const CopyPair *first,
                                const CopyPair *kept, unsigned char *bytes, int64_t most_pages,
                                bool *written) {
  int64_t first_page = first->destination_block / BLOCKS_PER_PAGE;
  int64_t last_page = first_page;
  const CopyPair *last = first;
  for (; last < kept; ++last) {
    int64_t page = last->destination_block / BLOCKS_PER_PAGE;
    if (page > last_page + 1 || page - first_page >= most_pages) {
      break;
    }
    last_page = page;
  }
  int64_t base = first_page * BLOCKS_PER_PAGE;
  for (const CopyPair *pair = first; pair < last; ++pair) {
    source_read(source, int64_t{pair->source_block} * BLOCK_SIZE,
                bytes + (pair->destination_block - base) * BLOCK_SIZE, BLOCK_SIZE);
  }
  int64_t from = first_page * PAGE;
  int64_t to = std::min((last_page + 1) * PAGE, out->end);
  *written = write_range(out, bytes, from, to - from);
  for (const CopyPair *pair = first; pair < last; ++pair) {
    std::memset(bytes + (pair->destination_block - base) * BLOCK_SIZE, 0, BLOCK_SIZE);
  }
  return last;
}

int64_t pairs_size(int64_t room) { return room * int64_t{sizeof(CopyPair)}; }

}  // namespace

bool list_grow(CopyList *list, MemoryAccount *memory) {
  int64_t room = std::min(list_room(memory->limits), std::max(FIRST_PAIR_ROOM, list->room * 2));
  int64_t more = pairs_size(room - list->room);
  if (more <= 0 || !memory_take(memory, more)) {
    return false;
  }
  // realloc of a large block moves its pages, not its bytes, where the system can.
  void *grown = std::realloc(list->pairs, static_cast<size_t>(pairs_size(room)));
  if (grown == nullptr) {
    memory_give_back(memory, more);
    return false;
  }
  list->pairs = static_cast<CopyPair *>(grown);
  list->room = room;
  return true;
}

bool list_write_sparse(CopyList *list, SourceFile *source, OpenDestination *out,
                       MemoryAccount *memory) {
  out->plans_taken |= PLAN_SPARSE_LIST;
  CopyPair *pairs = list->pairs;
  int64_t count = list->count;
  int64_t blocks_end = list->end;
  bool all_zero = out->nothing_written && out->regular;
  if (!length_set(out)) {
    return false;
  }
  auto *spare = reinterpret_cast<CopyPair *>(buffer_new(memory, pairs_size(count)));
  if (spare != nullptr) {
    CopyPair *sorted = pairs;
    CopyPair *other = spare;
    bool sorted_whole = radix_sort(out, &sorted, &other, count, blocks_end);
    if (sorted != pairs) {
      std::memcpy(pairs, sorted, static_cast<size_t>(pairs_size(count)));
    }
    buffer_free(memory, reinterpret_cast<unsigned char *>(spare), pairs_size(count));
    if (!sorted_whole) {
      return false;
    }
  } else {
    // Without room for the radix sort's buffer, a sort that needs none.
    std::stable_sort(pairs, pairs + count, [](const CopyPair &a, const CopyPair &b) {
      return a.destination_block < b.destination_block;
    });
  }
  // Sorted by destination, copies to one block in the order made: the last one counts.
  CopyPair *end = pairs + count;
  CopyPair *kept = pairs;
  for (CopyPair *pair = pairs; pair < end; ++pair) {
    if (pair + 1 < end && pair[1].destination_block == pair->destination_block) {
      continue;
    }
    *kept++ = *pair;
  }
  int64_t most = run_blocks(memory->limits);
  unsigned char *bytes = buffer_new(memory, most * BLOCK_SIZE);
  if (bytes == nullptr) {
    fail_for_memory(&out->fault);
    return false;
  }
  bool written = true;
  int64_t most_pages = most / BLOCKS_PER_PAGE;
  bool whole_pages = all_zero && most_pages > 0;
  for (const CopyPair *first = pairs; first < kept && written;) {
    first = whole_pages ? pages_run_write(source, out, first, kept, bytes, most_pages, &written)
                        : blocks_run_write(source, out, first, kept, bytes, most, &written);
  }
  buffer_free(memory, bytes, most * BLOCK_SIZE);
  return written && !source_error(source);
}

bool list_spill(CopyList *list, OpenDestination *out) {
  if (list->spill == NO_FILE) {
    // Beside a destination that is a file in a folder; the null device's folder, /dev,
    // is no place for one.
    list->spill = temporary_file_beside(out->regular ? out->path : nullptr);
    if (list->spill == NO_FILE) {
      return false;
    }
  }
  struct iovec iov = {.iov_base = list->pairs,
                      .iov_len = static_cast<size_t>(pairs_size(list->count))};
  if (!pwritev_full(list->spill, &iov, 1, pairs_size(list->spilled))) {
    return false;
  }
  out->plans_taken |= PLAN_SPILL;
  list->spilled += list->count;
  list->count = 0;
  return true;
}

void list_memory_free(CopyList *list, MemoryAccount *memory) {
  std::free(list->pairs);
  memory_give_back(memory, pairs_size(list->room));
  list->pairs = nullptr;
  list->room = 0;
  list->count = 0;
}

void list_release(CopyList *list, MemoryAccount *memory) {
  list_memory_free(list, memory);
  list->end = 0;
  if (list->spill != NO_FILE) {
    close_file(list->spill);  // which removes it
  }
  list->spill = NO_FILE;
  list->spilled = 0;
}
