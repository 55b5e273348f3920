// The map script over an open file of the system: read in large aligned pieces and
// translated as it is taken.
#include "files/script_file.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char LF = 0x0A;
constexpr unsigned char CR = 0x0D;
constexpr unsigned char END_OF_TEXT = 0x1A;
constexpr int64_t ALIGNMENT = 4096;  // reads into a page-aligned buffer run far faster

}  // namespace

struct ScriptFile {
  NativeFile file;
  bool error;          // a read failed; stays set
  int system_error;    // the system's code for the first failed read; 0 when none
  bool ended;          // the end of the file, a read error or the byte 0x1A was met
  int pushed_back;     // the character script_ungetc gave back, or SCRIPT_EOF
  int last_char;       // the character the last script_getc took from the buffer, or SCRIPT_EOF
  int32_t last_taken;  // the buffer's bytes it took: a push-back of it just steps back
  int64_t fills;       // pieces read so far
  int64_t start;       // where the file stood when opened; -1 when it cannot tell (a pipe)
  int64_t filled;      // bytes of the pieces read so far
  int32_t begin;       // buffer[begin, end) is read but not yet taken
  int32_t end;
  int32_t capacity;
  unsigned char *buffer;
};

namespace {

// Reads the next piece into the emptied buffer; false (and the input ended) when none came.
bool fill(ScriptFile *script) {
  script->fills++;
  script->begin = 0;
  script->end = 0;
  int64_t n = read_next(script->file, script->buffer, script->capacity);
  // A read that a stopping signal cut short ends the input without a fault: the run
  // sees the signal next.
  if (n == READ_FAILED) {
    if (!script->error) {
      script->system_error = system_error_now();
    }
    script->error = true;
  }
  if (n <= 0) {
    script->ended = true;
    return false;
  }
  script->end = static_cast<int32_t>(n);
  script->filled += n;
  script->buffer[n] = 0;  // ends the bytes for a reader that scans without bounds
  return true;
}

// The next translated character: CR LF gives LF, the byte 0x1A ends the input for good.
int next_char(ScriptFile *script) {
  if (script->ended) {
    return SCRIPT_EOF;
  }
  if (script->begin == script->end && !fill(script)) {
    return SCRIPT_EOF;
  }
  unsigned char c = script->buffer[script->begin];
  if (c == END_OF_TEXT) {
    script->ended = true;
    return SCRIPT_EOF;
  }
  script->begin++;
  if (c != CR) {
    return c;
  }
  // The LF of a CR LF pair may be the first byte of the next piece.
  if (script->begin == script->end && !fill(script)) {
    return CR;
  }
  if (script->buffer[script->begin] != LF) {
    return CR;
  }
  script->begin++;
  return LF;
}

// Bytes a line read must look at one by one: a line end, a possible CR LF, the end byte.
bool needs_translation(unsigned char c) { return c == LF || c == CR || c == END_OF_TEXT; }

// Copies buffered bytes that need no translation, at most limit; returns how many.
int32_t copy_plain(ScriptFile *script, char *buffer, int32_t limit) {
  const unsigned char *from = script->buffer + script->begin;
  int32_t available = script->end - script->begin;
  int32_t count = available < limit ? available : limit;
  int32_t n = 0;
  while (n < count && !needs_translation(from[n])) {
    n++;
  }
  std::memcpy(buffer, from, static_cast<size_t>(n));
  script->begin += n;
  return n;
}

}  // namespace

ScriptFile *script_open(const char *path, int64_t chunk_size, OpenFailure *failure) {
  OpenFailure unwanted{};
  failure = failure != nullptr ? failure : &unwanted;
  // A directory opens for reading but is no text.
  constexpr FileKinds TEXT_KINDS = ~kind_bit(FileKind::directory);
  NativeFile file = open_checked(path, OpenMode::read, TEXT_KINDS, failure);
  if (file == NO_FILE) {
    return nullptr;
  }
  return script_of_file(file, chunk_size, failure);
}

ScriptFile *script_of_file(NativeFile file, int64_t chunk_size, OpenFailure *failure) {
  OpenFailure unwanted{};
  failure = failure != nullptr ? failure : &unwanted;
  if (file == NO_FILE) {
    failure->fault = OpenFault::cannot_open;
    failure->system_error = system_error_now();
    return nullptr;
  }
  int64_t capacity = (chunk_size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  capacity = capacity < ALIGNMENT ? ALIGNMENT : capacity;
  capacity = capacity > (int64_t{1} << 30) ? int64_t{1} << 30 : capacity;
  auto *script = static_cast<ScriptFile *>(std::calloc(1, sizeof(ScriptFile)));
  unsigned char *buffer =
      script != nullptr ? aligned_block_new(static_cast<size_t>(capacity + ALIGNMENT), ALIGNMENT)
                        : nullptr;
  if (buffer == nullptr) {
    failure->fault = OpenFault::out_of_memory;
    aligned_block_free(buffer);
    std::free(script);
    close_file(file);
    return nullptr;
  }
  // Zero bytes, so that a scan that reads a few bytes past what was read reads bytes of
  // known value.
  std::memset(buffer, 0, static_cast<size_t>(capacity + ALIGNMENT));
  script->file = file;
  script->start = file_position(file);
  script->pushed_back = SCRIPT_EOF;
  script->last_char = SCRIPT_EOF;
  script->capacity = static_cast<int32_t>(capacity);
  script->buffer = buffer;
  return script;
}

int script_getc(ScriptFile *script) {
  if (script->pushed_back != SCRIPT_EOF) {
    int c = script->pushed_back;
    script->pushed_back = SCRIPT_EOF;
    return c;
  }
  int32_t begin = script->begin;
  int64_t fills = script->fills;
  int c = next_char(script);
  // Taken from the buffer without a refill: a push-back can step back over it, so that
  // the bytes stay whole for a reader of plain lines.
  bool in_place = c != SCRIPT_EOF && script->fills == fills;
  script->last_char = in_place ? c : SCRIPT_EOF;
  script->last_taken = in_place ? script->begin - begin : 0;
  return c;
}

int script_ungetc(int c, ScriptFile *script) {
  if (c == SCRIPT_EOF || script->pushed_back != SCRIPT_EOF) {
    return SCRIPT_EOF;
  }
  if (c == script->last_char) {
    script->begin -= script->last_taken;
    script->last_char = SCRIPT_EOF;
    return c;
  }
  script->last_char = SCRIPT_EOF;
  script->pushed_back = static_cast<unsigned char>(c);
  return script->pushed_back;
}

int32_t script_read_line(char *buffer, int32_t size, ScriptFile *script) {
  script->last_char = SCRIPT_EOF;
  if (size < 1) {
    return 0;
  }
  int32_t room = size - 1;
  int32_t stored = 0;
  if (room > 0 && script->pushed_back != SCRIPT_EOF) {
    int c = script_getc(script);
    buffer[stored++] = static_cast<char>(c);
    if (c == LF) {
      room = stored;
    }
  }
  while (stored < room) {
    if (!script->ended) {
      stored += copy_plain(script, buffer + stored, room - stored);
    }
    if (stored == room) {
      break;
    }
    int c = next_char(script);
    if (c == SCRIPT_EOF) {
      break;
    }
    buffer[stored++] = static_cast<char>(c);
    if (c == LF) {
      break;
    }
  }
  buffer[stored] = 0;
  return stored;
}

int32_t script_buffered(ScriptFile *script, const char **bytes) {
  script->last_char = SCRIPT_EOF;
  if (script->pushed_back != SCRIPT_EOF || script->ended) {
    return 0;
  }
  if (script->begin == script->end && !fill(script)) {
    return 0;
  }
  *bytes = reinterpret_cast<const char *>(script->buffer + script->begin);
  return script->end - script->begin;
}

void script_take(ScriptFile *script, int32_t count) {
  script->last_char = SCRIPT_EOF;
  script->begin += count;
}

bool script_error(const ScriptFile *script) { return script != nullptr && script->error; }

int script_system_error(const ScriptFile *script) {
  return script != nullptr ? script->system_error : 0;
}

FileIdentity script_identity(const ScriptFile *script) { return identity_of_fd(script->file); }

// The file stands after the last piece read; the piece's bytes not yet taken are
// subtracted. Counted, not asked of the system, so that it costs nothing to ask often.
int64_t script_bytes_taken(const ScriptFile *script) {
  if (script->start < 0) {
    return -1;
  }
  return script->start + script->filled - (script->end - script->begin);
}

int64_t script_size(const ScriptFile *script) { return regular_file_size(script->file); }

void script_close(ScriptFile *script) {
  if (script == nullptr) {
    return;
  }
  close_file(script->file);
  aligned_block_free(script->buffer);
  std::free(script);
}
