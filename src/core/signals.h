// The signals that ask the program to stop (SIGINT and SIGTERM), taken only where they are waited
// for: blocked in every thread by the program's start-up, then received with sigwait.
#pragma once

#include <signal.h>

namespace belvane {

// SIGINT and SIGTERM.
sigset_t stopSignals();

// Blocks the stop signals in the calling thread (and so in every thread it starts later), so that
// they are taken only by a waiter; call it before any thread starts. Signals arriving while nobody
// waits stay pending and are absorbed.
void blockStopSignals();

// Waits for a stop signal and returns it.
int waitStopSignal();

}  // namespace belvane
