// The usage, the help and the version.
#include "remap/usage.h"

#include <cstdio>
#include <cstring>

#include "files/file_limits.h"
#include "platform/path.h"

namespace {

constexpr char USAGE[] =
    "usage: blockremap [--strict] [--backup] [--in-place] MAP-SCRIPT\n"
    "A map script: source file, destination file, then lines S>D (copy block S to D).\n";

constexpr char HELP[] =
    "usage: blockremap [--strict] [--backup] [--in-place] [--patch] MAP-SCRIPT\n"
    "       blockremap --check [--in-place] [--backup] [--patch] MAP-SCRIPT\n"
    "       blockremap --invert [--strict] MAP-SCRIPT > INVERSE\n"
    "       blockremap --derive PAIR-SCRIPT > MAP-SCRIPT\n"
    "       blockremap --picture=FORMAT [--columns=N] [--blocks=FIRST-LAST]\n"
    "                  [--palette=FILE] FILE > SHEET.png\n"
    "       blockremap --from-picture=FORMAT [--palette=FILE] SHEET.png > FILE\n"
    "       blockremap --help | -h\n"
    "       blockremap --version\n"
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
    "  --check      read the whole script and say what a run would meet: every\n"
    "               warning and fault, and a summary; nothing is written\n"
    "  --strict     every warning is an error: the run stops at the first line\n"
    "               that would warn, with exit code 1, and changes no file\n"
    "  -b, --backup keep the old destination as DEST~ (an old DEST~ is replaced)\n"
    "  --in-place   write into the old destination itself, for a disk without\n"
    "               room for two copies: a run that stops early leaves it part\n"
    "               written\n"
    "  --patch      write the blocks into the existing destination, every other\n"
    "               byte kept\n"
    "  --sync       put the destination's bytes and its name on the disk before\n"
    "               the run ends, so that a power cut after it leaves the whole file\n"
    "  --threads=N  fill the destination on at most N threads (1 to 64); by\n"
    "               default one for each processor, a job of a tenth of a\n"
    "               second or more taking one for each 25 ms it is likely to take\n"
    "               up to 4, past them one for each tenth of a second\n"
    "  --invert     write the script that puts the blocks back (D>S), for --patch\n"
    "  --derive     for a script of the two header lines only, write the script\n"
    "               that makes line 2's file of the blocks of line 1's\n"
    "  --picture=FORMAT  draw every block of FILE as an 8x8 tile of 4 bits a pixel\n"
    "               in an indexed PNG, 16 tiles a row; FORMAT is snes (also PC\n"
    "               Engine), sms (also Game Gear, WonderSwan Color), gba (also DS)\n"
    "               or md (Mega Drive)\n"
    "  --columns=N  tiles a row of the picture (1 to 4096)\n"
    "  --blocks=FIRST-LAST  draw only blocks FIRST to LAST\n"
    "  --palette=FILE  the picture's colours: a JASC-PAL file, or 16 or 256 RGB\n"
    "               triples; by default 16 greys\n"
    "  --from-picture=FORMAT  the 8x8 tiles of a PNG back into blocks: an indexed\n"
    "               PNG's indices, a grey or RGB one's colours found in the palette\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "Options come before the script's path, each a word of its own; they count\n"
    "only when no file is named by the whole tail.\n"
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
  if (strncmp(tail, WORD, WORD_LENGTH) != 0) {
    return 0;
  }
  size_t length = WORD_LENGTH;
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

// The length of a --NAME=VALUE word of the picture modes at the start of tail, its value
// into options, or 0 when tail starts with no such word. The value is what the mode
// checks.
size_t value_length(const char *tail, RunOptions *options) {
  struct ValueOption {
    const char *word;
    OptionValue RunOptions::*value;
  };
  static constexpr ValueOption OPTIONS[] = {
      {"--picture=", &RunOptions::picture}, {"--from-picture=", &RunOptions::from_picture},
      {"--columns=", &RunOptions::columns}, {"--blocks=", &RunOptions::blocks},
      {"--palette=", &RunOptions::palette},
  };
  for (const ValueOption &option : OPTIONS) {
    size_t length = strlen(option.word);
    if (strncmp(tail, option.word, length) == 0) {
      size_t end = length;
      while (!ends_a_word(tail[end])) {
        ++end;
      }
      options->*option.value = {.text = tail + length, .length = static_cast<int>(end - length)};
      return end;
    }
  }
  return 0;
}

// The option word at the start of tail and its length, or 0 when it holds none.
size_t option_length(const char *tail, RunOptions *options) {
  if (size_t length = threads_length(tail, options); length > 0) {
    return length;
  }
  if (size_t length = value_length(tail, options); length > 0) {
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
  return 0;
}

}  // namespace

const char *take_options(const char *tail, RunOptions *options) {
  *options = RunOptions{};
  if (path_is_taken(tail)) {
    return tail;
  }
  const char *rest = tail;
  for (size_t length = option_length(rest, options); length > 0;
       length = option_length(rest, options)) {
    rest += length;
    while (*rest == ' ' || *rest == '\t') {
      ++rest;
    }
  }
  return rest;
}

bool options_combine(const RunOptions &options) {
  bool writes = options.backup || options.in_place || options.patch || options.sync;
  bool picture = options.picture.text != nullptr;
  bool from_picture = options.from_picture.text != nullptr;
  bool sheet = options.columns.text != nullptr || options.blocks.text != nullptr;
  if (picture || from_picture) {
    return !(picture && from_picture) && !(from_picture && sheet) && !writes && !options.check &&
           !options.strict && !options.invert && !options.derive;
  }
  if (sheet || options.palette.text != nullptr) {
    return false;
  }
  if (options.derive) {
    return !options.check && !options.strict && !writes && !options.invert;
  }
  if (options.invert) {
    return !options.check && !writes;
  }
  return true;
}

bool lacks_a_path(const char *tail, const char *path) { return path != tail && *path == '\0'; }

bool names_a_map_script(const char *tail) {
  if (*tail == '\0') {
    return false;
  }
  if (!is_help_request(tail) && !is_version_request(tail)) {
    return true;
  }
  return path_is_taken(tail);
}

bool answer_command_tail(const char *tail) {
  if (is_help_request(tail)) {
    fputs(HELP, stdout);
    return true;
  }
  if (is_version_request(tail)) {
    fputs(VERSION, stdout);
    return true;
  }
  fputs(USAGE, stderr);
  return false;
}
