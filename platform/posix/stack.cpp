// The run's stack over POSIX threads.
#include "platform/stack.h"

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace {

// The stack a run works on at least: its deepest call, a check that formats its summary,
// took under 32 KiB (it died under a limit of 28 KiB); 1 MiB leaves room for the C
// library's own calls, and is little to take from an address space limit.
constexpr size_t RUN_STACK = size_t{1} << 20;

struct Work {
  int (*work)(void *context);
  void *context;
  sigset_t signals;  // the signals the work takes, as the process was started
  int result;
};

void *work_on_this_thread(void *context) {
  auto *work = static_cast<Work *>(context);
  pthread_sigmask(SIG_SETMASK, &work->signals, nullptr);
  work->result = work->work(work->context);
  return nullptr;
}

}  // namespace

int run_on_a_stack_of_its_own(int (*work)(void *context), void *context, StackRefusal *refused) {
  *refused = {.system_error = 0, .limit = 0};
  struct rlimit limit {};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= RUN_STACK) {
    return work(context);
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, RUN_STACK);
  // The threads the run starts (the fill's, the script's reader) take such a stack too,
  // not one of the limit's size.
  pthread_setattr_default_np(&attributes);
  Work run{.work = work, .context = context, .signals = {}, .result = -1};
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &run.signals);
  pthread_t thread{};
  int created = pthread_create(&thread, &attributes, work_on_this_thread, &run);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    pthread_sigmask(SIG_SETMASK, &run.signals, nullptr);
    *refused = {.system_error = created, .limit = static_cast<int64_t>(limit.rlim_cur)};
    return -1;
  }
  pthread_join(thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &run.signals, nullptr);
  return run.result;
}
