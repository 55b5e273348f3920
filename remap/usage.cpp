// The usage, the help and the version.
#include "remap/usage.h"

#include <cstdio>
#include <cstring>

#include "platform/path.h"

namespace {

constexpr char USAGE[] =
    "usage: blockremap MAP-SCRIPT\n"
    "A map script: source file, destination file, then lines S>D (copy block S to D).\n";

constexpr char HELP[] =
    "usage: blockremap MAP-SCRIPT\n"
    "       blockremap --check MAP-SCRIPT\n"
    "       blockremap --help | -h\n"
    "       blockremap --version\n"
    "Builds a new file out of the 32-byte blocks of another, as a map script says.\n"
    "\n"
    "The map script is a text file:\n"
    "  line 1   the source file\n"
    "  line 2   the destination file, created, or emptied if it exists\n"
    "  S>D      each later non-empty line: copy block S of the source (bytes 32*S to\n"
    "           32*S+31) to block D of the destination, in the order of the script\n"
    "Bytes that no mapping writes are zero bytes; source bytes past its end are 0xFF.\n"
    "The whole command tail, less its leading white space, is the script's path.\n"
    "\n"
    "  --check      read the whole script and say what a run would meet: every\n"
    "               warning and fault, and a summary; nothing is written\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "Each counts only when no file is named by the whole tail.\n"
    "\n"
    "On success it prints \"Creating DEST from SRC\" and exits 0; on failure a message\n"
    "on standard error and exit code 1. More in the manual: man blockremap\n";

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

}  // namespace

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
