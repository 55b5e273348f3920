// The check of a mapping line that the general reader takes: lines that the format reads
// well enough but that a person rarely means, such as a remark without '>' (block 0 over
// block 0) or a number with text after it. Such a line is still applied as the format
// says; the run only warns of it.
#pragma once

#include <cstdint>

// What is odd about a mapping line, the first thing found, in the order below.
enum class LineOddity {
  none,               // every field is one whole number that fits, and nothing more
  no_delimiter,       // no '>' at all: two empty fields, block 0 to block 0
  empty_field,        // a field holds nothing but white space
  not_a_number,       // a field does not start with a number (abc, inf, "- 2")
  text_after_number,  // a field goes on after its number (7abc, "1 2", 0x)
  fraction_dropped,   // a field's number is not whole (7.9)
  too_large,          // a field's number lies outside 32 bits and wraps (99999999999)
  third_field,        // text after a second '>', which is ignored
};

struct LineCheck {
  LineOddity oddity;
  int32_t field;     // the field it concerns: 1 the source, 2 the destination; 0 the line
  const char *text;  // where that field starts in the line (the line for field 0)
  int32_t length;    // the field's length in bytes
};

// Checks one mapping line, its line end dropped, as the general reader reads it: split at
// the first '>' and the second, each field a number. Never reads past the line's zero
// byte. A line that the plain reader takes never has an oddity.
LineCheck check_mapping_line(const char *line);

// The warning's words for an oddity other than none, without the line's place or what it
// reads as, into buffer (size bytes, >= 1): "source field \"7abc\" has text after its
// number". The field is shown quoted, its control characters escaped, cut when long.
void describe_oddity(const LineCheck &check, char *buffer, int32_t size);
