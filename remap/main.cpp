// The process entry: hands the command line to our layer and runs the remapper once.

#include "platform/command_line.h"
#include "remap/remap.h"

int main(int argc, char **argv) {
  use_process_command_line(argc, argv);
  return run_remap();
}
