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

namespace {

// The words of the codec's failures that a damaged file meets, which the system has no
// text for (Wine's has none for any of the codec's).
const char *codec_words(HRESULT result) {
  switch (static_cast<unsigned long>(result)) {
    case 0x88982F07UL:
      return "the codec reads no picture of it";
    case 0x88982F60UL:
      return "the codec finds the picture damaged";
    case 0x88982F61UL:
      return "the codec finds its head damaged";
    case 0x88982F70UL:
    case 0x88982F72UL:
      return "the codec finds its data damaged or cut short";
    case 0x88982F80UL:
      return "the codec converts no pixels of that format";
    default:
      return nullptr;
  }
}

// Keeps the codec's failure: its HRESULT, in the system's words where it has them.
void keep_result(PictureFailure *failure, HRESULT result) {
  if (const char *known = codec_words(result); known != nullptr) {
    snprintf(failure->reason, sizeof failure->reason, "%s (0x%08lX)", known,
             static_cast<unsigned long>(result));
    return;
  }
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
  IWICBitmapSource *source;      // the frame, or its conversion to RGB for a grey or RGB one
  PictureFacts facts;            // from the file's head
  int32_t bits;                  // bits a pixel of an indexed frame
  wchar_t path[WIDE_PATH_SIZE];  // the file, which the codec opens once pixels are asked for
  const char *note_key;          // the keyword of the text chunk given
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

// The system's CRC-32 (ntdll's RtlComputeCrc32), the check of PNG's chunks. Looked up, not
// linked: the import library of ntdll also holds C library functions, which would take
// the place of the C runtime's own.
uint32_t crc32_of(const unsigned char *bytes, uint32_t length) {
  using Crc32 = DWORD(WINAPI *)(DWORD, const BYTE *, INT);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto crc32 = reinterpret_cast<Crc32>(reinterpret_cast<void *>(
      ntdll != nullptr ? GetProcAddress(ntdll, "RtlComputeCrc32") : nullptr));
  return crc32 != nullptr ? crc32(0, bytes, static_cast<INT>(length)) : 0;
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
  static constexpr unsigned char TEXT_TYPE[4] = {'t', 'E', 'X', 't'};
  memcpy(chunk + 4, TEXT_TYPE, sizeof TEXT_TYPE);
  memcpy(chunk + 8, writer->note, length);
  put_big_endian(chunk + 8 + length, crc32_of(chunk + 4, length + 4));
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
    for (int64_t entry = 0; entry < layout.colours; ++entry) {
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

namespace {

// The most a chunk besides the pixels (a text, a profile) may claim: a codec may allocate
// what a chunk's length says, and a file may claim 2 GiB for one (Wine's allocates it). The
// block count's text takes some twenty bytes.
constexpr uint32_t LARGEST_CHUNK = uint32_t{1} << 20;

// Walks the chunks' heads from after the IHDR chunk, where file stands, to IEND or the
// file's end: false, with the reason, at one besides IDAT that claims more than
// LARGEST_CHUNK. Only the lengths and types are read; the codec checks the rest.
bool chunks_fit(HANDLE file, PictureFailure *failure) {
  LARGE_INTEGER skip{};
  skip.QuadPart = 4;  // the IHDR chunk's check
  unsigned char chunk[8];
  DWORD got = 0;
  while (SetFilePointerEx(file, skip, nullptr, FILE_CURRENT) &&
         ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got == sizeof chunk) {
    uint32_t length =
        uint32_t{chunk[0]} << 24 | uint32_t{chunk[1]} << 16 | uint32_t{chunk[2]} << 8 | chunk[3];
    if (memcmp(chunk + 4, "IEND", 4) == 0) {
      break;
    }
    if (memcmp(chunk + 4, "IDAT", 4) != 0 && length > LARGEST_CHUNK) {
      snprintf(failure->reason, sizeof failure->reason,
               "a chunk %.4s that claims %lu bytes, more than a sheet holds",
               reinterpret_cast<const char *>(chunk + 4), static_cast<unsigned long>(length));
      return false;
    }
    skip.QuadPart = int64_t{length} + 4;
  }
  return true;
}

}  // namespace

PictureReader *picture_read_begin(const char *path, const char *note_key, PictureFacts *facts,
                                  PictureFailure *failure) {
  *failure = PictureFailure{};
  *facts = PictureFacts{};
  auto *reader = static_cast<PictureReader *>(calloc(1, sizeof(PictureReader)));
  if (reader == nullptr) {
    failure->out_of_memory = true;
    return nullptr;
  }
  reader->note_key = note_key;
  if (!wide_path(path, reader->path)) {
    failure->system_error = ERROR_FILENAME_EXCED_RANGE;
    free(reader);
    return nullptr;
  }
  // The head is read by the tool itself: the system's own reason when the file cannot be
  // read, the signature that tells a PNG from any other file, and the size from the IHDR
  // chunk, which must come first. The codec is not asked before the pixels are, as Wine's
  // decodes every pixel when it opens a file: a sheet too large for the budget is refused
  // before that.
  HANDLE file = CreateFileW(reader->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failure->system_error = static_cast<int>(GetLastError());
    free(reader);
    return nullptr;
  }
  unsigned char head[8 + 8 + 13] = {};  // the signature, the IHDR chunk's length, type, data
  DWORD got = 0;
  BOOL read = ReadFile(file, head, sizeof head, &got, nullptr);
  int reason = read ? 0 : static_cast<int>(GetLastError());
  static constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr unsigned char IHDR[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (!read) {
    failure->system_error = reason;
  } else if (got < sizeof PNG_SIGNATURE || memcmp(head, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0) {
    failure->not_png = true;
  } else if (got < sizeof head || memcmp(head + 8, IHDR, sizeof IHDR) != 0) {
    snprintf(failure->reason, sizeof failure->reason,
             "no IHDR chunk of 13 bytes after the signature");
  }
  auto big_endian = [&head](size_t at) {
    return uint32_t{head[at]} << 24 | uint32_t{head[at + 1]} << 16 | uint32_t{head[at + 2]} << 8 |
           head[at + 3];
  };
  uint32_t width = got == sizeof head ? big_endian(16) : 0;
  uint32_t height = got == sizeof head ? big_endian(20) : 0;
  if (failure->system_error == 0 && !failure->not_png && failure->reason[0] == '\0' &&
      (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX)) {
    snprintf(failure->reason, sizeof failure->reason, "a picture of %lu by %lu pixels",
             static_cast<unsigned long>(width), static_cast<unsigned long>(height));
  }
  bool fit = failure->system_error == 0 && !failure->not_png && failure->reason[0] == '\0' &&
             chunks_fit(file, failure);
  CloseHandle(file);
  if (!fit) {
    free(reader);
    return nullptr;
  }
  constexpr unsigned char PALETTE_COLOUR_TYPE = 3;
  reader->facts = {.width = static_cast<int32_t>(width),
                   .height = static_cast<int32_t>(height),
                   .indexed = head[8 + 8 + 9] == PALETTE_COLOUR_TYPE};
  *facts = reader->facts;
  return reader;
}

namespace {

// Opens the codec on the file: its frame, and for a grey or RGB one its pixels as
// 32bppBGRA, the conversion every codec of the system, Wine's too, makes of every format.
bool open_codec(PictureReader *reader, PictureFailure *failure) {
  HRESULT result = S_OK;
  reader->factory = factory_now(&reader->com_started, &result);
  WICPixelFormatGUID format{};
  UINT width = 0;
  UINT height = 0;
  if (reader_fails(failure, result) ||
      reader_fails(failure, reader->factory->CreateDecoderFromFilename(
                                reader->path, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnLoad,
                                &reader->decoder)) ||
      reader_fails(failure, reader->decoder->GetFrame(0, &reader->frame)) ||
      reader_fails(failure, reader->frame->GetSize(&width, &height)) ||
      reader_fails(failure, reader->frame->GetPixelFormat(&format))) {
    return false;
  }
  reader->bits = indexed_bits(format);
  if (static_cast<int32_t>(width) != reader->facts.width ||
      static_cast<int32_t>(height) != reader->facts.height ||
      (reader->bits != 0) != reader->facts.indexed) {
    snprintf(failure->reason, sizeof failure->reason,
             "the codec reads another picture than its head tells");
    return false;
  }
  if (reader->facts.indexed) {
    reader->source = reader->frame;
    reader->source->AddRef();
    return true;
  }
  return !reader_fails(failure, WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, reader->frame,
                                                       &reader->source));
}

}  // namespace

bool picture_read_pixels(PictureReader *reader, unsigned char *pixels, char *note,
                         int32_t note_size, PictureFailure *failure) {
  *failure = PictureFailure{};
  note[0] = '\0';
  if (!open_codec(reader, failure)) {
    return false;
  }
  const PictureFacts &facts = reader->facts;
  auto row_bytes = static_cast<size_t>(picture_row_bytes(facts));
  // An indexed row comes packed, bits a pixel, and is spread to a byte a pixel from its
  // end, in place; a colour row comes as BGRA, four bytes a pixel, and is made RGB in a
  // row of its own.
  UINT stride = facts.indexed ? static_cast<UINT>((int64_t{facts.width} * reader->bits + 7) / 8)
                              : static_cast<UINT>(int64_t{facts.width} * 4);
  unsigned char *colours = nullptr;
  if (!facts.indexed && (colours = static_cast<unsigned char *>(malloc(stride))) == nullptr) {
    failure->out_of_memory = true;
    return false;
  }
  for (int32_t y = 0; y < facts.height; ++y) {
    unsigned char *row = pixels + static_cast<size_t>(y) * row_bytes;
    WICRect rect = {0, y, facts.width, 1};
    if (reader_fails(failure, reader->source->CopyPixels(&rect, stride, stride,
                                                         facts.indexed ? row : colours))) {
      free(colours);
      return false;
    }
    if (!facts.indexed) {
      for (int64_t x = 0; x < facts.width; ++x) {
        row[3 * x] = colours[4 * x + 2];
        row[3 * x + 1] = colours[4 * x + 1];
        row[3 * x + 2] = colours[4 * x];
      }
    } else if (reader->bits < 8) {
      auto bits = static_cast<unsigned>(reader->bits);
      unsigned mask = (1U << bits) - 1;
      for (int32_t x = facts.width - 1; x >= 0; --x) {
        auto at = static_cast<unsigned>(x) * bits;
        row[x] = static_cast<unsigned char>((row[at / 8] >> (8 - bits - at % 8)) & mask);
      }
    }
  }
  free(colours);
  IWICMetadataQueryReader *notes = nullptr;
  if (SUCCEEDED(reader->frame->GetMetadataQueryReader(&notes)) && notes != nullptr) {
    wchar_t name[128];
    swprintf(name, sizeof name / sizeof name[0], L"/tEXt/{str=%hs}", reader->note_key);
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
