// Buffered file streams over POSIX file descriptors. The map script is read in large
// chunks and translated as it is taken; the source is read through a cache of pages
// and the destination written through a log of runs, so that the byte-by-byte access
// of the block copy costs memory operations, not system calls.
#include "platform/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/stream_internal.h"

static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

namespace {

constexpr unsigned char LF = 0x0A;
constexpr unsigned char CR = 0x0D;
constexpr unsigned char END_OF_TEXT = 0x1A;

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

// The size of a regular file; 0 for anything else, which is then read uncached.
int64_t file_size(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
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

bool has_pending_writes(const Stream *stream) {
  return stream->run_length > 0 || stream->run_count > 0;
}

// A read the window cannot serve: pending writes to read back first, or a position
// outside the window.
int binary_getc(Stream *stream) {
  if (has_pending_writes(stream) && !write_log_flush(stream)) {
    return STREAM_EOF;
  }
  if (!window_load(stream) || stream->position >= stream->window_end) {
    return STREAM_EOF;
  }
  return stream->window[stream->position++ - stream->window_start];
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
  if (stream_mode == StreamMode::binary_read) {
    read_cache_open(stream, file_size(fd));
  }
  return stream;
}

int stream_getc(Stream *stream) {
  // The block copy reads every byte through here: serve the window first.
  int64_t at = stream->position - stream->window_start;
  if (at >= 0 && stream->position < stream->window_end && stream->pushed_back == STREAM_EOF) {
    stream->position++;
    return stream->window[at];
  }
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
  auto byte = static_cast<unsigned char>(c);
  stream->pushed_back = STREAM_EOF;
  // The block copy writes every byte through here: extend or overwrite the open run.
  int64_t at = stream->position - stream->run_start;
  if (at >= 0 && at <= stream->run_length && at < stream->run_room) {
    if (at == stream->run_length) {
      stream->run_length++;
    }
    stream->position++;
    stream->run_bytes[at] = byte;  // last: a byte store may alias the fields above
    return byte;
  }
  if (stream->mode != StreamMode::binary_update) {
    stream->error = true;
    return STREAM_EOF;
  }
  return write_log_putc(stream, byte) ? byte : STREAM_EOF;
}

int stream_flush(Stream *stream) {
  if (!has_pending_writes(stream)) {
    return 0;
  }
  return write_log_flush(stream) ? 0 : -1;
}

int stream_close(Stream *stream) {
  if (stream == nullptr) return 0;
  bool closed = stream_flush(stream) == 0 && !stream->error;
  if (close(stream->fd) != 0) closed = false;
  read_cache_release(stream);
  write_log_release(stream);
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

// ---- How far a text stream has come ----

// The descriptor stands after the last chunk read; the chunk's bytes not yet taken
// are subtracted.
int64_t stream_bytes_taken(const Stream *stream) {
  if (stream->mode != StreamMode::text_read) return -1;
  off_t chunks_read = lseek(stream->fd, 0, SEEK_CUR);
  if (chunks_read < 0) return -1;
  return chunks_read - (stream->text_end - stream->text_begin);
}

int64_t stream_file_size(const Stream *stream) {
  struct stat status;
  if (fstat(stream->fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}
