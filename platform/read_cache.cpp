// The read cache of a binary stream: aligned pages of the file, read once and kept
// up to a budget, the oldest given up first. A source whose blocks are copied in any
// order is then read about once, in large reads, however the script jumps around it.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/stream_internal.h"

namespace {

// The cache's pages lie in one block aligned for huge pages where the system has
// them: a script that jumps around a large source then misses the address
// translation cache far less often.
constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;

unsigned char *slot_block_new(int32_t slots) {
  size_t size = static_cast<size_t>(slots) * static_cast<size_t>(PAGE_SIZE);
  if (size < HUGE_PAGE_SIZE) {
    return static_cast<unsigned char *>(std::malloc(size));  // a small source: no gain
  }
  size = (size + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
  void *block = std::aligned_alloc(HUGE_PAGE_SIZE, size);
#ifdef MADV_HUGEPAGE
  if (block != nullptr) {
    madvise(block, size, MADV_HUGEPAGE);  // advice only: no harm when refused
  }
#endif
  return static_cast<unsigned char *>(block);
}

}  // namespace

int64_t pread_full(int fd, unsigned char *buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += n;
  }
  return done;
}

void read_cache_open(Stream *stream, int64_t file_size) {
  int64_t pages = (file_size + PAGE_SIZE - 1) / PAGE_SIZE;
  pages = pages < PAGE_TABLE_LIMIT ? pages : PAGE_TABLE_LIMIT;
  if (pages == 0) {
    return;
  }
  auto slots = static_cast<int32_t>(pages < READ_CACHE_PAGES ? pages : READ_CACHE_PAGES);
  // calloc leaves a large table's untouched parts unbacked, so only pages used cost.
  stream->page_slots =
      static_cast<int32_t *>(std::calloc(static_cast<size_t>(pages), sizeof(int32_t)));
  stream->slot_page =
      static_cast<int64_t *>(std::malloc(static_cast<size_t>(slots) * sizeof(int64_t)));
  stream->slot_length =
      static_cast<int64_t *>(std::malloc(static_cast<size_t>(slots) * sizeof(int64_t)));
  stream->slot_bytes = slot_block_new(slots);
  if (stream->page_slots == nullptr || stream->slot_page == nullptr ||
      stream->slot_length == nullptr || stream->slot_bytes == nullptr) {
    read_cache_release(stream);  // reads still work, one page at a time
    return;
  }
  stream->page_count = pages;
  stream->slot_count = slots;
}

void read_cache_release(Stream *stream) {
  std::free(stream->page_slots);
  std::free(stream->slot_page);
  std::free(stream->slot_length);
  std::free(stream->slot_bytes);
  stream->page_slots = nullptr;
  stream->slot_page = nullptr;
  stream->slot_length = nullptr;
  stream->slot_bytes = nullptr;
  stream->page_count = 0;
  stream->slot_count = 0;
}

void window_drop(Stream *stream) {
  stream->window = nullptr;
  stream->window_start = 0;
  stream->window_end = 0;
}

namespace {

void window_set(Stream *stream, const unsigned char *bytes, int64_t start, int64_t length) {
  stream->window = bytes;
  stream->window_start = start;
  stream->window_end = start + length;
}

// The slot for a page not yet cached: a fresh one while there are any, else the one
// holding the oldest page, which is given up. The slot is marked unread.
int32_t slot_take(Stream *stream, int64_t page) {
  int32_t slot = stream->slots_used;
  if (slot < stream->slot_count) {
    stream->slots_used++;
  } else {
    slot = stream->next_slot;
    stream->next_slot = (slot + 1) % stream->slot_count;
    stream->page_slots[stream->slot_page[slot]] = 0;  // the oldest page leaves the cache
  }
  stream->slot_page[slot] = page;
  stream->slot_length[slot] = -1;
  stream->page_slots[page] = slot + 1;
  return slot;
}

// Reads page `page` into bytes: its length, short at the file's end; -1 on failure.
int64_t page_read(Stream *stream, int64_t page, unsigned char *bytes) {
  int64_t start = page * PAGE_SIZE;
  int64_t room = INT64_MAX - start;  // the last page of all offsets is short
  return pread_full(stream->fd, bytes, room < PAGE_SIZE ? room : PAGE_SIZE, start);
}

// The page that holds the position, from the cache where the file's page can be kept,
// else read into the stream's own buffer. A page that failed to read is read again
// next time.
const unsigned char *page_load(Stream *stream, int64_t page, int64_t *length) {
  if (page >= stream->page_count) {
    *length = page_read(stream, page, stream->input);
    return stream->input;
  }
  int32_t slot = stream->page_slots[page] - 1;
  if (slot < 0) {
    slot = slot_take(stream, page);
  }
  unsigned char *bytes = stream->slot_bytes + static_cast<int64_t>(slot) * PAGE_SIZE;
  if (stream->slot_length[slot] < 0) {
    stream->slot_length[slot] = page_read(stream, page, bytes);
  }
  *length = stream->slot_length[slot];
  return bytes;
}

}  // namespace

bool window_load(Stream *stream) {
  int64_t page = stream->position / PAGE_SIZE;
  if (stream->window != nullptr && stream->window_start == page * PAGE_SIZE) {
    return true;  // a short page: the position lies past the file's end
  }
  int64_t length = 0;
  const unsigned char *bytes = page_load(stream, page, &length);
  if (length < 0) {
    window_drop(stream);
    stream->error = true;
    return false;
  }
  window_set(stream, bytes, page * PAGE_SIZE, length);
  return true;
}
