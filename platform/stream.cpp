// Buffered file streams over POSIX file descriptors. The map script is read in large
// chunks and translated as it is taken; the source and the destination are reached
// through an aligned read window and one contiguous run of pending writes, so that
// the byte-by-byte access of the block copy costs memory operations, not system calls.
#include "platform/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

namespace {

constexpr int32_t TEXT_CHUNK_SIZE = 65536;       // one read() of a text stream
constexpr int64_t READ_WINDOW_SIZE = 4096;       // aligned window of a binary stream
constexpr int64_t WRITE_RUN_SIZE = 65536;        // longest run of pending writes
constexpr int64_t OFFSET_MAX = INT64_MAX;

constexpr unsigned char LF = 0x0A;
constexpr unsigned char CR = 0x0D;
constexpr unsigned char END_OF_TEXT = 0x1A;

enum class StreamMode { text_read, binary_read, binary_update };

}  // namespace

struct Stream {
  int fd;
  StreamMode mode;
  bool error;        // a read, write or flush failed; stays set
  int pushed_back;   // the character stream_ungetc gave back, or STREAM_EOF

  // Text reading: input[text_begin, text_end) is read but not yet taken.
  int32_t text_begin;
  int32_t text_end;
  bool text_ended;   // the end of the file, a read error or the byte 0x1A was met

  // Binary access: one position for reading and writing.
  int64_t position;
  int64_t window_start;   // file offset of input[0], or -1 while the window is empty
  int64_t window_length;  // bytes of the file in the window; short at the end of the file
  int64_t run_start;      // file offset of output[0]
  int64_t run_length;     // pending bytes in output

  unsigned char input[TEXT_CHUNK_SIZE];  // text chunk, or the binary read window
  unsigned char output[WRITE_RUN_SIZE];  // pending writes of a "wb+" stream
};

static_assert(READ_WINDOW_SIZE <= TEXT_CHUNK_SIZE, "the read window lives in the text chunk");

namespace {

bool parse_mode(const char *mode, StreamMode *stream_mode, int *flags) {
  if (mode == nullptr) return false;
  if (std::strcmp(mode, "r") == 0) {
    *stream_mode = StreamMode::text_read;
    *flags = O_RDONLY;
  } else if (std::strcmp(mode, "rb") == 0) {
    *stream_mode = StreamMode::binary_read;
    *flags = O_RDONLY | O_NONBLOCK;
  } else if (std::strcmp(mode, "wb+") == 0) {
    *stream_mode = StreamMode::binary_update;
    *flags = O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK;
  } else {
    return false;
  }
  *flags |= O_CLOEXEC;
  return true;
}

int open_retrying(const char *path, int flags) {
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory is no file to read or write. A binary stream reads and writes by offsets,
// which a FIFO cannot serve: it was opened without waiting for the FIFO's other end, and
// is refused. What is kept gets its blocking reads and writes back.
bool opens_as_stream(int fd, StreamMode mode) {
  struct stat status;
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) return false;
  if (mode == StreamMode::text_read) return true;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return false;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Reads up to count bytes at offset; fewer only at the end of the file. -1 on failure.
int64_t pread_full(int fd, unsigned char *buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Writes all count bytes at offset. A write that makes no progress is a failure.
bool pwrite_full(int fd, const unsigned char *data, int64_t count, int64_t offset) {
  while (count > 0) {
    ssize_t n = pwrite(fd, data, static_cast<size_t>(count), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= n;
    offset += n;
  }
  return true;
}

// ---- Text reading ----

// Reads the next chunk into the emptied buffer; false (and the input ended) when none came.
bool text_fill(Stream *stream) {
  stream->text_begin = 0;
  stream->text_end = 0;
  ssize_t n;
  do {
    n = read(stream->fd, stream->input, TEXT_CHUNK_SIZE);
  } while (n < 0 && errno == EINTR);
  if (n < 0) stream->error = true;
  if (n <= 0) {
    stream->text_ended = true;
    return false;
  }
  stream->text_end = static_cast<int32_t>(n);
  return true;
}

// The next translated character: CR LF gives LF, the byte 0x1A ends the input for good.
int text_next(Stream *stream) {
  if (stream->text_ended) return STREAM_EOF;
  if (stream->text_begin == stream->text_end && !text_fill(stream)) return STREAM_EOF;
  unsigned char c = stream->input[stream->text_begin];
  if (c == END_OF_TEXT) {
    stream->text_ended = true;
    return STREAM_EOF;
  }
  stream->text_begin++;
  if (c != CR) return c;
  // The LF of a CR LF pair may be the first byte of the next chunk.
  if (stream->text_begin == stream->text_end && !text_fill(stream)) return CR;
  if (stream->input[stream->text_begin] != LF) return CR;
  stream->text_begin++;
  return LF;
}

// Bytes a line read must look at one by one: a line end, a possible CR LF, the end byte.
bool needs_translation(unsigned char c) { return c == LF || c == CR || c == END_OF_TEXT; }

// Copies buffered bytes that need no translation, at most limit; returns how many.
int32_t text_copy_plain(Stream *stream, char *buffer, int32_t limit) {
  const unsigned char *from = stream->input + stream->text_begin;
  int32_t available = stream->text_end - stream->text_begin;
  int32_t count = available < limit ? available : limit;
  int32_t n = 0;
  while (n < count && !needs_translation(from[n])) n++;
  std::memcpy(buffer, from, static_cast<size_t>(n));
  stream->text_begin += n;
  return n;
}

int32_t text_read_line(char *buffer, int32_t room, Stream *stream) {
  int32_t stored = 0;
  while (stored < room) {
    if (!stream->text_ended) stored += text_copy_plain(stream, buffer + stored, room - stored);
    if (stored == room) break;
    int c = text_next(stream);
    if (c == STREAM_EOF) break;
    buffer[stored++] = static_cast<char>(c);
    if (c == LF) break;
  }
  return stored;
}

// ---- Binary access ----

bool window_holds(const Stream *stream, int64_t offset) {
  return stream->window_start >= 0 && offset >= stream->window_start &&
         offset - stream->window_start < READ_WINDOW_SIZE;
}

// Fills the window that holds the current position; false on a read failure.
bool window_fill(Stream *stream) {
  int64_t start = stream->position & ~(READ_WINDOW_SIZE - 1);
  int64_t count = OFFSET_MAX - start < READ_WINDOW_SIZE ? OFFSET_MAX - start : READ_WINDOW_SIZE;
  int64_t n = pread_full(stream->fd, stream->input, count, start);
  if (n < 0) {
    stream->window_start = -1;
    stream->error = true;
    return false;
  }
  stream->window_start = start;
  stream->window_length = n;
  return true;
}

// Writes the pending run out. The window is dropped, as it may no longer match the file.
bool run_flush(Stream *stream) {
  if (stream->run_length == 0) return true;
  bool written = pwrite_full(stream->fd, stream->output, stream->run_length, stream->run_start);
  stream->run_length = 0;
  stream->window_start = -1;
  if (!written) stream->error = true;
  return written;
}

// True when a byte at offset extends or overwrites the pending run.
bool run_takes(const Stream *stream, int64_t offset) {
  int64_t at = offset - stream->run_start;
  return offset >= stream->run_start && at <= stream->run_length && at < WRITE_RUN_SIZE;
}

int binary_getc(Stream *stream) {
  if (stream->run_length > 0) run_flush(stream);
  if (!window_holds(stream, stream->position) && !window_fill(stream)) return STREAM_EOF;
  int64_t at = stream->position - stream->window_start;
  if (at >= stream->window_length) return STREAM_EOF;
  stream->position++;
  return stream->input[at];
}

int32_t binary_read_line(char *buffer, int32_t room, Stream *stream) {
  int32_t stored = 0;
  while (stored < room) {
    int c = stream_getc(stream);
    if (c == STREAM_EOF) break;
    buffer[stored++] = static_cast<char>(c);
    if (c == LF) break;
  }
  return stored;
}

}  // namespace

Stream *stream_open(const char *path, const char *mode) {
  StreamMode stream_mode;
  int flags;
  if (path == nullptr || !parse_mode(mode, &stream_mode, &flags)) return nullptr;
  int fd = open_retrying(path, flags);
  if (fd < 0) return nullptr;
  Stream *stream = nullptr;
  if (opens_as_stream(fd, stream_mode)) {
    stream = static_cast<Stream *>(std::calloc(1, sizeof(Stream)));
  }
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  stream->fd = fd;
  stream->mode = stream_mode;
  stream->pushed_back = STREAM_EOF;
  stream->window_start = -1;
  return stream;
}

int stream_getc(Stream *stream) {
  if (stream->pushed_back != STREAM_EOF) {
    int c = stream->pushed_back;
    stream->pushed_back = STREAM_EOF;
    return c;
  }
  if (stream->mode == StreamMode::text_read) return text_next(stream);
  return binary_getc(stream);
}

int stream_ungetc(int c, Stream *stream) {
  if (c == STREAM_EOF || stream->pushed_back != STREAM_EOF) return STREAM_EOF;
  stream->pushed_back = static_cast<unsigned char>(c);
  return stream->pushed_back;
}

int32_t stream_read_line(char *buffer, int32_t size, Stream *stream) {
  if (size < 1) return 0;
  int32_t room = size - 1;
  int32_t stored = 0;
  if (room > 0 && stream->pushed_back != STREAM_EOF) {
    int c = stream_getc(stream);
    buffer[stored++] = static_cast<char>(c);
    if (c == LF) room = stored;
  }
  if (stream->mode == StreamMode::text_read) {
    stored += text_read_line(buffer + stored, room - stored, stream);
  } else {
    stored += binary_read_line(buffer + stored, room - stored, stream);
  }
  buffer[stored] = 0;
  return stored;
}

int stream_seek(Stream *stream, int64_t offset) {
  if (stream->mode == StreamMode::text_read || offset < 0) return -1;
  stream->position = offset;
  stream->pushed_back = STREAM_EOF;
  return 0;
}

int stream_putc(int c, Stream *stream) {
  if (stream->mode != StreamMode::binary_update) {
    stream->error = true;
    return STREAM_EOF;
  }
  stream->pushed_back = STREAM_EOF;
  if (!run_takes(stream, stream->position)) {
    run_flush(stream);
    stream->run_start = stream->position;
  }
  int64_t at = stream->position - stream->run_start;
  stream->output[at] = static_cast<unsigned char>(c);
  if (at == stream->run_length) stream->run_length++;
  stream->position++;
  return static_cast<unsigned char>(c);
}

int stream_flush(Stream *stream) { return run_flush(stream) ? 0 : -1; }

int stream_close(Stream *stream) {
  if (stream == nullptr) return 0;
  bool closed = stream_flush(stream) == 0 && !stream->error;
  if (close(stream->fd) != 0) closed = false;
  std::free(stream);
  return closed ? 0 : -1;
}

bool stream_error(const Stream *stream) { return stream != nullptr && stream->error; }

bool stream_is_file(const Stream *stream, const char *path) {
  struct stat named;
  struct stat opened;
  if (stream == nullptr || path == nullptr || stat(path, &named) != 0) return false;
  if (fstat(stream->fd, &opened) != 0) return false;
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}
