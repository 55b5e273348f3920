// The run's stack on Windows: the program's own, its size set when it is linked, which
// no limit of the user's lowers.
#include "platform/stack.h"

int run_on_a_stack_of_its_own(int (*work)(void *context), void *context, StackRefusal *refused) {
  *refused = {.system_error = 0, .limit = 0};
  return work(context);
}
