// The map script, read as text: CR LF reads as LF, a lone CR stays, and the byte 0x1A
// ends the input. It is read in large aligned pieces; a reader may look at the bytes
// already read and take a whole line of them in place.
#pragma once

#include <cstdint>

#include "platform/file_io.h"

inline constexpr int SCRIPT_EOF = -1;

struct ScriptFile;

// Opens the script at path, read in pieces of chunk_size bytes (rounded up to a page).
// nullptr when it cannot be opened: missing, not permitted, a directory, or no memory;
// *failure, when given, then says which. A FIFO is read as it comes, its writer awaited.
ScriptFile *script_open(const char *path, int64_t chunk_size, OpenFailure *failure = nullptr);

// The same for the open file, which the script then owns and closes: standard input.
ScriptFile *script_of_file(NativeFile file, int64_t chunk_size, OpenFailure *failure = nullptr);

// Reads the next translated character (0 to 255) and moves past it; SCRIPT_EOF at the
// end of the input or on a read error (which sets the error flag).
int script_getc(ScriptFile *script);

// Pushes one character back, so that the next read returns it. One character of
// push-back is kept; a second one before it is read again is refused. Returns c, or
// SCRIPT_EOF when c is SCRIPT_EOF or is refused.
int script_ungetc(int c, ScriptFile *script);

// Reads translated characters into buffer until a LF has been stored, size - 1
// characters have been stored, or the input ends; then stores a zero byte after them.
// Returns the number of characters stored (zero bytes read from the file included, the
// final terminator not). Needs size >= 1.
int32_t script_read_line(char *buffer, int32_t size, ScriptFile *script);

// The bytes read from the file and not yet taken, untranslated, read first when none
// are: *bytes points at them and the count is returned. 0 when a pushed-back character
// waits, once the input has ended, or on a read error. A zero byte, not counted, follows
// them, and at least 8 more bytes may be read after it, so that they can be scanned 8
// at a time without bounds. The bytes stay valid until the next call on the script.
int32_t script_buffered(ScriptFile *script, const char **bytes);

// Takes count of the bytes script_buffered showed, as if they had been read.
void script_take(ScriptFile *script, int32_t count);

// True once a read failed for a reason other than the end of the input; stays set.
bool script_error(const ScriptFile *script);

// The system's code for the first failed read; 0 when none failed or the system gave none.
int script_system_error(const ScriptFile *script);

FileIdentity script_identity(const ScriptFile *script);

// How many bytes of its file the script has taken so far: handed out by the reads, not
// merely read. -1 when the file cannot tell its position, as a pipe cannot.
int64_t script_bytes_taken(const ScriptFile *script);

// The script's size in bytes when it is a regular file; -1 for a pipe or a device.
int64_t script_size(const ScriptFile *script);

// Closes and releases the script. Accepts nullptr.
void script_close(ScriptFile *script);
