// How large each plan of the destination may be within its limits.
#include "files/plans.h"

#include <algorithm>
#include <bit>
#include <cmath>

int64_t list_room(const FileLimits &limits) {
  int64_t room = limits.destination_memory / 2 / int64_t{sizeof(CopyPair)};
  return std::max<int64_t>(1, std::min(room, limits.list_pairs));
}

int64_t table_reach(const FileLimits &limits) {
  int64_t reach = limits.destination_memory / 2 / int64_t{sizeof(uint32_t)};
  // Entries hold 1 + a source block in 32 bits, and the run's blocks are 31-bit.
  return std::min({reach, limits.table_blocks, int64_t{INT32_MAX} + 1});
}

bool dense_copies(int64_t copies, int64_t extent) { return copies * DENSE_SHARE >= extent; }

int64_t span_block_cost(const SpanKind &kind) {
  return (kind.overlap ? 2 * BLOCK_SIZE : BLOCK_SIZE) +
         (kind.from_list ? int64_t{sizeof(uint32_t)} : 0) +
         (kind.by_chunks ? int64_t{sizeof(BucketEntry)} : 0);
}

int64_t chunk_blocks(const FileLimits &limits) {
  int64_t bytes = std::max(PAGE, std::min(limits.source_chunk, limits.destination_memory / 8));
  // Rounded down to a power of two: at least a page, so the shift is at least 7.
  auto shift = static_cast<int>(std::bit_width(static_cast<uint64_t>(bytes / BLOCK_SIZE))) - 1;
  return int64_t{1} << std::max(shift, 0);
}

bool spans_by_chunks(const FileLimits &limits, int64_t source_size, bool whole) {
  return source_size > chunk_blocks(limits) * BLOCK_SIZE || (source_size > 0 && !whole);
}

namespace {

constexpr double GIB = double(int64_t{1} << 30);

// The cost model, fitted to what this kind of machine measured (docs/plans.md, "Where
// the constants come from", has the measurements):
// a mapping line read and its copy recorded;
constexpr double LINE_SECONDS = 8e-9;
// writes of at most LARGEST_WRITE into the page cache;
constexpr double WRITE_SECONDS_PER_BYTE = 0.3 / GIB;
// memory the process has not had before, faulted in and filled;
constexpr double FRESH_SECONDS_PER_BYTE = 0.7 / GIB;
// a read from the page cache into a buffer in use, 1 MiB at a time, as the spans read;
constexpr double READ_SECONDS_PER_BYTE = 0.1 / GIB;
// a chunk read by one of the many threads of a fill that read at once: about twice that;
constexpr double SHARED_READ_SECONDS_PER_BYTE = 0.2 / GIB;
// a pair of a list scanned for a span's copies, each span scanning them all;
constexpr double SCAN_SECONDS_PER_PAIR = 1.6e-9;
// the more a copy to a random place of a window costs for every byte of window, as more
// of its page-table walks miss the caches;
constexpr double STORE_SECONDS_PER_WINDOW_BYTE = 7e-9 / GIB;
// a copy recorded at a random place of a table;
constexpr double TABLE_STORE_SECONDS = 6e-9;
// one write of a sparse list's run into a fresh file.
constexpr double RUN_WRITE_SECONDS = 2.6e-6;

// Spans of W bytes, over a source of S bytes read in chunks and a destination of D, cost
// about a W + b / W: a for the fresh memory of the window and of what each block takes
// beside it, and for the `copies` stores that a larger window makes slower; b / W for the
// S × D / W bytes of chunk reads. This is a, in seconds for a byte of window, with the
// stores shared among the fill's threads and the fresh memory not, as its faults contend.
double window_seconds_per_byte(int64_t copies, const SpanKind &kind, int32_t threads) {
  return static_cast<double>(span_block_cost(kind)) / BLOCK_SIZE * FRESH_SECONDS_PER_BYTE +
         static_cast<double>(copies) * STORE_SECONDS_PER_WINDOW_BYTE / std::max(threads, 1);
}

}  // namespace

int64_t span_blocks(const FileLimits &limits, const SpanNeeds &needs) {
  const SpanKind &kind = needs.kind;
  int64_t extent = needs.extent;
  int32_t threads = needs.threads;
  // Page marks beside each window: two bytes for every 128 blocks, rounded up into the cost.
  int64_t blocks = needs.room / (span_block_cost(kind) + (kind.overlap ? 2 : 1));
  constexpr int64_t LEAST_BLOCKS = LEAST_SPAN / BLOCK_SIZE;
  if (!kind.from_list && (!kind.by_chunks || needs.local)) {
    blocks = std::min(blocks, LEAST_BLOCKS);
  } else if (kind.by_chunks) {
    // The cost a W + b / W is least at W = sqrt(b / a), and flat near it: the least is
    // taken, no more, as smaller spans' reads cost more than the model has for them.
    // Threads share the chunk reads, each reading its own chunks, where the window's fresh
    // memory gains far less from them (its faults contend in the kernel): b is taken as
    // divided among them (docs/plans.md has both measurements).
    auto source = static_cast<double>(std::max<int64_t>(needs.source_size, 0));
    auto destination = static_cast<double>(extent * BLOCK_SIZE);
    double reads = source * destination * READ_SECONDS_PER_BYTE / std::max(threads, 1);
    // Spans from a list each scan all of its pairs, which b holds too: a list's copies
    // are taken as its pairs.
    double scan = kind.from_list ? static_cast<double>(needs.copies) * SCAN_SECONDS_PER_PAIR : 0;
    double window = window_seconds_per_byte(needs.copies, kind, threads);
    auto best = static_cast<int64_t>(std::sqrt((reads + scan * destination) / window)) / BLOCK_SIZE;
    if (kind.overlap) {
      // Where spans overlap, a span's fill goes on beside the write of the span before
      // and costs nothing more while it takes no longer. A span need be no larger than
      // where its fill (the chunk reads, made on every thread at once, and a list's scan)
      // takes its write's time.
      double keeps_up = (source * SHARED_READ_SECONDS_PER_BYTE / std::max(threads, 1) + scan) /
                        WRITE_SECONDS_PER_BYTE;
      best = std::min(best, static_cast<int64_t>(keeps_up) / BLOCK_SIZE);
    }
    blocks = std::min(blocks, std::max(best, LEAST_BLOCKS));
  }
  int64_t needed = (extent + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE * BLOCKS_PER_PAGE;
  blocks = std::min({blocks, needed, limits.span_blocks});
  blocks = blocks / BLOCKS_PER_PAGE * BLOCKS_PER_PAGE;
  // Page marks count a page's blocks in one byte, and entries a span's block in 32 bits.
  return std::min<int64_t>(blocks, int64_t{1} << 31);
}

int64_t chunk_pass_cost(const FileLimits &limits, int64_t source_size) {
  int64_t chunk_bytes = chunk_blocks(limits) * BLOCK_SIZE;
  int64_t chunks = (std::max<int64_t>(source_size, 0) + chunk_bytes - 1) / chunk_bytes;
  return chunk_bytes + (chunks + 2) * int64_t{sizeof(int64_t)};
}

int64_t fill_thread_cost(const FileLimits &limits, int64_t source_size, bool by_chunks) {
  return limits.thread_stack + (by_chunks ? chunk_pass_cost(limits, source_size) : 0);
}

int64_t run_blocks(const FileLimits &limits) {
  int64_t blocks = std::min(limits.largest_write, limits.destination_memory / 8) / BLOCK_SIZE;
  return std::max<int64_t>(1, blocks);
}

int64_t spill_read_pairs(const FileLimits &limits) {
  int64_t bytes = std::min(int64_t{1} << 20, limits.destination_memory / 16);
  return std::max<int64_t>(1, bytes / int64_t{sizeof(CopyPair)});
}

// ---- The chooser ----

namespace {

int64_t pages_of(int64_t blocks) { return (blocks + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE; }

// The list's room once it holds `pairs`: FIRST_PAIR_ROOM, doubled as it fills, up to
// list_room; and the room of the last time it filled before the copy after `pairs` - 1
// came, 0 when it never filled.
int64_t room_for(int64_t pairs, const FileLimits &limits) {
  int64_t most = list_room(limits);
  int64_t room = std::min(most, FIRST_PAIR_ROOM);
  while (room < pairs && room < most) {
    room = std::min(most, room * 2);
  }
  return room;
}

int64_t last_fill(int64_t pairs, const FileLimits &limits) {
  int64_t most = list_room(limits);
  int64_t room = std::min(most, FIRST_PAIR_ROOM);
  int64_t filled = 0;
  while (room < pairs) {
    filled = room;
    if (room == most) {
      break;
    }
    room = std::min(most, room * 2);
  }
  return filled;
}

// The room at which a list that fills densely moves into a table: the first of its rooms up
// to `filled` that covers a destination of `extent` blocks densely. Copies spread over the
// script cover their whole destination at any fill, so a run's list moves no later.
int64_t move_room(int64_t filled, int64_t extent, const FileLimits &limits) {
  int64_t most = list_room(limits);
  int64_t room = std::min(most, FIRST_PAIR_ROOM);
  while (room < filled && !dense_copies(room, extent)) {
    room = std::min(most, room * 2);
  }
  return std::min(room, filled);
}

// The memory of spans of `blocks`: the window and what each block takes beside it, and the
// page marks.
int64_t spans_memory(int64_t blocks, const SpanKind &kind) {
  return blocks * span_block_cost(kind) + (kind.overlap ? 4 : 2) * (blocks / BLOCKS_PER_PAGE);
}

// The time the spans take to fill and write a destination of `extent` blocks with
// `copies` copies, spans of `blocks`, the source read `reads` bytes in chunks, their pages
// `written` bytes, and from a list `copies` pairs scanned by each. On threads the fill's
// reads are shared, at the cost of reads made at once. Spans that overlap take the longer
// of the fill and the write, else both.
double spans_seconds(int64_t extent, int64_t copies, int64_t blocks, const SpanKind &kind,
                     int64_t reads, int64_t written, int32_t threads) {
  double fill = static_cast<double>(std::min(extent, blocks) * BLOCK_SIZE) *
                    window_seconds_per_byte(copies, kind, threads) +
                static_cast<double>(reads) *
                    (threads > 1 ? SHARED_READ_SECONDS_PER_BYTE : READ_SECONDS_PER_BYTE) /
                    std::max(threads, 1);
  if (kind.from_list) {
    int64_t spans = (extent + blocks - 1) / std::max<int64_t>(blocks, 1);
    fill += static_cast<double>(spans) * static_cast<double>(copies) * SCAN_SECONDS_PER_PAIR;
  }
  double write = static_cast<double>(written) * WRITE_SECONDS_PER_BYTE;
  return kind.overlap ? std::max(fill, write) : fill + write;
}

// The plan of the job with spans filled on `threads` threads.
PlanChoice choose_with(const JobShape &shape, const FileLimits &limits, int32_t threads) {
  PlanChoice choice{};
  choice.threads = 1;
  int64_t extent = shape.destination_blocks;
  int64_t size = shape.source_size;
  bool whole = shape.source_held || (size > 0 && size <= limits.source_whole_limit);
  bool chunks = !shape.source_held && spans_by_chunks(limits, size, whole);
  if (shape.mappings == 0 && !shape.in_table) {
    choice.plan = CopyPlan::none;
    choice.memory = limits.script_chunk;
    return choice;
  }
  // A table is made when the list fills, dense, its copies within the table's reach, and
  // the file holds nothing yet: whole pages of zeros would write over what it holds.
  int64_t filled = last_fill(shape.mappings, limits);
  int64_t reach = table_reach(limits);
  bool table = shape.in_table || (!shape.spilled && !shape.written && filled > 0 &&
                                  dense_copies(filled, extent) && extent <= reach);
  int64_t most = list_room(limits);
  choice.spilled =
      !table && (shape.spilled || (shape.mappings > most && dense_copies(most, extent)));
  bool sparse = !table && !choice.spilled && !dense_copies(std::min(shape.mappings, most), extent);
  // Beside the script's read buffer, the source's own memory: the spans that read it in
  // chunks take the chunk alone, which is theirs; else a source within its limit is read
  // whole, and another through its page cache, a page a copy at most.
  chunks = chunks && !sparse;
  choice.source = chunks ? SourceRead::chunks : whole ? SourceRead::whole : SourceRead::pages;
  int64_t source_bytes = std::max<int64_t>(size, 0);
  int64_t read_whole = whole && !chunks ? source_bytes : 0;
  int64_t cache = whole || chunks ? 0
                                  : std::min(int64_t{limits.source_cache_pages}, shape.mappings) *
                                        limits.source_page_size;
  int64_t source_memory = limits.script_chunk + read_whole + cache;
  double seconds =
      static_cast<double>(shape.mappings) * LINE_SECONDS +
      static_cast<double>(read_whole) * (READ_SECONDS_PER_BYTE + FRESH_SECONDS_PER_BYTE);
  int64_t chunk_pass = chunks ? chunk_pass_cost(limits, size) : 0;
  int64_t written_bytes = std::min(extent * BLOCK_SIZE, shape.mappings * PAGE);
  if (sparse) {
    choice.plan = CopyPlan::sparse_list;
    choice.rounds = (shape.mappings + most - 1) / most;
    int64_t per_round = std::min(shape.mappings, most);
    choice.memory =
        source_memory + 2 * per_round * int64_t{sizeof(CopyPair)} + run_blocks(limits) * BLOCK_SIZE;
    // A sparse destination takes the pages its copies land in.
    choice.disk = std::min(pages_of(extent), shape.mappings) * PAGE;
    choice.seconds = seconds + static_cast<double>(shape.mappings) * RUN_WRITE_SECONDS;
    choice.near_seconds = choice.seconds;
    return choice;
  }
  int64_t held = 0;
  if (table) {
    // The table keeps its entries up to the last, and its marks, while its spans go out.
    held = std::max<int64_t>(extent, 1) * int64_t{sizeof(uint32_t)} + reach / TABLE_MARK_BLOCKS + 1;
  } else if (choice.spilled) {
    held = spill_read_pairs(limits) * int64_t{sizeof(CopyPair)};
  } else {
    held = room_for(shape.mappings, limits) * int64_t{sizeof(CopyPair)};
  }
  // Spans filled on threads go out on one more, each while the next fills, where no
  // round has written the file: else the fill reads pages back from the file and records
  // its faults as the writes do, which then would share the destination between threads.
  // A split fill keeps the room of one chunk pass more than its parts take (each part,
  // the run's among them, has its own counts and chunk), a margin that --check's figures
  // have always counted.
  bool overlap = threads > 1 && !shape.written;
  int64_t thread_memory = threads > 1 ? (threads - 1) * fill_thread_cost(limits, size, chunks) +
                                            chunk_pass + (overlap ? limits.thread_stack : 0)
                                      : 0;
  int64_t left = limits.destination_memory - held - chunk_pass - thread_memory;
  choice.threads = threads;
  choice.plan = table ? CopyPlan::table : CopyPlan::list_spans;
  choice.read_back = shape.written;
  choice.overlap = overlap;
  // A table holds at most one copy a block, and the run asks of it without a count: its
  // copies are taken as one a block, which a dense table nears.
  int64_t copies = table ? extent : std::min(shape.mappings, extent);
  SpanKind kind{.from_list = !table, .by_chunks = chunks, .overlap = overlap};
  SpanNeeds needs{.room = left,
                  .extent = extent,
                  .copies = copies,
                  .source_size = size,
                  .threads = threads,
                  .kind = kind,
                  .local = false};
  choice.span_blocks = span_blocks(limits, needs);
  needs.local = true;
  choice.near_span_blocks = table && chunks ? span_blocks(limits, needs) : choice.span_blocks;
  if (choice.span_blocks == 0) {
    return choice;  // not one span fits
  }
  choice.spans = (extent + choice.span_blocks - 1) / choice.span_blocks;
  int64_t largest_span = std::max(choice.span_blocks, choice.near_span_blocks);
  // The list stands beside the table while it moves into it, and is gone before the spans
  // begin; a list made in spans is held throughout, its room in `held`, but for one that
  // spills, which joins its spill before the spans begin so that they have all the memory.
  int64_t listed = (table ? move_room(filled, extent, limits) : std::min(shape.mappings, most)) *
                   int64_t{sizeof(CopyPair)};
  int64_t writing = held + chunk_pass + thread_memory + spans_memory(largest_span, kind);
  choice.memory = source_memory + (table            ? std::max(listed + held, writing)
                                   : choice.spilled ? std::max(listed, writing)
                                                    : writing);
  choice.disk = std::min(pages_of(extent), shape.mappings) * PAGE;
  choice.spill_disk = choice.spilled ? shape.mappings * int64_t{sizeof(CopyPair)} : 0;
  if (table) {
    seconds += static_cast<double>(shape.mappings) * TABLE_STORE_SECONDS;
  }
  seconds += static_cast<double>(held) * FRESH_SECONDS_PER_BYTE +
             static_cast<double>(choice.spill_disk) * 2 * WRITE_SECONDS_PER_BYTE;
  // Every span reads each chunk that its copies need: spread over the whole source, all of
  // them; a table whose copies keep near their sources, about the source twice.
  int64_t far_reads = chunks ? choice.spans * source_bytes : 0;
  int64_t near_spans = (extent + choice.near_span_blocks - 1) / choice.near_span_blocks;
  int64_t near_reads =
      chunks && table ? std::min(near_spans * source_bytes, 2 * source_bytes) : far_reads;
  choice.seconds = seconds + spans_seconds(extent, copies, choice.span_blocks, kind, far_reads,
                                           written_bytes, threads);
  choice.near_seconds = seconds + spans_seconds(extent, copies, choice.near_span_blocks, kind,
                                                near_reads, written_bytes, threads);
  return choice;
}

}  // namespace

PlanChoice plan_choose(const JobShape &shape, const FileLimits &limits) {
  PlanChoice one = choose_with(shape, limits, 1);
  bool spans = one.plan == CopyPlan::table || one.plan == CopyPlan::list_spans;
  double seconds = std::min(one.seconds, one.near_seconds);
  int32_t threads = std::min(limits.threads, MOST_THREADS);
  if (limits.seconds_a_thread > 0) {
    double few = std::min<double>(FEW_THREADS, std::floor(seconds / SECONDS_A_FEW_THREAD));
    double many = std::floor(seconds / limits.seconds_a_thread);
    threads = seconds < LEAST_THREADED_SECONDS
                  ? 1
                  : static_cast<int32_t>(std::min<double>(threads, std::max(few, many)));
  }
  if (threads <= 1 || !spans || one.source == SourceRead::pages || one.span_blocks == 0) {
    return one;
  }
  PlanChoice many = choose_with(shape, limits, threads);
  return many.span_blocks > 0 ? many : one;
}
