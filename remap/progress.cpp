// The text of the status line that a long run shows on a terminal.

#include <cstdio>
#include <cstring>

#include "remap/remap.h"

void describe_progress(char *buffer, int32_t size, int64_t script_taken, int32_t columns) {
  auto lines = static_cast<long long>(run_state.lines_applied);
  long long bytes = lines * BLOCK_SIZE;
  if (script_taken >= 0 && run_state.script_size > 0) {
    int64_t taken = script_taken < run_state.script_size ? script_taken : run_state.script_size;
    auto share = static_cast<long long>(taken * 100 / run_state.script_size);
    snprintf(buffer, static_cast<size_t>(size),
             "blockremap: %lld lines applied, %lld%% of the script read, %lld bytes written", lines,
             share, bytes);
  } else {
    snprintf(buffer, static_cast<size_t>(size),
             "blockremap: %lld lines applied, %lld bytes written", lines, bytes);
  }
  // The last column is left free: a character there makes some terminals wrap.
  if (columns > 0 && strlen(buffer) >= static_cast<size_t>(columns)) {
    buffer[columns - 1] = '\0';
  }
}
