// The text helpers and the temporary ring their results live in.
#include "text/text.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/command_line.h"

// Two tests belong to one kind of build each: the one that runs out of memory cannot run
// under AddressSanitizer, whose allocator ends the process when memory runs out, and
// the one that needs AddressSanitizer to catch a stray write runs only under it. Each is
// left out of the other build, so that neither shows there as skipped.
#if defined(__SANITIZE_ADDRESS__)
#define TEXT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEXT_TEST_SANITIZED 1
#endif
#endif
#ifndef TEXT_TEST_SANITIZED
#define TEXT_TEST_SANITIZED 0
#endif

namespace {

// Shows a text with its control and high bytes escaped, for failure messages.
std::string shown(const char *text) { return testing::PrintToString(std::string(text)); }

// --- field_at ---

struct FieldRow {
  const char *text;
  const char *fields[3];  // n = 1, 2, 3
};

// clang-format off
const FieldRow kFieldRows[] = {
    {"12>34",   {"12", "34", ""}},
    {"1>2>3",   {"1", "2", "3"}},
    {"5>7>9",   {"5", "7", "9"}},
    {"12>",     {"12", "", ""}},
    {">34",     {"", "34", ""}},
    {">>5",     {"", "", "5"}},
    {"a>>b",    {"a", "", "b"}},
    {" 5 > 7 ", {" 5 ", " 7 ", ""}},
    {"abc",     {"", "", ""}},  // no delimiter: no fields, not one field holding the text
    {"",        {"", "", ""}},
    {">",       {"", "", ""}},
};
// clang-format on

TEST(FieldAt, SplitsAtTheDelimiter) {
  for (const FieldRow &row : kFieldRows) {
    for (int32_t n = 1; n <= 3; ++n) {
      SCOPED_TRACE(shown(row.text) + " field " + std::to_string(n));
      EXPECT_STREQ(field_at(row.text, ">", n), row.fields[n - 1]);
    }
  }
}

struct FieldCase {
  const char *text;
  const char *delimiter;
  int32_t n;
  const char *field;
};

const FieldCase kFieldCases[] = {
    // Field numbers below 1: n = 0 is empty unless the text starts with the
    // delimiter's first byte; a negative n is the last field.
    {"12>34", ">", 0, ""},
    {"12>34", ">", -1, "34"},
    {">34>5", ">", 0, "5"},
    {">34>5", ">", -1, "5"},
    {"12>34", ">", INT32_MIN, "34"},
    {"12>34", ">", INT32_MAX, ""},
    {"1>2>3", ">", 4, ""},
    // A longer delimiter: the cut is found by its first byte alone.
    {"a::b", "::", 1, "a"},
    {"a::b", "::", 2, "b"},
    {"a::b", "::", 3, ""},
    {"a::b::c", "::", 1, "a"},
    {"a::b::c", "::", 2, ""},
    {"a::b::c", "::", 3, "c"},
    {"a::b::c", "::", 4, ""},
    // Bytes of 0x80 and above are ordinary bytes, as delimiter and as content.
    {"\xe9t\xe9\xff\xa0", "\xff", 1, "\xe9t\xe9"},
    {"\xe9t\xe9\xff\xa0", "\xff", 2, "\xa0"},
};

TEST(FieldAt, FieldNumbersAndLongDelimiters) {
  for (const FieldCase &c : kFieldCases) {
    SCOPED_TRACE(shown(c.text) + " at " + shown(c.delimiter) + " field " + std::to_string(c.n));
    EXPECT_STREQ(field_at(c.text, c.delimiter, c.n), c.field);
  }
}

// --- the other helpers ---

struct MidCase {
  int32_t start;
  int32_t count;
  const char *result;
};

const MidCase kMidCases[] = {
    {2, 3, "bcd"},      {5, 10, "ef"},       {3, -1, "cdef"},  {6, 0, ""},  {0, 2, ""},
    {7, 1, ""},         {-4, 1, ""},         {1, 6, "abcdef"}, {6, 1, "f"}, {2, INT32_MAX, "bcdef"},
    {INT32_MAX, 1, ""}, {INT32_MIN, -1, ""},
};

TEST(MidText, CutsFromStartForCount) {
  for (const MidCase &c : kMidCases) {
    SCOPED_TRACE("from " + std::to_string(c.start) + " for " + std::to_string(c.count));
    EXPECT_STREQ(mid_text("abcdef", c.start, c.count), c.result);
  }
  EXPECT_STREQ(mid_text("", 1, 1), "");
}

struct LeftCase {
  int32_t n;
  const char *result;
};

TEST(LeftText, KeepsTheFirstBytes) {
  // A negative n, like 0, keeps nothing.
  const LeftCase cases[] = {{2, "ab"}, {3, "abc"}, {99, "abc"}, {0, ""}, {-1, ""}, {INT32_MIN, ""}};
  for (const LeftCase &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_STREQ(left_text("abc", c.n), c.result);
  }
  EXPECT_STREQ(left_text("", 5), "");
}

struct FindCase {
  const char *text;
  const char *pattern;
  int32_t start;
  bool case_blind;
  int32_t position;
};

const FindCase kFindCases[] = {
    {"abcabc", "bc", 0, false, 2},
    {"abcabc", "bc", -5, false, 2},
    {"abcabc", "bc", 1, false, 2},
    {"abcabc", "bc", 3, false, 5},
    {"abcabc", "bc", 5, false, 5},
    {"abcabc", "bc", 6, false, 0},
    {"abcabc", "bc", 7, false, 0},
    {"abcabc", "bc", INT32_MAX, false, 0},
    {"abcabc", "c", 6, false, 6},
    {"abcabc", "", 0, false, 0},
    {"", "a", 0, false, 0},
    {"", "", 0, false, 0},
    {"abc", "abcd", 0, false, 0},
    {"aXbx", "X", 0, true, 2},
    {"aXbx", "x", 0, true, 2},
    {"aXbx", "x", 0, false, 4},
    {"aXbx", "x", 3, true, 4},
    {"abcABC", "ABC", 0, false, 4},
    // Only a to z are folded: not the neighbours of the letters, not bytes >= 0x80.
    {"[@", "{`", 0, true, 0},
    {"\xe0", "\xc0", 0, true, 0},
    {"x\xe0", "\xe0", 0, true, 2},
};

TEST(FindText, FindsTheFirstOccurrenceFromStart) {
  for (const FindCase &c : kFindCases) {
    SCOPED_TRACE(shown(c.pattern) + " in " + shown(c.text) + " from " + std::to_string(c.start) +
                 (c.case_blind ? " case-blind" : ""));
    EXPECT_EQ(find_text(c.text, c.pattern, c.start, c.case_blind), c.position);
  }
  EXPECT_EQ(find_text(nullptr, "a", 0, false), 0);
  EXPECT_EQ(find_text("a", nullptr, 0, false), 0);
}

struct ReverseCase {
  const char *text;
  const char *pattern;
  int32_t start;
  int32_t position;
};

const ReverseCase kReverseCases[] = {
    {"abcabc", "bc", 0, 5},  {"abcabc", "bc", 99, 5}, {"abcabc", "bc", 5, 5},
    {"abcabc", "bc", 4, 2},  {"abcabc", "bc", 2, 2},  {"abcabc", "bc", 1, 0},
    {"abcabc", "bc", -3, 5}, {"aaa", "aa", 0, 2},     {"abc", "abcd", 0, 0},
    {"abc", "abc", 0, 1},    {"abc", "", 0, 0},       {"", "a", 0, 0},
};

TEST(FindTextReverse, FindsTheLastOccurrenceUpToStart) {
  for (const ReverseCase &c : kReverseCases) {
    SCOPED_TRACE(shown(c.pattern) + " in " + shown(c.text) + " from " + std::to_string(c.start));
    EXPECT_EQ(find_text_reverse(c.text, c.pattern, c.start), c.position);
  }
  EXPECT_EQ(find_text_reverse(nullptr, "a", 0), 0);
  EXPECT_EQ(find_text_reverse("a", nullptr, 0), 0);
}

struct PatternCase {
  const char *text;
  const char *pattern;
  const char *result;
};

TEST(CountOf, CountsOverlappingOccurrences) {
  struct CountCase {
    const char *text;
    const char *pattern;
    int32_t count;
  };
  const CountCase cases[] = {
      {"aaa", "aa", 2}, {">>", ">", 2},  {"a>", ">", 1},    {"", ">", 0},     {"abc", "", 3},
      {"", "", 1},      {"abc", ">", 0}, {"aaaa", "aa", 3}, {"ab", "abc", 0}, {"a::b::c", "::", 2},
  };
  for (const CountCase &c : cases) {
    SCOPED_TRACE(shown(c.pattern) + " in " + shown(c.text));
    EXPECT_EQ(count_of(c.text, c.pattern), c.count);
  }
}

TEST(RemoveAll, RemovesEveryOccurrenceAndThoseRemovalsBringTogether) {
  const PatternCase cases[] = {
      {"aabb", "ab", ""},  {"aaa", "aa", "a"},    {"a>>b", ">", "ab"}, {"abc", "", "abc"},
      {"abc", "x", "abc"}, {"xabcx", "x", "abc"}, {"", "x", ""},       {"aaabbbc", "ab", "c"},
  };
  for (const PatternCase &c : cases) {
    SCOPED_TRACE(shown(c.pattern) + " from " + shown(c.text));
    EXPECT_STREQ(remove_all(c.text, c.pattern), c.result);
  }
}

TEST(TextBefore, CutsBeforeTheFirstOccurrence) {
  const PatternCase cases[] = {
      {"ab>cd>e", ">", "ab"}, {"abc", ">", "abc"}, {"abc", "", ""},
      {"a::b", "::", "a"},    {">x", ">", ""},     {"", ">", ""},
  };
  for (const PatternCase &c : cases) {
    SCOPED_TRACE(shown(c.text) + " before " + shown(c.pattern));
    EXPECT_STREQ(text_before(c.text, c.pattern), c.result);
  }
}

TEST(LeftTrim, SkipsSpacesAndTheGivenByteInAnyMixture) {
  struct TrimCase {
    const char *text;
    char c;
    const char *result;
  };
  const TrimCase cases[] = {
      {"  xx  ", ' ', "xx  "}, {"\t x", '\t', "x"}, {"  \tx", ' ', "\tx"}, {"++  +a b", '+', "a b"},
      {"   ", ' ', ""},        {"++", '+', ""},     {"  x", '\0', "x"},    {"\t x", '\0', "\t x"},
      {"  ", '\0', ""},        {"x  ", ' ', "x  "},
  };
  for (const TrimCase &c : cases) {
    SCOPED_TRACE(shown(c.text) + " less byte " + std::to_string(c.c));
    EXPECT_STREQ(left_trim(c.text, c.c), c.result);
  }
}

TEST(CompareText, ComparesBytesAsUnsigned) {
  struct CompareCase {
    const char *a;
    const char *b;
    int32_t result;
  };
  const CompareCase cases[] = {
      {"a", "b", -1},       {"b", "a", 1},    {"ab", "a", 1},        {"a", "ab", -1},
      {"", "", 0},          {"", "a", -1},    {"abc", "abc", 0},     {"\x80", "\x7f", 1},
      {"\x7f", "\x80", -1}, {"\xff", "a", 1}, {"a\xff", "a\x01", 1},
  };
  for (const CompareCase &c : cases) {
    SCOPED_TRACE(shown(c.a) + " against " + shown(c.b));
    EXPECT_EQ(compare_text(c.a, c.b), c.result);
  }
}

// --- where results live ---

// Each helper that yields a text hands it out as its last temporary, whether the
// result is empty or not, and leaves its argument as it was.
struct FreshResultCase {
  const char *name;
  const char *(*call)(const char *text);
};

const FreshResultCase kFreshResultCases[] = {
    {"left_text", [](const char *text) { return left_text(text, 3); }},
    {"left_text of nothing", [](const char *text) { return left_text(text, 0); }},
    {"mid_text", [](const char *text) { return mid_text(text, 1, -1); }},
    {"mid_text outside the text", [](const char *text) { return mid_text(text, 99, 1); }},
    {"text_before", [](const char *text) { return text_before(text, ">"); }},
    {"text_before, not found", [](const char *text) { return text_before(text, "#"); }},
    {"remove_all", [](const char *text) { return remove_all(text, ">"); }},
    {"remove_all of nothing", [](const char *text) { return remove_all(text, ""); }},
    {"field_at first", [](const char *text) { return field_at(text, ">", 1); }},
    {"field_at last", [](const char *text) { return field_at(text, ">", 2); }},
    {"field_at beyond the last", [](const char *text) { return field_at(text, ">", 9); }},
    {"field_at without the delimiter", [](const char *text) { return field_at(text, "#", 1); }},
};

TEST(TextResults, AreTheNewestTemporaryAndLeaveTheArgument) {
  for (const FreshResultCase &c : kFreshResultCases) {
    SCOPED_TRACE(c.name);
    char text[] = "12 > 34";
    const char *result = c.call(text);
    EXPECT_EQ(result, temp_ring.slots[temp_ring.last_slot]);
    EXPECT_STREQ(text, "12 > 34");
  }
}

TEST(TextResults, LeftTrimPointsIntoItsCopyOrReturnsAnEmptyArgument) {
  char text[] = "  x ";
  const char *trimmed = left_trim(text, ' ');
  EXPECT_EQ(trimmed, temp_ring.slots[temp_ring.last_slot] + 2);
  EXPECT_STREQ(trimmed, "x ");
  EXPECT_STREQ(text, "  x ");

  const char *untouched = left_trim(text + 2, ' ');
  EXPECT_EQ(untouched, temp_ring.slots[temp_ring.last_slot]);

  const char *empty = "";
  EXPECT_EQ(left_trim(empty, ' '), empty);
}

TEST(TextResults, CommandTextIsACopyOfTheCommandLine) {
  set_command_line_text("prog map.txt");
  for (int32_t n : {-1, 0, 1, 2}) {
    SCOPED_TRACE(n);
    const char *result = command_text(n);
    EXPECT_EQ(result, temp_ring.slots[temp_ring.last_slot]);
  }
  EXPECT_STREQ(command_line(), "prog map.txt");
  set_command_line_text("");
}

// --- the ring ---

TEST(TempRing, HandsOutZeroFilledBlocksWithSlack) {
  // Scribble over a whole round of blocks first, so that a recycled block that is
  // not cleared shows.
  for (int32_t i = 0; i < TEMP_RING_SLOTS; ++i) {
    char *block = temp_string(64);
    ASSERT_NE(block, nullptr);
    memset(block, 'x', 64 + TEMP_SLACK);
  }
  for (int32_t length : {64, 0, -5}) {
    SCOPED_TRACE(length);
    const char *block = temp_string(length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block, temp_ring.slots[temp_ring.last_slot]);
    int32_t size = (length > 0 ? length : 0) + TEMP_SLACK;
    for (int32_t i = 0; i < size; ++i) {
      ASSERT_EQ(block[i], '\0') << "byte " << i;
    }
  }
  EXPECT_FALSE(temp_ring.allocation_failed);
}

TEST(TempRing, AResultOutlives2047FurtherHandOuts) {
  const char *field = field_at("12>34 long enough to tell apart", ">", 2);
  int32_t slot = temp_ring.last_slot;
  for (int32_t i = 0; i < TEMP_RING_SLOTS - 1; ++i) {
    ASSERT_NE(temp_string(40), nullptr);
  }
  EXPECT_STREQ(field, "34 long enough to tell apart");
  EXPECT_EQ(temp_ring.slots[slot], field);
  temp_string(0);  // the 2048th: reuses the slot and releases the field
  EXPECT_EQ(temp_ring.last_slot, slot);
}

// Puts the ring back as it is at process start: every slot empty, last_slot 0.
void empty_the_ring() {
  for (char *slot : temp_ring.slots) {
    free(slot);
  }
  temp_ring = TempRing{};
}

class TempRingFromStart : public testing::Test {
 protected:
  void SetUp() override { empty_the_ring(); }
};

// A release that is missed shows as a leak under LeakSanitizer.
TEST_F(TempRingFromStart, GoesRoundFromSlotOneToSlotZero) {
  char *first = temp_string(4);
  ASSERT_NE(first, nullptr);
  strcpy(first, "one");
  EXPECT_EQ(temp_ring.last_slot, 1);
  EXPECT_EQ(temp_ring.slots[1], first);
  EXPECT_EQ(temp_ring.slots[0], nullptr);

  for (int32_t handed_out = 2; handed_out < TEMP_RING_SLOTS; ++handed_out) {
    temp_string(0);
  }
  EXPECT_EQ(temp_ring.last_slot, TEMP_RING_SLOTS - 1);
  char *last = temp_string(0);  // the 2048th
  EXPECT_EQ(temp_ring.last_slot, 0);
  EXPECT_EQ(temp_ring.slots[0], last);
  EXPECT_STREQ(first, "one");
  EXPECT_EQ(temp_ring.slots[1], first);

  char *next = temp_string(0);  // slot 1 again, releasing the first
  EXPECT_EQ(temp_ring.last_slot, 1);
  EXPECT_EQ(temp_ring.slots[1], next);
}

// The promise every helper's result rests on: a temporary keeps its text while 2047
// further ones are handed out, whatever their sizes, from the first hand-out on and
// through every turn of the ring; only the 2048th further hand-out ends it.
TEST_F(TempRingFromStart, EveryTemporaryKeepsItsTextUntilThe2048thFurtherHandOut) {
  constexpr int32_t HAND_OUTS = 3 * TEMP_RING_SLOTS + 5;
  // Sizes that change from turn to turn, so that slots keep, replace and grow blocks;
  // each text starts with its number, so that no two are alike.
  auto length_of = [](int32_t i) { return 8 + (i * 37 + i / TEMP_RING_SLOTS * 101) % 300; };
  auto text_of = [&](int32_t i) {
    std::string text = std::to_string(i) + std::string(300, '.');
    return text.substr(0, static_cast<size_t>(length_of(i)));
  };
  std::vector<char *> handed_out;
  for (int32_t i = 0; i < HAND_OUTS; ++i) {
    if (i >= TEMP_RING_SLOTS) {
      int32_t oldest = i - TEMP_RING_SLOTS;  // 2047 hand-outs ago; the next one ends it
      ASSERT_EQ(std::string(handed_out[static_cast<size_t>(oldest)]), text_of(oldest))
          << "temporary " << oldest << " before hand-out " << i;
    }
    char *temporary = temp_string(length_of(i));
    ASSERT_NE(temporary, nullptr);
    std::string text = text_of(i);
    memcpy(temporary, text.c_str(), text.size() + 1);
    handed_out.push_back(temporary);
  }
}

// Windows has no limit of the address space to run out of memory with.
#if !TEXT_TEST_SANITIZED && !defined(_WIN32)

// Caps the address space at nothing more and takes every block malloc still has, so
// that from then on no allocation succeeds. Only for a child process that ends soon.
void use_up_memory() {
  volatile char stack_room[256 * 1024];  // grow the stack now: it cannot grow later
  for (size_t i = 0; i < sizeof stack_room; i += 1024) {
    stack_room[i] = 1;
  }
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = 0;
  setrlimit(RLIMIT_AS, &limit);
  // Through a volatile, so that no optimiser takes the calls for unused and drops them.
  void *volatile block = nullptr;
  for (size_t size = size_t{1} << 20; size > 0; size /= 2) {
    do {
      block = malloc(size);
    } while (block != nullptr);
  }
}

// The exit code names the first check that failed.
void check_helpers_without_memory() {
  set_command_line_text("prog map.txt");
  empty_the_ring();  // so that every hand-out needs a new block
  use_up_memory();
  int code = 0;
  auto check = [&code](bool holds, int number) {
    if (code == 0 && !holds) {
      code = number;
    }
  };
  auto failed_with_empty_text = [](const char *result) {
    bool failed = temp_ring.allocation_failed && result != nullptr && *result == '\0';
    temp_ring.allocation_failed = false;
    return failed;
  };
  const char *block = temp_string(10);
  check(block == nullptr && temp_ring.slots[temp_ring.last_slot] == nullptr, 1);
  check(failed_with_empty_text(block == nullptr ? "" : "not empty"), 2);
  check(failed_with_empty_text(left_trim("  x", ' ')), 3);
  check(failed_with_empty_text(mid_text("abc", 1, 2)), 4);
  check(failed_with_empty_text(remove_all("abc", "b")), 5);
  check(failed_with_empty_text(field_at("12>34", ">", 2)), 6);
  check(failed_with_empty_text(command_text(-1)), 7);
  check(failed_with_empty_text(command_text(1)), 8);
  std::_Exit(code);
}

TEST(TempRingDeathTest, WithoutMemoryHelpersGiveTheEmptyTextAndRecordIt) {
  EXPECT_EXIT(check_helpers_without_memory(), testing::ExitedWithCode(0), "");
}

#endif  // !TEXT_TEST_SANITIZED && !defined(_WIN32)

}  // namespace

#if TEXT_TEST_SANITIZED

namespace {

// A slot keeps a larger block for its next turn; the part past the new temporary must
// still count as outside it, so that AddressSanitizer reports a write there.
void write_past_a_reused_temporary() {
  empty_the_ring();
  temp_string(1000);
  for (int32_t i = 1; i < TEMP_RING_SLOTS; ++i) {
    temp_string(0);
  }
  char *small = temp_string(4);  // the slot of the 1000-byte block again
  volatile char *past = small + 4 + TEMP_SLACK;
  *past = 'x';
  std::_Exit(0);
}

TEST(TempRingDeathTest, WriteJustPastAReusedTemporaryIsCaught) {
  EXPECT_DEATH(write_past_a_reused_temporary(), "AddressSanitizer");
}

}  // namespace

#endif  // TEXT_TEST_SANITIZED
