// Plain std::string models of the text helpers, written from the helpers' stated rules
// alone, for the fuzz targets to hold the real helpers against.
#pragma once

#include <cstdint>
#include <string>

int32_t model_compare(const std::string &a, const std::string &b);
std::string model_left_trim(const std::string &text, char c);
std::string model_mid(const std::string &text, int64_t start, int64_t count);
std::string model_before(const std::string &text, const std::string &pattern);
std::string model_remove_all(const std::string &text, const std::string &pattern);
int64_t model_count(const std::string &text, const std::string &pattern);
int64_t model_find(const std::string &text, const std::string &pattern, int64_t start,
                   bool case_blind);
int64_t model_find_reverse(const std::string &text, const std::string &pattern, int64_t start);

// Field n by the steps of the field rule, for any delimiter.
std::string model_field_steps(const std::string &text, const std::string &delimiter, int64_t n);

// Field n of a one-byte delimiter as a plain split: the bytes between the (n-1)-th and the
// n-th delimiter; none at all for a text without it; the last field for n <= 0 as stated.
std::string model_field_split(const std::string &text, char delimiter, int64_t n);
