// Text helpers: string operations over zero-terminated texts, their results the ring's.
//
// The results are temporaries of the ring (temp_ring.h), each kept until it is recycled.
#pragma once

#include <cstdint>

#include "text/temp_ring.h"

// Every helper takes zero-terminated texts, counts positions from 1 (0 means not
// found), never modifies its arguments and returns either a number or a temporary
// that the caller copies and never frees. Out-of-range positions, counts and field
// numbers give the empty text or 0. When the ring cannot hand out a block, a helper
// returns the empty text and temp_ring.allocation_failed tells the caller.

// -1, 0 or 1 by the first differing byte, bytes taken as unsigned.
int32_t compare_text(const char *a, const char *b);

// n < 0: the command tail, the command line less the program name and the white
// space after it. n >= 0: the n-th argument, 0 being the program name.
const char *command_text(int32_t n);

// The text less its leading spaces and bytes equal to c, in any mixture; an empty
// text comes back itself.
const char *left_trim(const char *text, char c);

// The first n bytes; the whole text when n is larger than its length; the empty
// text when n <= 0.
const char *left_text(const char *text, int32_t n);

// At most count bytes from position start; count < 0 means the rest of the text.
const char *mid_text(const char *text, int32_t start, int32_t count);

// The text before the first occurrence of the pattern; the whole text when it does
// not occur; the empty text when the pattern is empty.
const char *text_before(const char *text, const char *pattern);

// The text with every occurrence of the pattern removed, searching again from the
// start after each removal, so occurrences a removal brings together go too.
const char *remove_all(const char *text, const char *pattern);

// Occurrences of the pattern, overlapping ones included. An empty pattern counts
// the text's length, and 1 in the empty text.
int32_t count_of(const char *text, const char *pattern);

// Position of the first occurrence at or after start (start <= 0 counts as 1), or 0.
// Letters match in either case when case_blind is true. Null texts give 0.
int32_t find_text(const char *text, const char *pattern, int32_t start, bool case_blind);

// Position of the last occurrence at or before start (start <= 0, or beyond the last
// place the pattern fits, searches from that last place), or 0. Null texts give 0.
int32_t find_text_reverse(const char *text, const char *pattern, int32_t start);

// The white space of the command line and of a script's number fields: tab, LF, VT,
// FF, CR and space; no byte of 0x80 and above.
inline bool is_white_space(char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

// The digits of a script's numbers: 0 to 9, and for hexadecimal ones a to f in either
// case too.
inline bool is_decimal_digit(char byte) { return byte >= '0' && byte <= '9'; }
inline bool is_hex_digit(char byte) {
  return is_decimal_digit(byte) || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'f');
}

// Field n of the text, fields being the pieces between occurrences of the
// delimiter, numbered from 1. A text without the delimiter has no fields.
const char *field_at(const char *text, const char *delimiter, int32_t n);
