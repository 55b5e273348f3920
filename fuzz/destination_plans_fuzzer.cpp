// The destination's plans over arbitrary jobs: block copies from two sources are made
// under limits small enough for a few hundred copies to reach every plan (a list sorted
// in rounds, a table, a dense list in spans, spilled, from a source in memory or in
// chunks, spans read back), and the file is held against a model in which every copy
// lands at once, in the order made: later copies win, gaps are zero bytes, blocks past
// the source's end read as 0xFF, the file as long as its furthest block.
// Input: byte 0 picks the limits (bit 0: the source in chunks; bits 1-2: the list's room,
// 7, 40, 600 or uncapped; bit 3: no table; bit 4: spans of one page; bit 5: a table that
// reaches 200 blocks; bit 6: three threads). Then 4 bytes an operation, a copy of source
// block byte 3 to destination block (bytes 1-2) % 2048, times 97 when byte 0 bit 6 is
// set, so that some copies lie far apart; from the source of 120.25 blocks, or, when byte
// 0 bit 7 is set, from the other one, of 4.5 blocks, whose copies send out those before
// them.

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
constexpr int64_t OTHER_BYTES = 4 * 32 + 16;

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

std::string source_bytes(int64_t size, int shift) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t at = 0; at < bytes.size(); ++at) {
    bytes[at] = static_cast<char>(1 + (at * 7 + at / 32 + static_cast<size_t>(shift)) % 251);
  }
  return bytes;
}

void write_whole(const std::string &path, const std::string &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  require(file != nullptr && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(),
          "a source can be written");
  fclose(file);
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
          // Spans filled on 3 threads however small the job, or on the run's alone.
          .threads = (pick & 64) != 0 ? 3 : 1,
          .seconds_a_thread = 0,
          .thread_stack = 0};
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
  static const std::string source_content = source_bytes(SOURCE_BYTES, 0);
  static const std::string other_content = source_bytes(OTHER_BYTES, 100);
  std::string source_path = folder() + "/source.bin";
  std::string other_path = folder() + "/other.bin";
  std::string destination_path = folder() + "/destination.bin";
  static bool written = false;
  if (!written) {
    write_whole(source_path, source_content);
    write_whole(other_path, other_content);
    written = true;
  }
  unlink(destination_path.c_str());
  FileLimits limits = limits_from(data[0]);
  SourceFile *source = source_open(source_path.c_str(), limits);
  SourceFile *other = source_open(other_path.c_str(), limits);
  DestinationFile *destination = destination_open(destination_path.c_str(), limits);
  require(source != nullptr && other != nullptr && destination != nullptr, "the files open");
  std::string model;
  for (size_t at = 1; at + 4 <= size; at += 4) {
    int64_t number = data[at + 1] | (data[at + 2] << 8);
    int64_t block = (number % 2048) * ((data[at] & 0x40) != 0 ? 97 : 1);
    bool from_other = (data[at] & 0x80) != 0;
    copy_both(destination, &model, static_cast<int32_t>(block), from_other ? other : source,
              from_other ? other_content : source_content, data[at + 3]);
  }
  require(destination_finish(destination), "the destination is finished");
  require(destination_memory_peak(destination) <= limits.destination_memory,
          "the plans keep within their memory");
  source_close(source);
  source_close(other);
  require(destination_close(destination) == 0, "the destination closes");
  std::string made = read_whole(destination_path);
  require(made.size() == model.size(), "the destination is as long as its furthest block");
  require(made == model, "the destination holds the model's bytes");
  return 0;
}
