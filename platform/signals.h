// Signals: the two that would kill a run without a word, and the three that ask it to stop.
// On Windows (windows/signals.cpp) the console's Ctrl-C and Ctrl-Break stand for SIGINT.
#pragma once

#include <atomic>
#include <csignal>

// The stopping signal that has come (SIGINT, SIGTERM or SIGHUP), or 0 while none has.
// Only the handler sets it; the threads that fill the destination read it too, so it is
// an atomic that needs no lock, which a signal handler may store to.
extern std::atomic<int> interrupting_signal;
static_assert(std::atomic<int>::is_always_lock_free);

// Called once at start. SIGPIPE and SIGXFSZ are ignored, so that a write to a pipe
// without a reader or past the file size limit fails with EPIPE or EFBIG and is
// reported as the write's failure. SIGINT, SIGTERM and SIGHUP get a handler that only
// notes the signal; it is installed without SA_RESTART, so that a read that waits, on a
// pipe for instance, returns EINTR. A stopping signal that was ignored when the process
// started (nohup, a background job of a shell without job control) stays ignored.
void catch_signals();

// True once a stopping signal has come. A load and a branch: cheap enough for every
// script line, and for a read that returned EINTR to decide whether to retry.
inline bool interrupt_requested() { return interrupting_signal != 0; }

// Ends the process by the stopping signal that came: its default action is restored
// and it is raised again, so that the parent sees a death by that signal (a shell
// shows 128 + its number and stops a loop). Returns only when no signal came. On Windows
// the process ends with the exit code STATUS_CONTROL_C_EXIT, as Ctrl-C ends a program
// there.
void die_of_interrupting_signal();
