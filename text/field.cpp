// Splitting a text into fields at a delimiter. A field is what the other helpers make
// of the text, chained in fixed steps: count_of for the number of delimiters,
// text_before for field 1, then a cut found by counting the delimiter's first byte,
// mid_text up to the cut, find_text_reverse for the last delimiter before it, mid_text
// from there, and remove_all. So a field has those helpers' results to the byte, and a
// delimiter of several bytes splits as that byte count says: with "::" the text
// a::b::c gives a, the empty text and c.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "text/text.h"

namespace {

constexpr size_t WORK_ON_STACK = 2048;  // a script line, its terminator included

// The number of bytes before the byte at which the count of the delimiter's first
// byte, counted up to and including that byte, reaches n; length when it never does.
int32_t cut_before_field(const char *text, char first, int32_t n, int32_t length) {
  int32_t count = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] == first) {
      ++count;
    }
    if (count == n) {
      return i;
    }
  }
  return length;
}

// Copies a piece of the given length and its terminator into work. A helper that could
// not have a block returns the empty text instead, which is copied as it is.
void copy_piece(char *work, const char *piece, int32_t length) {
  if (temp_ring.allocation_failed) {
    strcpy(work, piece);
    return;
  }
  memcpy(work, piece, static_cast<size_t>(length) + 1);
}

// The first cut bytes, from their last delimiter on, less every delimiter. work has
// room for the whole text and holds the prefix, then that last piece of it. Each
// piece's length is known from where it was cut, so it is copied without a rescan.
const char *last_piece_before(const char *text, const char *delimiter, int32_t cut, char *work) {
  copy_piece(work, mid_text(text, 1, cut), cut);
  int32_t last = find_text_reverse(work, delimiter, 0);
  copy_piece(work, mid_text(work, last, -1), last > 0 ? cut - last + 1 : 0);
  return remove_all(work, delimiter);
}

// The work buffer for a text of the given length: on the stack for a line of a
// script, a block of its own for anything longer. nullptr when no block can be had.
char *work_buffer(char *on_stack, size_t room, int32_t length) {
  size_t size = static_cast<size_t>(length) + 1;
  if (size <= room) {
    memset(on_stack, 0, size);
    return on_stack;
  }
  return static_cast<char *>(calloc(size, 1));
}

}  // namespace

const char *field_at(const char *text, const char *delimiter, int32_t n) {
  auto length = static_cast<int32_t>(strlen(text));
  char on_stack[WORK_ON_STACK];
  char *work = work_buffer(on_stack, sizeof on_stack, length);
  if (work == nullptr) {
    temp_ring.allocation_failed = true;
    return EMPTY_TEXT;
  }
  int64_t count = count_of(text, delimiter);  // 64 bits, so that count + 1 cannot overflow
  const char *field = EMPTY_TEXT;
  int32_t room = 1;
  // A text without the delimiter has no fields at all.
  if (count > 0 && n == 1) {
    field = text_before(text, delimiter);
    room = length;
  } else if (count > 0 && n <= count + 1) {
    int32_t cut = n == count + 1 ? length : cut_before_field(text, *delimiter, n, length);
    field = last_piece_before(text, delimiter, cut, work);
    room = length;
  }
  // The field lies in temporaries, never in work, and is never longer than the text, so
  // it fits the room asked for.
  const char *result = copy_to_temporary(field, static_cast<int32_t>(strlen(field)), room);
  if (work != on_stack) {
    free(work);
  }
  return result;
}
