// Micro-benchmarks of the per-line path of a run: the ring's temporaries, the field
// split, the number read, the line reader, the scan of plain lines and the block copy,
// each on its own, and then mapping lines the way the run takes them. Files live in a fresh folder
// under the temporary directory, made before and removed after each benchmark.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "remap/remap.h"
#include "script/line_check.h"
#include "tests/destination_support.h"
#include "text/text.h"

namespace {

constexpr char TYPICAL_LINE[] = "1234567>89";
constexpr char DELIMITER[] = ">";

// A 4 MiB source: larger than every buffer of the streams, small enough to stay in
// the page cache, so that the benchmarks time our code and not the disk.
constexpr int32_t SOURCE_BLOCKS = 131072;
constexpr int32_t SCRIPT_LINES = 1 << 18;  // read again from the start when used up
constexpr uint32_t SEED = 20240101;

// ---- Files ----

std::string make_folder() {
  std::string folder =
      (std::filesystem::temp_directory_path() / "blockremap_bench.XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return folder;
}

void write_file(const std::string &path, const std::string &bytes) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string random_bytes(size_t count) {
  std::mt19937 rng(SEED);
  std::string bytes(count, '\0');
  for (char &byte : bytes) {
    byte = static_cast<char>(rng() & 0xFF);
  }
  return bytes;
}

template <typename File>
File *opened_or_abort(File *file, const std::string &path) {
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::abort();
  }
  return file;
}

// ---- Block indices ----

enum class Order {
  sequential,     // block i to block i: both sides in file order
  random_source,  // a random block to block i, as in a permutation in destination order
  random_both,    // random blocks to random places
};

struct Mapping {
  int32_t source_index;
  int32_t destination_index;
};

// SOURCE_BLOCKS mappings of the given order, all within the source.
std::vector<Mapping> mappings_in(Order order) {
  std::mt19937 rng(SEED);
  std::uniform_int_distribution<int32_t> block(0, SOURCE_BLOCKS - 1);
  std::vector<Mapping> mappings(SOURCE_BLOCKS);
  for (int32_t i = 0; i < SOURCE_BLOCKS; ++i) {
    int32_t s = order == Order::sequential ? i : block(rng);
    int32_t d = order == Order::random_both ? block(rng) : i;
    mappings[static_cast<size_t>(i)] = {s, d};
  }
  return mappings;
}

// The ways a benchmark writes a mapping line, as formats of its two indices: decimal and
// hexadecimal, both of the plain form; with signs, which no plain scan takes, so that
// the line is read as text.
constexpr char DECIMAL_LINE[] = "%d>%d\n";
constexpr char HEXADECIMAL_LINE[] = "0x%X>0x%X\n";
constexpr char SIGNED_LINE[] = "+%d>+%d\n";

// SCRIPT_LINES mapping lines of the given order in the given format, without header lines.
std::string script_lines(Order order, const char *format = DECIMAL_LINE) {
  std::vector<Mapping> mappings = mappings_in(order);
  std::string text;
  for (int32_t i = 0; i < SCRIPT_LINES; ++i) {
    const Mapping &m = mappings[static_cast<size_t>(i % SOURCE_BLOCKS)];
    char line[64];
    std::snprintf(line, sizeof line, format, m.source_index, m.destination_index);
    text += line;
  }
  return text;
}

// ---- The run's state ----

// Opens the source and the destination of the run in folder, the source filled
// with random bytes, and begins the run's messages.
void open_block_files(RunState *run, const std::string &folder) {
  // The messages as a run begins them: what a block past the source's end would warn of.
  begin_messages(&run->messages, 0, &run->status,
                 {.script_path = run->script_path,
                  .source_name = run->source_name,
                  .destination_name = run->destination_name,
                  .backup_name = run->backup_name});
  write_file(folder + "/source.bin", random_bytes(static_cast<size_t>(SOURCE_BLOCKS) * BLOCK_SIZE));
  std::string source = folder + "/source.bin";
  std::string destination = folder + "/dest.bin";
  run->source = opened_or_abort(source_open(source.c_str(), DEFAULT_FILE_LIMITS), source);
  run->destination =
      opened_or_abort(destination_open(destination.c_str(), DEFAULT_FILE_LIMITS), destination);
}

// (Re)opens the run's script at its start.
void open_script(RunState *run, const std::string &path) {
  script_close(run->walk.script);
  run->walk.script =
      opened_or_abort(script_open(path.c_str(), DEFAULT_FILE_LIMITS.script_chunk), path);
}

// Reopens the script when it is used up, outside the timed part.
void rewind_script_if_done(RunState *run, benchmark::State &state, const std::string &path) {
  if (at_end_of_input(run->walk.script)) {
    state.PauseTiming();
    open_script(run, path);
    state.ResumeTiming();
  }
}

void close_all(RunState *run, const std::string &folder) {
  destination_finish(run->destination);  // its recorded copies read the source
  script_close(std::exchange(run->walk.script, nullptr));
  source_close(std::exchange(run->source, nullptr));
  destination_close(std::exchange(run->destination, nullptr));
  std::filesystem::remove_all(folder);
}

// ---- Benchmarks ----

// One hand-out of the ring: a field's size, and the size of a whole line buffer.
void BM_temp_string(benchmark::State &state) {
  auto length = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(temp_string(length));
  }
}
BENCHMARK(BM_temp_string)->Arg(16)->Arg(TEXT_BUFFER_SIZE);

// Field 1 and field 2 of a typical mapping line.
void BM_field_at(benchmark::State &state) {
  auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(field_at(TYPICAL_LINE, DELIMITER, n));
  }
}
BENCHMARK(BM_field_at)->Arg(1)->Arg(2);

void BM_read_number(benchmark::State &state, const char *field) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_number(field));
  }
}
BENCHMARK_CAPTURE(BM_read_number, decimal, "1234567");
BENCHMARK_CAPTURE(BM_read_number, hexadecimal, "0x12D687");
BENCHMARK_CAPTURE(BM_read_number, spaces, " \t 1234567  ");
BENCHMARK_CAPTURE(BM_read_number, exponent, "1.234567e6");
BENCHMARK_CAPTURE(BM_read_number, short_exponent, "1e2");
BENCHMARK_CAPTURE(BM_read_number, hexadecimal_fraction, "0x1.8p1");
BENCHMARK_CAPTURE(BM_read_number, fraction, "7.9");

// The reading a line read as text gets: the index and what is odd about the field, in
// one pass.
void BM_read_field(benchmark::State &state, const char *field) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_field(field));
  }
}
BENCHMARK_CAPTURE(BM_read_field, decimal, "1234567");
BENCHMARK_CAPTURE(BM_read_field, short_exponent, "1e2");
BENCHMARK_CAPTURE(BM_read_field, hexadecimal_fraction, "0x1.8p1");
BENCHMARK_CAPTURE(BM_read_field, fraction, "7.9");

// The end test and the read of one line, as the run takes each script line.
void BM_read_script_line(benchmark::State &state) {
  auto run = std::make_unique<RunState>();
  std::string folder = make_folder();
  std::string path = folder + "/map.txt";
  write_file(path, script_lines(Order::random_source));
  open_script(run.get(), path);
  for (auto _ : state) {
    rewind_script_if_done(run.get(), state, path);
    read_script_line(&run->walk.reader, run->walk.script, run->walk.line);
    benchmark::DoNotOptimize(run->walk.line);
  }
  state.SetItemsProcessed(state.iterations());
  close_all(run.get(), folder);
}
BENCHMARK(BM_read_script_line);

// The scan of plain lines alone: one batch of a W1-like script read in place, its
// mappings not applied.
void BM_plain_batch(benchmark::State &state) {
  auto run = std::make_unique<RunState>();
  std::string folder = make_folder();
  std::string path = folder + "/map.txt";
  write_file(path, script_lines(Order::random_source));
  open_script(run.get(), path);
  int64_t lines = 0;
  for (auto _ : state) {
    rewind_script_if_done(run.get(), state, path);
    int32_t taken = read_plain_batch(&run->walk.reader, run->walk.script);
    if (taken == 0) {
      read_script_line(&run->walk.reader, run->walk.script,
                       run->walk.line);  // a line cut by the end of a piece
      taken = 1;
    }
    benchmark::DoNotOptimize(run->walk.reader.source_index);
    lines += taken;
  }
  finish_batch(&run->walk.reader);
  state.SetItemsProcessed(lines);
  state.counters["seconds_per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  close_all(run.get(), folder);
}
BENCHMARK(BM_plain_batch);

void BM_copy_block(benchmark::State &state, Order order) {
  auto run = std::make_unique<RunState>();
  std::string folder = make_folder();
  open_block_files(run.get(), folder);
  std::vector<Mapping> mappings = mappings_in(order);
  size_t next = 0;
  for (auto _ : state) {
    const Mapping &m = mappings[next];
    copy_block(run.get(), m.source_index, m.destination_index);
    next = next + 1 == mappings.size() ? 0 : next + 1;
  }
  state.SetBytesProcessed(state.iterations() * BLOCK_SIZE);
  close_all(run.get(), folder);
}
BENCHMARK_CAPTURE(BM_copy_block, sequential, Order::sequential);
BENCHMARK_CAPTURE(BM_copy_block, random_source, Order::random_source);
BENCHMARK_CAPTURE(BM_copy_block, random_both, Order::random_both);

// Mapping lines the way the run applies them: the end test and the run's own step,
// which takes a batch of plain lines in place, or else one line read as text. Lines in
// hexadecimal are plain too, and must cost about what decimal ones do; a line with signs
// is not plain and goes through the line read, the field split and the number read. A
// step covers many lines, so the figure to read is seconds_per_line.
void BM_mapping_line(benchmark::State &state, Order order, const char *format) {
  auto run = std::make_unique<RunState>();
  std::string folder = make_folder();
  std::string path = folder + "/map.txt";
  write_file(path, script_lines(order, format));
  open_script(run.get(), path);
  open_block_files(run.get(), folder);
  int64_t lines = 0;
  for (auto _ : state) {
    rewind_script_if_done(run.get(), state, path);
    int64_t before = run->walk.reader.line_number;
    if (!apply_next_line(run.get())) {
      state.SkipWithError("a mapping line failed");
      break;
    }
    lines += run->walk.reader.line_number - before;
  }
  state.SetItemsProcessed(lines);
  state.counters["seconds_per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  close_all(run.get(), folder);
}
BENCHMARK_CAPTURE(BM_mapping_line, sequential, Order::sequential, DECIMAL_LINE);
BENCHMARK_CAPTURE(BM_mapping_line, random_source, Order::random_source, DECIMAL_LINE);
BENCHMARK_CAPTURE(BM_mapping_line, random_both, Order::random_both, DECIMAL_LINE);
BENCHMARK_CAPTURE(BM_mapping_line, sequential_hex, Order::sequential, HEXADECIMAL_LINE);
BENCHMARK_CAPTURE(BM_mapping_line, random_source_hex, Order::random_source, HEXADECIMAL_LINE);
BENCHMARK_CAPTURE(BM_mapping_line, as_text, Order::sequential, SIGNED_LINE);

}  // namespace

BENCHMARK_MAIN();
