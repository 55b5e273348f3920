// The text of the status line that a long run shows on a terminal, and the rate it
// shows, measured over the last few seconds.
#include "remap/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A field's text: the longest, a size of 8 EiB as "of 8589934592.0 GiB" or a count of
// lines as "9223372036854.8 M lines/s", is well under.
constexpr int32_t PIECE_SIZE = 48;
constexpr int32_t MOST_FIELDS = 7;  // name, phase, count, total, share, rate, time left
constexpr int64_t MILLION = 1000000;
constexpr int64_t KIBIBYTE = 1024;
// Beyond a hundred hours an estimate says nothing: the run will not go on at one pace.
constexpr int64_t LONGEST_ETA_MS = int64_t{100} * 3600 * 1000;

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

// How long each field of the status line stays when the terminal is too narrow for the
// whole line: the lowest rank goes first. The rate goes first, as the time left says
// more; then the tool's name, which a person watching knows; then the total to write,
// which the share tells again; then the phase's word, as the count's unit tells the
// phase too; then the count. The time left and the share stay longest: they tell how
// far the phase has yet to go.
constexpr int32_t RANK_RATE = 1;
constexpr int32_t RANK_NAME = 2;
constexpr int32_t RANK_TOTAL = 3;
constexpr int32_t RANK_PHASE = 4;
constexpr int32_t RANK_COUNT = 5;
constexpr int32_t RANK_TIME_LEFT = 6;
constexpr int32_t RANK_SHARE = 7;

// The last line's fields go from the front, the tool's name first, so that what stays
// still reads as a sentence; the time the run took stays longest.
constexpr int32_t LAST_RANK_NAME = 1;
constexpr int32_t LAST_RANK_LINES = 2;
constexpr int32_t LAST_RANK_SIZE = 3;
constexpr int32_t LAST_RANK_TIME = 4;

// Appends more to a field's text, as far as a field holds.
void append(char *text, const char *more) { strncat(text, more, PIECE_SIZE - strlen(text) - 1); }

// One field of the status line.
struct Field {
  char text[PIECE_SIZE];
  const char *joiner;  // goes before the text when another field comes before it
  int32_t rank;        // the higher, the longer the field stays in a narrow terminal
  bool shown;          // still in the line
};

struct Fields {
  Field field[MOST_FIELDS];
  int32_t count;
};

// A new field at the end of the line, its text to be written by the caller.
char *add_field(Fields *fields, const char *joiner, int32_t rank) {
  Field *field = &fields->field[fields->count++];
  field->text[0] = '\0';
  field->joiner = joiner;
  field->rank = rank;
  field->shown = true;
  return field->text;
}

// How long the line is with the fields still shown.
int64_t line_length(const Fields *fields) {
  int64_t length = 0;
  bool first = true;
  for (int32_t i = 0; i < fields->count; i++) {
    const Field &field = fields->field[i];
    if (field.shown) {
      length += static_cast<int64_t>((first ? 0 : strlen(field.joiner)) + strlen(field.text));
      first = false;
    }
  }
  return length;
}

// Leaves out the least telling fields until the line is at most limit long.
void fit(Fields *fields, int64_t limit) {
  while (line_length(fields) > limit) {
    Field *lowest = nullptr;
    for (int32_t i = 0; i < fields->count; i++) {
      Field *field = &fields->field[i];
      if (field->shown && (lowest == nullptr || field->rank < lowest->rank)) {
        lowest = field;
      }
    }
    if (lowest == nullptr) {
      return;
    }
    lowest->shown = false;
  }
}

// The share done, in whole percent, rounded down so that 100% means all of it.
int64_t percent(int64_t done, int64_t total) {
  int64_t part = done < 0 ? 0 : (done < total ? done : total);
  return total > INT64_MAX / 100 ? part / (total / 100) : part * 100 / total;
}

}  // namespace

int64_t writing_share(int64_t written, int64_t made, int64_t total) {
  int64_t done = std::clamp<int64_t>(written, 0, total);
  return done + std::clamp(made, done, total);
}

namespace {

// The fields common to both phases, after the count: the share, the rate, the time left.
// The time left is rounded up to the second, so that 0:00 shows only at the end.
void add_share_rate_and_eta(Fields *fields, const ProgressView &view, const char *rate_unit) {
  bool share_known = view.share_total > 0 && view.share_done >= 0;
  if (share_known) {
    int64_t share = view.phase == ProgressPhase::writing
                        ? percent(writing_share(view.share_done, view.made, view.share_total),
                                  view.share_total * 2)
                        : percent(view.share_done, view.share_total);
    snprintf(add_field(fields, "  ", RANK_SHARE), PIECE_SIZE, "%lld%%",
             static_cast<long long>(share));
  }
  if (view.rate >= 0) {
    char *text = add_field(fields, "  ", RANK_RATE);
    if (view.phase != ProgressPhase::writing) {
      count_text(text, view.rate);
    } else {
      size_text(text, view.rate);
    }
    append(text, rate_unit);
  }
  if (share_known && view.left_ms >= 0) {
    char piece[PIECE_SIZE];
    duration_text(piece, (view.left_ms + 999) / 1000 * 1000);
    char *text = add_field(fields, "  ", RANK_TIME_LEFT);
    append(text, "ETA ");
    append(text, piece);
  }
}

// blockremap: reading 12.4 M lines  37%  8.1 M lines/s  ETA 0:03
void reading_fields(Fields *fields, const ProgressView &view) {
  append(add_field(fields, "", RANK_NAME), "blockremap:");
  append(add_field(fields, " ", RANK_PHASE), "reading");
  char *count = add_field(fields, " ", RANK_COUNT);
  count_text(count, view.lines);
  append(count, view.lines == 1 ? " line" : " lines");
  add_share_rate_and_eta(fields, view, " lines/s");
}

// blockremap: writing 412.0 MiB of 1.0 GiB  41%  310.0 MiB/s  ETA 0:02
// Until the destination tells how far it has come (nothing done of nothing to do), the
// line says only the phase: a count of 0 B would claim a stall.
void writing_fields(Fields *fields, const ProgressView &view) {
  append(add_field(fields, "", RANK_NAME), "blockremap:");
  append(add_field(fields, " ", RANK_PHASE), "writing");
  if (view.share_done <= 0 && view.share_total <= 0) {
    return;
  }
  size_text(add_field(fields, " ", RANK_COUNT), view.share_done < 0 ? 0 : view.share_done);
  if (view.share_total > 0) {
    char piece[PIECE_SIZE];
    size_text(piece, view.share_total);
    char *text = add_field(fields, " ", RANK_TOTAL);
    append(text, "of ");
    append(text, piece);
  }
  add_share_rate_and_eta(fields, view, "/s");
}

// blockremap: matching 12.4 M blocks  37%  40.1 M blocks/s  ETA 0:01; in passes the count
// is of the pass's blocks: blockremap: reading 12.4 M blocks, pass 2 of 5  30%  ...
void derive_fields(Fields *fields, const ProgressView &view) {
  append(add_field(fields, "", RANK_NAME), "blockremap:");
  const char *phase = view.phase == ProgressPhase::indexing   ? "reading"
                      : view.phase == ProgressPhase::matching ? "matching"
                                                              : "writing";
  append(add_field(fields, " ", RANK_PHASE), phase);
  char *count = add_field(fields, " ", RANK_COUNT);
  count_text(count, view.lines);
  append(count, view.lines == 1 ? " block" : " blocks");
  if (view.passes > 0) {
    snprintf(add_field(fields, ", ", RANK_TOTAL), PIECE_SIZE, "pass %lld of %lld",
             static_cast<long long>(view.pass), static_cast<long long>(view.passes));
  }
  add_share_rate_and_eta(fields, view, " blocks/s");
}

// blockremap: finishing: writing 1.0 GiB back to the disk, 0:03 so far
void finishing_fields(Fields *fields, const ProgressView &view) {
  append(add_field(fields, "", RANK_NAME), "blockremap:");
  append(add_field(fields, " ", RANK_PHASE), "finishing:");
  char piece[PIECE_SIZE];
  size_text(piece, view.destination_size);
  char *text = add_field(fields, " ", RANK_COUNT);
  append(text, "writing ");
  append(text, piece);
  append(text, " back to the disk");
  duration_text(piece, view.elapsed_ms);
  char *time = add_field(fields, ", ", RANK_TIME_LEFT);
  append(time, piece);
  append(time, " so far");
}

// blockremap: 33.6 M lines, 1.0 GiB in 0:04
void done_fields(Fields *fields, const ProgressView &view) {
  append(add_field(fields, "", LAST_RANK_NAME), "blockremap:");
  char *lines = add_field(fields, " ", LAST_RANK_LINES);
  count_text(lines, view.lines);
  append(lines, view.lines == 1 ? " line" : " lines");
  size_text(add_field(fields, ", ", LAST_RANK_SIZE), view.destination_size);
  char piece[PIECE_SIZE];
  duration_text(piece, view.elapsed_ms);
  char *time = add_field(fields, " ", LAST_RANK_TIME);
  append(time, "in ");
  append(time, piece);
}

}  // namespace

int32_t describe_progress(char *buffer, int32_t size, const ProgressView &view) {
  Fields fields{};
  switch (view.phase) {
    case ProgressPhase::reading:
      reading_fields(&fields, view);
      break;
    case ProgressPhase::writing:
      writing_fields(&fields, view);
      break;
    case ProgressPhase::done:
      done_fields(&fields, view);
      break;
    case ProgressPhase::indexing:
    case ProgressPhase::matching:
    case ProgressPhase::listing:
      derive_fields(&fields, view);
      break;
    case ProgressPhase::finishing:
      finishing_fields(&fields, view);
      break;
  }
  fit(&fields, view.columns > 0 && view.columns - 1 < size - 1 ? view.columns - 1 : size - 1);
  int32_t length = 0;
  for (int32_t i = 0; i < fields.count; i++) {
    const Field &field = fields.field[i];
    if (field.shown) {
      if (length > 0) {
        memcpy(buffer + length, field.joiner, strlen(field.joiner));
        length += static_cast<int32_t>(strlen(field.joiner));
      }
      memcpy(buffer + length, field.text, strlen(field.text));
      length += static_cast<int32_t>(strlen(field.text));
    }
  }
  buffer[length] = '\0';
  return length;
}

// ---- The rate over the last few seconds ----

void rate_reset(RateSamples *samples) {
  samples->next = 0;
  samples->count = 0;
  samples->moved = false;
}

void rate_add(RateSamples *samples, RateSample sample) {
  if (samples->count == 0) {
    samples->begun_ms = sample.ms;
    samples->before = sample;
  } else if (!samples->moved) {
    samples->moved = sample.count != samples->before.count;
    if (!samples->moved) {
      samples->before = sample;
    }
  }
  samples->sample[samples->next] = sample;
  samples->next = (samples->next + 1) % RATE_SAMPLES;
  if (samples->count < RATE_SAMPLES) {
    samples->count++;
  }
}

RateShown rate_estimate(const RateSamples *samples, int64_t share_total) {
  RateShown shown = {-1, -1};
  if (samples->count < 2 || !samples->moved) {
    return shown;
  }
  int32_t newest_at = (samples->next + RATE_SAMPLES - 1) % RATE_SAMPLES;
  const RateSample &newest = samples->sample[newest_at];
  const RateSample *from = nullptr;
  for (int32_t back = 1; back < samples->count && from == nullptr; back++) {
    const RateSample &older = samples->sample[(newest_at + RATE_SAMPLES - back) % RATE_SAMPLES];
    if (newest.ms - older.ms >= RATE_WINDOW_MS || back == samples->count - 1) {
      from = &older;
    }
  }
  // The count's window starts no earlier than its last sample before it moved.
  const RateSample *counted_from = from->ms < samples->before.ms ? &samples->before : from;
  int64_t counted_ms = newest.ms - counted_from->ms;
  if (counted_ms < RATE_LEAST_SPAN_MS) {
    return shown;
  }
  int64_t counted = newest.count > counted_from->count ? newest.count - counted_from->count : 0;
  shown.rate =
      static_cast<int64_t>(static_cast<double>(counted) * 1000 / static_cast<double>(counted_ms));
  int64_t span_ms = newest.ms - from->ms;
  if (share_total <= 0 || newest.share < 0 || from->share < 0 || newest.share <= from->share) {
    return shown;
  }
  int64_t rest = share_total > newest.share ? share_total - newest.share : 0;
  double left = static_cast<double>(rest) * static_cast<double>(span_ms) /
                static_cast<double>(newest.share - from->share);
  if (left < static_cast<double>(LONGEST_ETA_MS) &&
      left <= 2 * static_cast<double>(newest.ms - samples->begun_ms)) {
    shown.left_ms = static_cast<int64_t>(left);
  }
  return shown;
}
