// The source file over an open file of the system. A source whose size fits the budget is read
// whole in one pass of large reads the first time a block is wanted; a larger one keeps
// aligned pages, read once and kept up to a budget, the oldest given up first. Never a
// mapping of the file: a source that shrinks while the tool runs must read as ended,
// not raise SIGBUS.
#include "files/source_file.h"

#include "files/files.h"
#include "platform/signals.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Pages of the source that the cache keeps a slot number for: 4 Mi, a table of 16 MiB,
// which covers 16 GiB in pages of 4 KiB. Pages past that are read each time.
constexpr int64_t PAGE_SLOTS_LIMIT = int64_t{1} << 22;
constexpr unsigned char PAST_THE_END = PAST_THE_END_BYTE;

// A source read whole comes in reads of 8 MiB: few enough calls not to count, and a
// stopping signal is seen between two of them.
constexpr int64_t WHOLE_READ = int64_t{8} << 20;

}  // namespace

// A source within the budget, read whole on first use: bytes[0, length).
struct HeldWhole {
  bool wanted;  // a regular file within the budget, not yet read
  unsigned char *bytes;
  int64_t size;  // the file's size at open, which is what is read
  int64_t length;
};

// The page that reads come from: bytes [start, end) of the file. A page shorter than the
// cache's page size ended at the file's end. An empty range means none.
struct PageWindow {
  const unsigned char *bytes;
  int64_t start;
  int64_t end;
};

// Page cache of a larger source: page p of the file, once read, is in slot
// page_slots[p] - 1 (0: not cached); the slots are taken in turn, the oldest page given
// up when all are used.
struct PageCache {
  int64_t page_size;
  int64_t page_count;  // entries of page_slots: the file's pages at open, capped
  int32_t *page_slots;
  int32_t slot_count;
  int32_t slots_used;
  int32_t next_slot;
  int64_t *slot_page;         // the page each slot holds
  int64_t *slot_length;       // its bytes of the file; short at the file's end, -1 unread
  unsigned char *slot_bytes;  // slot_count pages, one after the other
  unsigned char *spare;       // a page that the cache cannot keep
};

struct SourceFile {
  NativeFile file;
  bool error;            // a read failed; stays set
  int system_error;      // the system's code for the first failed read; 0 when none
  int64_t size;          // the file's size at open; -1 when it is no regular file, or tells
                         // a size of 0 but has bytes
  bool size_unreported;  // a regular file that tells a size of 0 but has bytes
  HeldWhole held;        // the read plan of a source within the budget
  PageWindow window;     // and of a larger one, through the cache
  PageCache cache;
};

namespace {

// Sets the error flag, keeping the system's reason for the first failure.
void note_read_failure(SourceFile *source) {
  if (!source->error) {
    source->system_error = system_error_now();
  }
  source->error = true;
}

}  // namespace

namespace {

void cache_release(PageCache *cache) {
  std::free(cache->page_slots);
  std::free(cache->slot_page);
  std::free(cache->slot_length);
  big_block_free(cache->slot_bytes,
                 static_cast<size_t>(cache->slot_count) * static_cast<size_t>(cache->page_size));
  cache->page_slots = nullptr;
  cache->slot_page = nullptr;
  cache->slot_length = nullptr;
  cache->slot_bytes = nullptr;
  cache->page_count = 0;
  cache->slot_count = 0;
}

// Sets up the page cache for a file of the given size; without memory for it, pages
// are read one at a time into the spare page.
void cache_open(PageCache *cache, int64_t file_size, int32_t cache_pages) {
  int64_t pages = (file_size + cache->page_size - 1) / cache->page_size;
  pages = pages < PAGE_SLOTS_LIMIT ? pages : PAGE_SLOTS_LIMIT;
  if (pages == 0 || cache_pages <= 0) {
    return;
  }
  auto slots = static_cast<int32_t>(pages < cache_pages ? pages : cache_pages);
  // calloc leaves a large table's untouched parts unbacked, so only pages used cost.
  cache->page_slots =
      static_cast<int32_t *>(std::calloc(static_cast<size_t>(pages), sizeof(int32_t)));
  cache->slot_page =
      static_cast<int64_t *>(std::malloc(static_cast<size_t>(slots) * sizeof(int64_t)));
  cache->slot_length =
      static_cast<int64_t *>(std::malloc(static_cast<size_t>(slots) * sizeof(int64_t)));
  cache->slot_count = slots;
  cache->slot_bytes =
      big_block_new(static_cast<size_t>(slots) * static_cast<size_t>(cache->page_size));
  if (cache->page_slots == nullptr || cache->slot_page == nullptr ||
      cache->slot_length == nullptr || cache->slot_bytes == nullptr) {
    cache_release(cache);
    return;
  }
  cache->page_count = pages;
}

// The slot for a page not yet cached: a fresh one while there are any, else the one
// holding the oldest page, which is given up. The slot is marked unread.
int32_t slot_take(PageCache *cache, int64_t page) {
  int32_t slot = cache->slots_used;
  if (slot < cache->slot_count) {
    cache->slots_used++;
  } else {
    slot = cache->next_slot;
    cache->next_slot = (slot + 1) % cache->slot_count;
    cache->page_slots[cache->slot_page[slot]] = 0;  // the oldest page leaves the cache
  }
  cache->slot_page[slot] = page;
  cache->slot_length[slot] = -1;
  cache->page_slots[page] = slot + 1;
  return slot;
}

// Reads page `page` into bytes: its length, short at the file's end; -1 on failure.
int64_t page_read(SourceFile *source, int64_t page, unsigned char *bytes) {
  int64_t start = page * source->cache.page_size;
  int64_t room = INT64_MAX - start;  // the last page of all offsets is short
  return pread_full(source->file, bytes,
                    room < source->cache.page_size ? room : source->cache.page_size, start);
}

// The page that holds the offset, from the cache where the file's page can be kept,
// else read into the spare page. A page that failed to read is read again next time.
const unsigned char *page_load(SourceFile *source, int64_t page, int64_t *length) {
  if (page >= source->cache.page_count) {
    *length = page_read(source, page, source->cache.spare);
    return source->cache.spare;
  }
  int32_t slot = source->cache.page_slots[page] - 1;
  if (slot < 0) {
    slot = slot_take(&source->cache, page);
  }
  unsigned char *bytes =
      source->cache.slot_bytes + static_cast<int64_t>(slot) * source->cache.page_size;
  if (source->cache.slot_length[slot] < 0) {
    source->cache.slot_length[slot] = page_read(source, page, bytes);
  }
  *length = source->cache.slot_length[slot];
  return bytes;
}

// Makes the window hold offset. False on a read failure (error flag set).
bool window_load(SourceFile *source, int64_t offset) {
  int64_t page = offset / source->cache.page_size;
  if (source->window.bytes != nullptr && source->window.start == page * source->cache.page_size) {
    return true;  // a short page: the offset lies past the file's end
  }
  int64_t length = 0;
  const unsigned char *bytes = page_load(source, page, &length);
  if (length < 0) {
    source->window.bytes = nullptr;
    source->window.start = source->window.end = 0;
    note_read_failure(source);
    return false;
  }
  source->window.bytes = bytes;
  source->window.start = page * source->cache.page_size;
  source->window.end = source->window.start + length;
  return true;
}

// Reads the whole file in one pass of large reads; what a shrunk file no longer has
// reads as past its end. Without memory the page cache serves instead. A stopping signal
// ends the pass between two reads, the rest read as past the end: the run stops next.
bool whole_load(SourceFile *source) {
  source->held.wanted = false;
  source->held.bytes = big_block_new(static_cast<size_t>(source->held.size));
  if (source->held.bytes == nullptr) {
    return true;
  }
  int64_t length = 0;
  while (length < source->held.size && !interrupt_requested()) {
    int64_t count = std::min(WHOLE_READ, source->held.size - length);
    int64_t got = pread_full(source->file, source->held.bytes + length, count, length);
    if (got < 0) {
      note_read_failure(source);
      break;
    }
    length += got;
    if (got < count) {
      break;
    }
  }
  source->held.length = length;
  return !source->error;
}

bool read_paged(SourceFile *source, int64_t offset, unsigned char *bytes, int32_t count) {
  while (count > 0) {
    if ((offset < source->window.start || offset >= source->window.end) &&
        !window_load(source, offset)) {
      std::memset(bytes, PAST_THE_END, static_cast<size_t>(count));
      return false;
    }
    if (offset >= source->window.end) {  // past the end of a short page
      std::memset(bytes, PAST_THE_END, static_cast<size_t>(count));
      return true;
    }
    int64_t available = source->window.end - offset;
    int32_t n = available < count ? static_cast<int32_t>(available) : count;
    std::memcpy(bytes, source->window.bytes + (offset - source->window.start),
                static_cast<size_t>(n));
    bytes += n;
    offset += n;
    count -= n;
  }
  return true;
}

}  // namespace

SourceFile *source_open(const char *path, const FileLimits &limits, OpenFailure *failure) {
  OpenFailure unwanted{};
  failure = failure != nullptr ? failure : &unwanted;
  // Opened without waiting, so that a FIFO is refused rather than awaited: a source is
  // read by offsets, which a FIFO or a socket cannot be.
  constexpr FileKinds SOURCE_KINDS =
      ~(kind_bit(FileKind::directory) | kind_bit(FileKind::fifo_or_socket));
  NativeFile file = open_checked(path, OpenMode::read_now, SOURCE_KINDS, failure);
  if (file == NO_FILE) {
    return nullptr;
  }
  auto *source = static_cast<SourceFile *>(std::calloc(1, sizeof(SourceFile)));
  int64_t page_size = limits.source_page_size > 0 ? limits.source_page_size : 4096;
  if (source != nullptr) {
    source->cache.spare = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(page_size)));
  }
  if (source == nullptr || source->cache.spare == nullptr) {
    failure->fault = OpenFault::out_of_memory;
    if (source != nullptr) {
      std::free(source->cache.spare);
    }
    std::free(source);
    close_file(file);
    return nullptr;
  }
  source->file = file;
  source->cache.page_size = page_size;
  int64_t size = readable_size(file);
  // The files of /proc and /sys, and any file system that makes a file's bytes as they
  // are read, may tell a size of 0 for a file that has bytes: its size is then unknown,
  // as a device's is, and its bytes are read as they come.
  if (size == 0 && pread_full(file, source->cache.spare, 1, 0) == 1) {
    size = -1;
    source->size_unreported = true;
  }
  source->size = size;
  if (size > 0 && size <= limits.source_whole_limit) {
    source->held.wanted = true;
    source->held.size = size;
  } else if (size > 0) {
    cache_open(&source->cache, size, limits.source_cache_pages);
  }
  return source;
}

bool source_read(SourceFile *source, int64_t offset, unsigned char *bytes, int32_t count) {
  if (source->held.wanted && !whole_load(source)) {
    std::memset(bytes, PAST_THE_END, static_cast<size_t>(count));
    return false;
  }
  if (source->held.bytes != nullptr) {
    int64_t available = source->held.length - offset;
    if (available >= count) {
      std::memcpy(bytes, source->held.bytes + offset, static_cast<size_t>(count));
      return true;
    }
    int32_t n = available > 0 ? static_cast<int32_t>(available) : 0;
    if (n > 0) {
      std::memcpy(bytes, source->held.bytes + offset, static_cast<size_t>(n));
    }
    std::memset(bytes + n, PAST_THE_END, static_cast<size_t>(count - n));
    return true;
  }
  return read_paged(source, offset, bytes, count);
}

bool source_read_shared(const SourceFile *source, int64_t offset, unsigned char *bytes,
                        int64_t count, int *system_error) {
  int64_t length = 0;
  if (source->held.bytes != nullptr) {
    length = std::max<int64_t>(0, std::min(count, source->held.length - offset));
    if (length > 0) {
      std::memcpy(bytes, source->held.bytes + offset, static_cast<size_t>(length));
    }
  } else {
    length = pread_full(source->file, bytes, count, offset);
  }
  bool read = length >= 0;
  if (!read) {
    *system_error = system_error_now();
    length = 0;
  }
  std::memset(bytes + length, PAST_THE_END, static_cast<size_t>(count - length));
  return read;
}

void source_note_failure(SourceFile *source, int system_error) {
  set_system_error(system_error);
  note_read_failure(source);
}

bool source_whole_wanted(const SourceFile *source) {
  return source->held.wanted || source->held.bytes != nullptr;
}

bool source_held_whole(SourceFile *source) {
  if (source->held.wanted) {
    whole_load(source);
  }
  return source->held.bytes != nullptr;
}

int64_t source_size(const SourceFile *source) { return source->size; }

bool source_size_unreported(const SourceFile *source) { return source->size_unreported; }

const unsigned char *source_whole_bytes(const SourceFile *source, int64_t *length) {
  *length = source->held.bytes != nullptr ? source->held.length : 0;
  return source->held.bytes;
}

bool source_error(const SourceFile *source) { return source != nullptr && source->error; }

int source_system_error(const SourceFile *source) {
  return source != nullptr ? source->system_error : 0;
}

FileIdentity source_identity(const SourceFile *source) { return identity_of_fd(source->file); }

void source_close(SourceFile *source) {
  if (source == nullptr) {
    return;
  }
  close_file(source->file);
  big_block_free(source->held.bytes, static_cast<size_t>(source->held.size));
  cache_release(&source->cache);
  std::free(source->cache.spare);
  std::free(source);
}
