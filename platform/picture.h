// PNG pictures of palette indices, through the system's own codec: libpng on POSIX, the
// Windows Imaging Component on Windows. A picture is written to standard output and read
// from a file; no layer above sees the codec. Nothing here prints.
#pragma once

#include <cstdint>

// Why a picture could not be written or read, for the caller that reports it.
struct PictureFailure {
  int system_error;  // a read, write or open of the file failed: the system's code; else 0
  bool not_png;      // the file does not start as a PNG file does
  bool out_of_memory;
  char reason[256];  // the codec's own words for a damaged file; empty when it gave none
};

// What a written picture holds besides its pixels.
struct PictureLayout {
  int32_t width;                 // pixels
  int32_t height;                // pixels
  const unsigned char *palette;  // colours RGB triples
  int32_t colours;               // 16 (4 bits a pixel) or 256 (8 bits)
  const char *note_key;          // a text chunk ahead of the pixels: its keyword,
  const char *note_text;         // and its text
};

struct PictureWriter;

// Starts a picture on standard output and writes its head; nullptr on failure.
PictureWriter *picture_write_begin(const PictureLayout &layout, PictureFailure *failure);

// The next row of the picture, one index a byte, width of them. False once a write
// has failed; the failure is told by picture_write_end.
bool picture_write_row(PictureWriter *writer, const unsigned char *indices);

// Writes the picture's end, flushes standard output and releases the writer. False when
// anything of the picture could not be written.
bool picture_write_end(PictureWriter *writer, PictureFailure *failure);

// A picture read from a file, as far as its head tells.
struct PictureFacts {
  int32_t width;   // pixels
  int32_t height;  // pixels
  bool indexed;    // its pixels are palette indices; else they are grey or RGB colours
};

// The bytes a row of the picture takes as picture_read_pixels gives it: one index a
// byte for an indexed picture, else an RGB triple a pixel.
inline int64_t picture_row_bytes(const PictureFacts &facts) {
  return int64_t{facts.width} * (facts.indexed ? 1 : 3);
}

struct PictureReader;

// Opens the picture at path and reads its head into *facts; nullptr on failure.
// note_key is the keyword of the text chunk that picture_read_pixels gives; no other
// chunk but the pixels' own is read, so that none can take memory.
PictureReader *picture_read_begin(const char *path, const char *note_key, PictureFacts *facts,
                                  PictureFailure *failure);

// Decodes every pixel into pixels (height rows of picture_row_bytes each), grey as
// RGB with its three values alike, 16-bit samples cut to their high byte, alpha left
// out; then the text chunk of note_key, wherever it comes, into note (note_size bytes,
// NUL-terminated; empty when there is none). False on failure.
bool picture_read_pixels(PictureReader *reader, unsigned char *pixels, char *note,
                         int32_t note_size, PictureFailure *failure);

// Closes the file and releases the reader.
void picture_read_end(PictureReader *reader);
