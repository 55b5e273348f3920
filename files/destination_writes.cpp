// The writes every plan of the destination makes, and the fault of the first failure.
#include "files/destination_writes.h"

#include <algorithm>
#include <cstdlib>

#include "files/files.h"
#include "platform/platform.h"
#include "platform/signals.h"

bool keep_going(const OpenDestination *out) {
  if (out->progress.tick != nullptr) {
    out->progress.tick(out->progress.tick_context);
  }
  return !interrupt_requested();
}

void fail_as(DestinationFault *fault, DestinationFaultKind kind) {
  if (fault->kind == DestinationFaultKind::none) {
    fault->kind = kind;
    fault->system_error = kind == DestinationFaultKind::out_of_memory ? 0 : system_error_now();
  }
}

void fail(DestinationFault *fault) { fail_as(fault, DestinationFaultKind::write); }

void fail_for_memory(DestinationFault *fault) {
  fail_as(fault, DestinationFaultKind::out_of_memory);
}

namespace {

// Written in place, the old file's backup (or the guard's copy) is a copy at copy_to, made
// unnamed and named only once it is whole; a stopping signal that came meanwhile drops it,
// and an old backup stays.
bool keep_copy_as_backup(OpenDestination *out, const char *copy_to) {
  NewFile copy{};
  if (!copy_beside(*out->where, out->file, copy_to, &copy)) {
    fail_as(&out->fault, DestinationFaultKind::backup);
    return false;
  }
  if (interrupt_requested()) {
    discard_new_file(&copy, *out->where);
    return false;
  }
  if (put_in_place(&copy, *out->where, copy_to, nullptr, out->sync) != PlaceStep::done) {
    fail_as(&out->fault, DestinationFaultKind::backup);
    return false;
  }
  return true;
}

}  // namespace

bool claim(OpenDestination *out) {
  // Once only; a fault of it is the first there is, and stops every write after it.
  if (out->fault.kind == DestinationFaultKind::claim ||
      out->fault.kind == DestinationFaultKind::backup) {
    return false;
  }
  if (out->claimed) {
    return true;
  }
  // A stop asked for before the first write changes nothing.
  if (interrupt_requested()) {
    return false;
  }
  if (!out->regular) {
    out->claimed = true;
    return true;  // a device such as /dev/null has no length
  }
  // So is the guard's, for an old file emptied before the run could weigh it.
  const char *copy_to = out->backup != nullptr ? out->backup : out->guard;
  if (!out->replacing && copy_to != nullptr) {
    if (!keep_copy_as_backup(out, copy_to)) {
      return false;
    }
    out->guard_taken = out->backup == nullptr;
  }
  out->claimed = true;
  if (!out->replacing) {
    mark_incomplete(out->file, true);
    out->first_write_due = true;
  }
  if (out->narrowed_mode >= 0) {
    set_permission_bits(out->file, static_cast<unsigned>(out->narrowed_mode));
  }
  if (out->keeps_old_bytes) {
    return true;
  }
  mark_sparse(out->file);
  // A file that is empty already, as a new one is, is left alone: emptying it would
  // make the file system write all of it out at the close, as it does for a file
  // replaced by truncation, at a cost of seconds for a large destination.
  out->length_set = 0;
  if (regular_file_size(out->file) != 0 && !set_file_length(out->file, 0)) {
    fail_as(&out->fault, DestinationFaultKind::claim);
    return false;
  }
  return true;
}

bool length_set(OpenDestination *out) {
  if (!claim(out)) {
    return false;
  }
  if (!out->regular || out->end <= out->length_set) {
    return true;
  }
  if (!set_file_length(out->file, out->end)) {
    fail(&out->fault);
    return false;
  }
  out->length_set = out->end;
  return true;
}

namespace {

void progress_to(OpenDestination *out, int64_t offset) {
  if (out->progress.finishing) {
    out->progress.done = std::min(out->progress.total, std::max(out->progress.done, offset));
    progress_made_to(out, offset);
  }
}

}  // namespace

void progress_made_to(OpenDestination *out, int64_t offset) {
  if (out->progress.finishing) {
    out->progress.made = std::min(out->progress.total, std::max(out->progress.made, offset));
  }
}

bool write_range(OpenDestination *out, const unsigned char *bytes, int64_t offset, int64_t count) {
  int64_t largest = std::max<int64_t>(PAGE, out->largest_write);
  while (count > 0) {
    // The look for a stop comes before the file is made ready, and not between its
    // emptying and its first write.
    if ((!out->first_write_due && !keep_going(out)) || !claim(out)) {
      return false;
    }
    int64_t n = std::min(count, largest);
    struct iovec iov = {.iov_base = const_cast<unsigned char *>(bytes),
                        .iov_len = static_cast<size_t>(n)};
    if (!pwritev_full(out->file, &iov, 1, offset)) {
      fail(&out->fault);
      return false;
    }
    out->first_write_due = false;
    bytes += n;
    offset += n;
    count -= n;
    progress_to(out, offset);
  }
  return true;
}

bool pages_write(OpenDestination *out, const unsigned char *bytes, int64_t offset,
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
    int64_t stop = std::min(page << PAGE_SHIFT, out->end - offset);
    if (stop > start && !write_range(out, bytes + start, offset + start, stop - start)) {
      return false;
    }
  }
  return true;
}

bool read_back(OpenDestination *out, unsigned char *bytes, int64_t offset, int64_t count) {
  int64_t length = pread_full(out->file, bytes, count, offset);
  if (length < 0) {
    fail(&out->fault);
    return false;
  }
  std::fill(bytes + length, bytes + count, 0);
  return true;
}
