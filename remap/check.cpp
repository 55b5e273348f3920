// Checking a script without running it: every line read as a run reads it, nothing
// copied, nothing opened for writing.
#include "remap/check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/path.h"
#include "platform/signals.h"
#include "remap/plan_text.h"
#include "remap/steps.h"
#include "script/reader.h"
#include "text/text.h"

namespace {

// A set of numbers, one bit each, that grows as they come: the pages of the destination
// that copies touch, so that the check can tell how much data a new file would hold, as
// a run learns it from the file it wrote; and the blocks written of a small old file.
struct BitSet {
  uint64_t *bits;  // nullptr until the first number, or once memory for more ran out
  int64_t words;   // uint64_t words that bits holds
  int64_t count;   // numbers in the set
  bool lost;       // memory ran out: count is short
};

void bit_set_add(BitSet *set, int64_t number) {
  int64_t word = number / 64;
  if (set->lost) {
    return;
  }
  if (word >= set->words) {
    auto words = std::max<int64_t>({word + 1, set->words * 2, 64});
    void *grown = realloc(set->bits, static_cast<size_t>(words) * sizeof(uint64_t));
    if (grown == nullptr) {
      set->lost = true;
      return;
    }
    set->bits = static_cast<uint64_t *>(grown);
    memset(set->bits + set->words, 0, static_cast<size_t>(words - set->words) * sizeof(uint64_t));
    set->words = words;
  }
  uint64_t bit = uint64_t{1} << (number % 64);
  set->count += (set->bits[word] & bit) == 0 ? 1 : 0;
  set->bits[word] |= bit;
}

bool bit_set_has(const BitSet &set, int64_t number) {
  return number / 64 < set.words && (set.bits[number / 64] & (uint64_t{1} << (number % 64))) != 0;
}

// What the check has seen of the mapping lines.
struct CheckTally {
  int64_t mappings;             // mapping lines with indices a run takes
  int64_t highest_source;       // the highest source block named; -1 when none
  int64_t highest_destination;  // the highest destination block named; -1 when none
  BitSet pages;                 // the destination's pages that copies touch
  BitSet blocks;                // the blocks written of an old file weighed block by block
  int64_t old_blocks;           // the blocks of that old file; 0 for none
  SourceFile *old;              // with --patch, the destination as it is, read by offset
  int64_t changed;              // with --patch, mappings whose block differs from the old one
};

// With --patch, whether the mapping changes the destination: the source's block against
// what the destination holds there now (past its end, nothing: any block changes it).
void note_change(RunState *run, int32_t source_index, int32_t destination_index,
                 CheckTally *tally) {
  unsigned char block[BLOCK_SIZE];
  unsigned char old_block[BLOCK_SIZE];
  int64_t offset = int64_t{destination_index} * BLOCK_SIZE;
  source_read(run->source, int64_t{source_index} * BLOCK_SIZE, block, BLOCK_SIZE);
  source_read(tally->old, offset, old_block, BLOCK_SIZE);
  bool past_end = offset + BLOCK_SIZE > source_size(tally->old);
  tally->changed += past_end || memcmp(block, old_block, BLOCK_SIZE) != 0 ? 1 : 0;
}

void note_mapping(RunState *run, int32_t source_index, int32_t destination_index,
                  CheckTally *tally) {
  if (source_index >= run->messages.past_end_from) {
    warn_past_source_end(&run->messages, script_line_number(&run->walk.reader), source_index,
                         destination_index, source_size(run->source), run->options.patch);
  }
  tally->mappings++;
  if (source_index > tally->highest_source) {
    tally->highest_source = source_index;
  }
  if (destination_index > tally->highest_destination) {
    tally->highest_destination = destination_index;
  }
  bit_set_add(&tally->pages, destination_index / BLOCKS_PER_PAGE);
  if (destination_index < tally->old_blocks) {
    bit_set_add(&tally->blocks, destination_index);
  }
  if (tally->old != nullptr && run->source != nullptr) {
    note_change(run, source_index, destination_index, tally);
  }
}

// The check as the walk's sink: each mapping tallied, each warning and fault written and
// counted, and the walk goes on past them all, to the script's end.
struct CheckSink {
  RunState *run;
  CheckTally *tally;
  LineClock clock;  // when the status line is next looked at

  // The status line of the reading, as a run draws it: a long script shows its pace.
  bool going() {
    if (interrupt_requested()) {
      return false;
    }
    if (line_clock_due(&clock, run->walk.reader.line_number)) {
      show_progress_when_due(&run->status, tally->mappings, run->walk.script,
                             run->walk.reader.bytes_taken);
    }
    return true;
  }
  bool mapping(int32_t source_index, int32_t destination_index) const {
    note_mapping(run, source_index, destination_index, tally);
    return true;
  }
  bool warning(int64_t line_number, const LineCheck &check, int32_t source_index,
               int32_t destination_index) const {
    warn_of_odd_line(run, line_number, check, source_index, destination_index);
    return true;
  }
  bool fault(int64_t, const char *what) const {
    report_line_fault(&run->messages, run->walk, what);
    return true;
  }
};

// Every line after the header, as the run reads it. False when reading stopped early:
// a failed read or a stopping signal.
bool check_mapping_lines(RunState *run, CheckTally *tally) {
  CheckSink sink = {
      .run = run, .tally = tally, .clock = line_clock_from(run->walk.reader.line_number)};
  begin_progress(&run->status);
  WalkEnd end = walk_script(&run->walk, sink);
  erase_status_line(&run->status);
  return report_walk_end(run, end) && !interrupt_requested();
}

// Where a run would put the destination, as the summary's "destination:" line words it.
enum class DestinationState {
  writable,            // "exists, can be written"
  makable,             // "does not exist, can be made"
  cannot_be_made,      // no name, or a name that means a stream
  is_the_script,       // "exists, is the map script"
  is_the_source,       // "exists, is the source"
  not_writable,        // "exists, cannot be written"
  not_makable,         // "does not exist, cannot be made"
  backup_not_keepable  // "exists, but its backup cannot be kept"
};

const char *state_words(DestinationState state) {
  switch (state) {
    case DestinationState::writable:
      return "exists, can be written";
    case DestinationState::makable:
      return "does not exist, can be made";
    case DestinationState::cannot_be_made:
      return "cannot be made";
    case DestinationState::is_the_script:
      return "exists, is the map script";
    case DestinationState::is_the_source:
      return "exists, is the source";
    case DestinationState::not_writable:
      return "exists, cannot be written";
    case DestinationState::not_makable:
      return "does not exist, cannot be made";
    case DestinationState::backup_not_keepable:
      return "exists, but its backup cannot be kept";
  }
  return "";
}

// A run could put the destination in place: it has been placed (run->place).
bool placed(DestinationState state) {
  return state == DestinationState::writable || state == DestinationState::makable;
}

// Where a run would put the destination, told without opening it: what is at the path,
// whether a run could write it, whether it is a file the run reads, and how a run would
// write it. A fault is reported and counted.
DestinationState check_destination(RunState *run) {
  const char *path = run->destination_name;
  if (!refuse_stream_name(&run->messages)) {
    return DestinationState::cannot_be_made;
  }
  bool exists = path_is_taken(path);
  if (path[0] != '\0' && exists) {
    if (same_file(identity_of_path(path), script_identity(run->walk.script))) {
      report_same_file(&run->messages, run->script_path);
      return DestinationState::is_the_script;
    }
    if (run->source != nullptr && same_file(identity_of_path(path), source_identity(run->source))) {
      report_same_file(&run->messages, run->source_name);
      return DestinationState::is_the_source;
    }
  }
  OpenFailure refusal{};
  if (!destination_place(path, run->options.in_place, run->options.patch,
                         source_readers(run->source_name), &run->place, &refusal)) {
    report_open_failure(&run->messages, FileRole::destination, refusal, path);
    if (path[0] == '\0') {
      return DestinationState::cannot_be_made;
    }
    return run->place.facts.exists ? DestinationState::not_writable : DestinationState::not_makable;
  }
  warn_of_odd_name(&run->messages, FileRole::destination);
  warn_of_narrowed_readers(run);
  run->backup_name[0] = '\0';
  if (run->options.backup && run->place.facts.exists && !run->place.facts.null_device) {
    snprintf(run->backup_name, sizeof run->backup_name, "%s~", run->place.target);
    if (!backup_spares_the_files_read(run)) {
      return DestinationState::backup_not_keepable;
    }
  }
  return run->place.facts.exists ? DestinationState::writable : DestinationState::makable;
}

// The blocks of an old destination that a run would weigh block by block: one that is
// there, a regular file, small enough; 0 otherwise, and for a patch.
int64_t blocks_to_weigh(RunState *run) {
  FileKind kind = FileKind::other;
  int system_error = 0;
  if (run->options.patch || run->destination_name[0] == '\0' ||
      !kind_at_path(run->destination_name, &kind, &system_error) || kind != FileKind::regular) {
    return 0;
  }
  int64_t size = readable_size_at(run->destination_name);
  return size > 0 && size <= WEIGHED_BY_BLOCKS ? (size + BLOCK_SIZE - 1) / BLOCK_SIZE : 0;
}

int64_t unwritten_in(const void *context, int64_t first, int64_t count,
                     const unsigned char *old_bytes) {
  const auto &written = *static_cast<const BitSet *>(context);
  int64_t lost = 0;
  for (int64_t k = 0; k < count; k++) {
    if (!bit_set_has(written, first + k) && block_has_data(old_bytes + k * BLOCK_SIZE)) {
      lost += BLOCK_SIZE;
    }
  }
  return lost;
}

// The bytes of the old file's blocks of data that no mapping writes: what a run would
// leave out of them, told without the new file, which a run weighs by what it holds.
int64_t unwritten_data(const char *path, int64_t size, const BitSet &written) {
  NativeFile old_file = open_file(path, OpenMode::read_now);
  if (old_file == NO_FILE) {
    return -1;
  }
  int64_t lost = bytes_lost(old_file, size, unwritten_in, &written);
  close_file(old_file);
  return lost;
}

// With --patch, the destination as it is, to be read at each mapped block; nullptr
// without --patch, or where it cannot be read (the check then tells no count).
SourceFile *open_old_destination(RunState *run) {
  FileKind kind = FileKind::other;
  int system_error = 0;
  if (!run->options.patch || run->destination_name[0] == '\0' ||
      !kind_at_path(run->destination_name, &kind, &system_error) || kind != FileKind::regular) {
    return nullptr;
  }
  return source_open(run->destination_name, run->limits);
}

// Whether a run would keep the old destination since it holds more than the run writes
// in its place, warned of as the run warns; the new file's data told from the pages the
// copies touch, as the run tells it from the file it wrote.
bool weigh_old_destination(RunState *run, const CheckTally &tally) {
  const PathFacts &facts = run->place.facts;
  if (run->options.patch || !facts.exists || facts.kind != FileKind::regular || facts.null_device ||
      run->messages.faults > 0) {
    return false;
  }
  int64_t length = (tally.highest_destination + 1) * BLOCK_SIZE;
  bool replaced = run->place.in_place == InPlaceReason::none;
  int64_t data = replaced && !tally.pages.lost ? data_of_pages(length, tally.pages.count)
                                               : data_of_copies(length, tally.mappings);
  OldFileLoss loss = {.old_size = facts.size,
                      .old_data = facts.data >= 0 ? facts.data : facts.size,
                      .new_length = length,
                      .new_data = data};
  bool more = old_file_holds_more(loss);
  if (!more && replaced && weigh_by_blocks(loss, tally.mappings) && !tally.blocks.lost) {
    more = unwritten_data(run->place.target, facts.size, tally.blocks) > 0;
  }
  if (!more) {
    return false;
  }
  if (run->options.backup) {
    snprintf(run->backup_name, sizeof run->backup_name, "%s~", run->place.target);
  } else {
    choose_kept_name(run);
  }
  // A name too long to keep the old file under fails the run before its warning.
  bool fits = run->options.backup || run->options.strict || kept_name_fits(run);
  if (fits) {
    warn_of_lost_data(&run->messages, loss, tally.mappings, run->options);
  }
  return fits;
}

// How a run would write the destination, and what it would keep of the old one.
void print_writing(RunState *run, DestinationState destination_state, bool kept) {
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  const DestinationPlace &place = run->place;
  if (!placed(destination_state)) {
    return;
  }
  if (place.links_followed) {
    MessageState &messages = run->messages;
    printf("destination link: %s leads to %s\n",
           shown_on_output(&messages, run->destination_name, first_shown),
           shown_on_output(&messages, place.target, second_shown));
  }

  char size[32];
  grouped(place.facts.size, size, sizeof size);
  if (place.patch && place.in_place == InPlaceReason::none) {
    printf(
        "written: as a copy of the old file (%s bytes; a clone that shares its extents where"
        " the file system can, else copied) with the blocks written into it, renamed over it"
        " once complete\n",
        size);
  } else if (place.patch) {
    printf(
        "written: in place, the blocks into the old file (%s bytes), since %s; a run that"
        " stops early leaves it part written\n",
        size, in_place_text(place.in_place));
  } else if (place.in_place == InPlaceReason::none && place.facts.exists) {
    printf(
        "written: as a new file beside it, renamed over the old one (%s bytes) once"
        " complete; until then the old one stays\n",
        size);
  } else if (place.in_place == InPlaceReason::none) {
    printf("written: as a new file, which takes its name once complete\n");
  } else if (!place.facts.exists) {
    printf("written: in place, as a new file made at its name, since %s\n",
           in_place_text(place.in_place));
  } else if (place.facts.kind == FileKind::regular) {
    printf(
        "written: in place, into the old file (%s bytes), since %s; a run that stops early"
        " leaves it part written\n",
        size, in_place_text(place.in_place));
  } else {
    printf("written: in place, since %s\n", in_place_text(place.in_place));
  }
  if (kept && run->options.strict) {
    printf(
        "kept: none; the old file holds more than the run writes in its place, which"
        " --strict makes an error\n");
  } else if (kept && !run->options.backup) {
    printf("kept: the old file holds more than the run writes in its place, and stays as %s\n",
           shown_on_output(&run->messages, run->backup_name, first_shown));
  }
  if (run->options.backup) {
    // The backup's name as the run makes it, shown as every name is.
    char backup[PLACE_PATH_SIZE + 2];
    snprintf(backup, sizeof backup, "%s~", place.target);
    const char *shown_backup = shown_on_output(&run->messages, backup, first_shown);
    if (!place.facts.exists || place.facts.kind != FileKind::regular) {
      printf("backup: none, as there is no old file\n");
    } else if (place.facts.incomplete) {
      printf("backup: none, as the old file is incomplete; %s stays as it was\n", shown_backup);
    } else if (place.in_place == InPlaceReason::none) {
      printf("backup: the old file stays as %s, renamed to it as the new file takes its place\n",
             shown_backup);
    } else {
      printf("backup: the old file is copied to %s before it is written (%s bytes)\n", shown_backup,
             size);
    }
  }
}

// "NAME file: PATH", the whole path that a run would open, as standard output shows it.
void print_whole_path(RunState *run, const char *name, const char *path) {
  char whole[sizeof MessageState::path];  // as long as a path a message names
  char path_shown[QUOTED_NAME_SIZE];
  whole_path(path, whole, sizeof whole);
  printf("%s file: %s\n", name, shown_on_output(&run->messages, whole, path_shown));
}

// The summary on standard output; false when the destination's disk has too little room
// free for what the run would write there.
bool print_summary(RunState *run, const CheckTally &tally, DestinationState destination_state,
                   bool kept) {
  print_whole_path(run, "script", run->script_path);
  print_whole_path(run, "source", run->source_name);
  // Where the destination's links lead, when a run could write it; else its own path.
  bool is_placed = placed(destination_state);
  print_whole_path(run, "destination", is_placed ? run->place.target : run->destination_name);
  char number[32];
  grouped(tally.mappings, number, sizeof number);
  printf("mappings: %s\n", number);
  grouped(run->messages.warnings, number, sizeof number);
  printf("warnings: %s\n", number);
  grouped(run->messages.faults, number, sizeof number);
  printf("faults: %s\n", number);
  // A patch keeps the old file's length, and grows it only where a block lands past it.
  int64_t destination_size = (tally.highest_destination + 1) * BLOCK_SIZE;
  if (run->options.patch && is_placed && run->place.facts.exists) {
    destination_size = std::max(destination_size, run->place.facts.size);
  }
  grouped(destination_size, number, sizeof number);
  printf("destination size: %s bytes\n", number);
  if (tally.old != nullptr) {
    char mapped[32];
    grouped(tally.changed, number, sizeof number);
    grouped(tally.mappings, mapped, sizeof mapped);
    printf("blocks changed: %s of the %s mapped differ from what the destination holds now\n",
           number, mapped);
  }
  if (tally.highest_source < 0) {
    printf("highest source block: none\n");
  } else {
    grouped(tally.highest_source, number, sizeof number);
    printf("highest source block: %s\n", number);
  }
  int64_t size = run->source != nullptr ? source_size(run->source) : -1;
  if (size >= 0) {
    char blocks[32];
    grouped(size, number, sizeof number);
    grouped((size + BLOCK_SIZE - 1) / BLOCK_SIZE, blocks, sizeof blocks);
    printf("source size: %s bytes, %s blocks%s\n", number, blocks,
           size % BLOCK_SIZE != 0 ? " (the last one partial)" : "");
  } else {
    const char *why = run->source == nullptr ? "it cannot be opened"
                      : source_size_unreported(run->source)
                          ? "it tells a size of 0 but has bytes, as a file of /proc or /sys"
                          : "not a regular file";
    printf("source size: unknown (%s)\n", why);
  }
  printf("destination: %s\n", state_words(destination_state));
  print_writing(run, destination_state, kept);
  // How the destination would go out, with the budget a run would have, decided where the
  // source was opened.
  JobShape shape = {.mappings = tally.mappings,
                    .destination_blocks = tally.highest_destination + 1,
                    .source_size = size,
                    .in_table = false,
                    .spilled = false,
                    .source_held = false,
                    .written = run->place.patch};
  PlanChoice choice = plan_choose(shape, run->limits);
  char plan[PLAN_TEXT_SIZE];
  int64_t free_bytes = is_placed ? free_bytes_beside(run->place.target) : -1;
  // Written in place, the backup is a copy of the old file, beside it.
  bool backup_copied = is_placed && run->backup_name[0] != '\0' &&
                       run->place.in_place != InPlaceReason::none &&
                       run->place.facts.kind == FileKind::regular;
  int64_t backup_bytes = backup_copied ? run->place.facts.size : 0;
  const DestinationPlace *place = is_placed ? &run->place : nullptr;
  int64_t written_back =
      bytes_written_back(choice, place, run->budget_facts.memory.physical, run->options.sync);
  bool room = plan_text(choice, run->budget.total, place, backup_bytes, free_bytes, written_back,
                        plan, sizeof plan);
  fputs(plan, stdout);
  if (choice.threads > 1) {
    printf("threads: %d fill the spans%s\n", choice.threads,
           choice.overlap ? "; one more writes each out while the next fills" : "");
  }
  return room;
}

}  // namespace

bool check_script(RunState *run, const char *) {
  CheckTally tally{.mappings = 0,
                   .highest_source = -1,
                   .highest_destination = -1,
                   .pages = {},
                   .blocks = {},
                   .old_blocks = blocks_to_weigh(run),
                   .old = open_old_destination(run),
                   .changed = 0};
  bool read_whole = check_mapping_lines(run, &tally);
  if (read_whole) {
    warn_of_huge_destination(&run->messages, tally.highest_destination + 1);
  }
  DestinationState destination_state = check_destination(run);
  bool kept = read_whole && weigh_old_destination(run, tally);
  // A disk too full for what the run would write there is something to say, as a fault
  // would be: the run would fail at it.
  bool room = !read_whole || print_summary(run, tally, destination_state, kept);
  free(tally.pages.bits);
  free(tally.blocks.bits);
  source_close(tally.old);
  fflush(stdout);
  return read_whole && room && run->messages.warnings == 0 && run->messages.faults == 0;
}
