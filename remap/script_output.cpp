// A map script written to standard output in large writes.
#include "remap/script_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ScriptOutput {
  char bytes[1 << 16];  // a piece of the script not written yet
  size_t used;
  bool failed;  // a write failed: the rest is not tried
};

namespace {

void put(ScriptOutput *output, const char *text, size_t length) {
  if (output->used + length > sizeof output->bytes) {
    output->failed =
        output->failed || fwrite(output->bytes, 1, output->used, stdout) != output->used;
    output->used = 0;
  }
  if (length > sizeof output->bytes) {
    output->failed = output->failed || fwrite(text, 1, length, stdout) != length;
    return;
  }
  memcpy(output->bytes + output->used, text, length);
  output->used += length;
}

// The decimal digits of value, written backwards from end; returns where they start.
char *decimal(uint32_t value, char *end) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

}  // namespace

ScriptOutput *script_output_begin(const char *source_name, const char *destination_name) {
  auto *output = static_cast<ScriptOutput *>(malloc(sizeof(ScriptOutput)));
  if (output == nullptr) {
    return nullptr;
  }
  output->used = 0;
  output->failed = false;
  put(output, source_name, strlen(source_name));
  put(output, "\n", 1);
  put(output, destination_name, strlen(destination_name));
  put(output, "\n", 1);
  return output;
}

void script_output_mapping(ScriptOutput *output, uint32_t source_index,
                           uint32_t destination_index) {
  char line[24];
  char *end = line + sizeof line;
  *--end = '\n';
  char *start = decimal(destination_index, end);
  *--start = '>';
  start = decimal(source_index, start);
  put(output, start, static_cast<size_t>(line + sizeof line - start));
}

bool script_output_end(ScriptOutput *output) {
  bool failed = output->failed || fwrite(output->bytes, 1, output->used, stdout) != output->used;
  failed = fflush(stdout) != 0 || failed;
  free(output);
  return !failed;
}
