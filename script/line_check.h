// The general reader of a mapping line, each field read once into its block index and
// what is odd about it, and the check of lines that the format reads well enough but
// that a person rarely means, such as a remark without '>' (block 0 over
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

// What a field of a mapping line reads as: its block index, as read_number gives it, and
// what is odd about it (none, empty_field, not_a_number, text_after_number,
// fraction_dropped or too_large), from the one reading of the field.
struct FieldReading {
  int32_t index;
  LineOddity oddity;
};

// Reads a field: white space, one optional sign directly before the number, then a
// decimal or 0x hexadecimal floating number, inf or nan; the rest of the field only for
// what is odd about it.
FieldReading read_field(const char *field);

// The line's check from its two fields, as field_at gives them, each read by read_field:
// no '>' at all, else the first field's oddity, the second's, or text after a second
// '>'. The check points into line, whose fields they are.
LineCheck check_fields(const char *line, const char *source_field, FieldReading source,
                       const char *destination_field, FieldReading destination);

// The same for a whole line, its line end dropped, split here by field_at. Never reads
// past the line's zero byte. A line that the plain reader takes never has an oddity.
LineCheck check_mapping_line(const char *line);
