// Which plan the destination takes for a job, and how large each plan may be within its
// limits: pure functions of the limits and the job. plan_choose chooses; the destination
// follows its answer, and --check tells it beforehand.
#pragma once

#include <cstdint>

#include "files/file_limits.h"
#include "files/files.h"

// A copy listed: 8 bytes.
struct CopyPair {
  uint32_t destination_block;
  uint32_t source_block;
};

// A copy of a span bucketed by the source chunk it comes from, its source block beside
// it so that the pass that makes it reads nothing else: 8 bytes.
struct BucketEntry {
  uint32_t span_block;  // the destination block, counted from the span's first
  uint32_t source_block;
};

// The list starts with room for 4096 pairs (32 KiB, what a small job needs) and doubles,
// so that a list of millions grows in a dozen steps.
inline constexpr int64_t FIRST_PAIR_ROOM = 4096;

// A table takes 4 bytes for every destination block, the list 16 for every copy (8, and
// 8 more to sort it): at one copy in 16 blocks or more the table is at most four times
// the list, and its write-out is a walk in destination order, with no sort.
inline constexpr int64_t DENSE_SHARE = 16;

// A span whose copies read no chunk more than a few times over covers 8 MiB, eight of
// the largest writes: enough for the disk to go at its speed, and the window is used
// again, warm; larger ones only cost fresh memory (docs/plans.md).
inline constexpr int64_t LEAST_SPAN = 8 * LARGEST_WRITE;

// Marks of the table: one for every 1024 entries, the entries of one 4 KiB page.
inline constexpr int64_t TABLE_MARK_BLOCKS = PAGE / int64_t{sizeof(uint32_t)};

// The most pairs the list holds: half the destination's memory, the other half being
// what it takes to sort it or to make it in spans.
int64_t list_room(const FileLimits &limits);

// The destination blocks a table may cover: half the destination's memory, the other
// half for the windows it is made in. 0 when there is to be no table.
int64_t table_reach(const FileLimits &limits);

// True when copies that cover a destination of `extent` blocks are dense enough for a
// table or for spans.
bool dense_copies(int64_t copies, int64_t extent);

// How a job's spans are made, which says what each of their blocks takes.
struct SpanKind {
  bool from_list;  // the copies come from a list, not a table
  bool by_chunks;  // the source is read in chunks
  bool overlap;    // a span goes out while the next fills a second window
};

// The bytes a span takes for every destination block it covers: the window (two where
// spans overlap), and a span table for copies that come from a list, and bucket entries
// for a source read in chunks.
int64_t span_block_cost(const SpanKind &kind);

// The bytes of the buffer a source chunk is read into, and its blocks (a power of two,
// so that a block's chunk is a shift away).
int64_t chunk_blocks(const FileLimits &limits);

// True when the spans read a source of source_size bytes in chunks: one of known size
// past a chunk always, a smaller one unless it is to be held whole (`whole`). Holding a
// large source whole costs its size in memory the process has not had before, which
// here costs more than reading it again from the page cache; one of a chunk or less
// takes no more memory than its chunk.
bool spans_by_chunks(const FileLimits &limits, int64_t source_size, bool whole);

// What the spans of a write-out are sized for.
struct SpanNeeds {
  int64_t room;         // bytes left for them
  int64_t extent;       // destination blocks they cover
  int64_t copies;       // copies they make
  int64_t source_size;  // bytes of the source
  int32_t threads;      // threads that fill each span
  SpanKind kind;
  bool local;  // a table whose spans of LEAST_SPAN read few chunks
};

// The blocks of each span of the write-out, from the room left for them, for the copies
// that cover the extent: whole pages, as many as the room holds, no more than the job
// needs. A span made from a source in memory, or from chunks that spans of that size read
// few of (local), is no larger than LEAST_SPAN. Otherwise spans made from chunks are of
// the size that the cost model of plans.cpp finds cheapest for a fill on its threads, at
// least LEAST_SPAN, however much more room there is. Spans that overlap take two windows.
// 0 when not even one page fits.
int64_t span_blocks(const FileLimits &limits, const SpanNeeds &needs);

// The bytes beside the spans that a pass by chunks takes: the chunk, and where each
// chunk's entries start, for a source of source_size bytes.
int64_t chunk_pass_cost(const FileLimits &limits, int64_t source_size);

// The bytes each thread of a fill beside the run's takes: its stack (limits.thread_stack), and for
// a source read in chunks (by_chunks) a chunk and the counts of its copies in every chunk of a
// source of source_size bytes.
int64_t fill_thread_cost(const FileLimits &limits, int64_t source_size, bool by_chunks);

// Pairs of a spill read back at once: 1 MiB, less where the destination's memory is tiny.
int64_t spill_read_pairs(const FileLimits &limits);

// Blocks read and written at most at once by the sparse list: one of the largest writes,
// less where the destination's memory is tiny.
int64_t run_blocks(const FileLimits &limits);

// ---- The chooser ----

// The shape of a job: the whole script's, as --check has read it, or the part that the
// destination holds when it asks at a point of decision.
struct JobShape {
  int64_t mappings;            // block copies
  int64_t destination_blocks;  // the largest destination block + 1
  int64_t source_size;         // bytes of the source; -1 when unknown
  // What the destination holds already when it asks; all false for a job not begun:
  bool in_table;     // the copies are in a table
  bool spilled;      // some of the copies are in a spill
  bool source_held;  // the source is held in memory, read whole by an earlier round
  bool written;      // the file holds bytes already (a patch, an earlier round)
};

enum class CopyPlan {
  none,         // no copies
  table,        // a table, made in spans
  list_spans,   // a dense list past the table's reach (or too small to fill), made in spans
  sparse_list,  // a list sorted, written run by run, in one round or more
};

enum class SourceRead {
  whole,   // held in memory
  chunks,  // read in chunks, each once a span
  pages,   // read a page at a time through its page cache
};

// The plan a job takes, with what it costs.
struct PlanChoice {
  CopyPlan plan;
  SourceRead source;
  bool spilled;              // the list goes to a spill file beside the destination
  bool read_back;            // the spans read back the pages they write in part, as the
                             // file holds bytes already
  int64_t span_blocks;       // destination blocks of each span; 0: not one span fits
  int64_t near_span_blocks;  // the same for a table whose copies keep near their sources
                             // (spans of LEAST_SPAN read the source no more than twice)
  int64_t spans;             // spans of span_blocks that cover the destination
  int64_t rounds;            // rounds of the sparse list
  int32_t threads;           // threads that fill each span, the run's own among them
  bool overlap;              // a span goes out on a thread of its own while the next one
                             // fills a second window: where the spans are filled on
                             // threads, into a file that holds nothing yet
  int64_t memory;            // bytes of memory the run's files take at most, about
  int64_t disk;              // bytes the destination takes on disk at most
  int64_t spill_disk;        // bytes the spill takes beside it while the run goes on
  double seconds;            // the cost model's time for the run, with spans of span_blocks
  double near_seconds;       // the same with spans of near_span_blocks
};

// The plan that a job of this shape takes within the limits. Its spans are filled on a
// thread for each SECONDS_A_FEW_THREAD of the model's time up to FEW_THREADS, and past them
// for each limits.seconds_a_thread, at most limits.threads, when the model's time is
// LEAST_THREADED_SECONDS or more and the spans can be split (the source held whole or read
// in chunks), each thread's buffers within the memory. The model
// is of copies spread evenly over the script: a job whose copies come in an order that its
// shape does not tell (a sparse start that turns dense) takes the plan of each part as it
// comes.
PlanChoice plan_choose(const JobShape &shape, const FileLimits &limits);
