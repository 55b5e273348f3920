// The process entry: the table of the tool's modes, and the command line handed to our
// layer, then the remapper run once.

#include "picture/picture.h"
#include "platform/command_line.h"
#include "remap/modes.h"
#include "remap/remap.h"

namespace {

// The run first; then the modes, in the order the usage names them.
const Mode *const MODES[] = {&RUN_MODE,    &CHECK_MODE,   &INVERT_MODE,
                             &DERIVE_MODE, &PICTURE_MODE, &FROM_PICTURE_MODE};

}  // namespace

int main(int argc, char **argv) {
  use_process_command_line(argc, argv);
  return run_remap({.rows = MODES, .count = sizeof MODES / sizeof MODES[0]});
}
