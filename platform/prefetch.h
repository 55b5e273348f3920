// Hints that memory is wanted soon, so that the processor fetches it while other work
// goes on. They change nothing, and cost an instruction where the compiler has no such
// hint.
#pragma once

inline void prefetch_to_read(const void *address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0);
#else
  (void)address;
#endif
}

inline void prefetch_to_write(const void *address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1);
#else
  (void)address;
#endif
}
