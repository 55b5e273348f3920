// Block copies of the destination, recorded and made when they go out. They are listed
// as pairs in the order made; a list that goes out is sorted by destination block, the
// later of two copies to one block kept, its source blocks read and each run of
// neighbouring blocks written at once, so that a sparse destination costs one write a
// run. Once the list covers its destination densely enough, and while nothing has been
// written yet, the copies move into a table, one source block for each destination
// block, later copies over earlier ones. The table goes out one window of the
// destination at a time: a window is filled from the source and its touched pages are
// written in large writes; pages no copy touched stay holes. From a source held in
// memory the blocks are copied as the window is walked; from a larger source, each pass
// reads only the pieces of the source that the window needs, each once and in file
// order, the window's blocks sorted by piece first.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "files/destination_internal.h"
#include "platform/prefetch.h"

namespace {

constexpr int64_t TABLE_PAGE_BLOCKS = 1024;  // table entries in one mark: a 4 KiB page
constexpr int64_t BLOCKS_PER_PAGE = PAGE / PIECE_ROOM;
constexpr int64_t PREFETCH_DISTANCE = 16;  // blocks ahead whose source is fetched early
// A list of copies is made as a table once it covers at least one block in DENSE_SHARE
// of its destination.
constexpr int64_t DENSE_SHARE = 16;
constexpr int64_t LARGEST_WINDOW = int64_t{128} << 20;

void table_release(DestinationFile *destination);

bool table_begin(DestinationFile *destination) {
  auto blocks = static_cast<size_t>(destination->limits.table_blocks);
  // Only the parts of the table that copies land in are backed by memory. A table is
  // made only for copies that cover their destination densely, so it is backed in huge
  // pages, which cost far fewer faults and address translations.
  destination->table = reinterpret_cast<uint32_t *>(big_block_new(blocks * sizeof(uint32_t)));
  destination->table_pages =
      static_cast<unsigned char *>(std::calloc(blocks / TABLE_PAGE_BLOCKS + 1, 1));
  if (destination->table == nullptr || destination->table_pages == nullptr) {
    table_release(destination);
    return false;
  }
  return true;
}

// What one pass works with: the window's bytes and their page marks, and for a large
// source the window's blocks sorted by source piece, and the piece read.
struct Pass {
  int64_t window_blocks;
  unsigned char *window;
  unsigned char *touched;  // blocks written in each 4 KiB page of the window
  unsigned char *dirty;    // pages that still hold a pass's bytes
  uint32_t *order;         // window blocks, by the source piece they come from
  int64_t *starts;         // where each piece's blocks start in order; one more for past the end
  int64_t pieces;          // pieces of the source; blocks past them read as 0xFF
  int64_t piece_blocks;    // a power of two, so that a block's piece is a shift away
  int piece_shift;
  unsigned char *piece;
};

bool marked(const DestinationFile *destination, int64_t block) {
  return destination->table_pages[block / TABLE_PAGE_BLOCKS] != 0;
}

// The next block at or after block whose table page is marked, or stop.
int64_t next_marked(const DestinationFile *destination, int64_t block, int64_t stop) {
  while (block < stop && !marked(destination, block)) {
    block = (block / TABLE_PAGE_BLOCKS + 1) * TABLE_PAGE_BLOCKS;
  }
  return std::min(block, stop);
}

void fill_from_memory(DestinationFile *destination, Pass *pass, int64_t first, int64_t stop) {
  SourceFile *source = destination->copy_source;
  for (int64_t block = next_marked(destination, first, stop); block < stop;
       block = next_marked(destination, block + 1, stop)) {
    uint32_t entry = destination->table[block];
    if (entry == 0) {
      continue;
    }
    if (block + PREFETCH_DISTANCE < stop && destination->table[block + PREFETCH_DISTANCE] != 0) {
      source_prefetch(source,
                      int64_t{destination->table[block + PREFETCH_DISTANCE] - 1} * PIECE_ROOM);
    }
    int64_t at = block - first;
    source_read(source, int64_t{entry - 1} * PIECE_ROOM, pass->window + at * PIECE_ROOM,
                PIECE_ROOM);
    pass->touched[at / BLOCKS_PER_PAGE]++;
  }
}

// Entries of starts: one a piece of the source, one for the blocks past its end, and
// one more, as each count is kept one place up until the counts are summed.
int64_t start_count(const Pass *pass) { return pass->pieces + 2; }

int64_t piece_of(const Pass *pass, uint32_t entry) {
  return std::min(int64_t{entry - 1} >> pass->piece_shift, pass->pieces);
}

void fill_by_pieces(DestinationFile *destination, Pass *pass, int64_t first, int64_t stop) {
  std::fill(pass->starts, pass->starts + start_count(pass), 0);
  int64_t count = 0;
  for (int64_t block = next_marked(destination, first, stop); block < stop;
       block = next_marked(destination, block + 1, stop)) {
    uint32_t entry = destination->table[block];
    if (entry == 0) {
      continue;
    }
    pass->starts[piece_of(pass, entry) + 1]++;
    pass->touched[(block - first) / BLOCKS_PER_PAGE]++;
    count++;
  }
  if (count == 0) {
    return;
  }
  // A page that the pass writes whole needs no zeros first; one it writes in part does,
  // where an earlier pass left its bytes.
  int64_t pages = ((stop - first) * PIECE_ROOM + PAGE - 1) / PAGE;
  for (int64_t page = 0; page < pages; ++page) {
    if (pass->dirty[page] != 0 && pass->touched[page] != 0 &&
        pass->touched[page] < BLOCKS_PER_PAGE) {
      std::memset(pass->window + page * PAGE, 0, PAGE);
    }
  }
  for (int64_t piece = 0; piece <= pass->pieces; ++piece) {
    pass->starts[piece + 1] += pass->starts[piece];
  }
  for (int64_t block = next_marked(destination, first, stop); block < stop;
       block = next_marked(destination, block + 1, stop)) {
    uint32_t entry = destination->table[block];
    if (entry == 0) {
      continue;
    }
    pass->order[pass->starts[piece_of(pass, entry)]++] = static_cast<uint32_t>(block - first);
  }
  // starts[p] now stands at the end of piece p's blocks, which begin at starts[p - 1].
  int64_t begin = 0;
  int64_t piece_bytes = pass->piece_blocks * PIECE_ROOM;
  for (int64_t piece = 0; piece <= pass->pieces; ++piece) {
    int64_t end = pass->starts[piece];
    if (end > begin) {
      bool past_the_end = piece == pass->pieces;
      if (!past_the_end) {
        source_read_direct(destination->copy_source, piece * piece_bytes, pass->piece, piece_bytes);
      }
      for (int64_t i = begin; i < end; ++i) {
        // The blocks of one piece land all over the window: their places, and their
        // table entries, are fetched a few blocks ahead.
        if (i + PREFETCH_DISTANCE < end) {
          uint32_t ahead = pass->order[i + PREFETCH_DISTANCE];
          prefetch_to_write(pass->window + int64_t{ahead} * PIECE_ROOM);
          prefetch_to_read(destination->table + first + ahead);
        }
        uint32_t at = pass->order[i];
        unsigned char *bytes = pass->window + int64_t{at} * PIECE_ROOM;
        if (past_the_end) {
          std::memset(bytes, 0xFF, PIECE_ROOM);
        } else {
          int64_t in_piece =
              int64_t{destination->table[first + at] - 1} - piece * pass->piece_blocks;
          std::memcpy(bytes, pass->piece + in_piece * PIECE_ROOM, PIECE_ROOM);
        }
      }
    }
    begin = end;
  }
}

void pass_release(Pass *pass) {
  big_block_free(pass->window, static_cast<size_t>(pass->window_blocks * PIECE_ROOM));
  std::free(pass->touched);
  std::free(pass->dirty);
  std::free(pass->order);
  std::free(pass->starts);
  big_block_free(pass->piece, static_cast<size_t>(pass->piece_blocks * PIECE_ROOM));
}

// Sets up the passes: a small window when the source is in memory; otherwise as large a
// one as the budget leaves beside the table, so that the source is read few times, but
// no smaller than that.
bool pass_begin(DestinationFile *destination, Pass *pass, bool from_memory) {
  const FileLimits &limits = destination->limits;
  int64_t window = limits.table_window;
  if (!from_memory) {
    int64_t room = limits.table_budget - destination->table_end * int64_t{sizeof(uint32_t)};
    window = std::clamp(room / (PIECE_ROOM + int64_t{sizeof(uint32_t)}) * PIECE_ROOM,
                        std::min(limits.table_window, LARGEST_WINDOW), LARGEST_WINDOW);
  }
  window = std::max<int64_t>(PAGE, window / PAGE * PAGE);
  window = std::min(window, (destination->table_end * PIECE_ROOM + PAGE - 1) / PAGE * PAGE);
  pass->window_blocks = window / PIECE_ROOM;
  pass->window = big_block_new(static_cast<size_t>(window));
  pass->touched = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(window / PAGE), 1));
  pass->dirty = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(window / PAGE), 1));
  bool ready = pass->window != nullptr && pass->touched != nullptr && pass->dirty != nullptr;
  if (!from_memory && ready) {
    int64_t size = std::max<int64_t>(source_size(destination->copy_source), 0);
    auto chunk_blocks =
        static_cast<uint64_t>(std::max<int64_t>(limits.source_chunk, PAGE) / PIECE_ROOM);
    pass->piece_shift = static_cast<int>(std::bit_width(chunk_blocks)) - 1;  // down to 2^n
    pass->piece_blocks = int64_t{1} << pass->piece_shift;
    int64_t piece_bytes = pass->piece_blocks * PIECE_ROOM;
    pass->pieces = (size + piece_bytes - 1) / piece_bytes;
    pass->order = static_cast<uint32_t *>(
        std::malloc(static_cast<size_t>(pass->window_blocks) * sizeof(uint32_t)));
    pass->starts = static_cast<int64_t *>(
        std::malloc(static_cast<size_t>(start_count(pass)) * sizeof(int64_t)));
    pass->piece = big_block_new(static_cast<size_t>(piece_bytes));
    ready = pass->order != nullptr && pass->starts != nullptr && pass->piece != nullptr;
  }
  return ready;
}

void table_release(DestinationFile *destination) {
  big_block_free(reinterpret_cast<unsigned char *>(destination->table),
                 static_cast<size_t>(destination->limits.table_blocks) * sizeof(uint32_t));
  std::free(destination->table_pages);
  destination->table = nullptr;
  destination->table_pages = nullptr;
  destination->table_end = 0;
}

bool table_write_out(DestinationFile *destination) {
  SourceFile *source = destination->copy_source;
  // A source without a size to split into pieces (a device, or a file such as those of
  // /proc, which reads more than its size says) is read block by block.
  bool from_memory = source_held_whole(source) || source_size(source) <= 0;
  Pass pass{};
  if (!pass_begin(destination, &pass, from_memory)) {
    pass_release(&pass);
    table_release(destination);
    fail_for_memory(destination);
    return false;
  }
  bool written = length_set(destination);
  for (int64_t first = 0; first < destination->table_end && written; first += pass.window_blocks) {
    int64_t stop = std::min(first + pass.window_blocks, destination->table_end);
    if (next_marked(destination, first, stop) == stop) {
      continue;
    }
    if (!keep_going(destination)) {
      written = false;
      break;
    }
    if (from_memory) {
      fill_from_memory(destination, &pass, first, stop);
    } else {
      fill_by_pieces(destination, &pass, first, stop);
    }
    int64_t pages = ((stop - first) * PIECE_ROOM + PAGE - 1) / PAGE;
    written = pages_write(destination, pass.window, first * PIECE_ROOM, pass.touched, pages);
    // From memory the window's touched pages are made zero again for the next pass;
    // a pass by pieces zeroes what it needs before it fills the window.
    for (int64_t page = 0; page < pages; ++page) {
      if (pass.touched[page] == 0) {
        continue;
      }
      if (from_memory) {
        std::memset(pass.window + page * PAGE, 0, PAGE);
      } else {
        pass.dirty[page] = 1;
      }
      pass.touched[page] = 0;
    }
  }
  pass_release(&pass);
  table_release(destination);
  return written && !source_error(source);
}

// ---- The list of pairs ----

constexpr int64_t FIRST_PAIR_ROOM = 4096;

// Room for one more pair: the list grows, twice as large each time, up to its limit,
// so that a small job takes little memory. False when it cannot grow.
bool pairs_grow(DestinationFile *destination) {
  int64_t room = std::min(destination->limits.copy_pairs,
                          std::max(FIRST_PAIR_ROOM, destination->pair_room * 2));
  if (room <= destination->pair_room) {
    return false;
  }
  void *grown = std::realloc(destination->pairs, static_cast<size_t>(room) * sizeof(CopyPair));
  if (grown == nullptr) {
    return false;
  }
  destination->pairs = static_cast<CopyPair *>(grown);
  destination->pair_room = room;
  return true;
}

// The source blocks of pairs[first, last), all to neighbouring destination blocks, read
// into bytes and written in one go.
bool run_write(DestinationFile *destination, const CopyPair *first, const CopyPair *last,
               unsigned char *bytes) {
  int64_t count = last - first;
  for (int64_t i = 0; i < count; ++i) {
    source_read(destination->copy_source, int64_t{first[i].source_block} * PIECE_ROOM,
                bytes + i * PIECE_ROOM, PIECE_ROOM);
  }
  return write_range(destination, bytes, int64_t{first->destination_block} * PIECE_ROOM,
                     count * PIECE_ROOM);
}

constexpr int64_t RUN_BLOCKS = 65536;  // blocks read and written at most at once: 2 MiB

bool pairs_write_out(DestinationFile *destination) {
  CopyPair *pairs = destination->pairs;
  CopyPair *end = pairs + destination->pair_count;
  destination->pair_count = 0;
  destination->pairs_end = 0;
  if (!length_set(destination)) {
    return false;
  }
  // Sorted by destination, copies to one block in the order made: the last one counts.
  std::stable_sort(pairs, end, [](const CopyPair &a, const CopyPair &b) {
    return a.destination_block < b.destination_block;
  });
  CopyPair *kept = pairs;
  for (CopyPair *pair = pairs; pair < end; ++pair) {
    if (pair + 1 < end && pair[1].destination_block == pair->destination_block) {
      continue;
    }
    *kept++ = *pair;
  }
  auto *bytes = static_cast<unsigned char *>(std::malloc(RUN_BLOCKS * PIECE_ROOM));
  if (bytes == nullptr) {
    fail_for_memory(destination);
    return false;
  }
  bool written = true;
  int64_t runs = 0;
  for (CopyPair *first = pairs; first < kept && written;) {
    constexpr int64_t RUNS_PER_TICK = 1024;
    if (++runs % RUNS_PER_TICK == 0 && !keep_going(destination)) {
      written = false;
      break;
    }
    CopyPair *last = first + 1;
    while (last < kept && last - first < RUN_BLOCKS &&
           last->destination_block == last[-1].destination_block + 1) {
      ++last;
    }
    written = run_write(destination, first, last, bytes);
    first = last;
  }
  std::free(bytes);
  return written && !source_error(destination->copy_source);
}

// The copies listed so far move into a table, in the order made.
bool table_from_pairs(DestinationFile *destination) {
  if (!table_begin(destination)) {
    return false;
  }
  for (int64_t i = 0; i < destination->pair_count; ++i) {
    const CopyPair &pair = destination->pairs[i];
    destination->table_pages[pair.destination_block / TABLE_PAGE_BLOCKS] = 1;
    destination->table[pair.destination_block] = pair.source_block + 1;
  }
  destination->table_end = destination->pairs_end;
  std::free(destination->pairs);
  destination->pairs = nullptr;
  destination->pair_room = 0;
  destination->pair_count = 0;
  destination->pairs_end = 0;
  return true;
}

// A list long enough, covering at least one block in DENSE_SHARE of its destination, which
// a table can hold, is better made as a table: its memory is then a fraction of what
// the whole destination would take, and it goes out in a few large writes.
bool dense_enough(const DestinationFile *destination) {
  return destination->nothing_written &&
         destination->pair_count >= destination->limits.table_least_copies &&
         destination->pair_count * DENSE_SHARE >= destination->pairs_end &&
         destination->pairs_end <= destination->limits.table_blocks;
}

}  // namespace

bool copies_record(DestinationFile *destination, int64_t destination_block, SourceFile *source,
                   int64_t source_block) {
  if (destination->copy_source != nullptr && destination->copy_source != source &&
      !copies_write_out(destination)) {
    fail(destination);
  }
  destination->copy_source = source;
  if (destination->table != nullptr) {
    if (destination_block < destination->limits.table_blocks) {
      unsigned char &page_mark = destination->table_pages[destination_block / TABLE_PAGE_BLOCKS];
      page_mark = 1;
      destination->table[destination_block] = static_cast<uint32_t>(source_block + 1);
      destination->table_end = std::max(destination->table_end, destination_block + 1);
      return true;
    }
    // Past what a table holds: the table goes out, and the list takes over.
    if (!copies_write_out(destination)) {
      fail(destination);
    }
  }
  if (destination->pair_count == destination->pair_room && !pairs_grow(destination)) {
    // The list is as long as it may be, or there is no memory to make it longer: it
    // goes out, and starts again.
    if (destination->pair_count == 0) {
      return false;
    }
    if (!copies_write_out(destination)) {
      fail(destination);
    }
  }
  destination->pairs[destination->pair_count++] = {
      .destination_block = static_cast<uint32_t>(destination_block),
      .source_block = static_cast<uint32_t>(source_block)};
  destination->pairs_end = std::max(destination->pairs_end, destination_block + 1);
  if (dense_enough(destination) && !table_from_pairs(destination)) {
    table_release(destination);  // no memory for a table: the list goes on
  }
  return true;
}

// A table is made only from copies listed, so it is never empty.
bool copies_pending(const DestinationFile *destination) {
  return destination->pair_count > 0 || destination->table != nullptr;
}

bool copies_write_out(DestinationFile *destination) {
  bool written = true;
  if (destination->table != nullptr) {
    written = table_write_out(destination);  // which gives the table up
  } else if (destination->pair_count > 0) {
    written = pairs_write_out(destination);
  } else {
    return true;
  }
  // The file now holds bytes that whole pages written later would overwrite with zeros.
  destination->nothing_written = false;
  return written;
}

void copies_prefetch(const DestinationFile *destination, int64_t destination_block) {
  if (destination->table != nullptr && destination_block < destination->limits.table_blocks) {
    prefetch_to_write(destination->table + destination_block);
  }
}

void copies_release(DestinationFile *destination) {
  table_release(destination);
  std::free(destination->pairs);
  destination->pairs = nullptr;
  destination->pair_room = 0;
  destination->pair_count = 0;
}
