// The text of the status line that a long run shows on a terminal.

#include <cstdio>
#include <cstring>

#include "remap/progress.h"
#include "remap/remap.h"

namespace {

constexpr int32_t PIECE_SIZE = 32;
constexpr int64_t MILLION = 1000000;
constexpr int64_t KIBIBYTE = 1024;
constexpr double LONGEST_ETA_MS = 100.0 * 3600 * 1000;  // beyond it an estimate says nothing

// A count with its thousands grouped (843,776); from a million on, in millions with
// one decimal (12.4 M), so that the figure stays short.
void count_text(char *piece, int64_t count) {
  if (count >= MILLION) {
    snprintf(piece, PIECE_SIZE, "%.1f M", static_cast<double>(count) / MILLION);
    return;
  }
  if (count >= 1000) {
    snprintf(piece, PIECE_SIZE, "%lld,%03lld", static_cast<long long>(count / 1000),
             static_cast<long long>(count % 1000));
    return;
  }
  snprintf(piece, PIECE_SIZE, "%lld", static_cast<long long>(count));
}

// m:ss, or h:mm:ss from an hour on.
void duration_text(char *piece, int64_t milliseconds) {
  auto seconds = static_cast<long long>(milliseconds / 1000);
  if (seconds >= 3600) {
    snprintf(piece, PIECE_SIZE, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
             seconds % 60);
  } else {
    snprintf(piece, PIECE_SIZE, "%lld:%02lld", seconds / 60, seconds % 60);
  }
}

// Bytes below a KiB as they are, larger sizes in KiB, MiB or GiB with one decimal.
void size_text(char *piece, int64_t bytes) {
  if (bytes < KIBIBYTE) {
    snprintf(piece, PIECE_SIZE, "%lld B", static_cast<long long>(bytes));
    return;
  }
  const char *units[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / KIBIBYTE;
  int unit = 0;
  while (unit < 2 && value >= KIBIBYTE) {
    value /= KIBIBYTE;
    unit++;
  }
  snprintf(piece, PIECE_SIZE, "%.1f %s", value, units[unit]);
}

// Appends text to the status held in buffer, as far as it fits.
void append(char *buffer, int32_t size, const char *text) {
  size_t used = strlen(buffer);
  snprintf(buffer + used, static_cast<size_t>(size) - used, "%s", text);
}

}  // namespace

void describe_progress(char *buffer, int32_t size, int64_t script_taken, int64_t destination_bytes,
                       int64_t elapsed_ms, int32_t columns) {
  char piece[PIECE_SIZE];
  int64_t lines = run_state.lines_applied;
  buffer[0] = '\0';
  append(buffer, size, "blockremap: ");
  count_text(piece, lines);
  append(buffer, size, piece);
  append(buffer, size, " lines");

  bool share_known = script_taken >= 0 && run_state.script_size > 0;
  int64_t taken = 0;
  if (share_known) {
    taken = script_taken < run_state.script_size ? script_taken : run_state.script_size;
    snprintf(piece, PIECE_SIZE, "  %lld%%",
             static_cast<long long>(taken * 100 / run_state.script_size));
    append(buffer, size, piece);
  }

  // The destination's size so far: the end of the furthest block mapped.
  append(buffer, size, "  out ");
  size_text(piece, destination_bytes);
  append(buffer, size, piece);

  append(buffer, size, "  ");
  duration_text(piece, elapsed_ms);
  append(buffer, size, piece);

  if (elapsed_ms > 0) {
    append(buffer, size, "  ");
    count_text(piece, static_cast<int64_t>(static_cast<double>(lines) * 1000 /
                                           static_cast<double>(elapsed_ms)));
    append(buffer, size, piece);
    append(buffer, size, " lines/s");
  }

  // The time left, if the rest of the script goes as fast as what has been read.
  if (share_known && taken > 0 && elapsed_ms > 0) {
    double left_ms = static_cast<double>(elapsed_ms) *
                     static_cast<double>(run_state.script_size - taken) /
                     static_cast<double>(taken);
    if (left_ms < LONGEST_ETA_MS) {
      append(buffer, size, "  ETA ");
      duration_text(piece, static_cast<int64_t>(left_ms));
      append(buffer, size, piece);
    }
  }

  // The last column is left free: a character there makes some terminals wrap.
  if (columns > 0 && strlen(buffer) >= static_cast<size_t>(columns)) {
    buffer[columns - 1] = '\0';
  }
}
