// The stack the run works on: its own choice, not the stack limit the process was given
// (`ulimit -s`), so that a small limit does not end the run in a crash. One
// implementation for each system: posix/stack.cpp, windows/stack.cpp.
#pragma once

#include <cstdint>

// Why the work could not run: no thread of its own under a stack limit too small.
struct StackRefusal {
  int system_error;  // the system's code; 0 when the work ran
  int64_t limit;     // the process's stack limit, in bytes
};

// Runs work(context) and returns what it returns. Where the process's stack limit is below what
// the run needs, work runs on a thread of its own with a stack of that size, which every
// thread started after it takes too, and the first thread waits for it with every signal
// blocked, so that a signal reaches the work. -1, with nothing run, when the limit is too
// small and no such thread can be had; *refused then says so.
int run_on_a_stack_of_its_own(int (*work)(void *context), void *context, StackRefusal *refused);
