// The models of the text helpers. Positions count from 1 here too, as in the rules.
#include "fuzz/text_model.h"

#include <vector>

namespace {

// Only a to z change, whatever the locale, so bytes above 127 match case-blind only when they are
// equal.
char upper_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool occurs_at(const std::string &text, const std::string &pattern, size_t at, bool case_blind) {
  // This bound keeps the loop inside text; an empty pattern passes it and occurs at any offset up
  // to the text's length.
  if (at + pattern.size() > text.size()) {
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    char a = text[at + i];
    char b = pattern[i];
    if (case_blind ? upper_case(a) != upper_case(b) : a != b) {
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t model_compare(const std::string &a, const std::string &b) {
  // std::string compares its bytes as unsigned, and a proper beginning is the smaller.
  int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string model_left_trim(const std::string &text, char c) {
  size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == c)) {
    ++first;
  }
  return text.substr(first);
}

std::string model_mid(const std::string &text, int64_t start, int64_t count) {
  auto length = static_cast<int64_t>(text.size());
  if (start < 1 || start > length) {
    return "";
  }
  // A negative count means everything from start on; a count too large needs no check, as substr
  // stops at the end.
  if (count < 0) {
    count = length - start + 1;
  }
  return text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
}

std::string model_before(const std::string &text, const std::string &pattern) {
  size_t at = text.find(pattern);
  return at == std::string::npos ? text : text.substr(0, at);
}

std::string model_remove_all(const std::string &text, const std::string &pattern) {
  std::string rest = text;
  // find would report an empty pattern at 0 forever and erase nothing, so the loop below would
  // never end.
  if (pattern.empty()) {
    return rest;
  }
  // The search restarts from the front after each cut, so a match formed by the cut goes too:
  // "aabb" without "ab" becomes "ab", then empty.
  for (size_t at = rest.find(pattern); at != std::string::npos; at = rest.find(pattern)) {
    rest.erase(at, pattern.size());
  }
  return rest;
}

int64_t model_count(const std::string &text, const std::string &pattern) {
  if (text.empty()) {
    return pattern.empty() ? 1 : 0;
  }
  int64_t count = 0;
  // Moving on one byte at a time counts overlapping matches: "aa" is in "aaaa" 3 times.
  for (size_t at = 0; at < text.size(); ++at) {
    count += occurs_at(text, pattern, at, false) ? 1 : 0;
  }
  return count;
}

int64_t model_find(const std::string &text, const std::string &pattern, int64_t start,
                   bool case_blind) {
  auto length = static_cast<int64_t>(text.size());
  if (pattern.empty() || start > length) {
    return 0;
  }
  for (int64_t position = start < 1 ? 1 : start; position <= length; ++position) {
    if (occurs_at(text, pattern, static_cast<size_t>(position - 1), case_blind)) {
      return position;
    }
  }
  return 0;
}

int64_t model_find_reverse(const std::string &text, const std::string &pattern, int64_t start) {
  if (pattern.empty() || pattern.size() > text.size()) {
    return 0;
  }
  auto last = static_cast<int64_t>(text.size() - pattern.size()) + 1;
  // A start of 0 or less, or past the last place the pattern fits, means that last place: 4 for
  // "ab" in "abcab".
  for (int64_t position = start <= 0 || start > last ? last : start; position >= 1; --position) {
    if (occurs_at(text, pattern, static_cast<size_t>(position - 1), false)) {
      return position;
    }
  }
  return 0;
}

// For field 2 of "a,b,c" the cut falls at offset 3, the prefix is "a,b", its last delimiter begins
// the tail ",b", and removing delimiters leaves "b".
std::string model_field_steps(const std::string &text, const std::string &delimiter, int64_t n) {
  int64_t count = model_count(text, delimiter);
  if (count == 0) {
    return "";
  }
  if (n == 1) {
    return model_before(text, delimiter);
  }
  if (n > count + 1) {
    return "";
  }
  auto cut = static_cast<int64_t>(text.size());
  int64_t seen = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    // Only the delimiter's first byte is counted here, while count holds whole matches; the two
    // can differ for longer delimiters.
    seen += text[at] == delimiter[0] ? 1 : 0;
    if (seen == n) {
      cut = static_cast<int64_t>(at);
      break;
    }
  }
  // The last field runs to the end of the text, even if stray first bytes of the delimiter made
  // the loop cut earlier.
  if (n == count + 1) {
    cut = static_cast<int64_t>(text.size());
  }
  std::string prefix = model_mid(text, 1, cut);
  std::string tail = model_mid(prefix, model_find_reverse(prefix, delimiter, 0), -1);
  return model_remove_all(tail, delimiter);
}

std::string model_field_split(const std::string &text, char delimiter, int64_t n) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == delimiter) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  auto count = static_cast<int64_t>(fields.size());
  if (count == 1) {
    return "";  // no delimiter, no fields
  }
  // Reading text[0] is in range, since two or more fields mean at least one delimiter. With n 0,
  // ",a" gives "a" but "a,b" gives nothing.
  if (n == 0 && text[0] != delimiter) {
    return "";
  }
  if (n <= 0) {
    return fields.back();
  }
  return n <= count ? fields[static_cast<size_t>(n - 1)] : "";
}
