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

#include "files/destination_types.h"
#include "platform/prefetch.h"
#include "platform/signals.h"

namespace {

// Blocks ahead whose memory is fetched early: a random read from memory takes some 40
// block copies' time, and 64 leave room for slower memory (docs/plans.md).
constexpr int64_t PREFETCH_DISTANCE = 64;

// Pairs of a list scanned between two looks for a stopping signal: 4 Mi take a few
// milliseconds.
constexpr int64_t SCAN_BETWEEN_LOOKS = int64_t{1} << 22;

// The bytes of a span and, for each of its pages, the blocks the span writes in it and
// whether it still holds an earlier span's bytes.
struct SpanWindow {
  unsigned char *bytes;
  unsigned char *touched;
  unsigned char *dirty;
};

// Where a span's copies come from: the source's bytes held whole, or its chunks, read
// once a span each, the span's copies bucketed by the chunk they come from.
struct ChunkBuckets {
  bool by_chunks;
  const unsigned char *whole;  // the source's bytes, when it is held whole
  int64_t whole_length;
  BucketEntry *entries;  // by chunks: the span's copies, by the chunk they come from
  int64_t chunks;        // chunks of the source; blocks past them read as 0xFF
  int chunk_shift;       // a block's chunk is its number shifted by this
};

// One thread's part of a span's fill: its own buffers, what it covers, and the first
// read of the source that failed, which the run's thread records.
struct FillPart {
  unsigned char *chunk;  // the chunk it reads (by chunks)
  int64_t *counts;       // its copies in each chunk, then where the next of them goes; once
                         // bucketed, the last part's give where each chunk's entries end
  int64_t begin;         // blocks [begin, end) of the span whose copies it counts and buckets
  int64_t end;
  int64_t chunk_begin;  // chunks [chunk_begin, chunk_end) that it reads and copies from
  int64_t chunk_end;
  int64_t copies;     // copies it counted
  int64_t left_over;  // blocks of a source held whole past its bytes, for the run's thread
  bool read_failed;   // a read of the source failed
  int system_error;   // the reason of its first failure
};

// The threads that fill each span, the run's own (part 0) among them: those beside it are
// started once for all the spans; each step of a span hands them its work, part t to
// member t, and waits for their parts. They sleep on a lock and a condition between steps.
struct FillCrew {
  int32_t threads;  // parts of each fill; 1: the run's thread alone
  FillPart parts[MOST_THREADS];
  int64_t stacks;  // bytes taken for the members' stacks
  std::mutex lock;
  std::condition_variable wake;                  // a step is handed out, or the crew is to end
  std::condition_variable finished;              // the members' last part of a step is done
  void (*call)(const void *work, int32_t part);  // the step's work, and what it is handed
  const void *work;
  uint64_t step;    // steps handed out
  int32_t left;     // the members' parts of the step not yet done
  bool ending;      // the spans are done: the members return
  int32_t members;  // members started, parts 1 to members
  std::thread members_threads[MOST_THREADS];
};

// Spans that overlap: while one span fills the window, the span before it goes out from
// the other window on a thread of its own, which then alone touches the destination.
struct SpanWriter {
  bool overlap;
  SpanWindow other;
  std::jthread thread;  // the span before's write, until it is waited for
  bool wrote;           // what that write gave
};

struct Span {
  int64_t blocks;     // destination blocks one span covers
  int64_t pages;      // pages of the window
  bool read_back;     // an earlier round wrote the file: pages written in part are read
  uint32_t *sources;  // from a list: 1 + the source block of each block of the span
  SpanWindow window;
  ChunkBuckets buckets;
  FillCrew crew;
  SpanWriter writer;
};

// One span's job: blocks [first, first + n) of the destination, in `pages` pages of the
// window, whose sources[] (1 + the source block, 0 for none) are given; marks, when
// given, skip the table's stretches that no copy landed in.
struct SpanJob {
  SourceFile *source;
  OpenDestination *out;
  const uint32_t *sources;
  const unsigned char *marks;
  int64_t first;
  int64_t n;
  int64_t pages;
};

int64_t span_size(const Span &span) { return span.blocks * BLOCK_SIZE; }

int64_t chunk_bytes(const ChunkBuckets &buckets) {
  return (int64_t{1} << buckets.chunk_shift) * BLOCK_SIZE;
}

int64_t chunk_of(const ChunkBuckets &buckets, uint32_t source_block) {
  return std::min(int64_t{source_block} >> buckets.chunk_shift, buckets.chunks);
}

int64_t counts_size(const ChunkBuckets &buckets) {
  return (buckets.chunks + 2) * int64_t{sizeof(int64_t)};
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
void crew_start(FillCrew *crew) {
  for (int32_t t = 1; t < crew->threads; ++t) {
    try {
      crew->members_threads[t] = std::thread(crew_member, crew, t);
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
    crew->members_threads[t].join();
  }
  crew->members = 0;
}

// Runs work(t) for every part t of a span's fill, each part past the first on a member of
// the crew, and returns once every part is done. The parts share nothing, so that a part
// whose thread could not be had (a limit on the user's processes) is done by the run's
// own thread after its first, with the same bytes.
template <typename Work>
void on_threads(FillCrew *crew, const Work &work) {
  int32_t members = std::min(crew->members, crew->threads - 1);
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
  for (int32_t t = members + 1; t < crew->threads; ++t) {
    work(t);
  }
  if (members > 0) {
    std::unique_lock<std::mutex> hold(crew->lock);
    crew->finished.wait(hold, [&] { return crew->left == 0; });
  }
}

// Waits for the span before, if it is going out on its own thread: false when its write
// failed or a stopping signal came.
bool span_writes_wait(SpanWriter *writer) {
  if (!writer->thread.joinable()) {
    return true;
  }
  writer->thread.join();
  return writer->wrote;
}

// Between two steps of a fill: the run's thread ticks the status line and looks for a
// stopping signal; while the span before goes out on its own thread, that thread ticks.
bool fill_going(const OpenDestination *out, const Span &span) {
  return span.writer.thread.joinable() ? !interrupt_requested() : keep_going(out);
}

void window_free(MemoryAccount *memory, const Span &span, const SpanWindow &window) {
  buffer_free(memory, window.bytes, span_size(span));
  buffer_free(memory, window.touched, span.pages);
  buffer_free(memory, window.dirty, span.pages);
}

void span_release(MemoryAccount *memory, Span *span) {
  span_writes_wait(&span->writer);
  crew_end(&span->crew);
  window_free(memory, *span, span->window);
  window_free(memory, *span, span->writer.other);
  buffer_free(memory, reinterpret_cast<unsigned char *>(span->sources),
              span->blocks * int64_t{sizeof(uint32_t)});
  const ChunkBuckets &buckets = span->buckets;
  buffer_free(memory, reinterpret_cast<unsigned char *>(buckets.entries),
              span->blocks * int64_t{sizeof(BucketEntry)});
  for (int32_t t = 0; t < span->crew.threads && buckets.by_chunks; ++t) {
    FillPart &part = span->crew.parts[t];
    buffer_free(memory, part.chunk, chunk_bytes(buckets));
    buffer_free(memory, reinterpret_cast<unsigned char *>(part.counts), counts_size(buckets));
  }
  memory_give_back(memory, span->crew.stacks);
  span->crew.stacks = 0;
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

// The same for the blocks of the job's part: at counted from the span's first block.
template <typename Visit>
void for_each_copy_of(const SpanJob &job, const FillPart &part, Visit visit) {
  int64_t begin = part.begin;  // a local, which the visit's stores cannot change
  for_each_copy(job.sources + begin, job.marks, job.first + begin, part.end - begin,
                [&](int64_t at, uint32_t entry) { visit(begin + at, entry); });
}

// The copies to the blocks of a part added up page by page into touched[], and their
// number. A page's entries are counted in one loop, which the compiler vectorizes, where a
// visit of each copy would not.
int64_t count_touched(const SpanJob &job, const FillPart &part, unsigned char *touched) {
  const uint32_t *sources = job.sources;
  int64_t copies = 0;
  for_each_stretch(job.marks, job.first, part.begin, part.end, [&](int64_t at, int64_t stop) {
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

// The same for a source read in chunks, in the same walk: each copy also counted in the
// part's counts of the chunk it comes from, which start from zero.
int64_t count_by_chunks(const SpanJob &job, const ChunkBuckets &buckets, FillPart *part,
                        unsigned char *touched) {
  const uint32_t *sources = job.sources;
  int64_t *counts = part->counts;
  int shift = buckets.chunk_shift;
  int64_t chunks = buckets.chunks;
  std::fill(counts, counts + chunks + 2, 0);
  int64_t copies = 0;
  for_each_stretch(job.marks, job.first, part->begin, part->end, [&](int64_t at, int64_t stop) {
    while (at < stop) {
      int64_t page = at / BLOCKS_PER_PAGE;
      int64_t page_end = std::min(stop, (page + 1) * BLOCKS_PER_PAGE);
      int32_t count = 0;
      for (int64_t i = at; i < page_end; ++i) {
        uint32_t entry = sources[i];
        if (entry != 0) {
          counts[std::min(int64_t{entry - 1} >> shift, chunks)]++;
          ++count;
        }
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
int64_t table_chunk_reads(const CopyTable *table, MemoryAccount *memory,
                          const ChunkBuckets &buckets, int64_t blocks, int64_t enough) {
  // For every chunk, 1 + the last span that needs it.
  int64_t size = (buckets.chunks + 1) * int64_t{sizeof(int64_t)};
  auto *last = reinterpret_cast<int64_t *>(buffer_new(memory, size));
  if (last == nullptr) {
    return INT64_MAX;
  }
  int64_t reads = 0;
  for (int64_t first = 0; first < table->end && reads <= enough; first += blocks) {
    int64_t mark = first / blocks + 1;
    int64_t n = std::min(blocks, table->end - first);
    auto need = [&](int64_t chunk) {
      if (last[chunk] != mark) {
        last[chunk] = mark;
        reads += chunk_bytes(buckets);
      }
    };
    const uint32_t *entries = table->entries + first;
    for_each_stretch(table->marks, first, 0, n, [&](int64_t at, int64_t stop) {
      // A stretch whose copies all come from one chunk or two neighbours, as where the
      // destination keeps near its source, needs no look at each copy: its least and
      // largest source blocks, found in a loop the compiler vectorizes, name both chunks.
      uint32_t least = UINT32_MAX;  // of entry - 1, which is UINT32_MAX for no copy
      uint32_t most = 0;            // of entry, 0 for no copy
      for (int64_t i = at; i < stop; ++i) {
        least = std::min(least, entries[i] - 1);
        most = std::max(most, entries[i]);
      }
      if (most == 0) {
        return;
      }
      int64_t low = chunk_of(buckets, least);
      int64_t high = chunk_of(buckets, most - 1);
      if (high - low <= 1) {
        need(low);
        need(high);
        return;
      }
      for (int64_t i = at; i < stop; ++i) {
        if (entries[i] != 0) {
          need(chunk_of(buckets, entries[i] - 1));
        }
      }
    });
  }
  buffer_free(memory, reinterpret_cast<unsigned char *>(last), size);
  return reads;
}

// The window takes plain pages, not huge ones: they spare the fill's copies their TLB
// misses, but a run after a pause took longer to fault them in than they saved
// (docs/plans.md, "Huge pages for the window").
bool window_new(MemoryAccount *memory, const Span &span, SpanWindow *window) {
  window->bytes = buffer_new(memory, span_size(span));
  window->touched = buffer_new(memory, span.pages);
  window->dirty = buffer_new(memory, span.pages);
  return window->bytes != nullptr && window->touched != nullptr && window->dirty != nullptr;
}

// Each part's buffers for a source in chunks: the counts of its copies in each chunk, and
// the chunk it reads. False when they do not fit.
bool parts_new(MemoryAccount *memory, const ChunkBuckets &buckets, FillCrew *crew) {
  bool ready = true;
  for (int32_t t = 0; t < crew->threads && ready; ++t) {
    FillPart &part = crew->parts[t];
    part.counts = reinterpret_cast<int64_t *>(buffer_new(memory, counts_size(buckets)));
    part.chunk = buffer_new(memory, chunk_bytes(buckets));
    ready = part.counts != nullptr && part.chunk != nullptr;
  }
  return ready;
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
  ChunkBuckets &buckets = span->buckets;
  buckets.chunk_shift = std::countr_zero(static_cast<uint64_t>(chunk_blocks(limits)));
  buckets.chunks = (std::max<int64_t>(size, 0) + chunk_bytes(buckets) - 1) / chunk_bytes(buckets);
  buckets.by_chunks = plan.source == SourceRead::chunks;
  if (!buckets.by_chunks) {
    source_held_whole(source);  // read whole now, if it is to be
  }
  buckets.whole = source_whole_bytes(source, &buckets.whole_length);
  bool local = false;
  if (buckets.by_chunks && table != nullptr) {
    int64_t least =
        std::min(LEAST_SPAN / BLOCK_SIZE, limits.span_blocks) / BLOCKS_PER_PAGE * BLOCKS_PER_PAGE;
    local = least > 0 && table_chunk_reads(table, memory, buckets, least, 2 * size) <= 2 * size;
  }
  span->read_back = !out->nothing_written;
  span->blocks = local ? plan.near_span_blocks : plan.span_blocks;
  // A source read through its page cache is read by the run's thread alone.
  span->crew.threads =
      buckets.by_chunks || buckets.whole != nullptr ? std::clamp(plan.threads, 1, MOST_THREADS) : 1;
  if (span->blocks == 0) {
    buckets.by_chunks = false;
    return false;
  }
  span->pages = span->blocks / BLOCKS_PER_PAGE;
  bool ready = window_new(memory, *span, &span->window);
  if (ready && table == nullptr) {
    span->sources =
        reinterpret_cast<uint32_t *>(buffer_new(memory, span->blocks * int64_t{sizeof(uint32_t)}));
    ready = span->sources != nullptr;
  }
  if (ready && buckets.by_chunks) {
    buckets.entries = reinterpret_cast<BucketEntry *>(
        buffer_new(memory, span->blocks * int64_t{sizeof(BucketEntry)}));
    ready = buckets.entries != nullptr && parts_new(memory, buckets, &span->crew);
  }
  FillCrew &crew = span->crew;
  if (ready && crew.threads > 1) {
    span->writer.overlap = plan.overlap;
    if (span->writer.overlap) {
      ready = window_new(memory, *span, &span->writer.other);
    }
    int64_t stacks = (crew.threads - (span->writer.overlap ? 0 : 1)) * limits.thread_stack;
    ready = ready && memory_take(memory, stacks);
    crew.stacks = ready ? stacks : 0;
    if (ready) {
      crew_start(&crew);
    }
  }
  return ready;
}

// Zeros, or what the file holds, under the pages a span writes only in part.
bool pages_prepare(const SpanJob &job, Span *span) {
  const SpanWindow &window = span->window;
  int64_t page = 0;
  while (page < job.pages) {
    bool part = window.touched[page] != 0 && window.touched[page] < BLOCKS_PER_PAGE;
    if (!part) {
      ++page;
      continue;
    }
    if (!span->read_back) {
      if (window.dirty[page] != 0) {
        std::memset(window.bytes + page * PAGE, 0, PAGE);
      }
      ++page;
      continue;
    }
    int64_t begin = page;
    while (page < job.pages && window.touched[page] != 0 &&
           window.touched[page] < BLOCKS_PER_PAGE) {
      ++page;
    }
    if (!read_back(job.out, window.bytes + begin * PAGE, job.first * BLOCK_SIZE + begin * PAGE,
                   (page - begin) * PAGE)) {
      return false;
    }
  }
  return true;
}

void copy_from_memory(SourceFile *source, const ChunkBuckets &buckets, unsigned char *to,
                      uint32_t source_block) {
  int64_t offset = int64_t{source_block} * BLOCK_SIZE;
  if (offset + BLOCK_SIZE <= buckets.whole_length) {
    std::memcpy(to, buckets.whole + offset, BLOCK_SIZE);
  } else {
    source_read(source, offset, to, BLOCK_SIZE);
  }
}

// The span's n blocks split into its threads' parts, in whole pages, so that no two parts
// share a page mark or a cache line of the window.
void parts_split(FillCrew *crew, int64_t n) {
  int64_t pages = (n + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE;
  for (int32_t t = 0; t < crew->threads; ++t) {
    FillPart &part = crew->parts[t];
    part.begin = std::min(n, pages * t / crew->threads * BLOCKS_PER_PAGE);
    part.end = std::min(n, pages * (t + 1) / crew->threads * BLOCKS_PER_PAGE);
    part.copies = part.left_over = 0;
    part.read_failed = false;
  }
}

// A part's blocks copied from the source held in memory. Blocks past the bytes held (the
// source's last, partial block, or past its end, or every block of a source read through
// its page cache) are read from the source by the run's thread (part 0), which alone
// reads it so; the other parts count theirs, for the run's thread after them.
void fill_part_from_memory(const SpanJob &job, const Span &span, int32_t t, FillPart *part) {
  const ChunkBuckets &buckets = span.buckets;
  const uint32_t *sources = job.sources;
  unsigned char *window = span.window.bytes;
  int64_t blocks_held = buckets.whole_length / BLOCK_SIZE;
  int64_t end = part->end;
  for_each_copy_of(job, *part, [&](int64_t at, uint32_t entry) {
    if (at + PREFETCH_DISTANCE < end && sources[at + PREFETCH_DISTANCE] != 0) {
      int64_t ahead = int64_t{sources[at + PREFETCH_DISTANCE] - 1} * BLOCK_SIZE;
      if (ahead < buckets.whole_length) {
        prefetch_to_read(buckets.whole + ahead);
      }
    }
    if (int64_t{entry - 1} < blocks_held) {
      std::memcpy(window + at * BLOCK_SIZE, buckets.whole + int64_t{entry - 1} * BLOCK_SIZE,
                  BLOCK_SIZE);
    } else if (t == 0) {
      copy_from_memory(job.source, buckets, window + at * BLOCK_SIZE, entry - 1);
    } else {
      part->left_over++;
    }
  });
}

// Where each part's copies go among the span's entries, by chunk and within a chunk by
// part, and which chunks each part reads: about as many copies for each.
void parts_place(const ChunkBuckets &buckets, FillCrew *crew) {
  int64_t placed = 0;
  for (int64_t chunk = 0; chunk <= buckets.chunks; ++chunk) {
    for (int32_t t = 0; t < crew->threads; ++t) {
      int64_t count = crew->parts[t].counts[chunk];
      crew->parts[t].counts[chunk] = placed;
      placed += count;
    }
  }
  // Part 0's entries of each chunk come first: where the chunk's entries start.
  const int64_t *starts = crew->parts[0].counts;
  int64_t chunk = 0;
  for (int32_t t = 0; t < crew->threads; ++t) {
    FillPart &part = crew->parts[t];
    part.chunk_begin = chunk;
    int64_t enough = placed * (t + 1) / crew->threads;
    while (chunk <= buckets.chunks && (t == crew->threads - 1 || starts[chunk] < enough)) {
      ++chunk;
    }
    part.chunk_end = chunk;
  }
}

// A part's chunks read, each once, and their blocks copied into the window. Part 0 is the
// run's thread, which shows the run's progress and looks for a stopping signal; the others
// only look for one.
void fill_part_by_chunks(const SpanJob &job, const Span &span, int32_t t, FillPart *part) {
  const ChunkBuckets &buckets = span.buckets;
  const BucketEntry *entries = buckets.entries;
  unsigned char *window = span.window.bytes;
  // Once bucketed, the last part's next places are where each chunk's entries end.
  const int64_t *ends = span.crew.parts[span.crew.threads - 1].counts;
  int64_t copies = ends[buckets.chunks];
  int64_t blocks_per_chunk = int64_t{1} << buckets.chunk_shift;
  for (int64_t chunk = part->chunk_begin; chunk < part->chunk_end; ++chunk) {
    int64_t begin = chunk == 0 ? 0 : ends[chunk - 1];
    int64_t end = ends[chunk];
    if (end == begin) {
      continue;
    }
    if (chunk == buckets.chunks) {
      for (int64_t i = begin; i < end; ++i) {
        std::memset(window + int64_t{entries[i].span_block} * BLOCK_SIZE, PAST_THE_END_BYTE,
                    BLOCK_SIZE);
      }
      continue;
    }
    if (t == 0 ? !fill_going(job.out, span) : interrupt_requested()) {
      return;
    }
    int system_error = 0;
    if (!source_read_shared(job.source, chunk * chunk_bytes(buckets), part->chunk,
                            chunk_bytes(buckets), &system_error) &&
        !part->read_failed) {
      part->read_failed = true;
      part->system_error = system_error;
    }
    int64_t chunk_first = chunk * blocks_per_chunk;
    for (int64_t i = begin; i < end; ++i) {
      // The blocks of one chunk land all over the window: their places are fetched a
      // few entries ahead.
      if (i + PREFETCH_DISTANCE < end) {
        prefetch_to_write(window + int64_t{entries[i + PREFETCH_DISTANCE].span_block} * BLOCK_SIZE);
      }
      std::memcpy(window + int64_t{entries[i].span_block} * BLOCK_SIZE,
                  part->chunk + (int64_t{entries[i].source_block} - chunk_first) * BLOCK_SIZE,
                  BLOCK_SIZE);
    }
    // The span's share of the write-out moves with the run's thread's copies made.
    if (t == 0 && !span.writer.thread.joinable()) {
      progress_made_to(job.out, (job.first + job.n * end / copies) * BLOCK_SIZE);
    }
  }
}

// The span's copies made in the window by every part: from the source in memory, or from
// its chunks, each part bucketing its copies by chunk and reading its own chunks. False
// when a stopping signal came.
bool span_fill(const SpanJob &job, Span *span) {
  FillCrew *crew = &span->crew;
  if (span->buckets.by_chunks) {
    parts_place(span->buckets, crew);
    on_threads(crew, [&](int32_t t) {
      FillPart &part = crew->parts[t];
      const ChunkBuckets buckets = span->buckets;  // a copy, which the stores cannot change
      BucketEntry *entries = buckets.entries;
      int64_t *next = part.counts;
      for_each_copy_of(job, part, [&](int64_t at, uint32_t entry) {
        entries[next[chunk_of(buckets, entry - 1)]++] = {.span_block = static_cast<uint32_t>(at),
                                                         .source_block = entry - 1};
      });
    });
    on_threads(crew, [&](int32_t t) { fill_part_by_chunks(job, *span, t, &crew->parts[t]); });
    if (interrupt_requested()) {
      return false;
    }
    for (int32_t t = 0; t < crew->threads; ++t) {
      if (crew->parts[t].read_failed) {
        source_note_failure(job.source, crew->parts[t].system_error);
        break;
      }
    }
    return true;
  }
  on_threads(crew, [&](int32_t t) { fill_part_from_memory(job, *span, t, &crew->parts[t]); });
  for (int32_t t = 1; t < crew->threads; ++t) {
    const FillPart &part = crew->parts[t];
    if (part.left_over > 0) {
      int64_t blocks_held = span->buckets.whole_length / BLOCK_SIZE;
      for_each_copy_of(job, part, [&](int64_t at, uint32_t entry) {
        if (int64_t{entry - 1} >= blocks_held) {
          copy_from_memory(job.source, span->buckets, span->window.bytes + at * BLOCK_SIZE,
                           entry - 1);
        }
      });
    }
  }
  return true;
}

// A span's filled blocks, first to first + n, counted as made and written out in the
// touched pages of its window, which then hold this span's bytes until a later span
// clears them.
bool window_put_out(OpenDestination *out, const SpanWindow &window, int64_t first, int64_t n,
                    int64_t pages) {
  progress_made_to(out, (first + n) * BLOCK_SIZE);
  bool written = pages_write(out, window.bytes, first * BLOCK_SIZE, window.touched, pages);
  for (int64_t page = 0; page < pages; ++page) {
    if (window.touched[page] != 0) {
      window.dirty[page] = 1;
      window.touched[page] = 0;
    }
  }
  return written;
}

// The span filled goes out. Where spans overlap, once the span before has gone out, the
// windows change places and this span goes out on a thread of its own while the next one
// fills; where that thread cannot be had, it goes out on the run's.
bool span_put_out(const SpanJob &job, Span *span) {
  OpenDestination *out = job.out;
  SpanWriter *writer = &span->writer;
  if (!writer->overlap) {
    return window_put_out(out, span->window, job.first, job.n, job.pages);
  }
  if (!span_writes_wait(writer)) {
    return false;
  }
  std::swap(span->window, writer->other);
  try {
    writer->thread = std::jthread([out, writer, first = job.first, n = job.n, pages = job.pages] {
      writer->wrote = window_put_out(out, writer->other, first, n, pages);
    });
  } catch (const std::system_error &) {
    return window_put_out(out, writer->other, job.first, job.n, job.pages);
  }
  return true;
}

// One span, its fill split among the span's threads (or the run's alone): each part counts
// the copies of its blocks page by page and, by chunks, chunk by chunk; the pages written
// in part are prepared, the window filled, and the span goes out.
bool span_write(const SpanJob &job, Span *span) {
  FillCrew *crew = &span->crew;
  parts_split(crew, job.n);
  bool by_chunks = span->buckets.by_chunks;
  on_threads(crew, [&](int32_t t) {
    FillPart &part = crew->parts[t];
    part.copies = by_chunks ? count_by_chunks(job, span->buckets, &part, span->window.touched)
                            : count_touched(job, part, span->window.touched);
  });
  bool any = false;
  for (int32_t t = 0; t < crew->threads; ++t) {
    any = any || crew->parts[t].copies > 0;
  }
  if (!any) {
    return true;
  }
  // Threads beside the run's start the fill only while the run goes on; the run's thread
  // alone looks between its chunks.
  if (!pages_prepare(job, span) || (crew->threads > 1 && !fill_going(job.out, *span)) ||
      !span_fill(job, span)) {
    return false;
  }
  return span_put_out(job, span);
}

// The job of the span from block first of the destination, n blocks, whose sources[] are given.
SpanJob span_job(SourceFile *source, OpenDestination *out, const uint32_t *sources,
                 const unsigned char *marks, int64_t first, int64_t n) {
  return {.source = source,
          .out = out,
          .sources = sources,
          .marks = marks,
          .first = first,
          .n = n,
          .pages = (n + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE};
}

SpansOutcome spans_begin(const CopyTable *table, const JobShape &shape, SourceFile *source,
                         OpenDestination *out, MemoryAccount *memory, Span *span) {
  if (!span_begin(table, shape, source, out, memory, span)) {
    return SpansOutcome::no_memory;
  }
  out->plans_taken |=
      (span->buckets.by_chunks ? PLAN_SOURCE_CHUNKS : 0U) | (span->read_back ? PLAN_READ_BACK : 0U);
  return length_set(out) ? SpansOutcome::written : SpansOutcome::failed;
}

// The spans' end, once the last span's write is waited for and their buffers given back:
// written when every span went out and every read of the source succeeded.
SpansOutcome spans_end(SourceFile *source, MemoryAccount *memory, Span *span, bool written) {
  bool last_written = span_writes_wait(&span->writer);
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
    written =
        span_write(span_job(source, out, table->entries + first, table->marks, first, n), &span);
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
    if (!written && span_writes_wait(&span.writer) && !interrupt_requested()) {
      fail(&out->fault);  // the spill could not be read back
    }
    written = written && span_write(span_job(source, out, span.sources, nullptr, first, n), &span);
  }
  buffer_free(memory, reinterpret_cast<unsigned char *>(buffer), buffer_size);
  return spans_end(source, memory, &span, written);
}
