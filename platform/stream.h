// Buffered file streams: the map script as a text stream, the source and the
// destination as binary streams addressed by 64-bit byte offsets. A "rb" stream
// keeps pages of its file in memory (up to 96 MiB) and a "wb+" stream gathers its
// writes (up to 64 MiB) and puts them into the file in file order.
#pragma once

#include <cstdint>

inline constexpr int STREAM_EOF = -1;

struct Stream;

// Opens the file at path. Modes:
//   "r"   read, text: CR LF reads as LF, a lone CR stays, the byte 0x1A ends the input;
//   "rb"  read, binary;
//   "wb+" read and write, binary; the file is created, or truncated to length 0.
// Returns nullptr when the file cannot be opened: missing, not permitted, a
// directory, or an unknown mode; for "rb" and "wb+" also a FIFO or a socket, which
// cannot be read or written by offsets (the open does not wait for a FIFO's other end).
Stream *stream_open(const char *path, const char *mode);

// Reads the next character (0 to 255) at the current position and moves past it;
// STREAM_EOF at the end of the input or on a read error (which sets the error flag).
int stream_getc(Stream *stream);

// Pushes one character back, so that the next stream_getc returns it. One character
// of push-back is kept; a second one before it is read again is refused. A seek or a
// write drops it. Returns c, or STREAM_EOF when c is STREAM_EOF or is refused.
int stream_ungetc(int c, Stream *stream);

// Reads characters into buffer until a LF has been stored, size - 1 characters have
// been stored, or the input ends; then stores a zero byte after them. Returns the
// number of characters stored (zero bytes read from the file included, the final
// terminator not). Needs size >= 1.
int32_t stream_read_line(char *buffer, int32_t size, Stream *stream);

// Positions a binary stream at an absolute byte offset from the file's start.
// Returns 0, or -1 for a negative offset, which leaves the position unchanged, and for
// a text stream, which cannot be positioned.
int stream_seek(Stream *stream, int64_t offset);

// Writes one byte at the current position of a binary stream opened "wb+" and moves
// past it. Writing past the end extends the file; the gap reads as zero bytes and is
// left as a hole. Returns the byte written, or STREAM_EOF (error flag set) on a stream
// not opened "wb+". Bytes are buffered, so a failure shows only at a later write, flush
// or close: check stream_error. A failed write loses the bytes buffered with it; later
// bytes are still taken and written. Bytes written to the same place later win, as
// they would unbuffered.
int stream_putc(int c, Stream *stream);

// Writes out what the stream holds buffered. Returns 0, or -1 on failure (error flag set).
int stream_flush(Stream *stream);

// Flushes, closes and releases the stream. Returns 0, or -1 when the stream's
// error flag was set or the flush or the close failed. Accepts nullptr (returns 0).
int stream_close(Stream *stream);

// True once a read, write or flush failed for a reason other than the end of the
// input. The flag stays set until the stream is closed.
bool stream_error(const Stream *stream);

// True when path names the very file open in the stream (same device and inode),
// through links too; false when path names no existing file.
bool stream_is_file(const Stream *stream, const char *path);

// ---- How far a text stream has come, for the status line of a long run ----

// How many bytes of its file a text stream has taken so far: handed out by the reads,
// not merely buffered. -1 for a binary stream, and when the file cannot tell its
// position, as a pipe cannot.
int64_t stream_bytes_taken(const Stream *stream);

// The size in bytes of the file open in the stream when it is a regular file; -1 for
// a pipe, a device or anything else without a known size.
int64_t stream_file_size(const Stream *stream);
