// Comparison, trimming, cutting and searching of zero-terminated texts. Every text
// result is a fresh temporary of the ring; the arguments are never written.
#include "text/text.h"

#include <cstddef>
#include <cstring>

namespace {

int32_t text_length(const char *text) { return static_cast<int32_t>(strlen(text)); }

// The case map of the case-blind search: a to z become A to Z, nothing else changes.
unsigned char upper_case(char byte) {
  auto value = static_cast<unsigned char>(byte);
  return value >= 'a' && value <= 'z' ? static_cast<unsigned char>(value - ('a' - 'A')) : value;
}

// The first place at or after from where the pattern occurs through the case map.
const char *find_case_blind(const char *from, const char *pattern) {
  for (; *from != '\0'; ++from) {
    size_t i = 0;
    while (pattern[i] != '\0' && upper_case(from[i]) == upper_case(pattern[i])) {
      ++i;
    }
    if (pattern[i] == '\0') {
      return from;
    }
  }
  return nullptr;
}

// The first occurrence of a pattern, or nullptr; a one-byte pattern, the delimiter of
// every mapping line, is looked for as a byte.
const char *first_occurrence(const char *text, const char *pattern) {
  return pattern[0] != '\0' && pattern[1] == '\0' ? strchr(text, pattern[0])
                                                  : strstr(text, pattern);
}

}  // namespace

int32_t compare_text(const char *a, const char *b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  while (*x != '\0' && *x == *y) {
    ++x;
    ++y;
  }
  if (*x == *y) {
    return 0;
  }
  return *x < *y ? -1 : 1;
}

const char *left_trim(const char *text, char c) {
  if (*text == '\0') {
    return text;
  }
  int32_t length = text_length(text);
  const char *first = copy_to_temporary(text, length, length);
  // The terminator test keeps c = 0 from matching the end of the copy.
  while (*first != '\0' && (*first == ' ' || *first == c)) {
    ++first;
  }
  return first;
}

const char *left_text(const char *text, int32_t n) {
  int32_t length = text_length(text);
  int32_t kept = n <= 0 ? 0 : (n < length ? n : length);
  return copy_to_temporary(text, kept, length);
}

const char *mid_text(const char *text, int32_t start, int32_t count) {
  // strnlen looks no further than start bytes, so a start inside a long text costs little.
  if (start < 1 || strnlen(text, static_cast<size_t>(start)) < static_cast<size_t>(start)) {
    return copy_to_temporary(text, 0, 1);
  }
  const char *from = text + (start - 1);
  size_t rest = count < 0 ? strlen(from) : strnlen(from, static_cast<size_t>(count));
  auto taken = static_cast<int32_t>(rest);
  return copy_to_temporary(from, taken, taken > 0 ? taken : 1);
}

const char *text_before(const char *text, const char *pattern) {
  int32_t length = text_length(text);
  // An empty pattern occurs at position 1, so nothing comes before it.
  const char *hit = first_occurrence(text, pattern);
  int32_t kept = hit != nullptr ? static_cast<int32_t>(hit - text) : length;
  return copy_to_temporary(text, kept, length);
}

const char *remove_all(const char *text, const char *pattern) {
  int32_t length = text_length(text);
  // Not copy_to_temporary: the removals are made in this copy, so it must be writable.
  char *copy = temp_string(length);
  if (copy == nullptr) {
    return EMPTY_TEXT;
  }
  memcpy(copy, text, static_cast<size_t>(length));
  int32_t pattern_length = text_length(pattern);
  // Every search starts again at the beginning: a removal may join two halves into a
  // new occurrence before the place it was made.
  for (int32_t position = find_text(copy, pattern, 0, false); position != 0;
       position = find_text(copy, pattern, 0, false)) {
    char *hit = copy + (position - 1);
    int32_t after = length - (position - 1) - pattern_length;  // bytes after the occurrence
    memmove(hit, hit + pattern_length, static_cast<size_t>(after) + 1);
    length -= pattern_length;
  }
  return copy;
}

int32_t count_of(const char *text, const char *pattern) {
  if (*text == '\0') {
    return *pattern == '\0' ? 1 : 0;
  }
  int32_t count = 0;
  // Each search starts one byte after the first byte of the previous match, and none
  // starts at the terminator.
  for (const char *from = text; *from != '\0'; ++from) {
    from = first_occurrence(from, pattern);
    if (from == nullptr) {
      break;
    }
    ++count;
  }
  return count;
}

int32_t find_text(const char *text, const char *pattern, int32_t start, bool case_blind) {
  if (text == nullptr || pattern == nullptr || *pattern == '\0') {
    return 0;
  }
  if (start < 1) {
    start = 1;
  }
  // A start beyond the length: found without measuring more of the text than start bytes.
  if (strnlen(text, static_cast<size_t>(start)) < static_cast<size_t>(start)) {
    return 0;
  }
  const char *from = text + (start - 1);
  const char *hit = case_blind ? find_case_blind(from, pattern) : first_occurrence(from, pattern);
  return hit != nullptr ? static_cast<int32_t>(hit - text) + 1 : 0;
}

int32_t find_text_reverse(const char *text, const char *pattern, int32_t start) {
  if (text == nullptr || pattern == nullptr || *pattern == '\0') {
    return 0;
  }
  int32_t length = text_length(text);
  int32_t pattern_length = text_length(pattern);
  if (pattern_length > length) {
    return 0;
  }
  int32_t last = length - pattern_length + 1;
  int32_t position = start <= 0 || start > last ? last : start;
  for (; position >= 1; --position) {
    const char *place = text + (position - 1);
    if (*place == *pattern && memcmp(place, pattern, static_cast<size_t>(pattern_length)) == 0) {
      return position;
    }
  }
  return 0;
}
