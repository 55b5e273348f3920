// Blocks of one file found in another, by a join of the two files' blocks on their
// bytes. Each block is hashed (64 bits) as its file is read in large pieces and put,
// with its number and its bytes, into one of many partitions by the top bits of its
// hash; then partition by partition, a table of the source's blocks small enough to stay
// in the processor's cache is looked up by the target's, each match compared byte for
// byte. So no step reads memory at random: a lookup in one table of every source block
// would miss the cache once or twice a block (about 145 ns each here, against some
// 10 ns for a block read, hashed and put). Where the memory given holds fewer blocks than
// the two files have, the partitions are taken in groups, a pass of both files a group.
#include "files/block_match.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "files/block.h"
#include "platform/signals.h"

namespace {

// The files are read in pieces of this size, large enough for the system's reads to
// cost little beside the work on their blocks.
constexpr int64_t READ_PIECE = int64_t{1} << 20;

// A block as a partition holds it, packed: 44 bytes, not 48.
#pragma pack(push, 4)
struct Entry {
  uint64_t hash;
  uint32_t block;  // its number in its file
  unsigned char bytes[BLOCK_SIZE];
};
#pragma pack(pop)

// Entries come in chunks, each partition a list of them: a partition grows without its
// size being known first. Small enough that the chunks being filled, one a partition,
// leave little unused at the end.
constexpr int32_t ENTRIES_PER_CHUNK = 340;  // about 16 KiB

struct Chunk {
  Chunk *next;
  int32_t count;
  Entry entries[ENTRIES_PER_CHUNK];
};

// Source blocks a partition holds on average, so that its table (two 8-byte slots a
// block) and its entries stay in a processor's second-level cache, 1 MiB or so...
constexpr int64_t SOURCE_BLOCKS_PER_PARTITION = 4096;

// ...but no more partitions than blocks can be put into at once without each put
// missing the cache and the address translations: every partition has a chunk being
// filled of each file. With 8192 (a 1 GiB source), a put took over 60 ns; with 512,
// a partition's table of a 1 GiB source is larger than the second-level cache, and a
// lookup in it misses to the third.
constexpr int64_t MOST_PARTITIONS = 512;

// The partitions of one pass: where each begins and is being filled.
struct Partitions {
  Chunk **first;  // the first chunk of each partition, of source blocks then of target ones
  Chunk **last;
  int64_t count;  // partitions in all, a power of two
  int shift;      // a hash's top bits, hash >> shift, choose its partition
  int64_t begin;  // the partitions this pass takes: begin to end
  int64_t end;
  unsigned char *arena;  // where chunks are carved from
  int64_t arena_chunks;
  int64_t chunks_used;
};

uint64_t rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t block_hash(const unsigned char *block) {
  uint64_t words[4];
  memcpy(words, block, sizeof words);
  uint64_t hash = words[0] * 0x9E3779B97F4A7C15ULL ^ rotate(words[1] * 0xC2B2AE3D27D4EB4FULL, 31) ^
                  rotate(words[2] * 0x165667B19E3779F9ULL, 17) ^
                  rotate(words[3] * 0x27D4EB2F165667C5ULL, 47);
  hash ^= hash >> 29;
  hash *= 0xBF58476D1CE4E5B9ULL;
  hash ^= hash >> 32;
  return hash;
}

bool all_zero(const unsigned char *block) {
  static const unsigned char ZEROS[BLOCK_SIZE] = {};
  return memcmp(block, ZEROS, BLOCK_SIZE) == 0;
}

// Puts a block into its partition, if this pass takes it. False when the arena is full.
bool put(Partitions *partitions, Chunk **first, Chunk **last, uint64_t hash, uint32_t block,
         const unsigned char *bytes) {
  auto partition = static_cast<int64_t>(hash >> partitions->shift);
  if (partition < partitions->begin || partition >= partitions->end) {
    return true;
  }
  Chunk *chunk = last[partition];
  if (chunk == nullptr || chunk->count == ENTRIES_PER_CHUNK) {
    if (partitions->chunks_used == partitions->arena_chunks) {
      return false;
    }
    auto *made = reinterpret_cast<Chunk *>(partitions->arena +
                                           partitions->chunks_used++ * int64_t{sizeof(Chunk)});
    made->next = nullptr;
    made->count = 0;
    if (chunk == nullptr) {
      first[partition] = made;
    } else {
      chunk->next = made;
    }
    last[partition] = made;
    chunk = made;
  }
  Entry &entry = chunk->entries[chunk->count++];
  entry.hash = hash;
  entry.block = block;
  memcpy(entry.bytes, bytes, BLOCK_SIZE);
  return true;
}

// What the passes read and where they keep it.
struct Job {
  NativeFile source;
  int64_t source_size;
  NativeFile target;
  int64_t target_size;
  unsigned char *piece;  // READ_PIECE bytes for the reads
  Partitions partitions;
  Chunk **target_first;  // the target's blocks of each partition
  Chunk **target_last;
  BlockMatches *matches;
};

// Reads a file piece by piece and puts each of its whole blocks (for the source, its
// short last one too, padded with 0xFF, as a run reads it) into the partitions. The
// target's blocks of zero bytes but the last go in no partition: a run makes them
// anyway, and on the first pass they are marked so.
bool scatter(Job *job, bool source, bool first_pass) {
  NativeFile file = source ? job->source : job->target;
  int64_t size = source ? job->source_size : job->target_size;
  int64_t blocks = source ? (size + BLOCK_SIZE - 1) / BLOCK_SIZE : size / BLOCK_SIZE;
  // Block numbers are 32-bit in a script: blocks past them cannot be named.
  blocks = std::min<int64_t>(blocks, int64_t{INT32_MAX} + 1);
  Chunk **first = source ? job->partitions.first : job->target_first;
  Chunk **last = source ? job->partitions.last : job->target_last;
  for (int64_t at = 0; at < blocks * BLOCK_SIZE; at += READ_PIECE) {
    if (interrupt_requested()) {
      job->matches->fault = MatchFault::interrupted;
      return false;
    }
    int64_t bytes = std::min(READ_PIECE, blocks * BLOCK_SIZE - at);
    int64_t got = pread_full(file, job->piece, std::min(bytes, size - at), at);
    if (got < 0 || (!source && got != bytes)) {
      job->matches->fault = source ? MatchFault::source_read : MatchFault::target_read;
      job->matches->system_error = system_error_now();
      return false;
    }
    memset(job->piece + got, 0xFF, static_cast<size_t>(bytes - got));
    auto base = static_cast<uint32_t>(at / BLOCK_SIZE);
    for (int64_t i = 0; i < bytes / BLOCK_SIZE; ++i) {
      const unsigned char *block = job->piece + i * BLOCK_SIZE;
      uint32_t number = base + static_cast<uint32_t>(i);
      if (!source && int64_t{number} + 1 < job->matches->target_blocks && all_zero(block)) {
        if (first_pass) {
          job->matches->source_of[number] = ZERO_BLOCK;
        }
        continue;
      }
      if (!put(&job->partitions, first, last, block_hash(block), number, block)) {
        job->matches->fault = MatchFault::out_of_memory;
        return false;
      }
    }
  }
  return true;
}

// The source and target blocks of a part of a partition, joined: the source's into a
// table, the lowest of equal ones kept (they come in file order), then the target's
// looked up. slots has room for 2 * source_count at least; each holds 1 + the number
// of a source block in sources, or 0 when empty.
void join_part(const Entry *sources, int64_t source_count, const Entry *targets,
               int64_t target_count, uint32_t *slots, uint32_t *source_of) {
  int64_t slot_count = 2;
  while (slot_count < 2 * source_count) {
    slot_count *= 2;
  }
  memset(slots, 0, static_cast<size_t>(slot_count) * sizeof(uint32_t));
  auto mask = static_cast<uint64_t>(slot_count - 1);
  for (int64_t i = 0; i < source_count; ++i) {
    const Entry *entry = &sources[i];
    for (uint64_t slot = entry->hash & mask;; slot = (slot + 1) & mask) {
      if (slots[slot] == 0) {
        slots[slot] = static_cast<uint32_t>(i + 1);
        break;
      }
      const Entry *held = &sources[slots[slot] - 1];
      if (held->hash == entry->hash && memcmp(held->bytes, entry->bytes, BLOCK_SIZE) == 0) {
        break;  // an equal block with a lower number is there
      }
    }
  }
  for (int64_t i = 0; i < target_count; ++i) {
    const Entry &entry = targets[i];
    for (uint64_t slot = entry.hash & mask;; slot = (slot + 1) & mask) {
      if (slots[slot] == 0) {
        break;
      }
      const Entry *held = &sources[slots[slot] - 1];
      if (held->hash == entry.hash && memcmp(held->bytes, entry.bytes, BLOCK_SIZE) == 0) {
        source_of[entry.block] = held->block + 1;
        break;
      }
    }
  }
}

// Parts a partition is split into before its join, by the hash bits below those that
// chose the partition, so that each part's table and blocks stay in the first two
// levels of cache; a partition of a 1 GiB source is some 64 Ki blocks.
constexpr int PART_BITS = 6;
constexpr int64_t PARTS = int64_t{1} << PART_BITS;

// Room for one partition's blocks, gathered part by part, and for the table of a part.
struct Gathered {
  Entry *sources;
  Entry *targets;
  int64_t room;  // entries each array has room for
  uint32_t *slots;
  int64_t slot_room;
};

int64_t entries_in(const Chunk *chunk) {
  int64_t count = 0;
  for (; chunk != nullptr; chunk = chunk->next) {
    count += chunk->count;
  }
  return count;
}

// The entries of a list into array, part after part; starts[k] is where part k begins,
// starts[PARTS] the end.
void gather(const Chunk *chunk, int part_shift, Entry *array, int64_t *starts) {
  int64_t counts[PARTS] = {};
  for (const Chunk *at = chunk; at != nullptr; at = at->next) {
    for (int32_t i = 0; i < at->count; ++i) {
      counts[(at->entries[i].hash >> part_shift) & (PARTS - 1)]++;
    }
  }
  int64_t next[PARTS];
  starts[0] = 0;
  for (int64_t k = 0; k < PARTS; ++k) {
    next[k] = starts[k];
    starts[k + 1] = starts[k] + counts[k];
  }
  for (const Chunk *at = chunk; at != nullptr; at = at->next) {
    for (int32_t i = 0; i < at->count; ++i) {
      const Entry &entry = at->entries[i];
      array[next[(entry.hash >> part_shift) & (PARTS - 1)]++] = entry;
    }
  }
}

bool grow(Gathered *gathered, int64_t entries) {
  if (entries > gathered->room) {
    int64_t room = std::max(entries, 2 * gathered->room);
    auto *sources =
        static_cast<Entry *>(realloc(gathered->sources, static_cast<size_t>(room) * sizeof(Entry)));
    if (sources == nullptr) {
      return false;
    }
    gathered->sources = sources;
    auto *targets =
        static_cast<Entry *>(realloc(gathered->targets, static_cast<size_t>(room) * sizeof(Entry)));
    if (targets == nullptr) {
      return false;
    }
    gathered->targets = targets;
    gathered->room = room;
  }
  return true;
}

// One partition joined, part by part. False when there is no memory for its parts.
bool join(Job *job, int64_t partition, Gathered *gathered) {
  const Chunk *sources = job->partitions.first[partition];
  const Chunk *targets = job->target_first[partition];
  if (sources == nullptr || targets == nullptr) {
    return true;
  }
  int64_t source_count = entries_in(sources);
  int64_t target_count = entries_in(targets);
  if (!grow(gathered, std::max(source_count, target_count))) {
    return false;
  }
  int64_t source_starts[PARTS + 1];
  int64_t target_starts[PARTS + 1];
  // The bits just below those of the partition; a hash has 64, the partitions take at
  // most log2(MOST_PARTITIONS) of them.
  int part_shift = job->partitions.shift - PART_BITS;
  gather(sources, part_shift, gathered->sources, source_starts);
  gather(targets, part_shift, gathered->targets, target_starts);
  for (int64_t k = 0; k < PARTS; ++k) {
    int64_t count = source_starts[k + 1] - source_starts[k];
    int64_t slots = 2;
    while (slots < 2 * count) {
      slots *= 2;
    }
    if (slots > gathered->slot_room) {
      auto *grown = static_cast<uint32_t *>(
          realloc(gathered->slots, static_cast<size_t>(slots) * sizeof(uint32_t)));
      if (grown == nullptr) {
        return false;
      }
      gathered->slots = grown;
      gathered->slot_room = slots;
    }
    join_part(gathered->sources + source_starts[k], count, gathered->targets + target_starts[k],
              target_starts[k + 1] - target_starts[k], gathered->slots, job->matches->source_of);
  }
  return true;
}

// The partitions of the pass emptied for the next.
void reset(Job *job) {
  Partitions &partitions = job->partitions;
  for (int64_t p = partitions.begin; p < partitions.end; ++p) {
    partitions.first[p] = nullptr;
    partitions.last[p] = nullptr;
    job->target_first[p] = nullptr;
    job->target_last[p] = nullptr;
  }
  partitions.chunks_used = 0;
}

int64_t power_of_two_at_least(int64_t value) {
  int64_t power = 1;
  while (power < value) {
    power *= 2;
  }
  return power;
}

int log2_of(int64_t power) {
  int bits = 0;
  while ((int64_t{1} << bits) < power) {
    ++bits;
  }
  return bits;
}

}  // namespace

bool match_blocks(NativeFile source, int64_t source_size, NativeFile target, int64_t target_size,
                  int64_t memory, BlockMatches *matches) {
  *matches = BlockMatches{};
  matches->target_blocks = (target_size + BLOCK_SIZE - 1) / BLOCK_SIZE;
  int64_t source_blocks = (source_size + BLOCK_SIZE - 1) / BLOCK_SIZE;
  int64_t results = std::max<int64_t>(1, matches->target_blocks) * int64_t{sizeof(uint32_t)};

  // The partitions: enough that each holds few source blocks; as many more as passes
  // need, so that a pass can take a group of them.
  // At least two, so that a hash's top bit or more choose its partition.
  int64_t partition_count = power_of_two_at_least(
      std::clamp<int64_t>(source_blocks / SOURCE_BLOCKS_PER_PARTITION, 2, MOST_PARTITIONS));
  int64_t entries = source_blocks + target_size / BLOCK_SIZE;
  // The first and last chunk of each partition, of either file: four pointers.
  int64_t heads = 4 * int64_t{sizeof(void *)};
  int64_t fixed = results + READ_PIECE;
  int64_t room = memory - fixed;
  // Every partition may have a chunk in filling, of the source and of the target.
  int64_t chunks_needed = (entries + ENTRIES_PER_CHUNK - 1) / ENTRIES_PER_CHUNK;
  int64_t passes = 1;
  for (;; passes *= 2) {
    int64_t count = std::max(partition_count, passes);
    int64_t chunks = chunks_needed / passes + 2 * count / passes + 2;
    // A partition's blocks are gathered for its join: counted for one of a quarter more
    // than the average, of each file (a larger one, of repeated blocks, takes more).
    int64_t gathered = 2 * (entries / count * 5 / 4 + ENTRIES_PER_CHUNK) * int64_t{sizeof(Entry)};
    if (fixed + gathered + count * heads + chunks * int64_t{sizeof(Chunk)} <= memory) {
      partition_count = count;
      fixed += gathered;
      break;
    }
    if (passes > entries || room <= 0) {
      matches->fault = MatchFault::out_of_memory;
      return false;
    }
  }
  int64_t arena_chunks = chunks_needed / passes + 2 * partition_count / passes + 2;
  // With blocks spread unevenly over the partitions a pass may need more than its share:
  // the room left is given to it too.
  arena_chunks =
      std::max(arena_chunks, (memory - fixed - partition_count * heads) / int64_t{sizeof(Chunk)});
  arena_chunks = std::min(arena_chunks, chunks_needed + 2 * partition_count + 2);
  int64_t arena_bytes = arena_chunks * int64_t{sizeof(Chunk)};

  matches->source_of = reinterpret_cast<uint32_t *>(big_block_new(static_cast<size_t>(results)));
  auto *head_block =
      reinterpret_cast<Chunk **>(big_block_new(static_cast<size_t>(partition_count * heads)));
  Job job{};
  job.source = source;
  job.source_size = source_size;
  job.target = target;
  job.target_size = target_size;
  job.piece = big_block_new(static_cast<size_t>(READ_PIECE));
  job.matches = matches;
  Gathered gathered{};
  unsigned char *arena = big_block_new(static_cast<size_t>(arena_bytes));
  bool matched = matches->source_of != nullptr && head_block != nullptr && job.piece != nullptr &&
                 arena != nullptr;
  if (!matched) {
    matches->fault = MatchFault::out_of_memory;
  } else {
    job.partitions = {.first = head_block,
                      .last = head_block + partition_count,
                      .count = partition_count,
                      .shift = 64 - log2_of(partition_count),
                      .begin = 0,
                      .end = 0,
                      .arena = arena,
                      .arena_chunks = arena_chunks,
                      .chunks_used = 0};
    job.target_first = head_block + 2 * partition_count;
    job.target_last = head_block + 3 * partition_count;
    matches->memory_peak = fixed + partition_count * heads + arena_bytes;
  }
  int64_t per_pass = partition_count / passes;
  for (int64_t pass = 0; matched && pass < passes; ++pass) {
    job.partitions.begin = pass * per_pass;
    job.partitions.end = pass + 1 == passes ? partition_count : (pass + 1) * per_pass;
    matched = scatter(&job, true, pass == 0) && scatter(&job, false, pass == 0);
    for (int64_t p = job.partitions.begin; matched && p < job.partitions.end; ++p) {
      matched = join(&job, p, &gathered);
      if (!matched) {
        matches->fault = MatchFault::out_of_memory;
      }
    }
    reset(&job);
    matches->passes++;
  }
  big_block_free(arena, static_cast<size_t>(arena_bytes));
  big_block_free(reinterpret_cast<unsigned char *>(head_block),
                 static_cast<size_t>(partition_count * heads));
  big_block_free(job.piece, static_cast<size_t>(READ_PIECE));
  free(gathered.sources);
  free(gathered.targets);
  free(gathered.slots);
  if (!matched) {
    block_matches_free(matches);
  }
  return matched;
}

void block_matches_free(BlockMatches *matches) {
  int64_t results = std::max<int64_t>(1, matches->target_blocks) * int64_t{sizeof(uint32_t)};
  big_block_free(reinterpret_cast<unsigned char *>(matches->source_of),
                 static_cast<size_t>(results));
  matches->source_of = nullptr;
}
