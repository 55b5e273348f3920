// Signals over POSIX sigaction.
#include "platform/signals.h"

std::atomic<int> interrupting_signal = 0;

namespace {

constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Notes the first stopping signal and nothing else: the run looks at it where it
// stands, and writes its message from there.
void note_stopping_signal(int signal_number) {
  if (interrupting_signal == 0) {
    interrupting_signal = signal_number;
  }
}

void ignore(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

bool ignored_at_start(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void catch_signals() {
  ignore(SIGPIPE);
  ignore(SIGXFSZ);
  struct sigaction action {};
  action.sa_handler = note_stopping_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : STOPPING_SIGNALS) {
    sigaddset(&action.sa_mask, signal_number);
  }
  action.sa_flags = 0;  // no SA_RESTART: a waiting read returns EINTR
  for (int signal_number : STOPPING_SIGNALS) {
    if (!ignored_at_start(signal_number)) {
      sigaction(signal_number, &action, nullptr);
    }
  }
}

void die_of_interrupting_signal() {
  int signal_number = interrupting_signal;
  if (signal_number == 0) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}
