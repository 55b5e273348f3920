// The usage, the help and the version.
#include "remap/usage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "files/file_limits.h"
#include "platform/path.h"
#include "remap/modes.h"

namespace {

// The lines of --help after its synopsis, which the table of modes gives, up to the run's
// options and --check's; the other modes' rows give theirs.
constexpr char HELP_HEAD[] =
    "Builds a new file out of the 32-byte blocks of another, as a map script says.\n"
    "\n"
    "The map script is a text file:\n"
    "  line 1   the source file\n"
    "  line 2   the destination file, made anew; an old file of that name is\n"
    "           replaced whole once the new one is complete, and kept until then;\n"
    "           one that holds more than the run writes is kept as DEST~\n"
    "  S>D      each later non-empty line: copy block S of the source (bytes 32*S to\n"
    "           32*S+31) to block D of the destination, in the order of the script\n"
    "Bytes that no mapping writes are zero bytes; source bytes past its end are 0xFF.\n"
    "The whole command tail, less its leading white space, is the script's path.\n"
    "\n"
    "  -c, --check  read the whole script and say what a run would meet: every\n"
    "               warning and fault, and a summary; nothing is written\n"
    "  -s, --strict every warning is an error: the run stops at the first line\n"
    "               that would warn, with exit code 1, and changes no file\n"
    "  -b, --backup keep the old destination as DEST~ (an old DEST~ is replaced)\n"
    "  --in-place   write into the old destination itself, for a disk without\n"
    "               room for two copies: a run that stops early leaves it part\n"
    "               written\n"
    "  -p, --patch  write the blocks into the existing destination, every other\n"
    "               byte kept\n"
    "  --sync       put the destination's bytes and its name on the disk before\n"
    "               the run ends, so that a power cut after it leaves the whole file\n"
    "  --threads=N  fill the destination on at most N threads (1 to 64); by\n"
    "               default one for each processor, a job of 55 ms or more\n"
    "               taking one for each 14 ms it is likely to take up to 4, past\n"
    "               them one for each 55 ms\n";

// The lines of --help after the options of every mode.
constexpr char HELP_TAIL[] =
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "Options come before the script's path, each a word of its own; they count\n"
    "only when no file is named by the whole tail. One-letter ones group (-bs);\n"
    "--threads 4 is --threads=4; -- ends the options; - as the path reads the\n"
    "script from standard input.\n"
    "\n"
    "The round trip, on the tiles of examples/tiles.bin:\n"
    "  blockremap take4.map                 tiles 1>0 3>1 5>2 7>3 into four.bin\n"
    "  (edit four.bin)\n"
    "  blockremap --invert take4.map > back.map\n"
    "  blockremap --patch back.map          the edited tiles back into tiles.bin\n"
    "\n"
    "On success it prints \"Creating DEST from SRC\" and exits 0; on failure a message\n"
    "on standard error and exit code 1. "
#ifdef _WIN32
    "More in README.txt and MESSAGES.txt, beside\n"
    "blockremap.exe in its zip archive.\n";
#else
    "More in the manual: man blockremap, or\n"
    "from a build tree, man ./build/release/docs/blockremap.1\n";
#endif

// The version and the copyright line are the build's: project() and LICENSE.
constexpr char VERSION[] = "blockremap " BLOCKREMAP_VERSION "\n" BLOCKREMAP_COPYRIGHT_LINE
                           "\n"
                           "License MIT: <https://opensource.org/licenses/MIT>\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n";

bool is_help_request(const char *tail) {
  return strcmp(tail, "--help") == 0 || strcmp(tail, "-h") == 0;
}

bool is_version_request(const char *tail) { return strcmp(tail, "--version") == 0; }

bool ends_a_word(char c) { return c == '\0' || c == ' ' || c == '\t'; }

// The length of a --threads=N word at the start of tail, its count into options (-1 for
// one that is no count from 1 to MOST_THREADS), or 0 when tail starts with no such word.
size_t threads_length(const char *tail, RunOptions *options) {
  constexpr char WORD[] = "--threads=";
  constexpr size_t WORD_LENGTH = sizeof WORD - 1;
  size_t length = WORD_LENGTH;
  // "--threads 4", as other tools take it: the count is the next word, when it is digits.
  if (strncmp(tail, WORD, WORD_LENGTH - 1) == 0 &&
      (tail[WORD_LENGTH - 1] == ' ' || tail[WORD_LENGTH - 1] == '\t')) {
    length = WORD_LENGTH - 1;
    while (tail[length] == ' ' || tail[length] == '\t') {
      ++length;
    }
    if (tail[length] < '0' || tail[length] > '9') {
      return 0;
    }
  } else if (strncmp(tail, WORD, WORD_LENGTH) != 0) {
    return 0;
  }
  int count = 0;
  bool number = !ends_a_word(tail[length]);
  for (; !ends_a_word(tail[length]); ++length) {
    char c = tail[length];
    number = number && c >= '0' && c <= '9' && count <= MOST_THREADS;
    count = number ? count * 10 + (c - '0') : count;
  }
  options->threads = number && count >= 1 && count <= MOST_THREADS ? count : -1;
  return length;
}

// The value word at the start of tail, of those the modes' rows bring.
const ValueWord *value_word_at(const char *tail, ModeTable modes) {
  for (int32_t i = 0; i < modes.count; i++) {
    const Mode &mode = *modes.rows[i];
    for (int32_t k = -1; k < mode.value_count; k++) {
      const ValueWord *word = k < 0 ? mode.asked_by : mode.values[k];
      if (word != nullptr && strncmp(tail, word->typed, strlen(word->typed)) == 0) {
        return word;
      }
    }
  }
  return nullptr;
}

// The length of a --NAME=VALUE word of the modes' rows at the start of tail, its value
// into options, or 0 when tail starts with no such word. The value is what the mode
// checks.
size_t value_length(const char *tail, ModeTable modes, RunOptions *options) {
  const ValueWord *word = value_word_at(tail, modes);
  if (word == nullptr) {
    return 0;
  }
  size_t length = strlen(word->typed);
  size_t end = length;
  while (!ends_a_word(tail[end])) {
    ++end;
  }
  int32_t at = 0;
  while (at < options->value_count && options->values[at].word != word) {
    ++at;
  }
  if (at == MOST_VALUE_WORDS) {
    return 0;
  }
  options->value_count = at == options->value_count ? at + 1 : options->value_count;
  options->values[at] = {
      .word = word, .value = {.text = tail + length, .length = static_cast<int>(end - length)}};
  return end;
}

size_t letters_length(const char *tail, RunOptions *options);

// The option word at the start of tail and its length, or 0 when it holds none.
size_t option_length(const char *tail, ModeTable modes, RunOptions *options) {
  if (size_t length = threads_length(tail, options); length > 0) {
    return length;
  }
  if (size_t length = value_length(tail, modes, options); length > 0) {
    return length;
  }
  struct Option {
    const char *word;
    bool RunOptions::*flag;
  };
  static constexpr Option OPTIONS[] = {
      {"--check", &RunOptions::check},       {"--strict", &RunOptions::strict},
      {"--backup", &RunOptions::backup},     {"-b", &RunOptions::backup},
      {"--in-place", &RunOptions::in_place}, {"--patch", &RunOptions::patch},
      {"--invert", &RunOptions::invert},     {"--derive", &RunOptions::derive},
      {"--sync", &RunOptions::sync},
  };
  for (const Option &option : OPTIONS) {
    size_t length = strlen(option.word);
    if (strncmp(tail, option.word, length) == 0 &&
        (tail[length] == '\0' || tail[length] == ' ' || tail[length] == '\t')) {
      options->*option.flag = true;
      return length;
    }
  }
  return letters_length(tail, options);
}

// A word of one-letter options, alone or grouped as other tools take them (-bs): -b
// --backup, -c --check, -s --strict, -p --patch. 0 when the word is no such group.
size_t letters_length(const char *tail, RunOptions *options) {
  struct Letter {
    char letter;
    bool RunOptions::*flag;
  };
  static constexpr Letter LETTERS[] = {{'b', &RunOptions::backup},
                                       {'c', &RunOptions::check},
                                       {'s', &RunOptions::strict},
                                       {'p', &RunOptions::patch}};
  if (tail[0] != '-' || tail[1] == '-' || ends_a_word(tail[1])) {
    return 0;
  }
  size_t length = 1;
  for (; !ends_a_word(tail[length]); ++length) {
    bool known = false;
    for (const Letter &letter : LETTERS) {
      known = known || tail[length] == letter.letter;
    }
    if (!known) {
      return 0;
    }
  }
  for (size_t at = 1; at < length; ++at) {
    for (const Letter &letter : LETTERS) {
      if (tail[at] == letter.letter) {
        options->*letter.flag = true;
      }
    }
  }
  return length;
}

}  // namespace

namespace {

char *after_white_space(char *text) {
  while (*text == ' ' || *text == '\t') {
    ++text;
  }
  return text;
}

// Options after the path: where path names no file but is a file's name followed only by
// option words, each its own word, those are taken as options and the path cut before
// them. Nothing changes otherwise.
void take_trailing_options(char *path, ModeTable modes, RunOptions *options) {
  if (path_is_taken(path)) {
    return;
  }
  size_t end = strlen(path);
  while (end > 0) {
    size_t word = end;
    while (word > 0 && path[word - 1] != ' ' && path[word - 1] != '\t') {
      --word;
    }
    size_t before = word;
    while (before > 0 && (path[before - 1] == ' ' || path[before - 1] == '\t')) {
      --before;
    }
    RunOptions scratch{};
    if (word == 0 || before == 0 || option_length(path + word, modes, &scratch) != end - word) {
      return;
    }
    char kept = path[before];
    path[before] = '\0';
    bool named = path_is_taken(path);
    if (named) {
      // Each of the words, in their order, as if they had come before the path.
      for (char *at = after_white_space(path + before + 1); *at != '\0';) {
        at = after_white_space(at + option_length(at, modes, options));
      }
      return;
    }
    path[before] = kept;
    end = before;
  }
}

}  // namespace

const char *take_options(char *tail, ModeTable modes, RunOptions *options) {
  *options = RunOptions{};
  if (path_is_taken(tail)) {
    return tail;
  }
  char *rest = tail;
  for (;;) {
    // "--" ends the options: what follows is the path, whatever it looks like.
    if (rest[0] == '-' && rest[1] == '-' && ends_a_word(rest[2])) {
      return after_white_space(rest + 2);
    }
    size_t length = option_length(rest, modes, options);
    if (length == 0) {
      break;
    }
    rest = after_white_space(rest + length);
  }
  take_trailing_options(rest, modes, options);
  return rest;
}

namespace {

// The options that are no mode, in the order a message names them, each with what it
// does as the message says it; which modes take each is the modes' table's.
struct OptionRole {
  const char *word;  // as the usage writes it
  const char *what;  // what it does, after its word: "--patch writes into a file"
  uint32_t bit;      // its ModeOption
  bool (*given)(const RunOptions &options);
};

constexpr OptionRole ROLES[] = {
    {"--strict", "makes a warning stop a run", TAKES_STRICT,
     [](const RunOptions &options) { return options.strict; }},
    {"--backup", "keeps the file a run replaces", TAKES_BACKUP,
     [](const RunOptions &options) { return options.backup; }},
    {"--in-place", "writes into a file", TAKES_IN_PLACE,
     [](const RunOptions &options) { return options.in_place; }},
    {"--patch", "writes into a file", TAKES_PATCH,
     [](const RunOptions &options) { return options.patch; }},
    {"--sync", "puts a run's file on the disk before it ends", TAKES_SYNC,
     [](const RunOptions &options) { return options.sync; }},
};

// "blockremap: A and B do not go together: A does this, B does that".
void name_both(const char *word, const char *what, const char *other_word, const char *other_what,
               char *message, size_t size) {
  snprintf(message, size, "blockremap: %s and %s do not go together: %s %s, %s %s\n", word,
           other_word, word, what, other_word, other_what);
}

// "blockremap: OPTION goes with MODE or MODE: it does this", for a value word of the
// modes' rows given without a mode that takes it.
void name_modes_taking(const ValueWord &word, ModeTable modes, char *message, size_t size) {
  int at = snprintf(message, size, "blockremap: %s goes with ", word.word);
  const char *between = "";
  for (int32_t i = 1; i < modes.count; i++) {
    const Mode &mode = *modes.rows[i];
    if (mode_takes(mode, &word) && at >= 0 && static_cast<size_t>(at) < size) {
      at += snprintf(message + at, size - static_cast<size_t>(at), "%s%s", between, mode.word);
      between = " or ";
    }
  }
  if (at >= 0 && static_cast<size_t>(at) < size) {
    snprintf(message + at, size - static_cast<size_t>(at), ": it %s\n", word.what);
  }
}

// The first value word the options hold, in the order of the rows, that the mode does
// not take; nullptr when it takes them all.
const ValueWord *value_word_not_taken(const RunOptions &options, ModeTable modes,
                                      const Mode &mode) {
  for (int32_t i = 1; i < modes.count; i++) {
    const Mode &row = *modes.rows[i];
    for (int32_t k = 0; k < row.value_count; k++) {
      const ValueWord *word = row.values[k];
      if (option_value(options, *word).text != nullptr && !mode_takes(mode, word)) {
        return word;
      }
    }
  }
  return nullptr;
}

}  // namespace

bool options_conflict(const RunOptions &options, ModeTable modes, char *message, size_t size) {
  const Mode *mode = nullptr;
  for (int32_t i = 1; i < modes.count; i++) {
    const Mode &row = *modes.rows[i];
    if (!mode_given(row, options)) {
      continue;
    }
    if (mode != nullptr) {
      name_both(mode->word, mode->what, row.word, row.what, message, size);
      return true;
    }
    mode = &row;
  }
  const Mode &asked = mode != nullptr ? *mode : *modes.rows[0];
  const OptionRole *role =
      std::find_if(std::begin(ROLES), std::end(ROLES), [&](const OptionRole &given) {
        return given.given(options) && (asked.takes & given.bit) == 0;
      });
  const ValueWord *word = value_word_not_taken(options, modes, asked);
  if (role == std::end(ROLES) && word == nullptr) {
    return false;
  }
  const char *other = role != std::end(ROLES) ? role->word : word->word;
  const char *other_what = role != std::end(ROLES) ? role->what : word->what;
  if (mode != nullptr) {
    name_both(mode->word, mode->what, other, other_what, message, size);
  } else {
    // Every option of the run's goes with the run: this is a value word of a mode's.
    name_modes_taking(*word, modes, message, size);
  }
  return true;
}

namespace {

// The synopsis lines of every mode, as the short usage (brief) or --help gives them,
// then what follows them, into buffer: one text, written at once.
void mode_lines(ModeTable modes, bool brief, const char *after, const char *last, char *buffer,
                size_t size) {
  size_t at = 0;
  auto put = [&](const char *text) {
    int written = snprintf(buffer + at, size - at, "%s", text);
    at = written < 0 ? at : std::min(size - 1, at + static_cast<size_t>(written));
  };

  bool line_begun = false;
  for (int32_t i = 0; i < modes.count; i++) {
    const Mode &mode = *modes.rows[i];
    if (!line_begun) {
      put(i == 0 ? "usage: blockremap " : "       blockremap ");
    }
    put(brief ? mode.brief : mode.synopsis);
    line_begun = brief && mode.brief_goes_on;
    put(line_begun ? " | " : "\n");
  }
  put(after);
  put(last);
}

// Appends text to the text in buffer (size bytes), cut to what it holds.
void append_text(char *buffer, size_t size, const char *text) {
  size_t at = strnlen(buffer, size - 1);
  snprintf(buffer + at, size - at, "%s", text);
}

// Room for the whole help with the modes' lines, twice what it takes today.
constexpr size_t HELP_SIZE = 8192;

}  // namespace

void write_usage(ModeTable modes) {
  char usage[HELP_SIZE];
  mode_lines(modes, true,
             "A map script: source file, destination file, then lines S>D (copy block S to D).\n",
             "More: blockremap --help\n", usage, sizeof usage);
  fputs(usage, stderr);
}

void write_mode_usage(const Mode &mode, ModeTable modes) {
  if (mode.lone_usage == nullptr) {
    write_usage(modes);
  } else {
    fputs(mode.lone_usage, stderr);
  }
}

namespace {

// The letters to change, add, leave out or swap to make one word the other (optimal
// string alignment), counted up to far; words longer than 31 letters are far anyway.
int letters_apart(const char *one, size_t one_length, const char *other, size_t other_length,
                  int far) {
  constexpr size_t MOST = 32;
  if (one_length >= MOST || other_length >= MOST) {
    return far;
  }
  int cost[MOST + 1][MOST + 1];
  for (size_t i = 0; i <= one_length; ++i) {
    for (size_t j = 0; j <= other_length; ++j) {
      if (i == 0 || j == 0) {
        cost[i][j] = static_cast<int>(i + j);
        continue;
      }
      int change = cost[i - 1][j - 1] + (one[i - 1] == other[j - 1] ? 0 : 1);
      int best = std::min({change, cost[i - 1][j] + 1, cost[i][j - 1] + 1});
      if (i > 1 && j > 1 && one[i - 1] == other[j - 2] && one[i - 2] == other[j - 1]) {
        best = std::min(best, cost[i - 2][j - 2] + 1);
      }
      cost[i][j] = best;
    }
  }
  return std::min(cost[one_length][other_length], far);
}

}  // namespace

bool option_meant(const char *path, char *text, size_t size) {
  if (path[0] != '-') {
    return false;
  }
  size_t length = strcspn(path, " \t");
  size_t name_length = strcspn(path, " \t=");
  // The options that take a value, with one for the example, and those that take none.
  struct Valued {
    const char *name;
    const char *what;     // what the value is
    const char *example;  // and one of them
  };
  const Valued valued[] = {
      {"--threads", "count", "4"},        {"--picture", "format", "md"},
      {"--from-picture", "format", "md"}, {"--columns", "count", "16"},
      {"--blocks", "range", "0-511"},     {"--palette", "file", "tiles.pal"},
  };
  for (const Valued &option : valued) {
    if (name_length == length && length == strlen(option.name) &&
        strncmp(path, option.name, length) == 0) {
      snprintf(text, size, "%s takes its %s after '=': %s=%s", option.name, option.what,
               option.name, option.example);
      return true;
    }
  }
  const char *const names[] = {"--check",   "--strict",       "--backup",  "--in-place",
                               "--patch",   "--invert",       "--derive",  "--sync",
                               "--threads", "--picture",      "--columns", "--blocks",
                               "--palette", "--from-picture", "--help",    "--version"};
  // Near: a letter or two apart, and at most a third of the word's letters.
  int far = std::min<int>(3, static_cast<int>(name_length) / 3 + 1);
  const char *nearest = nullptr;
  int nearest_apart = far;
  for (const char *name : names) {
    int apart = letters_apart(path, name_length, name, strlen(name), far);
    if (apart == 0) {
      return false;  // an option after all, which counts only where the tail allows it
    }
    if (apart < nearest_apart) {
      nearest = name;
      nearest_apart = apart;
    }
  }
  if (nearest == nullptr) {
    return false;
  }
  snprintf(text, size, "%.*s is no option; the nearest is %s", static_cast<int>(length), path,
           nearest);
  return true;
}

bool names_a_map_script(const char *tail) {
  if (*tail == '\0') {
    return false;
  }
  if (!is_help_request(tail) && !is_version_request(tail)) {
    return true;
  }
  return path_is_taken(tail);
}

bool answer_command_tail(const char *tail, ModeTable modes) {
  if (is_help_request(tail)) {
    char help[HELP_SIZE];
    mode_lines(modes, false,
               "       blockremap --help | -h\n"
               "       blockremap --version\n",
               HELP_HEAD, help, sizeof help);
    for (int32_t i = 0; i < modes.count; i++) {
      if (modes.rows[i]->help != nullptr) {
        append_text(help, sizeof help, modes.rows[i]->help);
      }
    }
    append_text(help, sizeof help, HELP_TAIL);
    fputs(help, stdout);
    return true;
  }
  if (is_version_request(tail)) {
    fputs(VERSION, stdout);
    return true;
  }
  write_usage(modes);
  return false;
}
