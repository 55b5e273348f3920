// PNG pictures through Debian's libpng. libpng reports an error by a long jump back to
// the call that set it up, so that every function here that calls it keeps only plain
// data on its stack between the setjmp and the calls.
#include "platform/picture.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace {

// Standard output is unbuffered, and libpng writes a chunk's head, data and check apart:
// its writes are gathered here into writes of this size.
constexpr size_t OUTPUT_PIECE = size_t{1} << 16;

// The file is read in pieces of this size, which libpng takes a few bytes at a time.
constexpr size_t INPUT_PIECE = size_t{1} << 16;

// The most libpng may take for the text chunks, which it reads as chunks of its own: a
// file may claim 2 GiB for one, which libpng's own reading of a text would allocate. The
// block count's text takes some twenty bytes.
constexpr png_alloc_size_t LARGEST_CHUNK = png_alloc_size_t{1} << 20;

// The chunks that libpng would read into memory of their length, and that a sheet needs
// none of: skipped as they are read.
constexpr png_byte SKIPPED_CHUNKS[] = "zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0pCAL\0sCAL";
constexpr int SKIPPED_COUNT = 7;
constexpr png_byte TEXT_CHUNK[] = "tEXt";

void keep_reason(PictureFailure *failure, png_const_charp message) {
  snprintf(failure->reason, sizeof failure->reason, "%s", message);
}

}  // namespace

struct PictureWriter {
  png_structp png;
  png_infop info;
  PictureFailure failure;  // the first failure of a write, once one has failed
  bool failed;
  size_t used;
  unsigned char bytes[OUTPUT_PIECE];
};

struct PictureReader {
  png_structp png;
  png_infop info;
  NativeFile file;
  const char *note_key;  // the keyword of the text chunk kept
  char note[64];         // its text, cut to this; empty without one
  PictureFailure failure;
  PictureFacts facts;
  size_t used;   // bytes of the piece handed to libpng
  size_t ready;  // bytes of the piece read from the file
  unsigned char bytes[INPUT_PIECE];
};

namespace {

[[noreturn]] void on_write_error(png_structp png, png_const_charp message) {
  auto *writer = static_cast<PictureWriter *>(png_get_error_ptr(png));
  if (!writer->failed) {
    keep_reason(&writer->failure, message);
    writer->failed = true;
  }
  png_longjmp(png, 1);
}

[[noreturn]] void on_read_error(png_structp png, png_const_charp message) {
  auto *reader = static_cast<PictureReader *>(png_get_error_ptr(png));
  if (reader->failure.system_error == 0) {
    keep_reason(&reader->failure, message);
  }
  png_longjmp(png, 1);
}

// libpng's warnings are of what it read past or mended itself; the tool's own checks say
// what matters to the user.
void on_warning(png_structp, png_const_charp) {}

bool flush_output(PictureWriter *writer) {
  if (writer->used > 0 && fwrite(writer->bytes, 1, writer->used, stdout) != writer->used) {
    writer->failure.system_error = errno != 0 ? errno : EIO;
    writer->failed = true;
  }
  writer->used = 0;
  return !writer->failed;
}

void write_data(png_structp png, png_bytep data, size_t length) {
  auto *writer = static_cast<PictureWriter *>(png_get_io_ptr(png));
  while (length > 0) {
    if (writer->used == OUTPUT_PIECE && !flush_output(writer)) {
      png_error(png, "write failed");
    }
    size_t part = length < OUTPUT_PIECE - writer->used ? length : OUTPUT_PIECE - writer->used;
    memcpy(writer->bytes + writer->used, data, part);
    writer->used += part;
    data += part;
    length -= part;
  }
}

void flush_data(png_structp) {}

void read_data(png_structp png, png_bytep data, size_t length) {
  auto *reader = static_cast<PictureReader *>(png_get_io_ptr(png));
  while (length > 0) {
    if (reader->used == reader->ready) {
      int64_t got = read_next(reader->file, reader->bytes, INPUT_PIECE);
      if (got < 0) {
        reader->failure.system_error = system_error_now() != 0 ? system_error_now() : EIO;
        png_error(png, "read failed");
      }
      if (got == 0) {
        png_error(png, "the file ends before the picture does");
      }
      reader->used = 0;
      reader->ready = static_cast<size_t>(got);
    }
    size_t part = length < reader->ready - reader->used ? length : reader->ready - reader->used;
    memcpy(data, reader->bytes + reader->used, part);
    reader->used += part;
    data += part;
    length -= part;
  }
}

// A text chunk, handed over by libpng within LARGEST_CHUNK: its text kept when its
// keyword is note_key. Every text chunk is taken here, so that libpng keeps none.
int read_text(png_structp png, png_unknown_chunkp chunk) {
  auto *reader = static_cast<PictureReader *>(png_get_user_chunk_ptr(png));
  if (memcmp(chunk->name, TEXT_CHUNK, 4) != 0) {
    return 0;
  }
  if (chunk->data == nullptr || chunk->size == 0) {
    return 1;  // an empty chunk, which holds no keyword
  }
  const auto *data = reinterpret_cast<const char *>(chunk->data);
  size_t key_length = strnlen(data, chunk->size);
  if (key_length < chunk->size && strcmp(data, reader->note_key) == 0) {
    size_t text_length = chunk->size - key_length - 1;
    text_length = text_length < sizeof reader->note - 1 ? text_length : sizeof reader->note - 1;
    memcpy(reader->note, data + key_length + 1, text_length);
    reader->note[text_length] = '\0';
  }
  return 1;
}

}  // namespace

PictureWriter *picture_write_begin(const PictureLayout &layout, PictureFailure *failure) {
  *failure = PictureFailure{};
  auto *writer = static_cast<PictureWriter *>(calloc(1, sizeof(PictureWriter)));
  if (writer == nullptr) {
    failure->out_of_memory = true;
    return nullptr;
  }
  writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, writer, on_write_error, on_warning);
  writer->info = writer->png != nullptr ? png_create_info_struct(writer->png) : nullptr;
  if (writer->info == nullptr) {
    png_destroy_write_struct(&writer->png, nullptr);
    free(writer);
    failure->out_of_memory = true;
    return nullptr;
  }
  if (setjmp(png_jmpbuf(writer->png)) != 0) {
    *failure = writer->failure;
    png_destroy_write_struct(&writer->png, &writer->info);
    free(writer);
    return nullptr;
  }
  png_set_write_fn(writer->png, writer, write_data, flush_data);
  png_set_IHDR(writer->png, writer->info, static_cast<png_uint_32>(layout.width),
               static_cast<png_uint_32>(layout.height), layout.colours <= 16 ? 4 : 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int64_t entry = 0; entry < layout.colours; ++entry) {
    palette[entry] = {layout.palette[3 * entry], layout.palette[3 * entry + 1],
                      layout.palette[3 * entry + 2]};
  }
  png_set_PLTE(writer->png, writer->info, palette, layout.colours);
  png_text note{};
  note.compression = PNG_TEXT_COMPRESSION_NONE;
  note.key = const_cast<png_charp>(layout.note_key);
  note.text = const_cast<png_charp>(layout.note_text);
  png_set_text(writer->png, writer->info, &note, 1);
  png_write_info(writer->png, writer->info);
  png_set_packing(writer->png);  // one index a byte in, two a byte out at 4 bits
  return writer;
}

bool picture_write_row(PictureWriter *writer, const unsigned char *indices) {
  if (writer->failed) {
    return false;
  }
  if (setjmp(png_jmpbuf(writer->png)) != 0) {
    return false;
  }
  png_write_row(writer->png, indices);
  return true;
}

bool picture_write_end(PictureWriter *writer, PictureFailure *failure) {
  if (!writer->failed && setjmp(png_jmpbuf(writer->png)) == 0) {
    png_write_end(writer->png, nullptr);
    flush_output(writer);
  }
  bool written = !writer->failed && fflush(stdout) == 0;
  if (!written && !writer->failed) {
    writer->failure.system_error = errno != 0 ? errno : EIO;
  }
  *failure = writer->failure;
  png_destroy_write_struct(&writer->png, &writer->info);
  free(writer);
  return written;
}

PictureReader *picture_read_begin(const char *path, const char *note_key, PictureFacts *facts,
                                  PictureFailure *failure) {
  *failure = PictureFailure{};
  *facts = PictureFacts{};
  auto *reader = static_cast<PictureReader *>(calloc(1, sizeof(PictureReader)));
  if (reader == nullptr) {
    failure->out_of_memory = true;
    return nullptr;
  }
  reader->file = open_file(path, OpenMode::read_now);
  if (reader->file == NO_FILE) {
    failure->system_error = system_error_now();
    free(reader);
    return nullptr;
  }
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader, on_read_error, on_warning);
  reader->info = reader->png != nullptr ? png_create_info_struct(reader->png) : nullptr;
  if (reader->info == nullptr) {
    failure->out_of_memory = true;
    picture_read_end(reader);
    return nullptr;
  }
  if (setjmp(png_jmpbuf(reader->png)) != 0) {
    *failure = reader->failure;
    picture_read_end(reader);
    return nullptr;
  }
  png_set_read_fn(reader->png, reader, read_data);
  reader->note_key = note_key;
  png_set_chunk_malloc_max(reader->png, LARGEST_CHUNK);
  png_set_keep_unknown_chunks(reader->png, PNG_HANDLE_CHUNK_NEVER, SKIPPED_CHUNKS, SKIPPED_COUNT);
  png_set_keep_unknown_chunks(reader->png, PNG_HANDLE_CHUNK_ALWAYS, TEXT_CHUNK, 1);
  png_set_read_user_chunk_fn(reader->png, reader, read_text);
  unsigned char signature[8];
  read_data(reader->png, signature, sizeof signature);
  if (png_sig_cmp(signature, 0, sizeof signature) != 0) {
    reader->failure.not_png = true;
    png_error(reader->png, "not a PNG file");
  }
  png_set_sig_bytes(reader->png, sizeof signature);
  png_read_info(reader->png, reader->info);
  int colour_type = png_get_color_type(reader->png, reader->info);
  reader->facts.width = static_cast<int32_t>(png_get_image_width(reader->png, reader->info));
  reader->facts.height = static_cast<int32_t>(png_get_image_height(reader->png, reader->info));
  reader->facts.indexed = colour_type == PNG_COLOR_TYPE_PALETTE;
  if (reader->facts.indexed) {
    png_set_packing(reader->png);
  } else {
    png_set_expand_gray_1_2_4_to_8(reader->png);
    png_set_strip_16(reader->png);
    png_set_strip_alpha(reader->png);
    png_set_gray_to_rgb(reader->png);
  }
  png_set_interlace_handling(reader->png);
  png_read_update_info(reader->png, reader->info);
  *facts = reader->facts;
  return reader;
}

bool picture_read_pixels(PictureReader *reader, unsigned char *pixels, char *note,
                         int32_t note_size, PictureFailure *failure) {
  *failure = PictureFailure{};
  note[0] = '\0';
  if (setjmp(png_jmpbuf(reader->png)) != 0) {
    *failure = reader->failure;
    return false;
  }
  auto row_bytes = static_cast<size_t>(picture_row_bytes(reader->facts));
  int passes = png_set_interlace_handling(reader->png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t y = 0; y < reader->facts.height; ++y) {
      png_read_row(reader->png, pixels + static_cast<size_t>(y) * row_bytes, nullptr);
    }
  }
  png_read_end(reader->png, reader->info);
  snprintf(note, static_cast<size_t>(note_size), "%s", reader->note);
  return true;
}

void picture_read_end(PictureReader *reader) {
  if (reader == nullptr) {
    return;
  }
  if (reader->png != nullptr) {
    png_destroy_read_struct(&reader->png, &reader->info, nullptr);
  }
  close_file(reader->file);
  free(reader);
}
