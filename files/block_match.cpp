// Blocks of one file found in another, by a table of the source's blocks keyed by a
// 64-bit hash of their bytes, every candidate compared byte for byte.
//
// Mapped, the table holds a 32-bit tag of the hash and the block's number, 8 bytes a
// slot, 12 a source block; the bytes are the file's own pages, read from the system's
// cache as the table is filled. The source is cut into ranges that the threads fill the
// table from, the lowest number of equal blocks kept by compare-and-swap; the target into
// chunks that the threads look up, each a pipeline of hash, slot and block fetched ahead,
// and format into the script's lines, while the calling thread writes the chunks out in
// order. A lookup misses the cache once or twice a block; the fetches ahead hide that.
//
// In passes, the table holds the bytes of the source's blocks themselves, those of a
// range of hash values at a time, as many as the memory holds; each pass reads both
// files through one buffer, and the target's matches are kept until the last pass, then
// formatted and written as the mapped match's are.
#include "files/block_match.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "files/file_limits.h"
#include "files/files.h"
#include "platform/prefetch.h"
#include "platform/signals.h"

namespace {

__extension__ using Wide = unsigned __int128;

// The files are read in pieces of this size in passes, large enough for the system's
// reads to cost little beside the work on their blocks.
constexpr int64_t READ_PIECE = int64_t{1} << 20;

// Block numbers are 32-bit in a script, and the tables keep 1 + a number: blocks past
// these are never matched.
constexpr int64_t NUMBERED_BLOCKS = int64_t{INT32_MAX} + 1;

// The mapped table's pieces that the threads first touch one each, before they fill it:
// a huge page's worth. Touched by the puts instead, in the hashes' random order, several
// threads fault the same huge page at once and each zeroes 2 MiB for it, of which one is
// kept (measured in docs/plans.md).
constexpr int64_t TOUCH_PIECE = int64_t{2} << 20;

// The source's blocks of a range that one thread puts into the mapped table at a time:
// small enough that the threads end together, large enough that taking one costs nothing.
constexpr int64_t INDEX_RANGE = 16384;

// Target blocks a chunk holds at most and at least: each thread gets some sixteen
// chunks, so that one slow chunk holds the writer up little; a chunk of 32 Ki blocks is
// 700 KiB of lines, which the writer takes in one write.
constexpr int64_t CHUNK_MOST = 32768;
constexpr int64_t CHUNK_LEAST = 4096;
constexpr int64_t CHUNKS_A_THREAD = 16;

// Chunks a thread may have formatted ahead of the writer: three, so that a thread that
// has handed one over goes on while the writer writes the one before.
constexpr int64_t CHUNKS_AHEAD_A_THREAD = 3;

// How far ahead of its use a block's slot is fetched, and (as far again) the candidate's
// bytes: some sixteen lookups in flight hide a miss to memory of 100 ns or more.
constexpr int64_t FETCH_AHEAD = 16;
constexpr int64_t RING = 64;  // a power of two above 2 * FETCH_AHEAD
static_assert(RING > 2 * FETCH_AHEAD && (RING & (RING - 1)) == 0);

// A table's slots for each block it may hold: at most two thirds full, so that a chain
// of equal homes stays short.
int64_t slots_for(int64_t blocks) { return blocks + blocks / 2 + 64; }

uint64_t rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t load_word(const unsigned char *bytes) {
  uint64_t word;
  memcpy(&word, bytes, sizeof word);
  return word;
}

uint64_t block_hash(const unsigned char *block) {
  uint64_t hash = load_word(block) * 0x9E3779B97F4A7C15ULL ^
                  rotate(load_word(block + 8) * 0xC2B2AE3D27D4EB4FULL, 31) ^
                  rotate(load_word(block + 16) * 0x165667B19E3779F9ULL, 17) ^
                  rotate(load_word(block + 24) * 0x27D4EB2F165667C5ULL, 47);
  hash ^= hash >> 29;
  hash *= 0xBF58476D1CE4E5B9ULL;
  hash ^= hash >> 32;
  return hash;
}

bool same_block(const unsigned char *a, const unsigned char *b) {
  return ((load_word(a) ^ load_word(b)) | (load_word(a + 8) ^ load_word(b + 8)) |
          (load_word(a + 16) ^ load_word(b + 16)) | (load_word(a + 24) ^ load_word(b + 24))) == 0;
}

bool all_zero(const unsigned char *block) {
  return (load_word(block) | load_word(block + 8) | load_word(block + 16) |
          load_word(block + 24)) == 0;
}

// A slot of the mapped table: the hash's low 32 bits, then 1 + the block's number; 0 is
// an empty slot.
uint64_t slot_of(uint64_t hash, uint32_t number) { return (hash << 32) | (uint64_t{number} + 1); }
uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash); }
uint32_t slot_tag(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
uint32_t slot_number(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }

void missing_add(MissingBlocks *missing, int64_t first, int64_t last) {
  missing->count += last - first + 1;
  if (missing->ranges > 0 && missing->latest + 1 == first) {
    if (missing->ranges <= MISSING_RANGES_KEPT) {
      missing->last[missing->ranges - 1] = last;
    }
  } else {
    if (missing->ranges < MISSING_RANGES_KEPT) {
      missing->first[missing->ranges] = first;
      missing->last[missing->ranges] = last;
    }
    missing->ranges++;
  }
  missing->latest = last;
}

// The blocks of a chunk's matches found nowhere, into missing.
void missing_of(const uint32_t *matches, int64_t first, int64_t count, MissingBlocks *missing) {
  for (int64_t i = 0; i < count; ++i) {
    if (matches[i] != NOT_FOUND) {
      continue;
    }
    int64_t end = i;
    while (end + 1 < count && matches[end + 1] == NOT_FOUND) {
      ++end;
    }
    missing_add(missing, first + i, first + end);
    i = end;
  }
}

// A chunk's missing blocks after those of the chunks before it: its first range may
// join the last of those; its ranges past those it kept join none.
void missing_merge(MissingBlocks *missing, const MissingBlocks &chunk) {
  int64_t kept = std::min<int64_t>(chunk.ranges, MISSING_RANGES_KEPT);
  int64_t count = missing->count;
  for (int64_t r = 0; r < kept; ++r) {
    missing_add(missing, chunk.first[r], chunk.last[r]);
  }
  if (chunk.ranges > kept) {
    missing->ranges += chunk.ranges - kept;
    missing->latest = chunk.latest;
  }
  missing->count = count + chunk.count;
}

// ---- The job, shared by its threads ----

struct Job {
  const unsigned char *source;  // mapped; nullptr in passes
  const unsigned char *target;
  NativeFile source_file;
  NativeFile target_file;
  int64_t source_size;
  int64_t target_size;
  int64_t source_blocks;  // those that can be matched, a short last one included
  int64_t whole_source_blocks;
  int64_t target_blocks;                  // all of them, a short last one included
  unsigned char padded_last[BLOCK_SIZE];  // the source's short last block, as a run reads it
  uint64_t *table;                        // mapped: the slots
  int64_t slots;
  uint32_t *kept;  // in passes: every target block's match
  int64_t chunk_blocks;
  int64_t chunks;
  int64_t planned_passes;  // in passes: as many as the table's size makes likely
  int32_t threads;
  const MatchSink *sink;
  MatchReport *report;
};

const unsigned char *source_block(const Job &job, uint32_t number) {
  return number < job.whole_source_blocks ? job.source + int64_t{number} * BLOCK_SIZE
                                          : job.padded_last;
}

int64_t home_of(uint64_t hash, int64_t slots) {
  return static_cast<int64_t>((static_cast<Wide>(hash) * static_cast<uint64_t>(slots)) >> 64);
}

// Puts a source block into the mapped table, unless a block of the same bytes with a
// lower number is there; with others putting too (shared), by compare-and-swap.
template <bool shared>
void table_put(const Job &job, int64_t at, uint64_t hash, uint32_t number) {
  const uint64_t wanted = slot_of(hash, number);
  const unsigned char *bytes = source_block(job, number);
  while (true) {
    std::atomic_ref<uint64_t> slot(job.table[at]);
    uint64_t held = shared ? slot.load(std::memory_order_relaxed) : job.table[at];
    if (held == 0) {
      if (!shared) {
        job.table[at] = wanted;
        return;
      }
      if (slot.compare_exchange_strong(held, wanted, std::memory_order_relaxed)) {
        return;
      }
    }
    if (held != 0 && slot_tag(held) == tag_of(hash) &&
        same_block(source_block(job, slot_number(held)), bytes)) {
      // Equal bytes: the lower number stays.
      while (static_cast<uint32_t>(wanted) < static_cast<uint32_t>(held)) {
        if (!shared) {
          job.table[at] = wanted;
          return;
        }
        if (slot.compare_exchange_weak(held, wanted, std::memory_order_relaxed)) {
          return;
        }
      }
      return;
    }
    if (held != 0) {
      at = at + 1 == job.slots ? 0 : at + 1;
    }
  }
}

// The source's blocks from first to end into the mapped table, each slot fetched ahead.
template <bool shared>
void index_range(const Job &job, int64_t first, int64_t end) {
  int64_t homes[RING];
  uint64_t hashes[RING];
  auto ahead = [&](int64_t block) {
    uint64_t hash = block_hash(source_block(job, static_cast<uint32_t>(block)));
    int64_t home = home_of(hash, job.slots);
    prefetch_to_write(&job.table[home]);
    hashes[block & (RING - 1)] = hash;
    homes[block & (RING - 1)] = home;
  };
  for (int64_t block = first; block < std::min(end, first + FETCH_AHEAD); ++block) {
    ahead(block);
  }
  for (int64_t block = first; block < end; ++block) {
    if (block + FETCH_AHEAD < end) {
      ahead(block + FETCH_AHEAD);
    }
    table_put<shared>(job, homes[block & (RING - 1)], hashes[block & (RING - 1)],
                      static_cast<uint32_t>(block));
  }
}

// The matches of count target blocks from first, by the mapped table: a pipeline of
// three steps, each FETCH_AHEAD blocks behind the one before: the block hashed and its
// slot fetched; the slot's chain walked to the first of the tag, whose bytes are fetched;
// the bytes compared, and the chain walked on where they differ.
void look_up(const Job &job, int64_t first, int64_t count, uint32_t *matches) {
  struct Ahead {
    uint64_t hash;
    int64_t at;      // the slot: the home, then the candidate's; -1 when no lookup
    uint32_t found;  // the match when no lookup is needed
  };
  Ahead ring[RING];
  const int64_t last = job.target_blocks - 1;
  const bool short_last = job.target_size % BLOCK_SIZE != 0;
  auto hash_step = [&](int64_t i) {
    int64_t block = first + i;
    const unsigned char *bytes = job.target + block * BLOCK_SIZE;
    Ahead &a = ring[i & (RING - 1)];
    a.at = -1;
    if (block >= NUMBERED_BLOCKS || (block == last && short_last)) {
      a.found = NOT_FOUND;
    } else if (block != last && all_zero(bytes)) {
      a.found = ZERO_BLOCK;
    } else {
      a.hash = block_hash(bytes);
      a.at = home_of(a.hash, job.slots);
      prefetch_to_read(&job.table[a.at]);
    }
  };
  auto slot_step = [&](int64_t i) {
    Ahead &a = ring[i & (RING - 1)];
    if (a.at < 0) {
      return;
    }
    for (int64_t at = a.at;; at = at + 1 == job.slots ? 0 : at + 1) {
      uint64_t held = job.table[at];
      if (held == 0) {
        a.at = -1;
        a.found = NOT_FOUND;
        return;
      }
      if (slot_tag(held) == tag_of(a.hash)) {
        a.at = at;
        prefetch_to_read(source_block(job, slot_number(held)));
        return;
      }
    }
  };
  auto match_step = [&](int64_t i) {
    const Ahead &a = ring[i & (RING - 1)];
    if (a.at < 0) {
      matches[i] = a.found;
      return;
    }
    const unsigned char *bytes = job.target + (first + i) * BLOCK_SIZE;
    matches[i] = NOT_FOUND;
    for (int64_t at = a.at;; at = at + 1 == job.slots ? 0 : at + 1) {
      uint64_t held = job.table[at];
      if (held == 0) {
        return;
      }
      if (slot_tag(held) == tag_of(a.hash) &&
          same_block(source_block(job, slot_number(held)), bytes)) {
        matches[i] = slot_number(held) + 1;
        return;
      }
    }
  };
  for (int64_t i = 0; i < count + 2 * FETCH_AHEAD; ++i) {
    if (i < count) {
      hash_step(i);
    }
    if (i >= FETCH_AHEAD && i - FETCH_AHEAD < count) {
      slot_step(i - FETCH_AHEAD);
    }
    if (i >= 2 * FETCH_AHEAD) {
      match_step(i - 2 * FETCH_AHEAD);
    }
  }
}

// The matches of a chunk: looked up in the mapped table, or as the passes kept them.
const uint32_t *chunk_matches(const Job &job, int64_t chunk, uint32_t *scratch) {
  int64_t first = chunk * job.chunk_blocks;
  int64_t count = std::min(job.chunk_blocks, job.target_blocks - first);
  if (job.kept != nullptr) {
    return job.kept + first;
  }
  look_up(job, first, count, scratch);
  return scratch;
}

// ---- The chunks, formatted on the threads and written in order ----

struct Formatted {
  char *text;
  size_t length;
  int64_t lines;  // blocks with a match
  MissingBlocks missing;
  int64_t chunk;  // the chunk it holds, or is due to hold next
  bool ready;
};

// What the threads share: the work handed out, the chunks formatted ahead of the writer.
struct Crew {
  Job *job;
  std::mutex lock;
  std::condition_variable ready;    // for the writer: a chunk is ready, or the table filled
  std::condition_variable freed;    // for the crew: slots are free, the table filled, or the
                                    // crew is to stop
  std::atomic<int64_t> next_touch;  // the table's next piece to touch
  std::atomic<int64_t> next_range;
  std::atomic<int64_t> indexed;  // blocks of the source put into the table
  int32_t indexing;              // threads still indexing
  std::atomic<int64_t> next_chunk;
  Formatted *formatted;  // chunk c in formatted[c % ahead]
  int64_t ahead;
  bool stop;
};

void format_chunk(const Job &job, int64_t chunk, uint32_t *scratch, Formatted *into) {
  int64_t first = chunk * job.chunk_blocks;
  int64_t count = std::min(job.chunk_blocks, job.target_blocks - first);
  const uint32_t *matches = chunk_matches(job, chunk, scratch);
  into->length = job.sink->format(matches, first, count, into->text);
  into->missing = MissingBlocks{};
  missing_of(matches, first, count, &into->missing);
  into->lines = 0;
  for (int64_t i = 0; i < count; ++i) {
    into->lines += matches[i] != NOT_FOUND && matches[i] != ZERO_BLOCK;
  }
}

// The mapped table's pages faulted in, a piece at a time on each thread that takes one:
// a write to each page that leaves its slots as they are, since a thread done touching
// goes on to put blocks while the others still touch theirs.
void touch_table(Crew *crew) {
  Job &job = *crew->job;
  const int64_t bytes = job.slots * int64_t{sizeof(uint64_t)};
  const int64_t pieces = (bytes + TOUCH_PIECE - 1) / TOUCH_PIECE;
  constexpr int64_t SLOTS_A_PAGE = PAGE / int64_t{sizeof(uint64_t)};
  for (int64_t piece; (piece = crew->next_touch++) < pieces;) {
    int64_t end = std::min(job.slots, (piece + 1) * (TOUCH_PIECE / int64_t{sizeof(uint64_t)}));
    for (int64_t at = piece * (TOUCH_PIECE / int64_t{sizeof(uint64_t)}); at < end;
         at += SLOTS_A_PAGE) {
      std::atomic_ref<uint64_t>(job.table[at]).fetch_or(0, std::memory_order_relaxed);
    }
  }
}

void crew_member(Crew *crew, uint32_t *scratch) {
  Job &job = *crew->job;
  if (job.table != nullptr && job.kept == nullptr) {
    touch_table(crew);
    const int64_t ranges = (job.source_blocks + INDEX_RANGE - 1) / INDEX_RANGE;
    for (int64_t r; (r = crew->next_range++) < ranges && !interrupt_requested();) {
      int64_t end = std::min(job.source_blocks, (r + 1) * INDEX_RANGE);
      index_range<true>(job, r * INDEX_RANGE, end);
      crew->indexed += end - r * INDEX_RANGE;
    }
    std::unique_lock<std::mutex> hold(crew->lock);
    if (--crew->indexing == 0) {
      crew->freed.notify_all();
      crew->ready.notify_one();
    }
    crew->freed.wait(hold, [&] { return crew->indexing == 0 || crew->stop; });
  }
  for (int64_t chunk; (chunk = crew->next_chunk++) < job.chunks;) {
    Formatted *into = &crew->formatted[chunk % crew->ahead];
    {
      std::unique_lock<std::mutex> hold(crew->lock);
      crew->freed.wait(hold, [&] { return into->chunk == chunk || crew->stop; });
      if (crew->stop) {
        return;
      }
    }
    format_chunk(job, chunk, scratch, into);
    std::lock_guard<std::mutex> hold(crew->lock);
    into->ready = true;
    crew->ready.notify_one();
  }
}

void report_progress(const Job &job, const MatchProgress &progress) {
  if (job.sink->progress != nullptr) {
    job.sink->progress(job.sink->context, progress);
  }
}

void report_progress(const Job &job, MatchPhase phase, int64_t done, int64_t total) {
  report_progress(job, {.phase = phase, .done = done, .total = total, .pass = 0, .passes = 0});
}

// How long the writer waits for a chunk before it shows progress and looks for a
// stopping signal: a quarter of a second, the status line's redraw interval.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(250);

// The bytes of lines the writer gathers into one write at most: a write a chunk cost a
// file system some 50 us, a tenth of the time to format the chunk on 15 threads.
constexpr size_t GATHERED_MOST = size_t{16} << 20;

// The chunks written in order as the crew formats them, as many as are ready in one
// write; false on a fault.
bool write_chunks(Crew *crew, MatchPhase phase) {
  Job &job = *crew->job;
  struct iovec pieces[CHUNKS_AHEAD_A_THREAD * MOST_THREADS];
  for (int64_t chunk = 0; chunk < job.chunks;) {
    int count = 0;
    {
      std::unique_lock<std::mutex> hold(crew->lock);
      while (!crew->formatted[chunk % crew->ahead].ready) {
        crew->ready.wait_for(hold, WAIT_SLICE);
        if (interrupt_requested()) {
          job.report->fault = MatchFault::interrupted;
          return false;
        }
        hold.unlock();
        report_progress(job, phase, chunk * job.chunk_blocks, job.target_blocks);
        hold.lock();
      }
      size_t bytes = 0;
      for (int64_t c = chunk; c < job.chunks && count < crew->ahead && bytes < GATHERED_MOST; ++c) {
        const Formatted &ready = crew->formatted[c % crew->ahead];
        if (!ready.ready) {
          break;
        }
        pieces[count++] = {.iov_base = ready.text, .iov_len = ready.length};
        bytes += ready.length;
      }
    }
    if (!job.sink->write(job.sink->context, pieces, count)) {
      job.report->fault = MatchFault::output;
      job.report->system_error = system_error_now();
      return false;
    }
    std::lock_guard<std::mutex> hold(crew->lock);
    for (int k = 0; k < count; ++k, ++chunk) {
      Formatted &written = crew->formatted[chunk % crew->ahead];
      missing_merge(&job.report->missing, written.missing);
      job.report->lines += written.lines;
      written.ready = false;
      written.chunk = chunk + crew->ahead;
    }
    crew->freed.notify_all();
    report_progress(job, phase, std::min(chunk * job.chunk_blocks, job.target_blocks),
                    job.target_blocks);
  }
  return true;
}

// While the crew fills the mapped table: the progress shown, a stopping signal heeded.
bool wait_for_index(Crew *crew) {
  std::unique_lock<std::mutex> hold(crew->lock);
  while (crew->indexing > 0) {
    crew->ready.wait_for(hold, WAIT_SLICE);
    if (interrupt_requested()) {
      crew->job->report->fault = MatchFault::interrupted;
      return false;
    }
    hold.unlock();
    report_progress(*crew->job, MatchPhase::indexing, crew->indexed.load(),
                    crew->job->source_blocks);
    hold.lock();
  }
  return true;
}

// The chunks formatted ahead of the writer on threads threads, and the memory the chunks
// take: each thread's matches of a chunk and its stack, and the lines of those ahead.
int64_t chunks_ahead(int32_t threads) { return threads == 1 ? 1 : threads * CHUNKS_AHEAD_A_THREAD; }
int64_t chunk_memory(int64_t chunk_blocks, int32_t threads) {
  return threads * (chunk_blocks * int64_t{sizeof(uint32_t)} + (threads > 1 ? THREAD_STACK : 0)) +
         chunks_ahead(threads) *
             (chunk_blocks * MATCH_LINE_MOST + MATCH_TEXT_SLACK + int64_t{sizeof(Formatted)});
}

int64_t chunk_blocks_for(int64_t target_blocks, int32_t threads) {
  return std::clamp(target_blocks / (threads * CHUNKS_A_THREAD), CHUNK_LEAST, CHUNK_MOST);
}

// On one thread: the table filled, then each chunk looked up, formatted and written.
bool run_alone(Job *job, MatchPhase phase, uint32_t *matches, Formatted *formatted) {
  bool index = job->table != nullptr && job->kept == nullptr;
  for (int64_t first = 0; index && first < job->source_blocks; first += INDEX_RANGE) {
    if (interrupt_requested()) {
      job->report->fault = MatchFault::interrupted;
      return false;
    }
    index_range<false>(*job, first, std::min(job->source_blocks, first + INDEX_RANGE));
    report_progress(*job, MatchPhase::indexing, first, job->source_blocks);
  }
  for (int64_t chunk = 0; chunk < job->chunks; ++chunk) {
    if (interrupt_requested()) {
      job->report->fault = MatchFault::interrupted;
      return false;
    }
    format_chunk(*job, chunk, matches, formatted);
    struct iovec piece = {.iov_base = formatted->text, .iov_len = formatted->length};
    if (!job->sink->write(job->sink->context, &piece, 1)) {
      job->report->fault = MatchFault::output;
      job->report->system_error = system_error_now();
      return false;
    }
    missing_merge(&job->report->missing, formatted->missing);
    job->report->lines += formatted->lines;
    report_progress(*job, phase, std::min((chunk + 1) * job->chunk_blocks, job->target_blocks),
                    job->target_blocks);
  }
  return true;
}

// On the job's threads: the crew fills the table, then looks the chunks up and formats
// them, while this thread writes them out.
bool run_together(Job *job, MatchPhase phase, unsigned char *scratch, size_t scratch_bytes,
                  Formatted *formatted) {
  const int32_t threads = job->threads;
  Crew crew{};
  crew.job = job;
  crew.indexing = threads;
  crew.formatted = formatted;
  crew.ahead = chunks_ahead(threads);
  std::thread members[MOST_THREADS];
  int32_t started = 0;
  for (; started < threads; ++started) {
    try {
      auto *matches =
          reinterpret_cast<uint32_t *>(scratch + scratch_bytes * static_cast<size_t>(started));
      members[started] = std::thread(crew_member, &crew, matches);
    } catch (const std::system_error &) {
      break;
    }
  }
  bool done = false;
  {
    // Those that could not be had are not waited for.
    std::lock_guard<std::mutex> hold(crew.lock);
    crew.indexing -= threads - started;
    crew.freed.notify_all();
  }
  if (started == 0) {
    job->report->fault = MatchFault::out_of_memory;
  } else {
    bool index = job->table != nullptr && job->kept == nullptr;
    done = (!index || wait_for_index(&crew)) && write_chunks(&crew, phase);
  }
  {
    std::lock_guard<std::mutex> hold(crew.lock);
    crew.stop = true;
    crew.freed.notify_all();
  }
  for (int32_t t = 0; t < started; ++t) {
    members[t].join();
  }
  return done;
}

// Formats and writes every chunk of the job, filling the mapped table first where the
// job has one to fill. The chunks' memory is one block, touched as it is first used.
bool run_crew(Job *job, MatchPhase phase) {
  const int32_t threads = job->threads;
  const int64_t ahead = chunks_ahead(threads);
  const auto text_bytes =
      static_cast<size_t>(job->chunk_blocks * MATCH_LINE_MOST + MATCH_TEXT_SLACK);
  const auto scratch_bytes = static_cast<size_t>(job->chunk_blocks) * sizeof(uint32_t);
  const size_t block_bytes =
      text_bytes * static_cast<size_t>(ahead) + scratch_bytes * static_cast<size_t>(threads);
  auto *formatted = static_cast<Formatted *>(calloc(static_cast<size_t>(ahead), sizeof(Formatted)));
  unsigned char *block = big_block_new(block_bytes);
  if (formatted == nullptr || block == nullptr) {
    free(formatted);
    big_block_free(block, block_bytes);
    job->report->fault = MatchFault::out_of_memory;
    return false;
  }
  unsigned char *scratch = block + text_bytes * static_cast<size_t>(ahead);
  for (int64_t k = 0; k < ahead; ++k) {
    formatted[k].text = reinterpret_cast<char *>(block + text_bytes * static_cast<size_t>(k));
    formatted[k].chunk = k;
  }
  bool done = threads == 1 ? run_alone(job, phase, reinterpret_cast<uint32_t *>(scratch), formatted)
                           : run_together(job, phase, scratch, scratch_bytes, formatted);
  free(formatted);
  big_block_free(block, block_bytes);
  return done;
}

// ---- In passes ----

// A slot of a pass's table: 1 + the block's number (0: empty), and its bytes.
#pragma pack(push, 4)
struct KeptBlock {
  uint32_t number;
  unsigned char bytes[BLOCK_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(KeptBlock) == 36);

// The least table a pass may take: a smaller one would make passes without end.
constexpr int64_t LEAST_PASS_SLOTS = 64;

struct Pass {
  KeptBlock *table;
  int64_t slots;
  int64_t held;   // blocks in the table
  int64_t limit;  // blocks it may hold, two thirds of its slots
  uint64_t low;   // the hash values this pass takes, low to high
  uint64_t high;
  unsigned char *pieces;  // READ_PIECE bytes for each of the job's threads
  bool clean;             // every slot empty, as the system gave the table: none to clear
};

// Where one thread reads a file in a pass: its piece, the file's pieces it takes (first,
// then every step-th), and the fault it met.
struct Reading {
  unsigned char *piece;
  int64_t first;
  int64_t step;
  MatchFault fault;
  int system_error;
};

int64_t pass_home(uint64_t hash, int64_t slots) {
  // The low bits: the high ones chose the pass.
  return static_cast<int64_t>(
      (uint64_t{static_cast<uint32_t>(hash)} * static_cast<uint64_t>(slots)) >> 32);
}

// Puts a block into the pass's table unless equal bytes are there (of a lower number,
// as the source is read in order). False when the table is full.
bool pass_put(Pass *pass, uint64_t hash, uint32_t number, const unsigned char *bytes) {
  for (int64_t at = pass_home(hash, pass->slots);; at = at + 1 == pass->slots ? 0 : at + 1) {
    KeptBlock &slot = pass->table[at];
    if (slot.number == 0) {
      if (pass->held == pass->limit) {
        return false;
      }
      slot.number = number + 1;
      memcpy(slot.bytes, bytes, BLOCK_SIZE);
      pass->held++;
      return true;
    }
    if (memcmp(slot.bytes, bytes, BLOCK_SIZE) == 0) {
      return true;
    }
  }
}

uint32_t pass_find(const Pass &pass, uint64_t hash, const unsigned char *bytes) {
  for (int64_t at = pass_home(hash, pass.slots);; at = at + 1 == pass.slots ? 0 : at + 1) {
    const KeptBlock &slot = pass.table[at];
    if (slot.number == 0) {
      return NOT_FOUND;
    }
    if (memcmp(slot.bytes, bytes, BLOCK_SIZE) == 0) {
      return slot.number;
    }
  }
}

// Reads the pieces of a file that reading takes, the bytes past its end as 0xFF, and
// hands each block to take(number, bytes). False when a read fails or a signal comes,
// which reading says. The calling thread's reading, the one that takes the first piece,
// shows the progress.
template <typename Take>
bool read_blocks(const Job &job, bool source, Reading *reading, Take take) {
  NativeFile file = source ? job.source_file : job.target_file;
  int64_t size = source ? job.source_size : job.target_size;
  int64_t blocks = source ? job.source_blocks : std::min(job.target_blocks, NUMBERED_BLOCKS);
  for (int64_t at = reading->first * READ_PIECE; at < blocks * BLOCK_SIZE;
       at += reading->step * READ_PIECE) {
    if (interrupt_requested()) {
      reading->fault = MatchFault::interrupted;
      return false;
    }
    int64_t bytes = std::min(READ_PIECE, blocks * BLOCK_SIZE - at);
    int64_t wanted = std::min(bytes, size - at);
    int64_t got = pread_full(file, reading->piece, wanted, at);
    if (got != wanted) {
      reading->fault = source ? MatchFault::source_read : MatchFault::target_read;
      reading->system_error = got < 0 ? system_error_now() : 0;
      return false;
    }
    memset(reading->piece + got, PAST_THE_END_BYTE, static_cast<size_t>(bytes - got));
    for (int64_t i = 0; i < bytes / BLOCK_SIZE; ++i) {
      if (!take(at / BLOCK_SIZE + i, reading->piece + i * BLOCK_SIZE)) {
        return true;
      }
    }
    if (reading->first == 0) {
      // Each pass's share of the phase; a pass past those planned (a range halved) last.
      int64_t passes = std::max(job.planned_passes, job.report->passes + 1);
      report_progress(job, {.phase = source ? MatchPhase::indexing : MatchPhase::matching,
                            .done = job.report->passes * blocks + at / BLOCK_SIZE,
                            .total = passes * blocks,
                            .pass = job.report->passes + 1,
                            .passes = passes});
    }
  }
  return true;
}

bool reading_failed(Job *job, const Reading &reading) {
  if (reading.fault == MatchFault::none) {
    return false;
  }
  job->report->fault = reading.fault;
  job->report->system_error = reading.system_error;
  return true;
}

// One pass: the source's blocks of hashes low to high into the table (the range halved
// and the table emptied where it fills), then the target's looked up. False on a fault.
bool run_pass(Job *job, Pass *pass, bool first_pass) {
  while (true) {
    if (!pass->clean) {
      memset(pass->table, 0, static_cast<size_t>(pass->slots) * sizeof(KeptBlock));
    }
    pass->clean = false;
    pass->held = 0;
    bool full = false;
    Reading reading = {
        .piece = pass->pieces, .first = 0, .step = 1, .fault = MatchFault::none, .system_error = 0};
    read_blocks(*job, true, &reading, [&](int64_t number, const unsigned char *bytes) {
      uint64_t hash = block_hash(bytes);
      if (hash < pass->low || hash > pass->high) {
        return true;
      }
      full = !pass_put(pass, hash, static_cast<uint32_t>(number), bytes);
      return !full;
    });
    if (reading_failed(job, reading)) {
      return false;
    }
    if (!full) {
      break;
    }
    if (pass->high == pass->low) {
      // Not even the blocks of one hash value fit: never so above the least table.
      job->report->fault = MatchFault::out_of_memory;
      return false;
    }
    pass->high = pass->low + (pass->high - pass->low) / 2;
  }
  // The target's pieces looked up on the job's threads, each its own pieces, each block's
  // match its own: the table is only read.
  const int64_t last = job->target_blocks - 1;
  const bool short_last = job->target_size % BLOCK_SIZE != 0;
  auto look_up_pieces = [job, pass, first_pass, last, short_last](Reading *reading) {
    read_blocks(*job, false, reading, [&](int64_t block, const unsigned char *bytes) {
      uint32_t &kept = job->kept[block];
      if (kept != NOT_FOUND || (block == last && short_last)) {
        return true;
      }
      if (block != last && all_zero(bytes)) {
        if (first_pass) {
          kept = ZERO_BLOCK;
        }
        return true;
      }
      uint64_t hash = block_hash(bytes);
      if (hash >= pass->low && hash <= pass->high) {
        kept = pass_find(*pass, hash, bytes);
      }
      return true;
    });
  };
  const int32_t threads = job->threads;
  Reading readings[MOST_THREADS];
  for (int32_t t = 0; t < threads; ++t) {
    readings[t] = {.piece = pass->pieces + READ_PIECE * t,
                   .first = t,
                   .step = threads,
                   .fault = MatchFault::none,
                   .system_error = 0};
  }
  std::thread members[MOST_THREADS];
  int32_t started = 1;
  for (; started < threads; ++started) {
    try {
      members[started] = std::thread(look_up_pieces, &readings[started]);
    } catch (const std::system_error &) {
      break;
    }
  }
  // The pieces of threads that could not be had are this thread's too.
  for (int32_t t = 0; t < threads; t = t == 0 ? started : t + 1) {
    look_up_pieces(&readings[t]);
  }
  bool failed = false;
  for (int32_t t = 0; t < threads; ++t) {
    if (t > 0 && t < started) {
      members[t].join();
    }
    failed = failed || reading_failed(job, readings[t]);
  }
  return !failed;
}

// Every target block's match into job->kept, in as many passes as the table of slots
// needs. False on a fault.
bool match_in_passes(Job *job, KeptBlock *table, int64_t slots) {
  const auto pieces_bytes = static_cast<size_t>(READ_PIECE * job->threads);
  auto *pieces = big_block_new(pieces_bytes);
  if (pieces == nullptr) {
    job->report->fault = MatchFault::out_of_memory;
    return false;
  }
  // The hash values a pass takes, for a table of every source block in this many.
  int64_t passes = (slots_for(job->source_blocks) + slots - 1) / slots;
  job->planned_passes = passes;
  uint64_t width = passes == 1 ? ~uint64_t{0} : ~uint64_t{0} / static_cast<uint64_t>(passes);
  Pass pass = {.table = table,
               .slots = slots,
               .held = 0,
               .limit = slots - slots / 3,
               .low = 0,
               .high = width,
               .pieces = pieces,
               .clean = true};
  bool matched = true;
  for (bool first = true; matched; first = false) {
    matched = run_pass(job, &pass, first);
    job->report->passes++;
    if (pass.high == ~uint64_t{0}) {
      break;
    }
    // Where equal blocks left the table less than half full, the next pass takes twice
    // the hash values (erased flash: half the passes); where it filled, the range it
    // ended with.
    uint64_t taken = pass.high - pass.low;
    width = pass.held < pass.limit / 2 && taken < ~uint64_t{0} / 2 ? 2 * taken + 1 : taken;
    pass.low = pass.high + 1;
    pass.high = ~uint64_t{0} - pass.low < width ? ~uint64_t{0} : pass.low + width;
  }
  big_block_free(pieces, pieces_bytes);
  return matched;
}

}  // namespace

int64_t least_match_memory(int64_t target_size) {
  int64_t target_blocks = (target_size + BLOCK_SIZE - 1) / BLOCK_SIZE;
  return target_blocks * int64_t{sizeof(uint32_t)} + READ_PIECE +
         LEAST_PASS_SLOTS * int64_t{sizeof(KeptBlock)} +
         chunk_memory(chunk_blocks_for(target_blocks, 1), 1);
}

bool match_blocks(NativeFile source, int64_t source_size, NativeFile target, int64_t target_size,
                  const MatchLimits &limits, const MatchSink &sink, MatchReport *report) {
  *report = MatchReport{};
  Job job{};
  job.source_file = source;
  job.target_file = target;
  job.source_size = source_size;
  job.target_size = target_size;
  job.source_blocks = std::min((source_size + BLOCK_SIZE - 1) / BLOCK_SIZE, NUMBERED_BLOCKS);
  job.whole_source_blocks = std::min(source_size / BLOCK_SIZE, job.source_blocks);
  job.target_blocks = (target_size + BLOCK_SIZE - 1) / BLOCK_SIZE;
  job.sink = &sink;
  job.report = report;
  if (job.target_blocks == 0) {
    return true;
  }
  // The most threads whose chunks fit beside what a plan needs of its own, with each bytes
  // more for each thread.
  auto threads_within = [&](int64_t room, int64_t each) {
    int32_t threads = std::max(1, limits.threads);
    while (threads > 1 &&
           chunk_memory(chunk_blocks_for(job.target_blocks, threads), threads) + threads * each >
               room) {
      --threads;
    }
    return threads;
  };

  // Mapped: the table of every source block, the chunks, and both files' bytes.
  int64_t table_bytes = slots_for(job.source_blocks) * int64_t{sizeof(uint64_t)};
  job.threads = threads_within(limits.memory - table_bytes, 0);
  job.chunk_blocks = chunk_blocks_for(job.target_blocks, job.threads);
  int64_t mapped_memory = table_bytes + chunk_memory(job.chunk_blocks, job.threads);
  bool fits = mapped_memory <= limits.memory &&
              mapped_memory + source_size + target_size <= limits.address_room;
  if (fits) {
    job.source = source_size > 0 ? file_map_for_reading(source, source_size) : nullptr;
    job.target = file_map_for_reading(target, target_size);
    job.table = reinterpret_cast<uint64_t *>(huge_block_new(static_cast<size_t>(table_bytes)));
    if ((job.source != nullptr || source_size == 0) && job.target != nullptr &&
        job.table != nullptr) {
      memset(job.padded_last, PAST_THE_END_BYTE, sizeof job.padded_last);
      if (source_size > job.whole_source_blocks * BLOCK_SIZE) {
        memcpy(job.padded_last, job.source + job.whole_source_blocks * BLOCK_SIZE,
               static_cast<size_t>(source_size - job.whole_source_blocks * BLOCK_SIZE));
      }
      job.slots = slots_for(job.source_blocks);
      job.chunks = (job.target_blocks + job.chunk_blocks - 1) / job.chunk_blocks;
      report->mapped = true;
      report->passes = 1;
      report->memory_peak = mapped_memory;
      bool matched = run_crew(&job, MatchPhase::matching);
      if (!limits.leave_mapped) {
        file_unmap(job.source, source_size);
        file_unmap(job.target, target_size);
      }
      big_block_free(reinterpret_cast<unsigned char *>(job.table),
                     static_cast<size_t>(table_bytes));
      return matched;
    }
    // A file that cannot be mapped is read in passes.
    file_unmap(job.source, source_size);
    file_unmap(job.target, target_size);
    big_block_free(reinterpret_cast<unsigned char *>(job.table), static_cast<size_t>(table_bytes));
    job.source = nullptr;
    job.target = nullptr;
    job.table = nullptr;
  }

  // In passes: every target block's match kept, a buffer for the reads of each thread, the
  // chunks, and a table of as many blocks as the rest holds.
  int64_t kept_bytes = job.target_blocks * int64_t{sizeof(uint32_t)};
  int64_t fixed = kept_bytes;
  // The threads take at most an eighth of what is left: the rest is the table's, whose
  // size makes the passes (erased flash of 256 MiB under a 100 MiB limit took 9.2 s
  // where the threads took what they wanted, 3.7 s on one thread).
  job.threads = threads_within(
      (limits.memory - fixed - LEAST_PASS_SLOTS * int64_t{sizeof(KeptBlock)}) / 8, READ_PIECE);
  job.chunk_blocks = chunk_blocks_for(job.target_blocks, job.threads);
  job.chunks = (job.target_blocks + job.chunk_blocks - 1) / job.chunk_blocks;
  fixed += READ_PIECE * job.threads + chunk_memory(job.chunk_blocks, job.threads);
  int64_t slots =
      std::min(slots_for(job.source_blocks), (limits.memory - fixed) / int64_t{sizeof(KeptBlock)});
  if (slots < LEAST_PASS_SLOTS) {
    report->fault = MatchFault::out_of_memory;
    return false;
  }
  auto table_size = static_cast<size_t>(slots) * sizeof(KeptBlock);
  auto *table = reinterpret_cast<KeptBlock *>(big_block_new(table_size));
  job.kept = reinterpret_cast<uint32_t *>(big_block_new(static_cast<size_t>(kept_bytes)));
  bool matched = table != nullptr && job.kept != nullptr;
  if (!matched) {
    report->fault = MatchFault::out_of_memory;
  } else {
    report->memory_peak = fixed + static_cast<int64_t>(table_size);
    matched = match_in_passes(&job, table, slots);
  }
  big_block_free(reinterpret_cast<unsigned char *>(table), table_size);
  if (matched) {
    matched = run_crew(&job, MatchPhase::writing);
  }
  big_block_free(reinterpret_cast<unsigned char *>(job.kept), static_cast<size_t>(kept_bytes));
  return matched;
}
