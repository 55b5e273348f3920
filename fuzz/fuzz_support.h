// What the fuzz targets share: exact-size copies of an input, property checks that stop
// with a message, and the check that a helper's result lives in a temporary of the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Called by libFuzzer, or by the replay main, once for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Stops the process with the message when a property does not hold: libFuzzer keeps the
// input as a crash, and the replay test fails.
void require(bool holds, const char *what, std::string_view detail = {});

// The bytes up to their first zero byte, copied into a heap block of exactly that length
// plus the terminator, so that AddressSanitizer sees any read past the text.
std::unique_ptr<char[]> exact_text(std::string_view bytes);

// The bytes with everything outside printable ASCII written as \xHH, for messages.
std::string printable(std::string_view bytes);

// Requires that text is a temporary handed out by the ring: it starts inside a block of
// one of the ring's slots, and the text with its terminator lies within the length the
// block was asked for (its size less TEMP_SLACK, plus the terminator).
void require_temporary(const char *text, const char *what);

// Puts bytes into the one script file of the process and gives a path that opens it.
// The file is made once and removed at once, so that no run leaves it behind (libFuzzer
// may end the process without running exit handlers); the path opens it again through
// the process's descriptor table.
std::string write_script_file(std::string_view bytes);
