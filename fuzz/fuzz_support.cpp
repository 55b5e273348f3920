// Property checks and input copies for the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/temp_ring.h"

// Stops the process at a failed property and prepares the inputs and messages of the fuzz targets.
// The ring check and the script writer both report through require, so code after a call can rely
// on its condition. The ring is only read here, while the script descriptor lives across calls, so
// each script replaces the one before.
void require(bool holds, const char *what, std::string_view detail) {
  if (holds) {
    return;
  }
  std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::unique_ptr<char[]> exact_text(std::string_view bytes) {
  // The view need not end in a zero byte, so the search is bounded by its size.
  size_t length = strnlen(bytes.data(), bytes.size());
  auto text = std::make_unique<char[]>(length + 1);
  std::memcpy(text.get(), bytes.data(), length);
  text[length] = '\0';
  return text;
}

std::string printable(std::string_view bytes) {
  std::string shown;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // A backslash is escaped too, as \x5C, so that it can't be mistaken for the start of an
    // escape.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  return shown;
}

void require_temporary(const char *text, const char *what) {
  auto at = reinterpret_cast<uintptr_t>(text);
  // From the latest hand-out back, as a result is nearly always one of the last.
  for (int32_t back = 0; back < TEMP_RING_SLOTS; ++back) {
    // Adding TEMP_RING_SLOTS keeps the index from going negative once back exceeds last_slot.
    char *block = temp_ring.slots[(temp_ring.last_slot - back + TEMP_RING_SLOTS) % TEMP_RING_SLOTS];
    if (block == nullptr) {
      continue;
    }
    // Under AddressSanitizer this is the size asked for; elsewhere it may be larger,
    // which only makes the check looser.
    size_t size = malloc_usable_size(block);
    auto start = reinterpret_cast<uintptr_t>(block);
    if (at < start || at - start >= size) {
      continue;
    }
    size_t used = (at - start) + std::strlen(text) + 1;
    // Slack is added on the left because size is unsigned: size - TEMP_SLACK would wrap for a
    // smaller block.
    require(used + TEMP_SLACK <= size + 1, what,
            "the result and its terminator reach past the length its temporary was asked for");
    return;
  }
  require(false, what, "the result is not a temporary of the ring");
}

std::string write_script_file(std::string_view bytes) {
  static int fd = -1;
  if (fd < 0) {
    char name[] = "/tmp/blockremap-fuzz-script.XXXXXX";
    fd = mkstemp(name);
    require(fd >= 0, "a temporary script file can be made");
    unlink(name);
  }
  // Without the truncation, a shorter script would keep the tail of a longer one before it.
  require(ftruncate(fd, 0) == 0 &&
              pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
          "the script file can be written");
  return "/proc/self/fd/" + std::to_string(fd);
}
