// The destination's plans over arbitrary jobs: block copies and byte writes are made
// under limits small enough for a few hundred copies to reach every plan (a list sorted
// in rounds, a table, a dense list in spans, spilled, from a source in memory or in
// chunks, spans read back), and the file is held against a model in which every write
// lands at once, in the order made: later writes win, gaps are zero bytes, blocks past
// the source's end read as 0xFF, the file as long as its furthest byte.
// Input: byte 0 picks the limits (bit 0: the source in chunks; bits 1-2: the list's room,
// 7, 40, 600 or uncapped; bit 3: no table; bit 4: spans of one page; bit 5: a table that
// reaches 200 blocks). Then 4 bytes an operation: byte 0 bit 7 set makes a byte write of
// (byte 0 & 0x1F) + 1 bytes of value byte 3 at offset (bytes 1-2) × 3, else a copy of
// source block byte 3 (the source has 120.25 blocks) to destination block (bytes 1-2)
// % 2048, times 97 when byte 0 bit 6 is set, so that some copies lie far apart.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/destination_file.h"
#include "files/source_file.h"
#include "fuzz/fuzz_support.h"
#include "tests/destination_support.h"

namespace {

constexpr int64_t SOURCE_BYTES = 120 * 32 + 8;  // a short last block

// A folder of the process's own for the source, the destination and its spill, removed
// when the process ends by itself. Its name is kept in a plain buffer, which outlives the
// exit handlers.
char folder_name[] = "/tmp/blockremap-fuzz-plans.XXXXXX";

std::string folder() {
  static const bool made = [] {
    require(mkdtemp(folder_name) != nullptr, "a temporary folder can be made");
    std::atexit([] { std::filesystem::remove_all(folder_name); });
    return true;
  }();
  (void)made;
  return folder_name;
}

std::string source_bytes() {
  std::string bytes(static_cast<size_t>(SOURCE_BYTES), '\0');
  for (size_t at = 0; at < bytes.size(); ++at) {
    bytes[at] = static_cast<char>(1 + (at * 7 + at / 32) % 251);
  }
  return bytes;
}

FileLimits limits_from(uint8_t pick) {
  constexpr int64_t ROOMS[] = {7, 40, 600, UNCAPPED};
  return {.script_chunk = 4096,
          .source_whole_limit = (pick & 1) != 0 ? 0 : int64_t{1} << 20,
          .source_page_size = 4096,
          .source_cache_pages = 2,
          .source_chunk = 4096,
          .destination_memory = int64_t{1} << 20,
          .largest_write = 4096,
          .list_pairs = ROOMS[(pick >> 1) & 3],
          .table_blocks = (pick & 8) != 0    ? 0
                          : (pick & 32) != 0 ? 200
                                             : UNCAPPED,
          .span_blocks = (pick & 16) != 0 ? 128 : UNCAPPED,
          .log_writes = 5,
          // Spans filled on 3 threads however small the job, or on the run's alone.
          .threads = (pick & 64) != 0 ? 3 : 1,
          .seconds_a_thread = 0,
          .thread_stack = 0};
}

void apply(std::string *model, int64_t offset, const std::string &bytes) {
  size_t end = static_cast<size_t>(offset) + bytes.size();
  if (model->size() < end) {
    model->resize(end, '\0');
  }
  model->replace(static_cast<size_t>(offset), bytes.size(), bytes);
}

std::string read_whole(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  require(file != nullptr, "the destination can be read back");
  std::string bytes;
  char buffer[65536];
  size_t count = 0;
  while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, count);
  }
  fclose(file);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  static const std::string source_content = source_bytes();
  std::string source_path = folder() + "/source.bin";
  std::string destination_path = folder() + "/destination.bin";
  static bool written = false;
  if (!written) {
    FILE *file = fopen(source_path.c_str(), "wb");
    require(file != nullptr && fwrite(source_content.data(), 1, source_content.size(), file) ==
                                   source_content.size(),
            "the source can be written");
    fclose(file);
    written = true;
  }
  unlink(destination_path.c_str());
  FileLimits limits = limits_from(data[0]);
  SourceFile *source = source_open(source_path.c_str(), limits);
  DestinationFile *destination = destination_open(destination_path.c_str(), limits);
  require(source != nullptr && destination != nullptr, "the files open");
  std::string model;
  for (size_t at = 1; at + 4 <= size; at += 4) {
    int64_t number = data[at + 1] | (data[at + 2] << 8);
    if ((data[at] & 0x80) != 0) {
      std::string bytes(static_cast<size_t>((data[at] & 0x1F) + 1),
                        static_cast<char>(data[at + 3]));
      destination_write(destination, number * 3,
                        reinterpret_cast<const unsigned char *>(bytes.data()),
                        static_cast<int32_t>(bytes.size()));
      apply(&model, number * 3, bytes);
      continue;
    }
    int64_t block = (number % 2048) * ((data[at] & 0x40) != 0 ? 97 : 1);
    int64_t source_block = data[at + 3];
    destination_copy_block(destination, static_cast<int32_t>(block), source,
                           static_cast<int32_t>(source_block));
    std::string bytes(32, '\xFF');
    for (int64_t i = 0; i < 32 && source_block * 32 + i < SOURCE_BYTES; ++i) {
      bytes[static_cast<size_t>(i)] = source_content[static_cast<size_t>(source_block * 32 + i)];
    }
    apply(&model, block * 32, bytes);
  }
  require(destination_finish(destination), "the destination is finished");
  require(destination_memory_peak(destination) <= limits.destination_memory,
          "the plans keep within their memory");
  source_close(source);
  require(destination_close(destination) == 0, "the destination closes");
  std::string made = read_whole(destination_path);
  require(made.size() == model.size(), "the destination is as long as its furthest byte");
  require(made == model, "the destination holds the model's bytes");
  return 0;
}
