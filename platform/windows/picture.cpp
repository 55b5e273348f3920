// PNG pictures through the Windows Imaging Component, the system's own codec, so that
// blockremap.exe stays one file. The picture is encoded into a stream in memory and
// written to standard output once whole: WIC's encoder writes to a stream it may seek.
#include "platform/picture.h"

#include <objbase.h>
#include <propidl.h>
#include <wincodec.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/windows/wide_path.h"

// ntdll's CRC-32, the check of zlib and of PNG's chunks.
extern "C" DWORD WINAPI RtlComputeCrc32(DWORD initial, const BYTE *data, INT length);

namespace {

// Keeps the codec's failure: its HRESULT, in the system's words where it has them.
void keep_result(PictureFailure *failure, HRESULT result) {
  char words[200] = "";
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(result), 0, words, sizeof words, nullptr);
  while (length > 0 && (words[length - 1] == '\r' || words[length - 1] == '\n' ||
                        words[length - 1] == ' ' || words[length - 1] == '.')) {
    words[--length] = '\0';
  }
  snprintf(failure->reason, sizeof failure->reason, length > 0 ? "%s (0x%08lX)" : "%s0x%08lX",
           length > 0 ? words : "the codec's error ", static_cast<unsigned long>(result));
}

template <typename T>
void release(T *&object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// The factory of the codec, with COM started for this thread; nullptr on failure.
IWICImagingFactory *factory_now(bool *com_started, HRESULT *result) {
  *result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  *com_started = SUCCEEDED(*result);
  IWICImagingFactory *factory = nullptr;
  *result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWICImagingFactory, reinterpret_cast<void **>(&factory));
  return SUCCEEDED(*result) ? factory : nullptr;
}

}  // namespace

struct PictureWriter {
  bool com_started;
  IWICImagingFactory *factory;
  IStream *stream;
  IWICBitmapEncoder *encoder;
  IWICBitmapFrameEncode *frame;
  PictureFailure failure;
  bool failed;
  int32_t width;
  int32_t bits;           // 4 or 8 a pixel
  unsigned char *packed;  // a row as the codec takes it
  bool note_written;      // the codec took the text chunk
  char note[112];         // else the chunk's keyword, a zero byte and its text, put in
  int32_t note_length;    // before the pixels as the picture goes out (Wine's codec)
};

struct PictureReader {
  bool com_started;
  IWICImagingFactory *factory;
  IWICBitmapDecoder *decoder;
  IWICBitmapFrameDecode *frame;
  IWICBitmapSource *source;  // the frame, or its conversion to RGB for a grey or RGB one
  PictureFacts facts;
  int32_t bits;  // bits a pixel of an indexed frame
};

namespace {

void end_writer(PictureWriter *writer) {
  release(writer->frame);
  release(writer->encoder);
  release(writer->stream);
  release(writer->factory);
  if (writer->com_started) {
    CoUninitialize();
  }
  free(writer->packed);
  free(writer);
}

bool writer_fails(PictureWriter *writer, HRESULT result) {
  if (FAILED(result) && !writer->failed) {
    keep_result(&writer->failure, result);
    writer->failed = true;
  }
  return writer->failed;
}

// The text chunk, through the codec where it takes one; where it does not (Wine's writes
// no metadata of a PNG), kept to be put in as the picture goes out.
void write_note(PictureWriter *writer, const PictureLayout &layout) {
  int length = snprintf(writer->note, sizeof writer->note, "%s%c%s", layout.note_key, '\0',
                        layout.note_text);
  writer->note_length = length > 0 && length < static_cast<int>(sizeof writer->note) ? length : 0;
  IWICMetadataQueryWriter *notes = nullptr;
  if (FAILED(writer->frame->GetMetadataQueryWriter(&notes)) || notes == nullptr) {
    return;
  }
  wchar_t name[128];
  swprintf(name, sizeof name / sizeof name[0], L"/tEXt/{str=%hs}", layout.note_key);
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPSTR;
  value.pszVal = const_cast<char *>(layout.note_text);
  writer->note_written = SUCCEEDED(notes->SetMetadataByName(name, &value));
  notes->Release();
}

void put_big_endian(unsigned char *at, uint32_t value) {
  for (int part = 0; part < 4; ++part) {
    at[part] = static_cast<unsigned char>(value >> (24 - 8 * part));
  }
}

// The encoded picture to standard output: where the codec did not take the text chunk, it
// is put in before the first IDAT chunk, where libpng writes it. The chunk's check is the
// system's CRC-32, the one PNG's chunks carry.
bool write_out(const unsigned char *bytes, size_t size, const PictureWriter *writer) {
  size_t at = 8;  // the signature's length; then each chunk: length, type, data, check
  while (at + 8 <= size && memcmp(bytes + at + 4, "IDAT", 4) != 0) {
    at += 12 + (size_t{bytes[at]} << 24 | size_t{bytes[at + 1]} << 16 | size_t{bytes[at + 2]} << 8 |
                bytes[at + 3]);
  }
  if (writer->note_written || writer->note_length == 0 || at + 8 > size) {
    return fwrite(bytes, 1, size, stdout) == size;
  }
  unsigned char chunk[sizeof writer->note + 12];
  auto length = static_cast<uint32_t>(writer->note_length);
  put_big_endian(chunk, length);
  memcpy(chunk + 4, "tEXt", 4);
  memcpy(chunk + 8, writer->note, length);
  put_big_endian(chunk + 8 + length, RtlComputeCrc32(0, chunk + 4, static_cast<INT>(length + 4)));
  size_t chunk_size = length + 12;
  return fwrite(bytes, 1, at, stdout) == at && fwrite(chunk, 1, chunk_size, stdout) == chunk_size &&
         fwrite(bytes + at, 1, size - at, stdout) == size - at;
}

}  // namespace

PictureWriter *picture_write_begin(const PictureLayout &layout, PictureFailure *failure) {
  *failure = PictureFailure{};
  auto *writer = static_cast<PictureWriter *>(calloc(1, sizeof(PictureWriter)));
  if (writer == nullptr) {
    failure->out_of_memory = true;
    return nullptr;
  }
  writer->width = layout.width;
  writer->bits = layout.colours <= 16 ? 4 : 8;
  writer->packed = static_cast<unsigned char *>(malloc(static_cast<size_t>(layout.width)));
  HRESULT result = S_OK;
  writer->factory = factory_now(&writer->com_started, &result);
  IPropertyBag2 *options = nullptr;
  IWICPalette *palette = nullptr;
  if (writer->packed == nullptr) {
    writer->failure.out_of_memory = true;
    writer->failed = true;
  } else if (!writer_fails(writer, result)) {
    writer_fails(writer, CreateStreamOnHGlobal(nullptr, TRUE, &writer->stream));
  }
  if (!writer->failed &&
      !writer_fails(writer, writer->factory->CreateEncoder(GUID_ContainerFormatPng, nullptr,
                                                           &writer->encoder)) &&
      !writer_fails(writer, writer->encoder->Initialize(writer->stream, WICBitmapEncoderNoCache)) &&
      !writer_fails(writer, writer->encoder->CreateNewFrame(&writer->frame, &options)) &&
      !writer_fails(writer, writer->frame->Initialize(options)) &&
      !writer_fails(writer, writer->frame->SetSize(static_cast<UINT>(layout.width),
                                                   static_cast<UINT>(layout.height)))) {
    WICPixelFormatGUID format =
        writer->bits == 4 ? GUID_WICPixelFormat4bppIndexed : GUID_WICPixelFormat8bppIndexed;
    WICPixelFormatGUID wanted = format;
    if (!writer_fails(writer, writer->frame->SetPixelFormat(&format)) &&
        !IsEqualGUID(format, wanted)) {
      snprintf(writer->failure.reason, sizeof writer->failure.reason,
               "the codec writes no indexed PNG of %d bits a pixel", writer->bits);
      writer->failed = true;
    }
  }
  if (!writer->failed && !writer_fails(writer, writer->factory->CreatePalette(&palette))) {
    WICColor colours[256];
    for (int32_t entry = 0; entry < layout.colours; ++entry) {
      const unsigned char *rgb = layout.palette + 3 * entry;
      colours[entry] = 0xFF000000U | unsigned{rgb[0]} << 16 | unsigned{rgb[1]} << 8 | rgb[2];
    }
    if (!writer_fails(writer,
                      palette->InitializeCustom(colours, static_cast<UINT>(layout.colours)))) {
      writer_fails(writer, writer->frame->SetPalette(palette));
    }
  }
  release(palette);
  release(options);
  if (!writer->failed) {
    write_note(writer, layout);
  }
  if (writer->failed) {
    *failure = writer->failure;
    end_writer(writer);
    return nullptr;
  }
  return writer;
}

bool picture_write_row(PictureWriter *writer, const unsigned char *indices) {
  if (writer->failed) {
    return false;
  }
  UINT stride = static_cast<UINT>(writer->width);
  if (writer->bits == 4) {
    stride = static_cast<UINT>((writer->width + 1) / 2);
    for (int32_t x = 0; x < writer->width; x += 2) {
      unsigned right = x + 1 < writer->width ? indices[x + 1] : 0U;
      writer->packed[x / 2] = static_cast<unsigned char>(indices[x] << 4 | right);
    }
  } else {
    memcpy(writer->packed, indices, stride);
  }
  return !writer_fails(writer, writer->frame->WritePixels(1, stride, stride, writer->packed));
}

bool picture_write_end(PictureWriter *writer, PictureFailure *failure) {
  if (!writer->failed && !writer_fails(writer, writer->frame->Commit())) {
    writer_fails(writer, writer->encoder->Commit());
  }
  HGLOBAL memory = nullptr;
  STATSTG facts{};
  if (!writer->failed && !writer_fails(writer, GetHGlobalFromStream(writer->stream, &memory)) &&
      !writer_fails(writer, writer->stream->Stat(&facts, STATFLAG_NONAME))) {
    auto size = static_cast<size_t>(facts.cbSize.QuadPart);
    const auto *bytes = static_cast<const unsigned char *>(GlobalLock(memory));
    if (bytes == nullptr || !write_out(bytes, size, writer) || fflush(stdout) != 0) {
      writer->failure.system_error = static_cast<int>(GetLastError());
      writer->failure.system_error =
          writer->failure.system_error != 0 ? writer->failure.system_error : ERROR_WRITE_FAULT;
      writer->failed = true;
    }
    if (bytes != nullptr) {
      GlobalUnlock(memory);
    }
  }
  bool written = !writer->failed;
  *failure = writer->failure;
  end_writer(writer);
  return written;
}

namespace {

bool reader_fails(PictureFailure *failure, HRESULT result) {
  if (FAILED(result)) {
    keep_result(failure, result);
    return true;
  }
  return false;
}

// The bits a pixel of an indexed format; 0 for any other.
int32_t indexed_bits(const WICPixelFormatGUID &format) {
  if (IsEqualGUID(format, GUID_WICPixelFormat1bppIndexed)) {
    return 1;
  }
  if (IsEqualGUID(format, GUID_WICPixelFormat2bppIndexed)) {
    return 2;
  }
  if (IsEqualGUID(format, GUID_WICPixelFormat4bppIndexed)) {
    return 4;
  }
  return IsEqualGUID(format, GUID_WICPixelFormat8bppIndexed) ? 8 : 0;
}

}  // namespace

PictureReader *picture_read_begin(const char *path, PictureFacts *facts, PictureFailure *failure) {
  *failure = PictureFailure{};
  *facts = PictureFacts{};
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    failure->system_error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  // The file is opened by the tool first, for the system's own reason when it cannot be,
  // and for the signature, which tells a PNG from any other file.
  HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failure->system_error = static_cast<int>(GetLastError());
    return nullptr;
  }
  unsigned char signature[8] = {};
  DWORD got = 0;
  BOOL read = ReadFile(file, signature, sizeof signature, &got, nullptr);
  int reason = read ? 0 : static_cast<int>(GetLastError());
  CloseHandle(file);
  if (!read) {
    failure->system_error = reason;
    return nullptr;
  }
  static constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (got != sizeof signature || memcmp(signature, PNG_SIGNATURE, sizeof signature) != 0) {
    failure->not_png = true;
    return nullptr;
  }
  auto *reader = static_cast<PictureReader *>(calloc(1, sizeof(PictureReader)));
  if (reader == nullptr) {
    failure->out_of_memory = true;
    return nullptr;
  }
  HRESULT result = S_OK;
  reader->factory = factory_now(&reader->com_started, &result);
  WICPixelFormatGUID format{};
  UINT width = 0;
  UINT height = 0;
  bool opened = !reader_fails(failure, result) &&
                !reader_fails(failure, reader->factory->CreateDecoderFromFilename(
                                           wide, nullptr, GENERIC_READ,
                                           WICDecodeMetadataCacheOnLoad, &reader->decoder)) &&
                !reader_fails(failure, reader->decoder->GetFrame(0, &reader->frame)) &&
                !reader_fails(failure, reader->frame->GetSize(&width, &height)) &&
                !reader_fails(failure, reader->frame->GetPixelFormat(&format));
  if (opened) {
    reader->bits = indexed_bits(format);
    reader->facts = {.width = static_cast<int32_t>(width),
                     .height = static_cast<int32_t>(height),
                     .indexed = reader->bits != 0};
    if (reader->facts.indexed) {
      reader->source = reader->frame;
      reader->source->AddRef();
    } else {
      opened = !reader_fails(failure, WICConvertBitmapSource(GUID_WICPixelFormat24bppRGB,
                                                             reader->frame, &reader->source));
    }
  }
  if (!opened) {
    picture_read_end(reader);
    return nullptr;
  }
  *facts = reader->facts;
  return reader;
}

bool picture_read_pixels(PictureReader *reader, unsigned char *pixels, const char *note_key,
                         char *note, int32_t note_size, PictureFailure *failure) {
  *failure = PictureFailure{};
  note[0] = '\0';
  const PictureFacts &facts = reader->facts;
  auto row_bytes = static_cast<size_t>(picture_row_bytes(facts));
  // An indexed row comes packed, bits a pixel, and is spread to a byte a pixel from its
  // end, in place.
  UINT stride = facts.indexed ? static_cast<UINT>((int64_t{facts.width} * reader->bits + 7) / 8)
                              : static_cast<UINT>(row_bytes);
  for (int32_t y = 0; y < facts.height; ++y) {
    unsigned char *row = pixels + static_cast<size_t>(y) * row_bytes;
    WICRect rect = {0, y, facts.width, 1};
    if (reader_fails(failure, reader->source->CopyPixels(&rect, stride, stride, row))) {
      return false;
    }
    if (facts.indexed && reader->bits < 8) {
      auto bits = static_cast<unsigned>(reader->bits);
      unsigned mask = (1U << bits) - 1;
      for (int32_t x = facts.width - 1; x >= 0; --x) {
        auto at = static_cast<unsigned>(x) * bits;
        row[x] = static_cast<unsigned char>((row[at / 8] >> (8 - bits - at % 8)) & mask);
      }
    }
  }
  IWICMetadataQueryReader *notes = nullptr;
  if (SUCCEEDED(reader->frame->GetMetadataQueryReader(&notes)) && notes != nullptr) {
    wchar_t name[128];
    swprintf(name, sizeof name / sizeof name[0], L"/tEXt/{str=%hs}", note_key);
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(notes->GetMetadataByName(name, &value))) {
      if (value.vt == VT_LPSTR && value.pszVal != nullptr) {
        snprintf(note, static_cast<size_t>(note_size), "%s", value.pszVal);
      }
      PropVariantClear(&value);
    }
    notes->Release();
  }
  return true;
}

void picture_read_end(PictureReader *reader) {
  if (reader == nullptr) {
    return;
  }
  release(reader->source);
  release(reader->frame);
  release(reader->decoder);
  release(reader->factory);
  if (reader->com_started) {
    CoUninitialize();
  }
  free(reader);
}
