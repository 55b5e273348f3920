// Copies made one span of the destination at a time, from the table or from a dense
// list: a span's window is filled from the source and its touched pages are written in
// large writes; pages no copy touched stay holes. From a source held in memory the blocks
// are copied as the span is walked in destination order. From a larger source, the
// span's copies are bucketed by the source chunk they come from, each entry carrying its
// source block, and every chunk that the span needs is read once, in file order. A page
// that a span fills only in part is made zero first, or, when an earlier round of the
// run wrote the file, read back, so that what that round wrote stays.
#include "files/destination_spans.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "files/destination_file.h"
#include "platform/prefetch.h"
#include "platform/signals.h"

namespace {

// Blocks ahead whose memory is fetched early. A random read from memory takes about
// 145 ns here (limits_probe) and a block's copy a few nanoseconds, so the fetch must start
// some 40 blocks ahead; 64 leave room for slower memory. On W1, 16 left a fifth more time
// in the copies' walk.
constexpr int64_t PREFETCH_DISTANCE = 64;

// Pairs of a list scanned between two looks for a stopping signal: 4 Mi take a few
// milliseconds.
constexpr int64_t SCAN_BETWEEN_LOOKS = int64_t{1} << 22;

// One thread's part of a span's fill, when the fill is split: its own buffers, what it
// covers, and the first read of the source that failed, which the run's thread records.
struct FillPart {
  unsigned char *chunk;  // the chunk it reads (by chunks)
  int64_t *counts;       // its copies in each chunk, then where the next of them goes
  int64_t begin;         // blocks [begin, end) of the span whose copies it counts and buckets
  int64_t end;
  int64_t chunk_begin;  // chunks [chunk_begin, chunk_end) that it reads and copies from
  int64_t chunk_end;
  int64_t copies;     // copies it counted
  int64_t left_over;  // blocks of a source held whole past its bytes, for the run's thread
  bool read_failed;   // a read of the source failed
  int system_error;   // the reason of its first failure
};

// The threads of a span's fill beside the run's, started once for all the spans: each
// step of a span hands them its work, part t to member t, and waits for their parts. They
// sleep on a lock and a condition between steps.
struct FillCrew {
  std::mutex lock;
  std::condition_variable wake;                  // a step is handed out, or the crew is to end
  std::condition_variable finished;              // the members' last part of a step is done
  void (*call)(const void *work, int32_t part);  // the step's work, and what it is handed
  const void *work;
  uint64_t step;    // steps handed out
  int32_t left;     // the members' parts of the step not yet done
  bool ending;      // the spans are done: the members return
  int32_t members;  // members started, parts 1 to members
  std::thread threads[MOST_THREADS];
};

struct Span {
  int64_t blocks;          // destination blocks one span covers
  int64_t pages;           // pages of the window
  unsigned char *window;   // the span's bytes
  unsigned char *touched;  // for every page of the window, the blocks a span writes in it
  unsigned char *dirty;    // pages that still hold an earlier span's bytes
  bool read_back;          // an earlier round wrote the file: pages written in part are read
  uint32_t *sources;       // from a list: 1 + the source block of each block of the span
  // For a source read in chunks:
  bool by_chunks;
  BucketEntry *entries;  // the span's copies, by the chunk they come from
  int64_t *starts;       // where each chunk's entries start; one more for past the end
  int64_t chunks;        // chunks of the source; blocks past them read as 0xFF
  int chunk_shift;       // a block's chunk is its number shifted by this
  unsigned char *chunk;  // the chunk read
  // What the source holds in memory, when it is held whole.
  const unsigned char *whole;
  int64_t whole_length;
  // Threads that fill each span, the run's own among them, and their parts.
  int32_t threads;
  FillPart parts[MOST_THREADS];
  FillCrew crew;
  int64_t stacks;  // bytes taken for the threads' stacks
  // Spans that overlap: while one span fills the window, the span before it goes out from
  // the other window on a thread of its own, which then alone touches the destination.
  bool overlap;
  unsigned char *other_window;
  unsigned char *other_touched;
  unsigned char *other_dirty;
  std::jthread writer;  // the span before's write, until it is waited for
  bool writer_wrote;    // what that write gave
};

int64_t span_size(const Span &span) { return span.blocks * BLOCK_SIZE; }

int64_t chunk_bytes(const Span &span) { return (int64_t{1} << span.chunk_shift) * BLOCK_SIZE; }

int64_t chunk_of(const Span &span, uint32_t source_block) {
  return std::min(int64_t{source_block} >> span.chunk_shift, span.chunks);
}

void crew_member(FillCrew *crew, int32_t part) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(crew->lock);
  while (true) {
    crew->wake.wait(hold, [&] { return crew->ending || crew->step != seen; });
    if (crew->ending) {
      return;
    }
    seen = crew->step;
    hold.unlock();
    crew->call(crew->work, part);
    hold.lock();
    if (--crew->left == 0) {
      crew->finished.notify_one();
    }
  }
}

// Starts the members of parts 1 to threads - 1, as many as can be had: the parts of those
// that cannot are done by the run's thread.
void crew_start(FillCrew *crew, int32_t threads) {
  for (int32_t t = 1; t < threads; ++t) {
    try {
      crew->threads[t] = std::thread(crew_member, crew, t);
    } catch (const std::system_error &) {
      break;
    }
    crew->members = t;
  }
}

void crew_end(FillCrew *crew) {
  {
    std::lock_guard<std::mutex> hold(crew->lock);
    crew->ending = true;
  }
  crew->wake.notify_all();
  for (int32_t t = 1; t <= crew->members; ++t) {
    crew->threads[t].join();
  }
  crew->members = 0;
}

// Waits for the span before, if it is going out on its own thread: false when its write
// failed or a stopping signal came.
bool span_writes_wait(Span *span) {
  if (!span->writer.joinable()) {
    return true;
  }
  span->writer.join();
  return span->writer_wrote;
}

// Between two steps of a fill: the run's thread ticks the status line and looks for a
// stopping signal; while the span before goes out on its own thread, that thread ticks.
bool fill_going(const OpenDestination *out, const Span &span) {
  return span.writer.joinable() ? !interrupt_requested() : keep_going(out);
}

void span_release(MemoryAccount *memory, Span *span) {
  span_writes_wait(span);
  crew_end(&span->crew);
  buffer_free(memory, span->window, span_size(*span));
  buffer_free(memory, span->touched, span->pages);
  buffer_free(memory, span->dirty, span->pages);
  buffer_free(memory, span->other_window, span_size(*span));
  buffer_free(memory, span->other_touched, span->pages);
  buffer_free(memory, span->other_dirty, span->pages);
  buffer_free(memory, reinterpret_cast<unsigned char *>(span->sources),
              span->blocks * int64_t{sizeof(uint32_t)});
  buffer_free(memory, reinterpret_cast<unsigned char *>(span->entries),
              span->blocks * int64_t{sizeof(BucketEntry)});
  buffer_free(memory, reinterpret_cast<unsigned char *>(span->starts),
              (span->chunks + 2) * int64_t{sizeof(int64_t)});
  if (span->by_chunks) {
    buffer_free(memory, span->chunk, chunk_bytes(*span));
  }
  for (int32_t t = 0; t < span->threads && span->by_chunks; ++t) {
    FillPart &part = span->parts[t];
    if (t > 0) {
      buffer_free(memory, part.chunk, chunk_bytes(*span));
    }
    buffer_free(memory, reinterpret_cast<unsigned char *>(part.counts),
                (span->chunks + 2) * int64_t{sizeof(int64_t)});
  }
  memory_give_back(memory, span->stacks);
  span->stacks = 0;
}

// Calls visit(at, stop) for the stretches of blocks begin to end of a span (counted from
// its first block, which is block `first` of the destination) that copies may have landed
// in: all of them, or where marks are given, those of the table's marks that are set.
template <typename Visit>
void for_each_stretch(const unsigned char *marks, int64_t first, int64_t begin, int64_t end,
                      Visit visit) {
  int64_t at = begin;
  while (at < end) {
    int64_t stop = end;
    if (marks != nullptr) {
      int64_t mark = (first + at) / TABLE_MARK_BLOCKS;
      stop = std::min(end, (mark + 1) * TABLE_MARK_BLOCKS - first);
      if (marks[mark] == 0) {
        at = stop;
        continue;
      }
    }
    visit(at, stop);
    at = stop;
  }
}

// Calls visit(at, entry) for every block of the span that gets a copy, in destination
// order: at counted from the span's first block, which is block `first` of the
// destination, entry 1 + its source block. Marks, when given, skip the table's stretches
// that no copy landed in.
template <typename Visit>
void for_each_copy(const uint32_t *sources, const unsigned char *marks, int64_t first, int64_t n,
                   Visit visit) {
  for_each_stretch(marks, first, 0, n, [&](int64_t at, int64_t stop) {
    for (; at < stop; ++at) {
      if (sources[at] != 0) {
        visit(at, sources[at]);
      }
    }
  });
}

// The copies to blocks begin to end of a span added up page by page into touched[], and
// their number. A page's entries are counted in one loop, which the compiler vectorizes,
// where a visit of each copy would not.
int64_t count_touched(const uint32_t *sources, const unsigned char *marks, int64_t first,
                      int64_t begin, int64_t end, unsigned char *touched) {
  int64_t copies = 0;
  for_each_stretch(marks, first, begin, end, [&](int64_t at, int64_t stop) {
    while (at < stop) {
      int64_t page = at / BLOCKS_PER_PAGE;
      int64_t page_end = std::min(stop, (page + 1) * BLOCKS_PER_PAGE);
      int32_t count = 0;
      for (int64_t i = at; i < page_end; ++i) {
        count += sources[i] != 0 ? 1 : 0;
      }
      touched[page] = static_cast<unsigned char>(touched[page] + count);
      copies += count;
      at = page_end;
    }
  });
  return copies;
}

// The bytes of a source in chunks that spans of `blocks` would read to make the table: each
// chunk a span needs, once a span; from the first walk that reads more than `enough`,
// just that.
int64_t table_chunk_reads(const CopyTable *table, MemoryAccount *memory, const Span &span,
                          int64_t blocks, int64_t enough) {
  // For every chunk, 1 + the last span that needs it.
  int64_t size = (span.chunks + 1) * int64_t{sizeof(int64_t)};
  auto *last = reinterpret_cast<int64_t *>(buffer_new(memory, size));
  if (last == nullptr) {
    return INT64_MAX;
  }
  int64_t reads = 0;
  for (int64_t first = 0; first < table->end && reads <= enough; first += blocks) {
    int64_t mark = first / blocks + 1;
    int64_t n = std::min(blocks, table->end - first);
    for_each_copy(table->entries + first, table->marks, first, n,
                  [&](int64_t /*at*/, uint32_t entry) {
                    int64_t chunk = chunk_of(span, entry - 1);
                    if (last[chunk] != mark) {
                      last[chunk] = mark;
                      reads += chunk_bytes(span);
                    }
                  });
  }
  buffer_free(memory, reinterpret_cast<unsigned char *>(last), size);
  return reads;
}

// Takes the span's buffers from what the destination's memory has left, of the size and
// with the source read as plan_choose tells for the copies held in shape: the table, or
// the list (table nullptr). False when not even one page fits. A table whose spans of
// LEAST_SPAN read the source no more than twice over (its copies keep near their sources,
// as when the destination takes the source in order) is made in the spans the plan has
// for that.
bool span_begin(const CopyTable *table, const JobShape &shape, SourceFile *source,
                const OpenDestination *out, MemoryAccount *memory, Span *span) {
  const FileLimits &limits = memory->limits;
  // A source without a size to split into chunks (a file such as those of /proc, which
  // reads more than its size says) is read block by block, as one in memory is.
  int64_t size = shape.source_size;
  PlanChoice plan = plan_choose(shape, limits);
  span->chunk_shift = std::countr_zero(static_cast<uint64_t>(chunk_blocks(limits)));
  span->chunks = (std::max<int64_t>(size, 0) + chunk_bytes(*span) - 1) / chunk_bytes(*span);
  span->by_chunks = plan.source == SourceRead::chunks;
  if (!span->by_chunks) {
    source_held_whole(source);  // read whole now, if it is to be
  }
  span->whole = source_whole_bytes(source, &span->whole_length);
  bool local = false;
  if (span->by_chunks && table != nullptr) {
    int64_t least =
        std::min(LEAST_SPAN / BLOCK_SIZE, limits.span_blocks) / BLOCKS_PER_PAGE * BLOCKS_PER_PAGE;
    local = least > 0 && table_chunk_reads(table, memory, *span, least, 2 * size) <= 2 * size;
  }
  span->read_back = !out->nothing_written;
  span->blocks = local ? plan.near_span_blocks : plan.span_blocks;
  bool from_list = table == nullptr;
  if (span->blocks == 0) {
    span->by_chunks = false;
    return false;
  }
  span->pages = span->blocks / BLOCKS_PER_PAGE;
  span->window = buffer_new(memory, span_size(*span));
  span->touched = buffer_new(memory, span->pages);
  span->dirty = buffer_new(memory, span->pages);
  bool ready = span->window != nullptr && span->touched != nullptr && span->dirty != nullptr;
  if (ready && from_list) {
    span->sources =
        reinterpret_cast<uint32_t *>(buffer_new(memory, span->blocks * int64_t{sizeof(uint32_t)}));
    ready = span->sources != nullptr;
  }
  if (ready && span->by_chunks) {
    span->entries = reinterpret_cast<BucketEntry *>(
        buffer_new(memory, span->blocks * int64_t{sizeof(BucketEntry)}));
    span->starts = reinterpret_cast<int64_t *>(
        buffer_new(memory, (span->chunks + 2) * int64_t{sizeof(int64_t)}));
    span->chunk = buffer_new(memory, chunk_bytes(*span));
    ready = span->entries != nullptr && span->starts != nullptr && span->chunk != nullptr;
  }
  // A source read through its page cache is read by the run's thread alone.
  span->threads =
      span->by_chunks || span->whole != nullptr ? std::clamp(plan.threads, 1, MOST_THREADS) : 1;
  if (ready && span->threads > 1) {
    // By chunks, each thread counts and buckets its own copies, and reads its own chunks.
    int64_t counts_size = (span->chunks + 2) * int64_t{sizeof(int64_t)};
    for (int32_t t = 0; t < span->threads && ready && span->by_chunks; ++t) {
      FillPart &part = span->parts[t];
      part.counts = reinterpret_cast<int64_t *>(buffer_new(memory, counts_size));
      part.chunk = t == 0 ? span->chunk : buffer_new(memory, chunk_bytes(*span));
      ready = part.counts != nullptr && part.chunk != nullptr;
    }
    span->overlap = plan.overlap;
    if (ready && span->overlap) {
      span->other_window = buffer_new(memory, span_size(*span));
      span->other_touched = buffer_new(memory, span->pages);
      span->other_dirty = buffer_new(memory, span->pages);
      ready = span->other_window != nullptr && span->other_touched != nullptr &&
              span->other_dirty != nullptr;
    }
    int64_t stacks = (span->threads - (span->overlap ? 0 : 1)) * limits.thread_stack;
    ready = ready && memory_take(memory, stacks);
    span->stacks = ready ? stacks : 0;
    if (ready) {
      crew_start(&span->crew, span->threads);
    }
  }
  return ready;
}

// Zeros, or what the file holds, under the pages a span writes only in part.
bool pages_prepare(OpenDestination *out, Span *span, int64_t first, int64_t pages) {
  int64_t page = 0;
  while (page < pages) {
    bool part = span->touched[page] != 0 && span->touched[page] < BLOCKS_PER_PAGE;
    if (!part) {
      ++page;
      continue;
    }
    if (!span->read_back) {
      if (span->dirty[page] != 0) {
        std::memset(span->window + page * PAGE, 0, PAGE);
      }
      ++page;
      continue;
    }
    int64_t begin = page;
    while (page < pages && span->touched[page] != 0 && span->touched[page] < BLOCKS_PER_PAGE) {
      ++page;
    }
    if (!read_back(out, span->window + begin * PAGE, first * BLOCK_SIZE + begin * PAGE,
                   (page - begin) * PAGE)) {
      return false;
    }
  }
  return true;
}

void copy_from_memory(SourceFile *source, const Span &span, unsigned char *to,
                      uint32_t source_block) {
  int64_t offset = int64_t{source_block} * BLOCK_SIZE;
  if (offset + BLOCK_SIZE <= span.whole_length) {
    std::memcpy(to, span.whole + offset, BLOCK_SIZE);
  } else {
    source_read(source, offset, to, BLOCK_SIZE);
  }
}

void fill_from_memory(SourceFile *source, Span *span, const uint32_t *sources,
                      const unsigned char *marks, int64_t first, int64_t n) {
  for_each_copy(sources, marks, first, n, [&](int64_t at, uint32_t entry) {
    if (span->whole != nullptr && at + PREFETCH_DISTANCE < n &&
        sources[at + PREFETCH_DISTANCE] != 0) {
      int64_t ahead = int64_t{sources[at + PREFETCH_DISTANCE] - 1} * BLOCK_SIZE;
      if (ahead < span->whole_length) {
        prefetch_to_read(span->whole + ahead);
      }
    }
    copy_from_memory(source, *span, span->window + at * BLOCK_SIZE, entry - 1);
  });
}

// The span's copies by chunk, then each chunk read once, in file order, and its blocks
// copied into the window. False when a stopping signal came.
bool fill_by_chunks(SourceFile *source, OpenDestination *out, Span *span, const uint32_t *sources,
                    const unsigned char *marks, int64_t first, int64_t n) {
  int64_t *starts = span->starts;
  std::fill(starts, starts + span->chunks + 2, 0);
  for_each_copy(sources, marks, first, n,
                [&](int64_t /*at*/, uint32_t entry) { starts[chunk_of(*span, entry - 1) + 1]++; });
  for (int64_t chunk = 0; chunk <= span->chunks; ++chunk) {
    starts[chunk + 1] += starts[chunk];
  }
  BucketEntry *entries = span->entries;
  for_each_copy(sources, marks, first, n, [&](int64_t at, uint32_t entry) {
    entries[starts[chunk_of(*span, entry - 1)]++] = {.span_block = static_cast<uint32_t>(at),
                                                     .source_block = entry - 1};
  });
  // starts[c] now stands at the end of chunk c's entries, which begin at starts[c - 1].
  int64_t begin = 0;
  int64_t blocks_per_chunk = int64_t{1} << span->chunk_shift;
  for (int64_t chunk = 0; chunk <= span->chunks; ++chunk) {
    int64_t end = starts[chunk];
    if (end == begin) {
      continue;
    }
    if (chunk == span->chunks) {
      for (int64_t i = begin; i < end; ++i) {
        std::memset(span->window + int64_t{entries[i].span_block} * BLOCK_SIZE, PAST_THE_END_BYTE,
                    BLOCK_SIZE);
      }
      break;
    }
    if (!fill_going(out, *span)) {
      return false;
    }
    source_read_direct(source, chunk * chunk_bytes(*span), span->chunk, chunk_bytes(*span));
    int64_t chunk_first = chunk * blocks_per_chunk;
    for (int64_t i = begin; i < end; ++i) {
      // The blocks of one chunk land all over the window: their places are fetched a
      // few entries ahead.
      if (i + PREFETCH_DISTANCE < end) {
        prefetch_to_write(span->window +
                          int64_t{entries[i + PREFETCH_DISTANCE].span_block} * BLOCK_SIZE);
      }
      std::memcpy(span->window + int64_t{entries[i].span_block} * BLOCK_SIZE,
                  span->chunk + (int64_t{entries[i].source_block} - chunk_first) * BLOCK_SIZE,
                  BLOCK_SIZE);
    }
    begin = end;
    // The span's share of the write-out moves with its copies made, chunk by chunk.
    if (!span->writer.joinable()) {
      progress_made_to(out, (first + n * end / starts[span->chunks]) * BLOCK_SIZE);
    }
  }
  return true;
}

// Runs work(t) for every part t of a span's fill, each part past the first on a member of
// the crew, and returns once every part is done. The parts share nothing, so that a part
// whose thread could not be had (a limit on the user's processes) is done by the run's
// own thread after its first, with the same bytes.
template <typename Work>
void on_threads(FillCrew *crew, int32_t threads, const Work &work) {
  int32_t members = std::min(crew->members, threads - 1);
  if (members > 0) {
    {
      std::lock_guard<std::mutex> hold(crew->lock);
      crew->call = [](const void *step, int32_t part) { (*static_cast<const Work *>(step))(part); };
      crew->work = &work;
      crew->left = members;
      crew->step++;
    }
    crew->wake.notify_all();
  }
  work(0);
  for (int32_t t = members + 1; t < threads; ++t) {
    work(t);
  }
  if (members > 0) {
    std::unique_lock<std::mutex> hold(crew->lock);
    crew->finished.wait(hold, [&] { return crew->left == 0; });
  }
}

// The span's n blocks split into its threads' parts, in whole pages, so that no two parts
// share a page mark or a cache line of the window.
void parts_split(Span *span, int64_t n) {
  int64_t pages = (n + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE;
  for (int32_t t = 0; t < span->threads; ++t) {
    FillPart &part = span->parts[t];
    part.begin = std::min(n, pages * t / span->threads * BLOCKS_PER_PAGE);
    part.end = std::min(n, pages * (t + 1) / span->threads * BLOCKS_PER_PAGE);
    part.copies = part.left_over = 0;
    part.read_failed = false;
  }
}

// A part's blocks copied from the source held in memory; blocks past the bytes held (the
// source's last, partial block, or past its end) are counted, for the run's thread.
void fill_part_from_memory(const Span &span, FillPart *part, const uint32_t *sources,
                           const unsigned char *marks, int64_t first) {
  int64_t blocks_held = span.whole_length / BLOCK_SIZE;
  int64_t end = part->end;
  for_each_copy(sources + part->begin, marks, first + part->begin, end - part->begin,
                [&](int64_t from_begin, uint32_t entry) {
                  int64_t at = part->begin + from_begin;
                  if (at + PREFETCH_DISTANCE < end && sources[at + PREFETCH_DISTANCE] != 0) {
                    int64_t ahead = int64_t{sources[at + PREFETCH_DISTANCE] - 1} * BLOCK_SIZE;
                    if (ahead < span.whole_length) {
                      prefetch_to_read(span.whole + ahead);
                    }
                  }
                  if (int64_t{entry - 1} < blocks_held) {
                    std::memcpy(span.window + at * BLOCK_SIZE,
                                span.whole + int64_t{entry - 1} * BLOCK_SIZE, BLOCK_SIZE);
                  } else {
                    part->left_over++;
                  }
                });
}

// Where each part's copies go among the span's entries, by chunk and within a chunk by
// part, and which chunks each part reads: about as many copies for each.
void parts_place(Span *span) {
  int64_t placed = 0;
  for (int64_t chunk = 0; chunk <= span->chunks; ++chunk) {
    span->starts[chunk] = placed;
    for (int32_t t = 0; t < span->threads; ++t) {
      int64_t count = span->parts[t].counts[chunk];
      span->parts[t].counts[chunk] = placed;
      placed += count;
    }
  }
  span->starts[span->chunks + 1] = placed;
  int64_t chunk = 0;
  for (int32_t t = 0; t < span->threads; ++t) {
    FillPart &part = span->parts[t];
    part.chunk_begin = chunk;
    int64_t enough = placed * (t + 1) / span->threads;
    while (chunk <= span->chunks && (t == span->threads - 1 || span->starts[chunk] < enough)) {
      ++chunk;
    }
    part.chunk_end = chunk;
  }
}

// A part's chunks read, each once, and their blocks copied into the window. Part 0 is the
// run's thread, which shows the run's progress and looks for a stopping signal; the others
// only look for one.
void fill_part_by_chunks(const SourceFile *source, OpenDestination *out, const Span &span,
                         int32_t t, FillPart *part) {
  const BucketEntry *entries = span.entries;
  int64_t blocks_per_chunk = int64_t{1} << span.chunk_shift;
  for (int64_t chunk = part->chunk_begin; chunk < part->chunk_end; ++chunk) {
    int64_t begin = span.starts[chunk];
    int64_t end = span.starts[chunk + 1];
    if (end == begin) {
      continue;
    }
    if (chunk == span.chunks) {
      for (int64_t i = begin; i < end; ++i) {
        std::memset(span.window + int64_t{entries[i].span_block} * BLOCK_SIZE, PAST_THE_END_BYTE,
                    BLOCK_SIZE);
      }
      continue;
    }
    if (t == 0 ? !fill_going(out, span) : interrupt_requested()) {
      return;
    }
    int system_error = 0;
    if (!source_read_shared(source, chunk * chunk_bytes(span), part->chunk, chunk_bytes(span),
                            &system_error) &&
        !part->read_failed) {
      part->read_failed = true;
      part->system_error = system_error;
    }
    int64_t chunk_first = chunk * blocks_per_chunk;
    for (int64_t i = begin; i < end; ++i) {
      if (i + PREFETCH_DISTANCE < end) {
        prefetch_to_write(span.window +
                          int64_t{entries[i + PREFETCH_DISTANCE].span_block} * BLOCK_SIZE);
      }
      std::memcpy(span.window + int64_t{entries[i].span_block} * BLOCK_SIZE,
                  part->chunk + (int64_t{entries[i].source_block} - chunk_first) * BLOCK_SIZE,
                  BLOCK_SIZE);
    }
  }
}

// A span's filled blocks, first to first + n, counted as made and written out in the
// touched pages of its window, which then hold this span's bytes until a later span
// clears them.
bool window_put_out(OpenDestination *out, const unsigned char *window, unsigned char *touched,
                    unsigned char *dirty, int64_t first, int64_t n, int64_t pages) {
  progress_made_to(out, (first + n) * BLOCK_SIZE);
  bool written = pages_write(out, window, first * BLOCK_SIZE, touched, pages);
  for (int64_t page = 0; page < pages; ++page) {
    if (touched[page] != 0) {
      dirty[page] = 1;
      touched[page] = 0;
    }
  }
  return written;
}

// The span filled goes out. Where spans overlap, once the span before has gone out, the
// windows change places and this span goes out on a thread of its own while the next one
// fills; where that thread cannot be had, it goes out on the run's.
bool span_put_out(OpenDestination *out, Span *span, int64_t first, int64_t n, int64_t pages) {
  if (!span->overlap) {
    return window_put_out(out, span->window, span->touched, span->dirty, first, n, pages);
  }
  if (!span_writes_wait(span)) {
    return false;
  }
  std::swap(span->window, span->other_window);
  std::swap(span->touched, span->other_touched);
  std::swap(span->dirty, span->other_dirty);
  try {
    span->writer = std::jthread([out, span, first, n, pages] {
      span->writer_wrote = window_put_out(out, span->other_window, span->other_touched,
                                          span->other_dirty, first, n, pages);
    });
  } catch (const std::system_error &) {
    return window_put_out(out, span->other_window, span->other_touched, span->other_dirty, first, n,
                          pages);
  }
  return true;
}

// span_write with the fill split among the span's threads: the same bytes, the same pages.
bool span_write_split(SourceFile *source, OpenDestination *out, Span *span, const uint32_t *sources,
                      const unsigned char *marks, int64_t first, int64_t n) {
  int64_t pages = (n + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE;
  parts_split(span, n);
  bool by_chunks = span->by_chunks;
  on_threads(&span->crew, span->threads, [&](int32_t t) {
    FillPart &part = span->parts[t];
    part.copies = count_touched(sources, marks, first, part.begin, part.end, span->touched);
    if (by_chunks) {
      int64_t *counts = part.counts;
      std::fill(counts, counts + span->chunks + 2, 0);
      for_each_copy(sources + part.begin, marks, first + part.begin, part.end - part.begin,
                    [&](int64_t /*at*/, uint32_t entry) { counts[chunk_of(*span, entry - 1)]++; });
    }
  });
  bool any = false;
  for (int32_t t = 0; t < span->threads; ++t) {
    any = any || span->parts[t].copies > 0;
  }
  if (!any) {
    return true;
  }
  if (!pages_prepare(out, span, first, pages) || !fill_going(out, *span)) {
    return false;
  }
  if (by_chunks) {
    parts_place(span);
    on_threads(&span->crew, span->threads, [&](int32_t t) {
      FillPart &part = span->parts[t];
      BucketEntry *entries = span->entries;
      int64_t *next = part.counts;
      for_each_copy(sources + part.begin, marks, first + part.begin, part.end - part.begin,
                    [&](int64_t at, uint32_t entry) {
                      entries[next[chunk_of(*span, entry - 1)]++] = {
                          .span_block = static_cast<uint32_t>(part.begin + at),
                          .source_block = entry - 1};
                    });
    });
    on_threads(&span->crew, span->threads,
               [&](int32_t t) { fill_part_by_chunks(source, out, *span, t, &span->parts[t]); });
    if (interrupt_requested()) {
      return false;
    }
    for (int32_t t = 0; t < span->threads; ++t) {
      if (span->parts[t].read_failed) {
        source_note_failure(source, span->parts[t].system_error);
        break;
      }
    }
  } else {
    on_threads(&span->crew, span->threads, [&](int32_t t) {
      fill_part_from_memory(*span, &span->parts[t], sources, marks, first);
    });
    int64_t left_over = 0;
    for (int32_t t = 0; t < span->threads; ++t) {
      left_over += span->parts[t].left_over;
    }
    if (left_over > 0) {
      int64_t blocks_held = span->whole_length / BLOCK_SIZE;
      for_each_copy(sources, marks, first, n, [&](int64_t at, uint32_t entry) {
        if (int64_t{entry - 1} >= blocks_held) {
          copy_from_memory(source, *span, span->window + at * BLOCK_SIZE, entry - 1);
        }
      });
    }
  }
  return span_put_out(out, span, first, n, pages);
}

// One span: blocks [first, first + n) of the destination, whose sources[] (1 + the source
// block, 0 for none) are given; marks, when given, skip the table's empty stretches.
bool span_write(SourceFile *source, OpenDestination *out, Span *span, const uint32_t *sources,
                const unsigned char *marks, int64_t first, int64_t n) {
  if (span->threads > 1) {
    return span_write_split(source, out, span, sources, marks, first, n);
  }
  int64_t pages = (n + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE;
  if (count_touched(sources, marks, first, 0, n, span->touched) == 0) {
    return true;
  }
  if (!pages_prepare(out, span, first, pages)) {
    return false;
  }
  if (span->by_chunks) {
    if (!fill_by_chunks(source, out, span, sources, marks, first, n)) {
      return false;
    }
  } else {
    fill_from_memory(source, span, sources, marks, first, n);
  }
  return span_put_out(out, span, first, n, pages);
}

SpansOutcome spans_begin(const CopyTable *table, const JobShape &shape, SourceFile *source,
                         OpenDestination *out, MemoryAccount *memory, Span *span) {
  if (!span_begin(table, shape, source, out, memory, span)) {
    return SpansOutcome::no_memory;
  }
  out->plans_taken |=
      (span->by_chunks ? PLAN_SOURCE_CHUNKS : 0U) | (span->read_back ? PLAN_READ_BACK : 0U);
  return length_set(out) ? SpansOutcome::written : SpansOutcome::failed;
}

// The spans' end, once the last span's write is waited for and their buffers given back:
// written when every span went out and every read of the source succeeded.
SpansOutcome spans_end(SourceFile *source, MemoryAccount *memory, Span *span, bool written) {
  bool last_written = span_writes_wait(span);
  span_release(memory, span);
  return written && last_written && !source_error(source) ? SpansOutcome::written
                                                          : SpansOutcome::failed;
}

}  // namespace

JobShape shape_held(bool in_table, int64_t mappings, int64_t extent, bool spilled,
                    const SourceFile *source, const OpenDestination *out) {
  int64_t whole_length = 0;
  // A table does not count its copies; dense, it holds about one a block of its extent.
  return {.mappings = in_table ? extent : mappings,
          .destination_blocks = extent,
          .source_size = source_size(source),
          .in_table = in_table,
          .spilled = spilled,
          .source_held = source_whole_bytes(source, &whole_length) != nullptr,
          .written = !out->nothing_written};
}

SpansOutcome spans_from_table(const CopyTable *table, SourceFile *source, OpenDestination *out,
                              MemoryAccount *memory) {
  Span span{};
  SpansOutcome begun = spans_begin(table, shape_held(true, 0, table->end, false, source, out),
                                   source, out, memory, &span);
  if (begun != SpansOutcome::written) {
    span_release(memory, &span);
    return begun;
  }
  bool written = true;
  for (int64_t first = 0; first < table->end && written; first += span.blocks) {
    int64_t n = std::min(span.blocks, table->end - first);
    written = span_write(source, out, &span, table->entries + first, table->marks, first, n);
  }
  return spans_end(source, memory, &span, written);
}

// Calls visit(pair) for every pair of the spill and then of the list, in the order made,
// the spill read back through buffer. False when a read failed or a stopping signal came.
template <typename Visit>
bool pairs_scan(const CopyList *list, const OpenDestination *out, const Span &span, int64_t most,
                CopyPair *buffer, Visit visit) {
  for (int64_t done = 0; done < list->spilled;) {
    int64_t count = std::min(most, list->spilled - done);
    int64_t bytes = count * int64_t{sizeof(CopyPair)};
    if (!fill_going(out, span) || pread_full(list->spill, reinterpret_cast<unsigned char *>(buffer),
                                             bytes, done * int64_t{sizeof(CopyPair)}) != bytes) {
      return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      visit(buffer[i]);
    }
    done += count;
  }
  const CopyPair *pairs = list->pairs;
  for (int64_t i = 0; i < list->count; ++i) {
    visit(pairs[i]);
    if (i % SCAN_BETWEEN_LOOKS == SCAN_BETWEEN_LOOKS - 1 && !fill_going(out, span)) {
      return false;
    }
  }
  return true;
}

SpansOutcome spans_from_list(const CopyList *list, SourceFile *source, OpenDestination *out,
                             MemoryAccount *memory) {
  int64_t most = spill_read_pairs(memory->limits);
  int64_t buffer_size = list->spilled > 0 ? most * int64_t{sizeof(CopyPair)} : 0;
  auto *buffer =
      reinterpret_cast<CopyPair *>(buffer_size > 0 ? buffer_new(memory, buffer_size) : nullptr);
  Span span{};
  SpansOutcome begun = buffer_size > 0 && buffer == nullptr
                           ? SpansOutcome::no_memory
                           : spans_begin(nullptr,
                                         shape_held(false, list->count + list->spilled, list->end,
                                                    list->spilled > 0, source, out),
                                         source, out, memory, &span);
  if (begun != SpansOutcome::written) {
    span_release(memory, &span);
    buffer_free(memory, reinterpret_cast<unsigned char *>(buffer), buffer_size);
    return begun;
  }
  out->plans_taken |= PLAN_LIST_SPANS;
  bool written = true;
  for (int64_t first = 0; first < list->end && written; first += span.blocks) {
    int64_t n = std::min(span.blocks, list->end - first);
    std::fill(span.sources, span.sources + n, 0);
    // In the order made, so that the later of two copies to one block is the one kept.
    auto low = static_cast<uint64_t>(first);
    auto width = static_cast<uint64_t>(n);
    uint32_t *sources = span.sources;
    written = pairs_scan(list, out, span, most, buffer, [&](const CopyPair &pair) {
      uint64_t at = pair.destination_block - low;
      if (at < width) {
        sources[at] = pair.source_block + 1;
      }
    });
    if (!written && span_writes_wait(&span) && !interrupt_requested()) {
      fail(&out->fault);  // the spill could not be read back
    }
    written = written && span_write(source, out, &span, span.sources, nullptr, first, n);
  }
  buffer_free(memory, reinterpret_cast<unsigned char *>(buffer), buffer_size);
  return spans_end(source, memory, &span, written);
}
