// What every plan of the destination calls: the emptying of the old file, its length,
// the writes themselves with a look for a stopping signal before each, the read back of
// what an earlier round wrote, and the account of the plans' memory. Nothing here calls
// a plan.
#include <algorithm>
#include <cstdlib>

#include "files/destination_internal.h"
#include "platform/io_vector.h"
#include "platform/signals.h"

bool keep_going(const DestinationFile *destination) {
  if (destination->tick != nullptr) {
    destination->tick();
  }
  return !interrupt_requested();
}

void fail(DestinationFile *destination) {
  if (!destination->error && destination->system_error == 0) {
    destination->system_error = system_error_now();
  }
  destination->error = true;
}

void fail_for_memory(DestinationFile *destination) {
  destination->error = true;
  destination->out_of_memory = true;
}

bool claim(DestinationFile *destination) {
  if (destination->claimed) {
    return !destination->claim_failed;
  }
  destination->claimed = true;
  if (!destination->regular) {
    return true;  // a device such as /dev/null has no length
  }
  // Written in place, the old file's backup is a copy made before it is emptied.
  if (!destination->replacing && destination->backup != nullptr &&
      !copy_whole(destination->path, destination->backup)) {
    destination->place_failed = PlaceStep::backup;
    destination->claim_failed = true;
    destination->system_error = system_error_now();
    destination->error = true;
    return false;
  }
  mark_sparse(destination->file);
  // A file that is empty already, as a new one is, is left alone: emptying it would
  // make the file system write all of it out at the close, as it does for a file
  // replaced by truncation, at a cost of seconds for a large destination.
  destination->length_set = 0;
  if (regular_file_size(destination->file) != 0 && !set_file_length(destination->file, 0)) {
    destination->claim_failed = true;
    destination->system_error = system_error_now();
    destination->error = true;
    return false;
  }
  return true;
}

bool length_set(DestinationFile *destination) {
  if (!claim(destination)) {
    return false;
  }
  if (!destination->regular || destination->end <= destination->length_set) {
    return true;
  }
  if (!set_file_length(destination->file, destination->end)) {
    destination->system_error = system_error_now();
    return false;
  }
  destination->length_set = destination->end;
  return true;
}

namespace {

void progress_to(DestinationFile *destination, int64_t offset) {
  if (destination->finishing) {
    destination->progress_done =
        std::min(destination->progress_total, std::max(destination->progress_done, offset));
    progress_made_to(destination, offset);
  }
}

}  // namespace

void progress_made_to(DestinationFile *destination, int64_t offset) {
  if (destination->finishing) {
    destination->progress_made =
        std::min(destination->progress_total, std::max(destination->progress_made, offset));
  }
}

bool write_range(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 int64_t count) {
  if (!claim(destination)) {
    return false;
  }
  int64_t largest = std::max<int64_t>(PAGE, destination->limits.largest_write);
  while (count > 0) {
    if (!keep_going(destination)) {
      return false;
    }
    int64_t n = std::min(count, largest);
    struct iovec iov = {.iov_base = const_cast<unsigned char *>(bytes),
                        .iov_len = static_cast<size_t>(n)};
    if (!pwritev_full(destination->file, &iov, 1, offset)) {
      destination->system_error = system_error_now();
      return false;
    }
    bytes += n;
    offset += n;
    count -= n;
    progress_to(destination, offset);
  }
  return true;
}

bool iovecs_write(DestinationFile *destination, struct iovec *iov, int count, int64_t offset) {
  if (!claim(destination) || !keep_going(destination)) {
    return false;
  }
  int64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    bytes += static_cast<int64_t>(iov[i].iov_len);
  }
  if (!pwritev_full(destination->file, iov, count, offset)) {
    destination->system_error = system_error_now();
    return false;
  }
  progress_to(destination, offset + bytes);
  return true;
}

bool pages_write(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 const unsigned char *touched, int64_t pages) {
  int64_t page = 0;
  while (page < pages) {
    if (touched[page] == 0) {
      ++page;
      continue;
    }
    int64_t first = page;
    while (page < pages && touched[page] != 0) {
      ++page;
    }
    int64_t start = first << PAGE_SHIFT;
    int64_t stop = std::min(page << PAGE_SHIFT, destination->end - offset);
    if (stop > start && !write_range(destination, bytes + start, offset + start, stop - start)) {
      return false;
    }
  }
  return true;
}

bool read_back(DestinationFile *destination, unsigned char *bytes, int64_t offset, int64_t count) {
  int64_t length = pread_full(destination->file, bytes, count, offset);
  if (length < 0) {
    destination->system_error = system_error_now();
    return false;
  }
  std::fill(bytes + length, bytes + count, 0);
  return true;
}

bool memory_take(DestinationFile *destination, int64_t bytes) {
  if (bytes > memory_left(destination)) {
    return false;
  }
  destination->memory_taken += bytes;
  destination->memory_peak = std::max(destination->memory_peak, destination->memory_taken);
  return true;
}

void memory_give_back(DestinationFile *destination, int64_t bytes) {
  destination->memory_taken -= bytes;
}

int64_t memory_left(const DestinationFile *destination) {
  return destination->limits.destination_memory - destination->memory_taken;
}

unsigned char *buffer_new(DestinationFile *destination, int64_t bytes) {
  if (!memory_take(destination, bytes)) {
    return nullptr;
  }
  unsigned char *buffer = big_block_new(static_cast<size_t>(bytes));
  if (buffer == nullptr) {
    memory_give_back(destination, bytes);
  }
  return buffer;
}

void buffer_free(DestinationFile *destination, unsigned char *buffer, int64_t bytes) {
  if (buffer != nullptr) {
    big_block_free(buffer, static_cast<size_t>(bytes));
    memory_give_back(destination, bytes);
  }
}
